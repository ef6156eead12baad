// The negotiation that turns a connection into a player, seen from the server and from the
// client, with every refusal.
#include <gtest/gtest.h>

#include "tests/ProtocolFixture.h"

namespace vexlo::testing {
namespace {

using Lines = std::vector<std::string>;

// Walks one connection through the four requests in order, keeping the same slot pointer
// throughout, since the slot filled at accept is the one that becomes the player. Each row gives
// the request, the exact reply bytes, the state the slot must reach and the log line.
TEST_F(ServerTest, NegotiatesAClientStepByStep) {
  Socket s = Accept();
  TVXNetworkPlayer* p = Slot(s);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ID, 1);
  EXPECT_TRUE(p->Connected);
  struct Step {
    std::string frame;
    std::string reply;
    std::uint8_t state;
    const char* line;
  };
  const Step steps[] = {
      {ShortFrame(0, 0), "0A 00 01 00 01 00 00 00 FF FF", stHello, "npHello:1"},
      {ValueFrame(0, 1, 1), "06 00 01 01 FF FF", stVersion, "npVersion:1"},
      {ShortFrame(0, 2), "0A 00 01 02 00 00 00 00 FF FF", stPlayerInfo, "npPlayerInfo:1"},
      {ShortFrame(0, 3), "06 00 01 03 FF FF", stNegotiated, "npThankyou:1"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    // Emptied before each request so that the comparison below sees this step's reply alone, not
    // the replies piled up so far.
    fake.Sent(s).clear();
    fake.Deliver(s, step.frame);
    EXPECT_EQ(Hex(fake.Sent(s)), step.reply);
    EXPECT_EQ(p->State, step.state);
    EXPECT_TRUE(Logged(step.line));
  }
  EXPECT_TRUE(Logged("npNegotiated:1"));
  EXPECT_TRUE(session->IsPlayerReady(1));
  // ID 0 is not ready when asked on the server itself, though a negotiated client does see ID 0 as
  // ready.
  EXPECT_FALSE(session->IsPlayerReady(0));
}

// Four connections in different states show who is listed and who is notified: only negotiated
// players count for either.
TEST_F(ServerTest, PlayerListNamesNegotiatedPlayersInSlotOrder) {
  Socket one = Join();    // slot 1, ID 1
  Socket two = Accept();  // slot 2, ID 2, stays in stAccepted
  Socket three = Join();  // slot 3, ID 3
  Socket newcomer = Accept();
  // IDs are given at accept, so the connection that never negotiates still holds ID 2 and the
  // newcomer gets 4.
  ASSERT_EQ(Slot(newcomer)->ID, 4);
  fake.Deliver(newcomer, ShortFrame(0, 0) + ValueFrame(0, 1, 1));
  ForgetSent();
  fake.Deliver(newcomer, ShortFrame(0, 2));
  // The list is one value frame per negotiated player, closed by a frame with value 0. Here that
  // is 1, 3, 0: ID 2 is still in stAccepted and the newcomer is not told of itself.
  EXPECT_EQ(fake.Sent(newcomer), ValueFrame(1, 2, 1) + ValueFrame(1, 2, 3) + ValueFrame(1, 2, 0));
  ForgetSent();
  fake.Deliver(newcomer, ShortFrame(0, 3));
  EXPECT_EQ(fake.Sent(one), ShortFrame(kJoinNotice, 4));
  EXPECT_EQ(fake.Sent(three), ShortFrame(kJoinNotice, 4));
  EXPECT_EQ(fake.Sent(two), "");
  EXPECT_EQ(fake.Sent(newcomer), ShortFrame(1, 3));
  // The players hear of the newcomer before it hears that it is in.
  EXPECT_EQ(SendOrder(), (std::vector<long long>{one, three, newcomer}));
}

// The refusal comes in answer to the hello, not at accept: the eighth client gets a slot and an ID
// first, and keeps both until it closes or its timer fires.
TEST_F(ServerTest, FullSessionRefusesWithCode16AndCutsOffAfterThreeSeconds) {
  std::vector<Socket> clients;
  for (int i = 0; i < 7; ++i) clients.push_back(Join());
  Socket eighth = Accept();
  ForgetSent();
  fake.Deliver(eighth, ShortFrame(0, 0));
  EXPECT_EQ(Hex(fake.Sent(eighth)), "06 00 01 10 FF FF");
  TVXNetworkPlayer* refused = Slot(eighth);
  ASSERT_NE(refused, nullptr);
  const int index = Index(refused);
  // A refused hello does not advance the state, so the slot never counts as negotiated while it
  // waits to be cut off.
  EXPECT_EQ(refused->State, stAccepted);
  EXPECT_TRUE(refused->DeathTimer);
  // Timer IDs are the slot index plus one, so the slot at index 8 runs timer 9.
  EXPECT_TRUE(fake.TimerRuns(static_cast<std::uintptr_t>(index + 1)));

  // The refused one still counts, so a ninth is refused too.
  Socket ninth = Accept();
  fake.Deliver(ninth, ShortFrame(0, 0));
  EXPECT_EQ(Hex(fake.Sent(ninth)), "06 00 01 10 FF FF");

  // One millisecond short of 3000 the slot must still be there; the next millisecond ends it. No
  // fake time passes between the two refusals, so both timers fall due in that same step and the
  // players hear of 8 and then 9.
  fake.Advance(2999);
  EXPECT_EQ(Slot(eighth), refused);
  fake.Advance(1);
  EXPECT_EQ(Slot(eighth), nullptr);
  EXPECT_FALSE(fake.IsOpen(eighth));
  EXPECT_TRUE(Logged("onWM_TIMER[" + std::to_string(index) + "]"));
  // Dropping a refused client is routine for the server and leaves no error text for the
  // application.
  EXPECT_EQ(SessionAccess::ErrorMessage(*session), "");
  // The leaving refused player is announced to the negotiated ones (its ID was handed out).
  EXPECT_EQ(fake.Sent(clients[0]), ShortFrame(kLeaveNotice, 8) + ShortFrame(kLeaveNotice, 9));
}

// Timer IDs come from the slot index, so a timer left running after the close would bear the ID
// belonging to the next connection in that slot.
TEST_F(ServerTest, RefusedClientThatClosesFirstStopsItsTimer) {
  for (int i = 0; i < 7; ++i) Join();
  Socket eighth = Accept();
  fake.Deliver(eighth, ShortFrame(0, 0));
  // Taken before the close, because the socket no longer leads to a slot afterwards.
  const int index = Index(Slot(eighth));
  fake.PostSocketEvent(eighth, kFdClose);
  fake.DispatchAll();
  EXPECT_EQ(Slot(eighth), nullptr);
  EXPECT_FALSE(fake.TimerRuns(static_cast<std::uintptr_t>(index + 1)));
}

// The only difference from the accepted request is the value, 2 instead of 1. The reply is code 17
// (hex 11), the state stays at stHello and the same cut-off timer as for a full session is
// started.
TEST_F(ServerTest, VersionMismatchIsRefusedWithCode17) {
  Socket s = Accept();
  fake.Deliver(s, ShortFrame(0, 0));
  fake.Sent(s).clear();
  fake.Deliver(s, ValueFrame(0, 1, 2));
  EXPECT_EQ(Hex(fake.Sent(s)), "06 00 01 11 FF FF");
  EXPECT_EQ(Slot(s)->State, stHello);
  EXPECT_TRUE(Slot(s)->DeathTimer);
}

// Unlike a full session or a wrong version, these errors get no grace period: the slot is released
// and the socket closed while the bad frame is being handled.
TEST_F(ServerTest, RefusalsEndTheSlotWithTheirText) {
  const std::string pe = "【警告】VXWPプロトコルエラー！";
  struct Case {
    const char* name;
    int negotiate_steps;  // requests answered before the bad frame
    std::string frame;
    std::string text;
  };
  // The bracketed digits name the offending frame in hex, type first and then code or target:
  // [$0003] is request 3, and [$0A9] is type 10 aimed at ID 9, which no player holds.
  const Case cases[] = {
      {"hello twice", 1, ShortFrame(0, 0), pe + "[$0000]("},
      {"version before hello", 0, ValueFrame(0, 1, 1), pe + "[$0001]("},
      {"version as a short frame", 1, ShortFrame(0, 1), pe + "[$0001]("},
      {"player info before version", 1, ShortFrame(0, 2), pe + "[$0002]("},
      {"thank-you before the list", 2, ShortFrame(0, 3), pe + "[$0003]("},
      {"server response from a client", 0, ShortFrame(1, 0),
       "【緊急】クライアントからサーバーレスポンスが送られました！("},
      {"join notice from a client", 4, ShortFrame(2, 5),
       "【緊急】クライアントからサーバー通知が送られました！("},
      {"leave notice from a client", 4, ShortFrame(3, 5),
       "【緊急】クライアントからサーバー通知が送られました！("},
      {"server notice from a client", 4, DataFrame(11, 0, 0, "x"),
       "【緊急】クライアントからサーバー通知が送られました！("},
      {"data before negotiation", 3, DataFrame(10, 0, 0, "x"),
       "【緊急】未認証クライアントからクライアント通知が送られました！("},
      {"data to the server shorter than 10", 4, ShortFrame(10, 0), pe + "[$0A0]("},
      {"relay shorter than 10", 4, ShortFrame(10, 1), pe + "[$0A1]("},
      {"relay to nobody", 4, DataFrame(10, 9, 0, "x"), pe + "[$0A9]("},
  };
  // A case sends the first negotiate_steps of these. With 3, all but the thank-you has been sent,
  // so the client has its list but may not send data yet; with 4 it is a full player.
  const std::string steps[] = {ShortFrame(0, 0), ValueFrame(0, 1, 1), ShortFrame(0, 2),
                               ShortFrame(0, 3)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s = Accept();
    TVXNetworkPlayer* p = Slot(s);
    // Read while the slot is in use, since the log lines name the index after the slot has been
    // released.
    const int index = Index(p);
    for (int k = 0; k < c.negotiate_steps; ++k) fake.Deliver(s, steps[k]);
    // Set after the good requests, so log[0] is the line caused by the bad frame and not one from
    // the negotiation.
    std::size_t mark = Mark();
    fake.Deliver(s, c.frame);
    Lines log = LogSince(mark);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], c.text + std::to_string(index) + ")");
    EXPECT_EQ(log[1], "SuperGoodBye[" + std::to_string(index) + "]");
    EXPECT_EQ(Slot(s), nullptr);
    EXPECT_FALSE(fake.IsOpen(s));
  }
}

