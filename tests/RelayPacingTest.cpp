// The server relays at the pace of its readers: a destination that falls behind holds the
// players whose frames wait for it, a stopped one is cut after the stall time, and nobody's
// frames are lost on the way. On the fake platform, with small water marks so that frames of
// 1000 bytes show every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>

#include "tests/ProtocolFixture.h"

namespace vexlo::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr std::size_t kHigh = 3000;
constexpr std::size_t kLow = 1000;
constexpr std::size_t kShare = 2000;  // two frames
constexpr std::int32_t kAll = kFdRead | kFdWrite | kFdClose;
const std::string kCut = "【警告】送信待ちのデータが多すぎるので切断しました！(";

// A 1000-byte data frame: tag k and a payload that says which.
std::string Frame(int type, int code, int k) {
  std::string payload(990, static_cast<char>('a' + k % 26));
  return DataFrame(type, code, k, payload);
}

class RelayPacingTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    SessionAccess::RelayHighWater(*session) = kHigh;
    SessionAccess::RelayLowWater(*session) = kLow;
    SessionAccess::RelaySenderShare(*session) = kShare;
  }
  // Frames k = first .. first + count - 1 from the player on s for the player with ID to.
  void Queue(Socket s, int to, int first, int count) {
    std::string bytes;
    for (int k = first; k < first + count; ++k) bytes += Frame(kClientNotice, to, k);
    fake.Feed(s, bytes);
  }
  // Read reports for s, as the platform gives them while bytes wait, a bounded number of times.
  void Pump(Socket s, int reports = 40) {
    for (int k = 0; k < reports; ++k) {
      fake.PostSocketEvent(s, kFdRead);
      fake.DispatchAll();
    }
  }
  bool Reads(Socket s) const { return (fake.Registrations().at(s).mask & kFdRead) != 0; }
  std::int32_t Backlog(Socket s) { return Slot(s)->SendLen; }
  // Everything the server has given s so far plus what waits for it, as one byte string.
  std::string Stream(Socket s) {
    const TVXNetworkPlayer* p = Slot(s);
    std::string all = fake.Sent(s);
    if (p != nullptr)
      all.append(reinterpret_cast<const char*>(p->SendBuf.Front()),
                 static_cast<std::size_t>(p->SendLen));
    return all;
  }
  std::string Relayed(int from, int first, int count) {
    std::string bytes;
    for (int k = first; k < first + count; ++k) bytes += Frame(kServerNotice, from, k);
    return bytes;
  }
  // A flooder (ID 1), a reader that takes nothing (ID 2), one that keeps up (ID 3) and a
  // chatter (ID 4), with nothing sent yet.
  std::array<Socket, 4> JoinFloodScene() {
    std::array<Socket, 4> players{};
    for (Socket& s : players) s = Join();
    ForgetSent();
    fake.SetSendRoom(players[1], 0);
    return players;
  }
  bool StallTimerRuns(Socket s) {
    return fake.TimerRuns(kStallTimerBase + static_cast<std::uintptr_t>(Index(Slot(s))));
  }
};

TEST_F(RelayPacingTest, SenderIsHeldAtTheHighWaterMarkAndReadAgainBelowTheLowOne) {
  Socket sender = Join();  // ID 1
  Socket reader = Join();  // ID 2
  ForgetSent();
  fake.SetSendRoom(reader, 0);
  Queue(sender, 2, 0, 6);
  Pump(sender);
  // The third frame brings the backlog to the mark: the sender is held with the rest unread.
  EXPECT_EQ(Backlog(reader), static_cast<std::int32_t>(kHigh));
  EXPECT_FALSE(Reads(sender));
  EXPECT_TRUE(Reads(reader));
  EXPECT_TRUE(StallTimerRuns(reader));
  fake.ClearCalls();
  Pump(sender, 5);
  EXPECT_EQ(fake.CallTexts("recv"), Lines{});  // held: its reports read nothing

  // The reader takes some, not enough: still held.
  fake.AddSendRoom(reader, 1500);
  fake.DispatchAll();
  EXPECT_EQ(Backlog(reader), 1500);
  EXPECT_FALSE(Reads(sender));
  // Below the low-water mark: the sender is read again, from where it stopped.
  fake.AddSendRoom(reader, 600);
  fake.DispatchAll();
  EXPECT_TRUE(Reads(sender));
  Pump(sender);
  EXPECT_FALSE(Reads(sender));  // held again by the sixth frame: 900 + 3 x 1000
  fake.SetSendRoom(reader, -1);
  fake.PostSocketEvent(reader, kFdWrite);
  fake.DispatchAll();
  Pump(sender);
  EXPECT_EQ(Stream(reader), Relayed(1, 0, 6));  // every frame, once, in order
  EXPECT_TRUE(Reads(sender));
  EXPECT_FALSE(StallTimerRuns(reader));
  EXPECT_FALSE(Logged(kCut + "2)"));
}

