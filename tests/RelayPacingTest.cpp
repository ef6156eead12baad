// The server relays at the pace of its readers: a destination that falls behind holds the
// players whose frames wait for it, a stopped one is cut after the stall time, and nobody's
// frames are lost on the way. On the fake platform, with small water marks so that frames of
// 1000 bytes show every step.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/ProtocolFixture.h"

namespace vexlo::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr std::size_t kHigh = 3000;
constexpr std::size_t kLow = 1000;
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
  Socket flooder = Join();  // ID 1
  Socket stuck = Join();    // ID 2
  Socket fast = Join();     // ID 3
  Socket chatter = Join();  // ID 4
  ForgetSent();
  fake.SetSendRoom(stuck, 0);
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