// Skipping works by the length field, not by knowing the type. The hand-built frame shows it:
// length 8 covers two length bytes, type 9, code 0, two payload bytes and the two footer bytes.
TEST_F(ServerTest, UnknownTypesAndCodesAreConsumedSilently) {
  Socket s = Accept();
  fake.Deliver(s, ShortFrame(0, 0) + ValueFrame(0, 1, 1));
  fake.Sent(s).clear();
  std::size_t mark = Mark();
  // Each of these is skipped; the player-info request behind them is still answered.
  fake.Deliver(s, ShortFrame(4, 0) + ShortFrame(12, 0) + ShortFrame(255, 7) + ShortFrame(0, 4) +
                      ShortFrame(0, 255) + Le16(8) + std::string("\x09\x00zz\xFF\xFF", 6) +
                      ShortFrame(0, 2));
  // Nobody else has negotiated, so the list is just its closing zero. That this is the only reply
  // also shows that none of the skipped frames was answered.
  EXPECT_EQ(fake.Sent(s), ValueFrame(1, 2, 0));
  EXPECT_EQ(LogSince(mark), Lines{"npPlayerInfo:1"});
}

// TCP keeps no message borders, so the same 28 bytes (6 + 10 + 6 + 6) must give the same replies
// however they are cut.
TEST_F(ServerTest, FramesAreCutWhateverTheSplit) {
  const std::string stream =
      ShortFrame(0, 0) + ValueFrame(0, 1, 1) + ShortFrame(0, 2) + ShortFrame(0, 3);
  // Pieces of 1, 2 and 5 never hold a whole frame, 7 and 11 end inside a frame, and 31 exceeds the
  // 28 bytes, so everything arrives at once.
  for (std::size_t piece : {1u, 2u, 5u, 7u, 11u, 31u}) {
    SCOPED_TRACE(piece);
    Socket s = Accept();
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      fake.Deliver(s, stream.substr(at, piece));
    }
    EXPECT_TRUE(session->IsNegotiated(Slot(s)));
    // Nothing may be left over: a stray byte here would be read as the start of the next frame.
    EXPECT_EQ(Slot(s)->RecvLen, 0);
    EXPECT_EQ(fake.Sent(s), ValueFrame(1, 0, Slot(s)->ID) + ShortFrame(1, 1) + ValueFrame(1, 2, 0) +
                                ShortFrame(1, 3) + std::string());
    // Frees the slot before the next split. A player left negotiated would appear in the next
    // round's list, which is expected to be empty.
    SessionAccess::SuperGoodBye(*session, Slot(s));
  }
}

