// Careless and hostile peers on the fake platform: connections that never finish the
// negotiation, players that send faster than the window takes their lines, and a log that
// would grow without end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TextCodec.h"
#include "tests/ProtocolFixture.h"

namespace vexlo::testing {
namespace {

using Lines = std::vector<std::string>;

const std::string kDeadlineLine = "【警告】VXWPプロトコルエラー！ネゴシエーションタイムアウト！(";

// ---------------------------------------------------------------------------------------------
// The negotiation deadline.

TEST_F(ServerTest, ConnectionThatStopsNegotiatingIsCutAtItsDeadline) {
  // Stopped before hello, after hello, after the version and after the player list.
  const std::vector<std::string> steps = {ShortFrame(kClientRequest, kHello),
                                          ValueFrame(kClientRequest, kVersion, 1),
                                          ShortFrame(kClientRequest, kPlayerInfo)};
  Socket player = Join();
  for (std::size_t done = 0; done <= steps.size(); ++done) {
    SCOPED_TRACE(done);
    Socket s = Accept();
    TVXNetworkPlayer* p = Slot(s);
    const int index = Index(p);
    const int id = p->ID;
    for (std::size_t k = 0; k < done; ++k) fake.Deliver(s, steps[k]);
    ForgetSent();
    fake.Advance(NegotiationTimeout - 1);
    ASSERT_EQ(Slot(s), p) << "cut before its time";
    const std::size_t mark = Mark();
    fake.Advance(1);
    const Lines log = LogSince(mark);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], kDeadlineLine + std::to_string(index) + ")");
    EXPECT_EQ(log[1], "SuperGoodBye[" + std::to_string(index) + "]");
    EXPECT_EQ(Slot(s), nullptr);
    EXPECT_FALSE(fake.IsOpen(s));
    EXPECT_FALSE(fake.TimerRuns(kNegotiationTimerBase + static_cast<std::uintptr_t>(index)));
    // The negotiated player hears of it as of any departure.
    EXPECT_EQ(fake.Sent(player), ShortFrame(kLeaveNotice, id));
  }
  EXPECT_TRUE(session->IsNegotiated(Slot(player)));
}

TEST_F(ServerTest, ClientThatNegotiatesInTimeIsNeverCut) {
  Socket s = Accept();
  const int index = Index(Slot(s));
  fake.Advance(NegotiationTimeout - 10);
  Negotiate(s);
  EXPECT_FALSE(fake.TimerRuns(kNegotiationTimerBase + static_cast<std::uintptr_t>(index)));
  const std::size_t mark = Mark();
  fake.Advance(10 * NegotiationTimeout);
  EXPECT_EQ(LogSince(mark), Lines{});
  EXPECT_TRUE(session->IsNegotiated(Slot(s)));
}

TEST_F(ServerTest, RefusedClientIsLeftToItsDeathTimerWithItsLines) {
  for (int i = 0; i < 7; ++i) Join();
  Socket eighth = Accept();
  const int index = Index(Slot(eighth));
  // Refused late, a moment before its deadline: the death timer, slot index + 1, still has its
  // 3000 ms and its lines.
  fake.Advance(NegotiationTimeout - 1);
  fake.ClearCalls();
  fake.Deliver(eighth, ShortFrame(kClientRequest, kHello));
  EXPECT_EQ(fake.CallTexts("settimer"),
            Lines{"settimer(" + std::to_string(SessionAccess::WindowHandle(*session)) + "," +
                  std::to_string(index + 1) + ",3000)"});
  fake.Advance(2999);
  ASSERT_NE(Slot(eighth), nullptr);
  EXPECT_FALSE(Logged(kDeadlineLine + std::to_string(index) + ")"));
  const std::size_t mark = Mark();
  fake.Advance(1);
  const Lines log = LogSince(mark);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "onWM_TIMER[" + std::to_string(index) + "]");
  EXPECT_EQ(log[1], "SuperGoodBye[" + std::to_string(index) + "]");
  EXPECT_EQ(log.back(), "->onWM_TIMER");
  EXPECT_EQ(Slot(eighth), nullptr);
}