TEST_F(RelayPacingTest, HeldSendersAreLetGoInTurn) {
  Socket a = Join();       // ID 1
  Socket reader = Join();  // ID 2
  Socket c = Join();       // ID 3
  ForgetSent();
  fake.SetSendRoom(reader, 0);
  Queue(a, 2, 0, 30);
  Queue(c, 2, 100, 30);
  auto both_held = [&] {
    for (int k = 0; k < 40 && (Reads(a) || Reads(c)); ++k) {
      Pump(a, 1);
      Pump(c, 1);
    }
    return !Reads(a) && !Reads(c);
  };
  // The order in which a release registers the held players for reading again.
  auto release_order = [&] {
    fake.ClearCalls();
    fake.AddSendRoom(reader, static_cast<long long>(Backlog(reader)));
    fake.DispatchAll();
    std::vector<long long> order;
    for (const auto& call : fake.Calls())
      if (call.name == "asyncselect" && call.args[3] == kAll) order.push_back(call.args[0]);
    return order;
  };
  ASSERT_TRUE(both_held());
  EXPECT_EQ(release_order(), (std::vector<long long>{a, c}));
  ASSERT_TRUE(both_held());
  EXPECT_EQ(release_order(), (std::vector<long long>{c, a}));
  ASSERT_TRUE(both_held());
  EXPECT_EQ(release_order(), (std::vector<long long>{a, c}));
}

struct Reader {
  const char* name;
  long long room_per_second;  // what the reader takes each second
  bool cut;
};
// Its name, where the test's listing would otherwise show the parameter's raw bytes (a pointer
// among them, different in every build).
void PrintTo(const Reader& c, std::ostream* out) {
  *out << c.name;
}

class StallTest : public RelayPacingTest, public ::testing::WithParamInterface<Reader> {};

TEST_P(StallTest, StoppedReaderIsCutAfterTheStallTimeAndASlowOneNever) {
  const Reader& c = GetParam();
  Socket sender = Join();
  Socket reader = Join();
  ForgetSent();
  fake.SetSendRoom(reader, 0);
  Queue(sender, 2, 0, 200);
  Pump(sender);
  ASSERT_FALSE(Reads(sender));
  auto one_second = [&] {
    fake.Advance(1000);
    if (c.room_per_second > 0) fake.AddSendRoom(reader, c.room_per_second);
    fake.DispatchAll();
    Pump(sender, 3);
  };
  // Just before the stall time, nobody is cut.
  for (int second = 1; second <= 4; ++second) one_second();
  fake.Advance(990);
  ASSERT_NE(Slot(reader), nullptr);
  EXPECT_FALSE(Logged(kCut + "2)"));
  // Twenty seconds on: the stopped reader is gone, the slow one is still there.
  for (int second = 0; second < 20 && Slot(reader) != nullptr; ++second) one_second();
  EXPECT_EQ(Slot(reader) == nullptr, c.cut);
  EXPECT_EQ(Logged(kCut + "2)"), c.cut);
  EXPECT_TRUE(session->IsNegotiated(Slot(sender)));
  if (!c.cut) return;
  // The sender heard of it, reads again, and its frames for the one cut are dropped quietly:
  // the rest of its stream is read and nothing is refused.
  EXPECT_EQ(fake.Sent(sender), ShortFrame(kLeaveNotice, 2));
  EXPECT_TRUE(Reads(sender));
  Pump(sender, 300);
  EXPECT_TRUE(session->IsNegotiated(Slot(sender)));
  EXPECT_EQ(Slot(sender)->RecvLen, 0);
  const Lines log = Log();
  EXPECT_EQ(log.end(), std::find_if(log.begin(), log.end(), [](const std::string& line) {
              return line.find("プロトコルエラー") != std::string::npos;
            }));
}