TEST_F(ServerTest, FrameSplitOverReceivesIsProcessedOnceWhenWhole) {
  Socket s = Accept();
  const std::string hello = ShortFrame(0, 0);
  // Five of the six hello bytes: the frame must stay buffered without touching the state.
  fake.Deliver(s, hello.substr(0, 5));
  EXPECT_EQ(Slot(s)->State, stAccepted);
  EXPECT_EQ(Slot(s)->RecvLen, 5);
  // Brings one byte to finish the hello and nine of the ten version bytes, so one receive both
  // completes a frame and leaves a new partial one at the front of the buffer.
  fake.Deliver(s, hello.substr(5) + ValueFrame(0, 1, 1).substr(0, 9));
  EXPECT_EQ(Slot(s)->State, stHello);
  EXPECT_EQ(Slot(s)->RecvLen, 9);
  fake.Deliver(s, "\xFF");
  EXPECT_EQ(Slot(s)->State, stVersion);
}

// A length field of 5 is below the smallest frame of 6 bytes, yet it is judged only once six bytes
// have arrived.
TEST_F(ServerTest, HeaderErrorWaitsForSixBytes) {
  Socket s = Accept();
  const int index = Index(Slot(s));
  std::size_t mark = Mark();
  // The explicit size is needed because the zero bytes would otherwise end the string after the
  // first byte.
  fake.Deliver(s, std::string("\x05\x00\x00\x00\xFF", 5));
  EXPECT_NE(Slot(s), nullptr);
  EXPECT_EQ(LogSince(mark), Lines{});
  // The sixth byte triggers the check, and the bad length ends the slot although the footer bytes
  // are right.
  fake.Deliver(s, "\xFF");
  Lines log = LogSince(mark);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "【警告】VXWPプロトコルエラー！ヘッダエラー！(" + std::to_string(index) + ")");
  EXPECT_EQ(Slot(s), nullptr);
}