TEST_F(ServerTest, ConnectionWaitingForAFullTableIsTakenOnceTheSilentOnesAreCut) {
  // Fifteen connections that say nothing fill every slot; the sixteenth waits to be accepted.
  std::vector<Socket> silent;
  for (int k = 0; k < kMaxSlots - 1; ++k) silent.push_back(Accept());
  const Socket proper = fake.NextSocket();
  fake.QueueIncoming(SockAddrIn{kAfInet, 0x1234, 0x0100007F, {}});
  fake.PostSocketEvent(SessionAccess::l_sock(*session), kFdAccept);
  fake.DispatchAll();
  EXPECT_EQ(Slot(proper), nullptr);
  fake.Advance(NegotiationTimeout);
  for (Socket s : silent) EXPECT_FALSE(fake.IsOpen(s));
  ASSERT_NE(Slot(proper), nullptr);
  Negotiate(proper);
}

TEST_F(ServerTest, StrayNegotiationTimerChangesNothing) {
  Socket s = Join();
  const std::size_t mark = Mark();
  for (std::uintptr_t id = kNegotiationTimerBase; id < kNegotiationTimerBase + kMaxSlots; ++id)
    fake.PostMessage(SessionAccess::WindowHandle(*session), kWmTimer, id, 0);
  fake.DispatchAll();
  EXPECT_EQ(LogSince(mark), Lines{});
  EXPECT_TRUE(session->IsNegotiated(Slot(s)));
}

// ---------------------------------------------------------------------------------------------
// What waits for the window.

// A small bound makes the cases short: blocks of 100 bytes count 172 bytes each.
constexpr std::size_t kBound = 400;
std::string Line(int k) {
  return std::string(100, static_cast<char>('a' + k % 26));
}

TEST_F(ServerTest, ReadingStopsWhileTheWindowLagsAndResumesWithNothingLost) {
  SessionAccess::MaxServerWaitingBytes(*session) = kBound;
  Socket flooder = Join();
  Socket other = Join();
  const int from = Slot(flooder)->ID;
  const int to = Slot(other)->ID;
  ForgetSent();
  // Six lines for the server, with one for the other player after the third.
  std::string bytes;
  for (int k = 0; k < 6; ++k) {
    bytes += DataFrame(kClientNotice, 0, k, Line(k));
    if (k == 2) bytes += DataFrame(kClientNotice, to, 99, "between");
  }
  fake.Feed(flooder, bytes);
  fake.PostSocketEvent(flooder, kFdRead);
  fake.DispatchAll();
  // Three blocks pass the bound: the rest waits, unread, and more reports read nothing.
  EXPECT_EQ(session->GetDataCount(from), 3);
  EXPECT_EQ(fake.Sent(other), "");
  fake.ClearCalls();
  for (int k = 0; k < 3; ++k) fake.PostSocketEvent(flooder, kFdRead);
  fake.DispatchAll();
  EXPECT_EQ(fake.CallTexts("recv"), Lines{});
  EXPECT_EQ(session->GetDataCount(from), 3);

  // The window takes the blocks as its tick does; reading resumes by itself.
  std::vector<std::string> taken;
  for (int round = 0; round < 10 && taken.size() < 6; ++round) {
    for (std::int32_t n = session->GetDataCount(from); n > 0; --n) {
      std::int32_t tag = -1;
      std::int32_t size = 0;
      void* block = session->ReceiveData(from, tag, &size);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(tag, static_cast<std::int32_t>(taken.size()));
      taken.emplace_back(static_cast<char*>(block), static_cast<std::size_t>(size));
      ReleaseBlock(block);
    }
    fake.DispatchAll();
  }
  ASSERT_EQ(taken.size(), 6u);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(taken[static_cast<std::size_t>(k)], Line(k));
  EXPECT_EQ(fake.Sent(other), DataFrame(kServerNotice, from, 99, "between"));
  EXPECT_TRUE(session->IsNegotiated(Slot(flooder)));
  EXPECT_EQ(Slot(flooder)->RecvLen, 0);
  EXPECT_EQ(SessionAccess::Queues(*session)[Index(Slot(flooder))]->Bytes, 0u);
}

