// Frames on the wire, the send buffer and the ways a connection ends.
#include <gtest/gtest.h>

#include "SessionAccess.h"
#include "tests/ProtocolFixture.h"

namespace vexlo::testing {
namespace {

using Lines = std::vector<std::string>;

// Each frame starts with a little-endian length that counts itself and the closing FF FF. A value
// frame is 2 + 1 + 1 + 4 + 2 = 10 bytes (0A 00), a short frame the same without the value, 6
// bytes.
TEST_F(ServerTest, BuildersQueueExactFrames) {
  Socket s = Accept();
  TVXNetworkPlayer* p = Slot(s);
  // The send is held as a callable so that it runs inside the loop, after the socket's record has
  // been cleared. Each comparison then sees one frame.
  struct Case {
    const char* name;
    std::function<bool()> send;
    std::string bytes;
  };
  // In the negative case, -2 goes out as the 32-bit pattern FE FF FF FF. The last two FF bytes are
  // the frame's end mark, not part of the value.
  const Case cases[] = {
      {"value frame", [&] { return SessionAccess::SendValuePacket(*session, p, 1, 0, 7); },
       "0A 00 01 00 07 00 00 00 FF FF"},
      {"negative value", [&] { return SessionAccess::SendValuePacket(*session, p, 1, 2, -2); },
       "0A 00 01 02 FE FF FF FF FF FF"},
      {"short frame", [&] { return SessionAccess::SendShortPacket(*session, p, 1, 16); },
       "06 00 01 10 FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Sent(s).clear();
    EXPECT_TRUE(c.send());
    EXPECT_EQ(Hex(fake.Sent(s)), c.bytes);
  }
}

// A data frame adds 10 bytes to its payload: length, type 0A, destination, a 4-byte tag and the
// end mark. Three payload bytes therefore give length 0D.
TEST_F(ClientTest, DataFrameCarriesTagPayloadAndDestination) {
  Negotiate(2, {3});
  session->SendData(3, 0, "\xAB\xCD\xEF", 3);
  EXPECT_EQ(Hex(fake.Sent(host_sock)), "0D 00 0A 03 00 00 00 00 AB CD EF FF FF");
  fake.Sent(host_sock).clear();
  session->SendData(3, 0, "AB", 2);
  EXPECT_EQ(Hex(fake.Sent(host_sock)), "0C 00 0A 03 00 00 00 00 41 42 FF FF");
  fake.Sent(host_sock).clear();
  // With null data and size 0 the frame is still sent. Of its six trailing FF bytes, four are the
  // tag -1 and two the end mark.
  session->SendData(0, -1, nullptr, 0);
  EXPECT_EQ(Hex(fake.Sent(host_sock)), "0A 00 0A 00 FF FF FF FF FF FF");
}

// A frame larger than one chunk is still a single frame on the wire: 2490 payload bytes plus 10
// make 2500, offered as 1024 + 1024 + 452. SendLen must return to 0, or bytes already sent would
// go out again.
TEST_F(ServerTest, LargeBufferLeavesInChunksOf1024) {
  Socket s = Accept();
  std::string payload(2490, 'x');
  std::string frame = DataFrame(kServerNotice, 0, 0, payload);
  ASSERT_EQ(frame.size(), 2500u);
  fake.ClearCalls();
  EXPECT_TRUE(SessionAccess::QueueFrame(
      *session, Slot(s), reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
  EXPECT_EQ(fake.Offered(s), (std::vector<int>{1024, 1024, 452}));
  EXPECT_EQ(fake.Sent(s), frame);
  EXPECT_EQ(Slot(s)->SendLen, 0);
}

// A partial send must drop exactly the accepted bytes from the front of the buffer. Of 1024 bytes
// 300 are taken, so 724 are offered next; that call blocks and they stay queued until the write
// event.
TEST_F(ServerTest, PartialSendOffersTheRestAgain) {
  Socket s = Accept();
  std::string frame = DataFrame(kServerNotice, 0, 0, std::string(1014, 'y'));  // 1024 bytes
  fake.Script("send", 300);
  fake.Script("send", -1, kWouldBlock);
  ASSERT_TRUE(SessionAccess::QueueFrame(
      *session, Slot(s), reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
  EXPECT_EQ(fake.Offered(s), (std::vector<int>{1024, 724}));
  ASSERT_EQ(Slot(s)->SendLen, 724);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Slot(s)->SendBuf.Front()), 724),
            frame.substr(300));
  fake.PostSocketEvent(s, kFdWrite);
  fake.DispatchAll();
  EXPECT_EQ(fake.Sent(s), frame);
  EXPECT_EQ(Slot(s)->SendLen, 0);
}

TEST_F(ServerTest, FramesQueuedWhileBlockedLeaveInOrderOnWrite) {
  Socket s = Accept();
  // Queueing a frame tries to send at once, so two frames use up two scripted results. The write
  // event then finds none left and can send.
  fake.Script("send", -1, kWouldBlock);
  fake.Script("send", -1, kWouldBlock);
  // Would-block counts as success: the call returns true because the frame is kept, and SendLen
  // grows to 6 + 10 = 16.
  EXPECT_TRUE(SessionAccess::SendShortPacket(*session, Slot(s), 1, 1));
  EXPECT_TRUE(SessionAccess::SendValuePacket(*session, Slot(s), 1, 2, 5));
  EXPECT_EQ(fake.Sent(s), "");
  EXPECT_EQ(Slot(s)->SendLen, 16);
  std::size_t mark = Mark();
  fake.PostSocketEvent(s, kFdWrite);
  fake.DispatchAll();
  EXPECT_EQ(fake.Sent(s), ShortFrame(1, 1) + ValueFrame(1, 2, 5));
  EXPECT_EQ(LogSince(mark), Lines{});  // would-block is not logged
}

// A write event with nothing to send must not reach send at all, not even with a length of zero.
TEST_F(ServerTest, WriteEventForUnknownSocketOrEmptyBufferSendsNothing) {
  Socket s = Accept();
  fake.ClearCalls();
  fake.PostSocketEvent(s, kFdWrite);
  fake.PostSocketEvent(999, kFdWrite);
  fake.DispatchAll();
  EXPECT_EQ(fake.CallTexts("send"), Lines{});
}

TEST_F(ServerTest, SendFailureEndsTheSlotAndTellsTheNegotiatedOthers) {
  // Slot 1 negotiated (ID 1), slot 2 negotiated (ID 2): slot 2's send fails.
  Socket a = Join();
  Socket b = Join();
  ForgetSent();
  std::size_t mark = Mark();
  // The failure is scripted for b's socket alone, so the leave notice to a still goes through.
  fake.Script("send#" + std::to_string(b), -1, 104);
  // After a false return the slot is already freed, so a caller must not go on using the player
  // pointer it passed in.
  EXPECT_FALSE(SessionAccess::SendShortPacket(*session, Slot(b), 1, 1));
  EXPECT_EQ(Slot(b), nullptr);
  EXPECT_FALSE(fake.IsOpen(b));
  EXPECT_EQ(Hex(fake.Sent(a)), "06 00 03 02 FF FF");
  Lines log = LogSince(mark);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "Send(2) ErrorCode:104");
  EXPECT_EQ(log[1], "SuperGoodBye[2]");
  EXPECT_EQ(log.back(), "->SuperGoodBye[2]");
}

TEST_F(ServerTest, LeaveNoticeGoesToEveryNegotiatedSlot) {
  // The player with ID 3 sits in slot index 2 and leaves while slots 1 and 4 are negotiated and
  // slot 3 is still negotiating.
  Socket one = Join();
  Socket two = Join();
  Socket three = Join();
  Socket four = Join();
  // The IDs are made to differ from the slot indexes. The notice must carry ID 3; a 2 in its last
  // byte before the end mark would mean that the index was sent.
  Slot(two)->ID = 3;
  Slot(three)->ID = 2;
  SessionAccess::PutInState(Slot(three), stVersion);
  ForgetSent();
  SessionAccess::SuperGoodBye(*session, Slot(two));
  EXPECT_EQ(Hex(fake.Sent(one)), "06 00 03 03 FF FF");
  EXPECT_EQ(Hex(fake.Sent(four)), "06 00 03 03 FF FF");
  EXPECT_EQ(fake.Sent(three), "");
}

// Ending a slot sends notices, and a failed notice ends another slot, so SuperGoodBye is entered
// again while its own loop over the slots is running. The loop must cope with slots that vanish
// under it.
TEST_F(ServerTest, CascadingSendFailuresEachEndOneSlot) {
  Socket a = Join();
  Socket b = Join();
  Socket c = Join();
  ForgetSent();
  // a leaves; the notice to b fails, which ends b; c hears of both, a's departure last.
  fake.Script("send#" + std::to_string(b), -1, 32);
  SessionAccess::SuperGoodBye(*session, Slot(a));
  EXPECT_EQ(Slot(a), nullptr);
  EXPECT_EQ(Slot(b), nullptr);
  ASSERT_NE(Slot(c), nullptr);
  // The inner goodbye for ID 2 finishes before the outer loop reaches c, which is why 2 comes
  // before 1.
  EXPECT_EQ(fake.Sent(c), ShortFrame(kLeaveNotice, 2) + ShortFrame(kLeaveNotice, 1));
  EXPECT_TRUE(session->IsNegotiated(Slot(c)));
}

TEST_F(ServerTest, ForceCloseDrainsUnreadDataAndClosesWithItsLines) {
  Socket s = Accept();
  // This is more than one read takes, so the drain has to loop until recv reports would-block.
  fake.Feed(s, std::string(3000, 'z'));
  std::size_t mark = Mark();
  fake.ClearCalls();
  SessionAccess::ForceClose(*session, Slot(s));
  EXPECT_EQ(LogSince(mark), (Lines{"ForceClose[1]", "shutdown(sock[1],SD_SEND) OK",
                                   "shutdown(sock[1],SD_BOTH) OK", "closesocket(sock[1]) OK"}));
  EXPECT_EQ(fake.CallTexts("recv").size(), 4u);  // three reads of data, then would-block
  EXPECT_FALSE(fake.IsOpen(s));
  // ForceClose ends only the connection. Freeing the slot is a separate step, which SuperGoodBye
  // takes after it.
  EXPECT_TRUE(Slot(s) != nullptr);  // the slot itself is left alone
}

// Both shutdown calls fail here, yet closesocket must still run, or the socket would stay open.
TEST_F(ServerTest, ForceCloseFailuresAreLoggedAndTheStepsGoOn) {
  Socket s = Accept();
  fake.Script("shutdown", -1, 107);
  fake.Script("shutdown", -1, 107);
  std::size_t mark = Mark();
  SessionAccess::ForceClose(*session, Slot(s));
  EXPECT_EQ(LogSince(mark), (Lines{"ForceClose[1]", "shutdown(sock[1],SD_SEND) ERROR!",
                                   "shutdown(sock[1],SD_BOTH) ERROR!", "closesocket(sock[1]) OK"}));
}

// The slot is looked up by its pointer, so a player outside the session's array gives index -1,
// and so does null. The lookup's warning comes first because the next line prints the index it
// returns.
TEST_F(SessionTest, GoodbyeToNoSlotOnlyLogs) {
  TVXNetworkPlayer outside{};
  std::size_t mark = Mark();
  SessionAccess::SuperGoodBye(*session, &outside);
  EXPECT_EQ(LogSince(mark),
            (Lines{"【警告】GetPlayerArrayNumberで対象を発見できませんでした。", "SuperGoodBye[-1]",
                   "切断対象は既に初期化されていました。", "->SuperGoodBye[-1]"}));
  mark = Mark();
  SessionAccess::ForceClose(*session, nullptr);
  EXPECT_EQ(LogSince(mark), (Lines{"【警告】GetPlayerArrayNumberで対象を発見できませんでした。",
                                   "ForceClose[-1]", "切断対象は既に初期化されていました。"}));
}

// Losing the host ends the whole session for a client, so the slots of the other players are reset
// too. Only slot 0 has a socket to close.
TEST_F(ClientTest, GoodbyeOnAClientResetsAllSlotsQuietly) {
  Negotiate(2, {1, 3});
  std::size_t mark = Mark();
  SessionAccess::SuperGoodBye(*session, SessionAccess::GetHostPlayer(*session));
  EXPECT_TRUE(AllSlotsFree());
  // Logging is switched off while the slots are reset, so one line, DeletePlayer[0-15], stands for
  // all of them.
  EXPECT_EQ(LogSince(mark),
            (Lines{"SuperGoodBye[0]", "ForceClose[0]", "shutdown(sock[0],SD_SEND) OK",
                   "shutdown(sock[0],SD_BOTH) OK", "closesocket(sock[0]) OK", "DeletePlayer[0]",
                   "InitPlayer[0]", "->DeletePlayer[0]", "WriteDebug:=False;", "WriteDebug:=True;",
                   "DeletePlayer[0-15]", "->SuperGoodBye[0]"}));
  // The flag must be back on afterwards, or later log lines would be lost.
  EXPECT_TRUE(SessionAccess::WriteDebug(*session));
}

// Slot 1 uses timer 2 on the session's window, and the interval is in milliseconds.
TEST_F(ServerTest, DeathTimerRunsThreeSecondsOnTheSlotTimer) {
  Socket s = Accept();
  std::size_t mark = Mark();
  fake.ClearCalls();
  SessionAccess::StartDeathTimer(*session, Slot(s));
  EXPECT_EQ(LogSince(mark), Lines{"StartDeathTimer(1)"});
  EXPECT_TRUE(Slot(s)->DeathTimer);
  EXPECT_EQ(
      fake.CallTexts("settimer"),
      Lines{"settimer(" + std::to_string(SessionAccess::WindowHandle(*session)) + ",2,3000)"});
}

TEST_F(ServerTest, DeathTimerThatCannotBeSetEndsTheSlot) {
  Socket s = Accept();
  // SetTimer reports failure by returning 0. With no timer to end the slot later, it is ended at
  // once.
  fake.Script("settimer", 0);
  std::size_t mark = Mark();
  SessionAccess::StartDeathTimer(*session, Slot(s));
  Lines log = LogSince(mark);
  // The size check stops the test before log[1] and log[2] are read from a shorter log.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1], "【注意】SetTimerに失敗しました！");
  EXPECT_EQ(log[2], "SuperGoodBye[1]");
  EXPECT_EQ(Slot(s), nullptr);
}

}  // namespace
}  // namespace vexlo::testing