// The length is good but the last byte is FE instead of FF. A wrong footer means the frame borders
// can't be relied on, so what follows is dropped, not searched for the next frame.
TEST_F(ServerTest, FooterErrorEndsTheSlot) {
  Socket s = Accept();
  const int index = Index(Slot(s));
  std::size_t mark = Mark();
  fake.Deliver(s, std::string("\x06\x00\x00\x00\xFF\xFE", 6) + ShortFrame(0, 0));
  Lines log = LogSince(mark);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "【警告】VXWPプロトコルエラー！フッダエラー！(" + std::to_string(index) + ")");
  EXPECT_EQ(Slot(s), nullptr);
  EXPECT_EQ(fake.Sent(s), "");  // the hello behind the bad frame went with the slot
}

TEST_F(ServerTest, ReceiveErrorsAndWouldBlock) {
  Socket s = Accept();
  // Makes the next receive on this socket fail with the given error, without any data being
  // queued.
  fake.Script("recv#" + std::to_string(s), -1, kWouldBlock);
  std::size_t mark = Mark();
  fake.PostSocketEvent(s, kFdRead);
  fake.DispatchAll();
  // Would-block is logged and nothing more: the slot lives on, which is why the second failure
  // below is still logged for slot 1.
  EXPECT_EQ(LogSince(mark), Lines{"Recv(1) Error:WSAEWOULDBLOCK"});
  fake.Script("recv#" + std::to_string(s), -1, 104);
  mark = Mark();
  fake.PostSocketEvent(s, kFdRead);
  fake.DispatchAll();
  Lines log = LogSince(mark);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "Recv(1) ErrorCode:104");
  // Any error other than would-block is treated as the end of the connection; 104 stands in for
  // such a case here.
  EXPECT_EQ(Slot(s), nullptr);
  // A read event for the now unknown socket does nothing.
  fake.ClearCalls();
  fake.PostSocketEvent(s, kFdRead);
  fake.DispatchAll();
  EXPECT_EQ(fake.CallTexts("recv"), Lines{});
}