// While its reading is held the socket reports only its end, so a held player who goes is seen
// leaving at once (its unread backlog goes with it), and one who stays is read again in full.
TEST_F(ServerTest, AHeldPlayersSocketReportsOnlyItsEndUntilReadingResumes) {
  SessionAccess::MaxServerWaitingBytes(*session) = kBound;
  constexpr std::int32_t kAll = kFdRead | kFdWrite | kFdClose;
  for (const bool goes : {true, false}) {
    SCOPED_TRACE(goes ? "goes" : "stays");
    Socket flooder = Join();
    Socket other = Join();
    const int from = Slot(flooder)->ID;
    EXPECT_EQ(fake.Registrations().at(flooder).mask, kAll);
    // Three lines pass the bound; the fourth waits, unread.
    std::string bytes;
    for (int k = 0; k < 4; ++k) bytes += DataFrame(kClientNotice, 0, k, Line(k));
    fake.Feed(flooder, bytes);
    fake.PostSocketEvent(flooder, kFdRead);
    fake.DispatchAll();
    ASSERT_EQ(session->GetDataCount(from), 3);
    EXPECT_EQ(fake.Registrations().at(flooder).mask, kFdWrite | kFdClose);
    ForgetSent();
    if (goes) {
      fake.PostSocketEvent(flooder, kFdClose);
      fake.DispatchAll();
      EXPECT_EQ(fake.Sent(other), ShortFrame(kLeaveNotice, from));
      EXPECT_EQ(Slot(flooder), nullptr);
      EXPECT_EQ(session->GetDataCount(from), 0);
    } else {
      for (std::int32_t n = session->GetDataCount(from); n > 0; --n) {
        std::int32_t tag = -1;
        ReleaseBlock(session->ReceiveData(from, tag));
      }
      fake.DispatchAll();
      EXPECT_EQ(fake.Registrations().at(flooder).mask, kAll);
      EXPECT_EQ(session->GetDataCount(from), 1);  // the fourth, read once reading resumed
      EXPECT_TRUE(session->IsNegotiated(Slot(flooder)));
    }
    session->CloseSession();
    session->OpenSession(8);
  }
}

TEST_F(ClientTest, FloodFromOnePlayerIsDroppedAndCountedWhileOthersArrive) {
  Negotiate(1, {2, 3});
  SessionAccess::MaxWaitingBytes(*session) = kBound;
  const int flooder = Index(session->GetPlayerByID(2));
  const std::string start =
      "【注意】受信待ちのデータが多すぎるので、届いたデータを捨てています！(" +
      std::to_string(flooder) + ")";
  const std::string end =
      "【注意】受信待ちのデータが減ったので、受け取りを再開しました。捨てたデータ:10個(" +
      std::to_string(flooder) + ")";
  const std::size_t mark = Mark();
  std::string bytes;
  for (int k = 0; k < 12; ++k) bytes += DataFrame(kServerNotice, 2, k, Line(k));
  bytes += DataFrame(kServerNotice, 3, 50, "from three");
  fake.Deliver(host_sock, bytes);
  // Three were taken before the bound; nine dropped with one line; player 3's line arrived.
  EXPECT_EQ(session->GetDataCount(2), 3);
  EXPECT_EQ(session->GetDataCount(3), 1);
  EXPECT_EQ(LogSince(mark), Lines{start});
  EXPECT_TRUE(session->IsPlayerReady(0));

  // Still dropping until the window has taken the queue down to half the bound: a tenth.
  std::int32_t tag = -1;
  ReleaseBlock(session->ReceiveData(2, tag));
  EXPECT_EQ(tag, 0);
  fake.Deliver(host_sock, DataFrame(kServerNotice, 2, 12, Line(12)));
  EXPECT_EQ(session->GetDataCount(2), 2);
  ReleaseBlock(session->ReceiveData(2, tag));
  EXPECT_EQ(tag, 1);
  EXPECT_EQ(LogSince(mark), (Lines{start, end}));
  // The queue is usable again: the next line is kept, after the one that waited.
  fake.Deliver(host_sock, DataFrame(kServerNotice, 2, 13, Line(13)));
  for (std::int32_t expected : {2, 13}) {
    ReleaseBlock(session->ReceiveData(2, tag));
    EXPECT_EQ(tag, expected);
  }
  ReleaseBlock(session->ReceiveData(3, tag));
  EXPECT_EQ(tag, 50);
  EXPECT_EQ(LogSince(mark), (Lines{start, end}));
}