INSTANTIATE_TEST_SUITE_P(Readers, StallTest,
                         ::testing::Values(Reader{"Stopped", 0, true},
                                           Reader{"TakesAByteASecond", 1, true},
                                           Reader{"SlowButReading", 2500, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// A reader is judged by what it takes, not by how much waits for it: with a backlog far above
// what it takes in the stall time, one that keeps taking at least the floor is never cut, and
// one that takes less, or stops, is cut within 10 s. Where the platform tells what the peer
// acknowledged, that is what counts, whatever the socket still takes.
constexpr std::uint32_t kNever = ~0u;

struct SteadyReader {
  const char* name;
  long long room_per_tick;   // what the socket takes every 100 ms
  long long acked_per_tick;  // what the peer acknowledges every 100 ms; -1: not told
  std::uint32_t stops_at;    // ms after which it takes and acknowledges nothing more
  bool cut;
};

void PrintTo(const SteadyReader& r, std::ostream* out) {
  *out << r.name;
}

class SteadyReaderTest : public RelayPacingTest,
                         public ::testing::WithParamInterface<SteadyReader> {};

TEST_P(SteadyReaderTest, IsCutOnlyWhenItTakesLessThanTheFloor) {
  const SteadyReader& c = GetParam();
  SessionAccess::RelayHighWater(*session) = 60000;
  SessionAccess::RelayLowWater(*session) = 20000;
  Socket sender = Join();
  Socket reader = Join();
  ForgetSent();
  fake.SetSendRoom(reader, 0);
  long long acked = 0;
  if (c.acked_per_tick >= 0) fake.SetAcknowledged(reader, acked);
  Queue(sender, 2, 0, 100);
  Pump(sender, 80);
  ASSERT_FALSE(Reads(sender));
  ASSERT_TRUE(StallTimerRuns(reader));
  // 20 s in ticks of 100 ms: 1.5 KB/s at most leaves more than the low-water mark waiting.
  std::uint32_t now = 0;
  std::uint32_t cut_at = 0;
  for (int tick = 0; tick < 200 && cut_at == 0; ++tick) {
    fake.Advance(100);
    now += 100;
    if (now <= c.stops_at) {
      if (c.room_per_tick > 0) fake.AddSendRoom(reader, c.room_per_tick);
      if (c.acked_per_tick > 0) fake.SetAcknowledged(reader, acked += c.acked_per_tick);
    }
    fake.DispatchAll();
    if (Slot(reader) == nullptr) cut_at = now;
  }
  EXPECT_EQ(cut_at != 0, c.cut) << "cut after " << cut_at << " ms";
  EXPECT_EQ(Logged(kCut + "2)"), c.cut);
  if (c.cut) {
    // One that never took the floor has stopped from the start.
    const std::uint32_t stopped = c.stops_at == kNever ? 0 : c.stops_at;
    EXPECT_LE(cut_at, stopped + 10000) << "cut too late";
    EXPECT_GT(cut_at, stopped) << "cut while still taking";
  } else {
    EXPECT_GE(Backlog(reader), 20000);  // the watch ran all the time
    EXPECT_FALSE(Reads(sender));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, SteadyReaderTest,
    ::testing::Values(SteadyReader{"AtOneAndAHalfKBaSecond", 150, -1, kNever, false},
                      SteadyReader{"AtHalfTheFloor", 50, -1, kNever, true},
                      SteadyReader{"StopsAfterEightSeconds", 150, -1, 8000, true},
                      SteadyReader{"AcknowledgesSteadily", 0, 150, kNever, false},
                      SteadyReader{"SocketTakesButPeerAcknowledgesNothing", 150, 0, kNever, true},
                      SteadyReader{"AcknowledgesThenStops", 0, 150, 3000, true}),
    [](const auto& row) { return std::string(row.param.name); });

// What waits for a reader is known by sender, and only the players with their share of it or
// more are held when it passes the high-water mark: steps of frames fed by A (ID 1) and C
// (ID 3) to a reader that takes nothing, then room for some of it.
struct ShareCase {
  const char* name;
  struct Step {
    char from;  // 'A' or 'C'
    int count;
    std::size_t payload;
  };
  std::vector<Step> steps;
  long long room;  // what the reader takes at the end
  std::uint32_t waiting_a, waiting_c;
  bool held_a, held_c;
};

void PrintTo(const ShareCase& c, std::ostream* out) {
  *out << c.name;
}

class SenderShareTest : public RelayPacingTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(SenderShareTest, HoldsThePlayersWhoseBytesFillTheBacklog) {
  const ShareCase& c = GetParam();
  Socket a = Join();       // ID 1
  Socket reader = Join();  // ID 2
  Socket other = Join();   // ID 3
  ForgetSent();
  fake.SetSendRoom(reader, 0);
  int tag = 0;
  for (const ShareCase::Step& step : c.steps) {
    const Socket from = step.from == 'A' ? a : other;
    for (int k = 0; k < step.count; ++k)
      fake.Feed(from, DataFrame(kClientNotice, 2, tag++, std::string(step.payload, 'x')));
    Pump(from, 3);
  }
  if (c.room > 0) {
    fake.AddSendRoom(reader, c.room);
    fake.DispatchAll();
  }
  const int at = Index(Slot(reader));
  EXPECT_EQ(SessionAccess::WaitingFrom(*session, at, Index(Slot(a))), c.waiting_a);
  EXPECT_EQ(SessionAccess::WaitingFrom(*session, at, Index(Slot(other))), c.waiting_c);
  EXPECT_EQ(static_cast<std::uint32_t>(Backlog(reader)), c.waiting_a + c.waiting_c);
  EXPECT_EQ(!Reads(a), c.held_a);
  EXPECT_EQ(!Reads(other), c.held_c);
}

// Frames of 1000 bytes (payload 990) and lines of 100 (payload 90); the marks are 3000 high,
// 1000 low, a share 2000.
INSTANTIATE_TEST_SUITE_P(
    Steps, SenderShareTest,
    ::testing::Values(
        ShareCase{"OneFlooder", {{'A', 5, 990}}, 0, 3000, 0, true, false},
        ShareCase{"AChatterBesideIt",
                  {{'A', 2, 990}, {'C', 1, 90}, {'A', 3, 990}, {'C', 2, 90}},
                  0,
                  3000,
                  300,
                  true,
                  false},
        ShareCase{"TwoFlooders",
                  {{'A', 1, 990}, {'C', 1, 990}, {'A', 1, 990}, {'C', 3, 990}},
                  0,
                  2000,
                  2000,
                  true,
                  true},
        ShareCase{
            "TakenFromTheFront", {{'A', 2, 990}, {'C', 2, 990}}, 1500, 500, 2000, false, true},
        ShareCase{"ReleasedBelowTheLowMark",
                  {{'A', 3, 990}, {'C', 1, 90}},
                  2500,
                  500,
                  100,
                  false,
                  false}),
    [](const auto& row) { return std::string(row.param.name); });

// A chatter's lines to everyone, the stopped reader included, are never held for it: each one
// reaches a reader that keeps up at once, all the time until the stopped one is cut.
TEST_F(RelayPacingTest, AChatterIsNotHeldForAStoppedReaderBesideAFlood) {
  const auto [flooder, stuck, fast, chatter] = JoinFloodScene();
  Queue(flooder, 2, 0, 20);
  Pump(flooder);
  ASSERT_FALSE(Reads(flooder));
  int lines = 0;
  for (int second = 1; second <= 12 && Slot(stuck) != nullptr; ++second) {
    const std::string line = "line " + std::to_string(second);
    fake.Sent(fast).clear();
    fake.Deliver(chatter, DataFrame(kClientNotice, 2, second, line) +
                              DataFrame(kClientNotice, 3, second, line));
    EXPECT_EQ(fake.Sent(fast), DataFrame(kServerNotice, 4, second, line)) << "second " << second;
    EXPECT_TRUE(Reads(chatter)) << "second " << second;
    ++lines;
    fake.Advance(1000);
  }
  EXPECT_EQ(Slot(stuck), nullptr);
  EXPECT_GE(lines, 5);  // the stall time passed before the cut
  EXPECT_TRUE(Reads(flooder));
}

TEST_F(RelayPacingTest, AReaderThatLeavesLetsItsHeldSendersGo) {
  Socket sender = Join();
  Socket reader = Join();
  ForgetSent();
  fake.SetSendRoom(reader, 0);
  Queue(sender, 2, 0, 10);
  Pump(sender);
  ASSERT_FALSE(Reads(sender));
  ASSERT_TRUE(StallTimerRuns(reader));
  fake.PostSocketEvent(reader, kFdClose);
  fake.DispatchAll();
  EXPECT_EQ(Slot(reader), nullptr);
  EXPECT_FALSE(fake.TimerRuns(kStallTimerBase + 2));
  EXPECT_TRUE(Reads(sender));
  EXPECT_EQ(fake.Sent(sender), ShortFrame(kLeaveNotice, 2));
  Pump(sender);
  EXPECT_TRUE(session->IsNegotiated(Slot(sender)));
  EXPECT_EQ(Slot(sender)->RecvLen, 0);
}

// A player held for one reader holds up nobody else: another player's line reaches a reader
// that keeps up at once, and the held player's own frames to it come as soon as it is read.
TEST_F(RelayPacingTest, AHeldFlooderHoldsUpNoOtherPlayersLines) {
  const auto [flooder, stuck, fast, chatter] = JoinFloodScene();
  std::string flood;
  for (int k = 0; k < 10; ++k) flood += Frame(kClientNotice, 2, k) + Frame(kClientNotice, 3, k);
  fake.Feed(flooder, flood);
  Pump(flooder);
  ASSERT_FALSE(Reads(flooder));
  fake.Deliver(chatter, DataFrame(kClientNotice, 3, 7, "hello"));
  // Held by its third frame for the stuck reader, after its first two for the fast one.
  EXPECT_EQ(fake.Sent(fast), Relayed(1, 0, 2) + DataFrame(kServerNotice, 4, 7, "hello"));
  EXPECT_TRUE(Reads(chatter));
}

TEST_F(RelayPacingTest, ABacklogPastTheHardBoundIsCutAtOnce) {
  SessionAccess::RelayHighWater(*session) = 1 << 20;  // no holding: only the bound is left
  SessionAccess::MaxRelayBacklog(*session) = 4500;
  Socket sender = Join();
  Socket reader = Join();
  ForgetSent();
  fake.SetSendRoom(reader, 0);
  Queue(sender, 2, 0, 5);
  Pump(sender);
  EXPECT_EQ(Slot(reader), nullptr);  // the fifth frame would have passed 4500
  EXPECT_TRUE(Logged(kCut + "2)"));
  EXPECT_TRUE(session->IsNegotiated(Slot(sender)));
}

// Lines a held flooder sent to a reader that was cut for stalling are meant for that reader
// alone: a newcomer who is given the departed reader's ID gets none of them, though they are
// read only after it has joined.
TEST_F(RelayPacingTest, LinesForACutReaderNeverReachTheNewcomerWithItsID) {
  Socket flooder = Join();  // ID 1
  Socket stuck = Join();    // ID 2
  ForgetSent();
  fake.SetSendRoom(stuck, 0);
  Queue(flooder, 2, 0, 20);
  Pump(flooder);
  ASSERT_FALSE(Reads(flooder));
  for (int second = 0; second < 12 && Slot(stuck) != nullptr; ++second) fake.Advance(1000);
  ASSERT_EQ(Slot(stuck), nullptr);
  // The newcomer comes before the server has read the rest of the flood for ID 2.
  Socket newcomer = Join();
  ASSERT_EQ(Slot(newcomer)->ID, 2);
  Pump(flooder, 100);
  EXPECT_EQ(fake.Sent(newcomer).find(Frame(kServerNotice, 1, 19)), std::string::npos);
  const std::string relayed = fake.Sent(newcomer);
  EXPECT_EQ(relayed.find(static_cast<char>(kServerNotice)), std::string::npos)
      << relayed.size() << " bytes of the old flood reached the newcomer";
  // What the flooder sends once it has heard of the newcomer is the newcomer's.
  ASSERT_EQ(Slot(flooder)->RecvLen, 0);
  fake.Deliver(flooder, DataFrame(kClientNotice, 2, 7, "welcome"));
  EXPECT_EQ(fake.Sent(newcomer), relayed + DataFrame(kServerNotice, 1, 7, "welcome"));
  EXPECT_TRUE(session->IsNegotiated(Slot(flooder)));
}

// ---------------------------------------------------------------------------------------------
// The order of what one read relays.

TEST_F(ServerTest, FramesBeforeARefusedOneLeaveBeforeTheSendersLeaveNotice) {
  Socket a = Join();  // ID 1
  Socket b = Join();  // ID 2
  ForgetSent();
  fake.Deliver(a, DataFrame(kClientNotice, 2, 1, "one") + DataFrame(kClientNotice, 2, 2, "two") +
                      ShortFrame(kServerResponse, 0) + DataFrame(kClientNotice, 2, 3, "never"));
  EXPECT_EQ(Slot(a), nullptr);
  EXPECT_EQ(fake.Sent(b), DataFrame(kServerNotice, 1, 1, "one") +
                              DataFrame(kServerNotice, 1, 2, "two") + ShortFrame(kLeaveNotice, 1));
}

TEST_F(ServerTest, ARelayThatFailsEndsTheDestinationAndTheRestForItIsDropped) {
  Socket a = Join();  // ID 1
  Socket b = Join();  // ID 2
  Socket c = Join();  // ID 3
  ForgetSent();
  fake.Script("send#" + std::to_string(b), -1, 104);
  std::size_t mark = Mark();
  fake.Deliver(a, DataFrame(kClientNotice, 2, 1, "x") + DataFrame(kClientNotice, 3, 1, "y") +
                      DataFrame(kClientNotice, 2, 2, "x") + DataFrame(kClientNotice, 3, 2, "y"));
  EXPECT_EQ(Slot(b), nullptr);
  // The failure is logged once and b's second frame is dropped with b; c hears of b's end
  // before a's first frame for it, which came after a's first for b.
  Lines log = LogSince(mark);
  EXPECT_EQ(std::count(log.begin(), log.end(), "Send(2) ErrorCode:104"), 1);
  EXPECT_EQ(fake.Sent(c), ShortFrame(kLeaveNotice, 2) + DataFrame(kServerNotice, 1, 1, "y") +
                              DataFrame(kServerNotice, 1, 2, "y"));
  EXPECT_EQ(fake.Sent(a), ShortFrame(kLeaveNotice, 2));
  EXPECT_TRUE(session->IsNegotiated(Slot(a)));
}

// A client has no one to hold: the bound of its connection's backlog is all there is.
TEST_F(ClientTest, ABacklogPastItsBoundEndsTheSession) {
  Negotiate(2, {3});
  fake.SetSendRoom(host_sock, 0);
  const std::string line(60000, 'x');
  std::size_t sent = 0;
  for (int k = 0; k < 40 && SessionAccess::GetHostPlayer(*session) != nullptr; ++k) {
    session->SendData(3, 0, line.data(), static_cast<std::int32_t>(line.size()));
    sent += line.size() + 10;
    fake.Advance(1000);  // time alone cuts no client
  }
  EXPECT_EQ(SessionAccess::GetHostPlayer(*session), nullptr);
  EXPECT_GT(sent, kMaxSendBacklog);
  EXPECT_LE(sent, kMaxSendBacklog + 2 * (line.size() + 10));
  EXPECT_TRUE(Logged(kCut + "0)"));
  EXPECT_EQ(session->GetErrorMessage(), kDisconnectMessage);
}

}  // namespace
}  // namespace vexlo::testing