// Of the 1500 bytes queued, one read event takes 1024: 170 whole frames (1020 bytes) are skipped
// and 4 bytes stay buffered. The other 476 are not fetched in a loop, so one busy client can't
// hold up the rest.
TEST_F(ServerTest, OneReceiveOf1024PerReadEvent) {
  Socket s = Accept();
  std::string frames;
  for (int i = 0; i < 250; ++i) frames += ShortFrame(4, 0);  // 1500 bytes of ignored frames
  fake.Feed(s, frames);
  fake.ClearCalls();
  fake.PostSocketEvent(s, kFdRead);
  fake.DispatchAll();
  EXPECT_EQ(fake.CallTexts("recv"), Lines{"recv(" + std::to_string(s) + ",1024,0)"});
  EXPECT_EQ(Slot(s)->RecvLen, 1024 % 6);  // the cut-off frame waits at the front
}

TEST_F(ServerTest, SendFailureDuringTheAnswerLeavesTheResetSlotAlone) {
  // Every answer step whose send fails must not write its state into the released slot.
  const std::string steps[] = {ShortFrame(0, 0), ValueFrame(0, 1, 1), ShortFrame(0, 2),
                               ShortFrame(0, 3)};
  for (int fail_at = 0; fail_at < 4; ++fail_at) {
    SCOPED_TRACE(fail_at);
    Socket s = Accept();
    // Fetched before the failure, as the socket no longer finds the slot once it has been
    // released.
    TVXNetworkPlayer* p = Slot(s);
    for (int k = 0; k < fail_at; ++k) fake.Deliver(s, steps[k]);
    // Scripted after the earlier steps have been answered, so that exactly the reply to step
    // fail_at fails.
    fake.Script("send#" + std::to_string(s), -1, 32);
    fake.Deliver(s, steps[fail_at]);
    EXPECT_FALSE(p->Used);
    // A handler that set its new state after the failed send would leave a free slot with, say,
    // stHello in it.
    EXPECT_EQ(p->State, stNone);
    EXPECT_FALSE(p->DeathTimer);
    // The log line can only come from the last step, so the check counts only when fail_at is 3.
    EXPECT_FALSE(Logged("npNegotiated:" + std::to_string(Index(p))) && fail_at == 3);
  }
}

// A failed send releases the slot on the spot. A timer started after that would run for a slot
// that is already free, so the handler must check the send's outcome first.
TEST_F(ServerTest, RefusalWhoseReplyFailsStartsNoDeathTimer) {
  for (int i = 0; i < 7; ++i) Join();
  Socket eighth = Accept();
  TVXNetworkPlayer* p = Slot(eighth);
  fake.Script("send#" + std::to_string(eighth), -1, 32);
  // Drops the calls recorded while joining, so the list below covers only the handling of this
  // hello.
  fake.ClearCalls();
  fake.Deliver(eighth, ShortFrame(0, 0));
  EXPECT_FALSE(p->Used);
  EXPECT_FALSE(p->DeathTimer);
  EXPECT_EQ(fake.CallTexts("settimer"), Lines{});
}