TEST_F(ClientTest, PlayerWhoLeavesWhileDroppedHasTheCountLogged) {
  Negotiate(1, {2});
  SessionAccess::MaxWaitingBytes(*session) = kBound;
  const int flooder = Index(session->GetPlayerByID(2));
  std::string bytes;
  for (int k = 0; k < 5; ++k) bytes += DataFrame(kServerNotice, 2, k, Line(k));
  fake.Deliver(host_sock, bytes + ShortFrame(kLeaveNotice, 2));
  // The three kept are still handed out; the count is logged when the slot goes with them.
  for (std::int32_t expected : {0, 1, 2}) {
    std::int32_t tag = -1;
    ReleaseBlock(session->ReceiveData(2, tag));
    EXPECT_EQ(tag, expected);
  }
  EXPECT_TRUE(
      Logged("【注意】受信待ちのデータが減ったので、受け取りを再開しました。捨てたデータ:2個(" +
             std::to_string(flooder) + ")"));
  EXPECT_EQ(session->GetPlayerByID(2), nullptr);
  EXPECT_EQ(SessionAccess::Queues(*session)[flooder]->Count, 0);
  EXPECT_EQ(SessionAccess::Queues(*session)[flooder]->Bytes, 0u);
}

TEST(BlockQueue, CountsEachBlockWithItsOverhead) {
  TVXNetworkBlockQueue queue;
  queue.PushBlock(1, "abc", 3);
  queue.PushBlock(2, nullptr, 0);
  EXPECT_EQ(queue.Bytes, (3 + 8 + kNodeOverhead) + (8 + kNodeOverhead));
  std::int32_t tag = 0;
  ReleaseBlock(queue.PopBlock(tag));
  EXPECT_EQ(queue.Bytes, 8 + kNodeOverhead);
  queue.Clear();
  EXPECT_EQ(queue.Bytes, 0u);
}

// ---------------------------------------------------------------------------------------------
// The log in memory.

TEST_F(SessionTest, LogPastItsBoundKeepsItsHeadItsLatestLinesAndOneLineBetween) {
  SessionAccess::LogHeadLines(*session) = 5;
  SessionAccess::LogTailLines(*session) = 10;
  for (int k = 1; k <= 100; ++k) SessionAccess::AddDebugLog(*session, "line " + std::to_string(k));
  EXPECT_EQ(SessionAccess::DebugLines(*session).size(), 15u);
  Lines texts;
  for (const std::string& line : session->LogLines()) texts.push_back(LogText(line));
  // The head: the first line of the session and four more; 86 left out; the latest ten.
  Lines expected = {"WSAStartUp OK", "line 1",
                    "line 2",        "line 3",
                    "line 4",        "【注意】ログが長すぎるので、ここで86行を省略しました。"};
  for (int k = 91; k <= 100; ++k) expected.push_back("line " + std::to_string(k));
  EXPECT_EQ(texts, expected);

  session.reset();
  const std::string file = Cp932ToUtf8(fake.Files()["/fake/bin/Vexlo.txt"]);
  EXPECT_EQ(file.substr(0, file.find("\r\n")), "0[ms]\tWSAStartUp OK");
  EXPECT_TRUE(file.ends_with("0[ms]\tline 100\r\n0[ms]\tWSACleanup\r\n"));
  EXPECT_NE(file.find("ここで87行を省略しました。"),
            std::string::npos);  // the last line pushed one out
}

TEST(DebugLog, DefaultBoundHoldsAHundredAndTwentyThousandLines) {
  FakePlatform fake;
  TVXNetworkSession session(fake);
  const std::size_t kept = kLogHeadLines + kLogTailLines;
  for (std::size_t k = 1; k < kept + 500; ++k) SessionAccess::AddDebugLog(session, "x");
  EXPECT_EQ(SessionAccess::DebugLines(session).size(), kept);
  const Lines lines = session.LogLines();
  ASSERT_EQ(lines.size(), kept + 1);
  EXPECT_EQ(LogText(lines[kLogHeadLines]),
            "【注意】ログが長すぎるので、ここで500行を省略しました。");
}

TEST(TextCodec, AsciiPassesThroughAndRunsBetweenAreConverted) {
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
  EXPECT_EQ(Utf8ToCp932(ascii), ascii);
  bool lossless = false;
  EXPECT_EQ(Utf8ToCp932("a【注意】b\xFF"
                        "c\xE3\x81",
                        &lossless),
            "a\x81\x79\x92\x8D\x88\xD3\x81\x7A"
            "b?c??");
  EXPECT_FALSE(lossless);
  EXPECT_EQ(Utf8ToCp932("ﾋﾞｷ x", &lossless), "\xCB\xDE\xB7 x");
  EXPECT_TRUE(lossless);
}

}  // namespace
}  // namespace vexlo::testing