TEST_F(ServerTest, PlayersBeyondTheSessionSizeAreLeftOutOfListsButHearLeaves) {
  // Slots 1..7 hold IDs 1..7; slot 8 (index = MaxPlayers) is accepted while the table has room,
  // and negotiates once slot 1 has gone. Then slot 2 goes too and a newcomer takes slot 1.
  std::vector<Socket> s;
  for (int i = 0; i < 7; ++i) s.push_back(Join());
  Socket beyond = Accept();
  // Valid player indexes for lists and join notices run from 0 to 7, so index 8 is the first one
  // outside.
  ASSERT_EQ(Index(Slot(beyond)), 8);
  // With slot 1 gone, the client at index 8 is one of seven, and its hello is no longer refused as
  // the eighth.
  SessionAccess::SuperGoodBye(*session, Slot(s[0]));
  Negotiate(beyond);
  // Needed for the newcomer's sake: without it there would be eight clients again and its hello
  // would be refused.
  SessionAccess::SuperGoodBye(*session, Slot(s[1]));
  ForgetSent();
  Socket newcomer = Accept();
  ASSERT_EQ(Index(Slot(newcomer)), 1);
  fake.Deliver(newcomer, ShortFrame(0, 0) + ValueFrame(0, 1, 1) + ShortFrame(0, 2));
  std::string list;
  for (int id = 3; id <= 7; ++id) list += ValueFrame(1, 2, id);
  // The first 16 bytes are the replies to hello (10) and version (6), so the comparison starts at
  // the list. IDs 3 to 7 are there; the negotiated player at index 8 is not.
  EXPECT_EQ(Hex(fake.Sent(newcomer).substr(16)), Hex(list + ValueFrame(1, 2, 0)));
  ForgetSent();
  fake.Deliver(newcomer, ShortFrame(0, 3));
  EXPECT_EQ(fake.Sent(s[2]), ShortFrame(kJoinNotice, Slot(newcomer)->ID));
  EXPECT_EQ(fake.Sent(beyond), "");  // no join notice at index 8
  ForgetSent();
  // This client holds ID 3, the number expected in the leave notice.
  SessionAccess::SuperGoodBye(*session, Slot(s[2]));
  EXPECT_EQ(fake.Sent(beyond), ShortFrame(kLeaveNotice, 3));  // but leave notices reach it
}

// ---------------------------------------------------------------------------------------------
// The client's side.

TEST_F(ClientTest, NegotiatesStepByStep) {
  struct Step {
    std::string frame;
    std::string reply;
    int local_state;  // -1: no local player
  };
  // The client moves on only when the server answers: the ID brings out its version request, the
  // version answer its list request. List entries get no reply and leave the state at stVersion
  // until the 0 brings out the thank-you.
  const Step steps[] = {
      {ValueFrame(1, 0, 2), "0A 00 00 01 01 00 00 00 FF FF", stHello},
      {ShortFrame(1, 1), "06 00 00 02 FF FF", stVersion},
      {ValueFrame(1, 2, 1), "", stVersion},
      {ValueFrame(1, 2, 3), "", stVersion},
      {ValueFrame(1, 2, 0), "06 00 00 03 FF FF", stPlayerInfo},
      {ShortFrame(1, 3), "", stNegotiated},
  };
  EXPECT_EQ(session->GetLocalPlayerID(), -1);  // no own slot before the server's npHello
  for (const auto& step : steps) {
    SCOPED_TRACE(Hex(step.frame));
    fake.Sent(host_sock).clear();
    fake.Deliver(host_sock, step.frame);
    EXPECT_EQ(Hex(fake.Sent(host_sock)), step.reply);
    // An ASSERT, not an EXPECT, since the next line dereferences the pointer.
    ASSERT_NE(SessionAccess::GetLocalPlayer(*session), nullptr);
    EXPECT_EQ(SessionAccess::GetLocalPlayer(*session)->State, step.local_state);
  }
  EXPECT_EQ(SessionAccess::GetLocalPlayer(*session)->ID, 2);
  EXPECT_EQ(session->GetLocalPlayerID(), 2);
  // Players named in the list count as negotiated at once, because the server lists no others.
  EXPECT_TRUE(session->IsNegotiated(session->GetPlayerByID(1)));
  EXPECT_TRUE(session->IsNegotiated(session->GetPlayerByID(3)));
  // The host's slot is in stOwn instead of stNegotiated, yet it still counts as ready under ID 0.
  EXPECT_EQ(SessionAccess::GetHostPlayer(*session)->State, stOwn);
  EXPECT_TRUE(session->IsPlayerReady(0));
  EXPECT_TRUE(session->IsPlayerReady(2));
  EXPECT_FALSE(session->IsServer());
}

// The end mark is any value below 1, not just 0: -1 must bring out the thank-you and not add a
// player with that ID.
TEST_F(ClientTest, NegativeListValueEndsTheList) {
  fake.Deliver(host_sock, ValueFrame(1, 0, 5) + ShortFrame(1, 1));
  fake.Sent(host_sock).clear();
  fake.Deliver(host_sock, ValueFrame(1, 2, -1));
  EXPECT_EQ(fake.Sent(host_sock), ShortFrame(0, 3));
  EXPECT_EQ(SessionAccess::GetLocalPlayer(*session)->State, stPlayerInfo);
}

TEST_F(ClientTest, JoinAndLeaveNoticesAddAndRemovePlayers) {
  Negotiate(2);
  // The client does not check for an ID it already knows, so the second notice fills a second slot
  // with ID 4.
  fake.Deliver(host_sock, ShortFrame(kJoinNotice, 4) + ShortFrame(kJoinNotice, 4));
  EXPECT_TRUE(session->IsPlayerReady(4));
  // The lookup returns the first match, which is also the one the next leave notice removes. Each
  // leave therefore undoes one join.
  TVXNetworkPlayer* first = session->GetPlayerByID(4);
  fake.Deliver(host_sock, ShortFrame(kLeaveNotice, 4));
  EXPECT_FALSE(first->Used);
  EXPECT_TRUE(session->IsPlayerReady(4));  // the duplicate stays
  fake.Deliver(host_sock, ShortFrame(kLeaveNotice, 4));
  EXPECT_FALSE(session->IsPlayerReady(4));
  std::size_t mark = Mark();
  // A leave for an unknown ID is logged and otherwise ignored; it does not count as a protocol
  // error and the session goes on.
  fake.Deliver(host_sock, ShortFrame(kLeaveNotice, 9));
  EXPECT_EQ(LogSince(mark),
            (Lines{"DeletePlayer[?]", "【注意】DeletePlayerで対象を発見できませんでした。",
                   "->DeletePlayer[?]"}));
}

// The two refusals are valid at different points: the full-session code only in place of the ID,
// the version code only after the ID and before the version answer. That is why just the second
// case delivers something first.
TEST_F(ClientTest, ServerRefusalsSetTheErrorTextAndResetTheSession) {
  struct Case {
    const char* name;
    std::string before;
    std::string frame;
    const char* line;
    const char* message;
    TVXFailureKind kind;
  };
  const Case cases[] = {
      {"session full", "", ShortFrame(1, 16), "【警告】人数超過のため切断されました！(0)",
       "#playermax:(#^ω^)もう満員だってお・・・ﾋﾞｷﾋﾞｷ", TVXFailureKind::kPlayerMax},
      {"other version", ValueFrame(1, 0, 3), ShortFrame(1, 17),
       "【警告】VXWPのバージョンが違ったので切断されました！(0)",
       "#version:(;^ω^)Vexloのバージョンが違うお", TVXFailureKind::kVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends with the session reset, so the next one needs a new connection to the host.
    Rejoin();
    fake.Deliver(host_sock, c.before);
    std::size_t mark = Mark();
    fake.Deliver(host_sock, c.frame);
    Lines log = LogSince(mark);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], c.line);
    EXPECT_EQ(log[1], "SuperGoodBye[0]");
    EXPECT_EQ(session->GetErrorMessage(), c.message);
    // Reading the text clears it, so a second call gives an empty string. The failure record below
    // is still there after that.
    EXPECT_EQ(session->GetErrorMessage(), "");
    EXPECT_EQ(session->GetFailure(), (TVXFailure{c.kind, 0, TVXSessionStep::kNegotiating, ""}));
    // Losing the host frees the whole table, including the client's own slot and the players it
    // had learnt of, not just slot 0.
    EXPECT_TRUE(AllSlotsFree());
    EXPECT_FALSE(fake.IsOpen(host_sock));
  }
}

TEST_F(ClientTest, ProtocolErrorsResetTheWholeSession) {
  const std::string pe = "【警告】VXWPプロトコルエラー！";
  struct Case {
    const char* name;
    std::string before;
    std::string frame;
    std::string text;
  };
  // These cases pair frames with the wrong moment, form or direction. Codes 16 and 17, valid
  // refusals elsewhere, count as protocol errors out of their turn and show as [$0110] and
  // [$0111], as the digits are hex.
  const Case cases[] = {
      {"response 1 before 0", "", ShortFrame(1, 1), pe + "[$0101]("},
      {"response 0 twice", ValueFrame(1, 0, 2), ValueFrame(1, 0, 2), pe + "[$0100]("},
      {"response 0 as a short frame", "", ShortFrame(1, 0), pe + "[$0100]("},
      {"list entry before version", ValueFrame(1, 0, 2), ValueFrame(1, 2, 1), pe + "[$0102]("},
      {"list entry as a short frame", ValueFrame(1, 0, 2) + ShortFrame(1, 1), ShortFrame(1, 2),
       pe + "[$0102]("},
      {"response 3 early", ValueFrame(1, 0, 2), ShortFrame(1, 3), pe + "[$0103]("},
      {"full after the ID", ValueFrame(1, 0, 2), ShortFrame(1, 16), pe + "[$0110]("},
      {"version refusal too late", ValueFrame(1, 0, 2) + ShortFrame(1, 1), ShortFrame(1, 17),
       pe + "[$0111]("},
      {"version refusal before the ID", "", ShortFrame(1, 17), pe + "[$0111]("},
      {"request from the server", "", ShortFrame(0, 0),
       "【緊急】サーバーからクライアントリクエストが送られました！("},
      {"client notice from the server", "", DataFrame(10, 0, 0, ""),
       "【緊急】サーバーからクライアント通知が送られました！("},
      {"server notice from nobody", ValueFrame(1, 0, 2), DataFrame(11, 7, 0, "x"), pe + "[$0B7]("},
      {"server notice from the host", ValueFrame(1, 0, 2), DataFrame(11, 0, 0, "x"),
       pe + "[$0B0]("},
      {"server notice too short", ValueFrame(1, 0, 2), ShortFrame(11, 2), pe + "[$0B2]("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rejoin();
    fake.Deliver(host_sock, c.before);
    std::size_t mark = Mark();
    fake.Deliver(host_sock, c.frame);
    Lines log = LogSince(mark);
    ASSERT_GE(log.size(), 2u);
    // The host sits at index 0, so the index that closes each line is always 0 here.
    EXPECT_EQ(log[0], c.text + "0)");
    EXPECT_EQ(log[1], "SuperGoodBye[0]");
    EXPECT_TRUE(AllSlotsFree());
    // The application learns that the server broke the protocol.
    EXPECT_EQ(session->GetErrorMessage(), "#protocol:(#^ω^)サーバーの言葉が通じないお");
  }
}

// The ID answer creates the local player and then sends the version request. When that send fails,
// the reset frees the new slot in the middle of the handler, which must not go on to write a state
// into it.
TEST_F(ClientTest, SendFailureAfterTheIdResetsEverythingAndWritesNothingMore) {
  fake.Script("send#" + std::to_string(host_sock), -1, 32);
  fake.Deliver(host_sock, ValueFrame(1, 0, 2));
  EXPECT_TRUE(AllSlotsFree());
  EXPECT_EQ(SessionAccess::GetLocalPlayer(*session), nullptr);
}

}  // namespace
}  // namespace vexlo::testing
