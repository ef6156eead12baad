// Players leaving and joining while others chat, played out step by step: a line on its way to a
// player that has just left, a player admitted while another sits between its player list and
// its thank-you, and a client's join that ends before it is in.
#include <gtest/gtest.h>

#include <functional>

#include "tests/ProtocolFixture.h"

namespace vexlo::testing {
namespace {

using Lines = std::vector<std::string>;

std::size_t Count(const Lines& log, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : log) n += line == text ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------------------------
// A line crossing a leave notice.

TEST_F(ServerTest, LinesCrossingALeaveNoticeAreDroppedAndTheSenderStays) {
  Socket a = Join();  // ID 1
  Socket b = Join();  // ID 2
  Socket c = Join();  // ID 3: a was told of it by a JoinNotice
  const int index = Index(Slot(a));
  SessionAccess::SuperGoodBye(*session, Slot(c));
  ForgetSent();
  std::size_t mark = Mark();
  // Sent by a before the leave notice reached it; one to b behind them.
  fake.Deliver(a,
               DataFrame(kClientNotice, 3, 0, "late 1") + DataFrame(kClientNotice, 3, 0, "late 2") +
                   DataFrame(kClientNotice, 3, 0, "late 3") + DataFrame(kClientNotice, 2, 0, "b"));
  ASSERT_NE(Slot(a), nullptr);
  const std::string dropping = "【注意】退出したプレイヤー3宛てに届いたデータを捨てています。(" +
                               std::to_string(index) + ")";
  EXPECT_EQ(LogSince(mark), Lines{dropping});
  EXPECT_EQ(fake.Sent(b), DataFrame(kServerNotice, 1, 0, "b"));
  EXPECT_EQ(fake.Sent(a), "");

  // ID 3 is given out again; while its new owner negotiates, lines for 3 are still the old
  // player's. Once a hears of the newcomer, the count is logged and lines for 3 reach it.
  Socket d = Accept();
  ASSERT_EQ(Slot(d)->ID, 3);
  fake.Deliver(a, DataFrame(kClientNotice, 3, 0, "late 4"));
  ASSERT_NE(Slot(a), nullptr);
  mark = Mark();
  Negotiate(d);
  EXPECT_EQ(Count(LogSince(mark), "【注意】退出したプレイヤー3宛てに届いて捨てたデータ:4個(" +
                                      std::to_string(index) + ")"),
            1u);
  ForgetSent();
  fake.Deliver(a, DataFrame(kClientNotice, 3, 0, "new"));
  EXPECT_EQ(fake.Sent(d), DataFrame(kServerNotice, 1, 0, "new"));
}

TEST_F(ServerTest, LinesToPlayersTheSenderWasNeverToldOfStillCutItOff) {
  struct Case {
    const char* name;
    // Sets the session up; returns the sender's socket and sets the ID it writes to.
    std::function<Socket(int&)> setup;
  };
  const Case cases[] = {
      {"an ID never given out",
       [this](int& to) {
         to = 9;
         return Join();
       }},
      {"a player still negotiating",
       [this](int& to) {
         to = Slot(Accept())->ID;
         return Join();
       }},
      {"a player that left while still negotiating",
       [this](int& to) {
         Socket pending = Accept();
         to = Slot(pending)->ID;
         Socket sender = Join();  // hears of the departure, never of the player
         SessionAccess::SuperGoodBye(*session, Slot(pending));
         return sender;
       }},
      {"a player that left before the sender joined",
       [this](int& to) {
         (void)Join();  // 1
         Socket two = Join();
         Socket three = Join();
         to = Slot(three)->ID;
         SessionAccess::SuperGoodBye(*session, Slot(two));
         SessionAccess::SuperGoodBye(*session, Slot(three));
         return Join();  // takes 2
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int to = -1;
    Socket sender = c.setup(to);
    const int index = Index(Slot(sender));
    std::size_t mark = Mark();
    fake.Deliver(sender, DataFrame(kClientNotice, to, 0, "?"));
    Lines log = LogSince(mark);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "【警告】VXWPプロトコルエラー！[$0A" + std::to_string(to) + "](" +
                          std::to_string(index) + ")");
    EXPECT_EQ(Slot(sender), nullptr);
    session->CloseSession();
    session->OpenSession(8);
  }
}

// ---------------------------------------------------------------------------------------------
// Joins that overlap.

TEST_F(ServerTest, APlayerAdmittedBetweenAnothersListAndThankyouIsAnnouncedToItAfterward) {
  Socket one = Join();  // ID 1
  Socket a = Accept();  // ID 2
  fake.Deliver(a, ShortFrame(kClientRequest, kHello) + ValueFrame(kClientRequest, kVersion, 1) +
                      ShortFrame(kClientRequest, kPlayerInfo));
  ASSERT_EQ(Slot(a)->State, stPlayerInfo);  // a's list names 1 only
  Socket b = Join();                        // ID 3, admitted now: a is not negotiated yet
  ForgetSent();
  fake.Deliver(a, ShortFrame(kClientRequest, kThankyou));
  // a is in first, then hears of b; then b's lines may reach it.
  EXPECT_EQ(fake.Sent(a), ShortFrame(kServerResponse, kThankyou) + ShortFrame(kJoinNotice, 3));
  EXPECT_EQ(fake.Sent(one), ShortFrame(kJoinNotice, 2));
  EXPECT_EQ(fake.Sent(b), ShortFrame(kJoinNotice, 2));
  EXPECT_TRUE(Logged("【注意】ネゴシエーション中に参加したプレイヤー3を知らせました。(" +
                     std::to_string(Index(Slot(a))) + ")"));
  ForgetSent();
  fake.Deliver(b, DataFrame(kClientNotice, 2, 0, "hi a"));
  EXPECT_EQ(fake.Sent(a), DataFrame(kServerNotice, 3, 0, "hi a"));
}

TEST_F(ServerTest, APlayerListedToANewcomerThatLeavesBeforeItsThankyouIsAnnouncedAsGone) {
  Socket one = Join();  // ID 1
  Socket a = Accept();  // ID 2
  fake.Deliver(a, ShortFrame(kClientRequest, kHello) + ValueFrame(kClientRequest, kVersion, 1) +
                      ShortFrame(kClientRequest, kPlayerInfo));
  // a is not negotiated yet: the leave notices to the negotiated players miss it.
  SessionAccess::SuperGoodBye(*session, Slot(one));
  ForgetSent();
  fake.Deliver(a, ShortFrame(kClientRequest, kThankyou));
  EXPECT_EQ(fake.Sent(a), ShortFrame(kServerResponse, kThankyou) + ShortFrame(kLeaveNotice, 1));
  // A line a sent to 1 before it heard is dropped, not a protocol error.
  fake.Deliver(a, DataFrame(kClientNotice, 1, 0, "late"));
  EXPECT_NE(Slot(a), nullptr);
}

TEST_F(ServerTest, TheUsualNegotiationSendsNoCatchUp) {
  Socket one = Join();
  Socket two = Accept();
  ForgetSent();
  std::size_t mark = Mark();
  Negotiate(two);
  EXPECT_EQ(fake.Sent(two), ValueFrame(1, 0, 2) + ShortFrame(1, 1) + ValueFrame(1, 2, 1) +
                                ValueFrame(1, 2, 0) + ShortFrame(1, 3));
  EXPECT_EQ(fake.Sent(one), ShortFrame(kJoinNotice, 2));
  for (const auto& line : LogSince(mark)) EXPECT_EQ(line.find("【注意】"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// A player who says something and leaves at once.

// The server relays a player's last lines before its leave notice; a client whose application
// has not taken them yet (the window takes one line per player every 100 ms) still hands them
// out, in order, and only then lets the slot go. The player is gone at once all the same.
TEST_F(ClientTest, TheLastLinesOfAPlayerWhoLeavesAreStillHandedOut) {
  Negotiate(1, {2, 3});
  fake.Deliver(host_sock, DataFrame(kServerNotice, 2, 7, "see you") +
                              DataFrame(kServerNotice, 2, 8, "bye") + ShortFrame(kLeaveNotice, 2) +
                              ShortFrame(kLeaveNotice, 3));
  EXPECT_FALSE(session->IsPlayerReady(2));
  EXPECT_FALSE(session->IsPlayerReady(3));
  EXPECT_EQ(session->GetPlayerByID(3), nullptr);  // nothing waited: gone at once, as before
  ASSERT_EQ(session->GetDataCount(2), 2);
  for (const auto& [tag, text] : {std::pair{7, "see you"}, std::pair{8, "bye"}}) {
    std::int32_t got_tag = -1;
    std::int32_t size = 0;
    void* block = session->ReceiveData(2, got_tag, &size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(got_tag, tag);
    EXPECT_EQ(std::string(static_cast<char*>(block), static_cast<std::size_t>(size)), text);
    ReleaseBlock(block);
  }
  EXPECT_EQ(session->GetDataCount(2), 0);
  EXPECT_EQ(session->GetPlayerByID(2), nullptr);  // the slot went with the last line
  EXPECT_TRUE(session->IsPlayerReady(0));
}

// If the server gives the ID out again before those lines were taken, the ID is the newcomer's:
// the old lines go, and the newcomer's own come through.
TEST_F(ClientTest, AnIdGivenOutAgainBeforeTheLastLinesWereTakenIsTheNewcomers) {
  Negotiate(1, {2});
  fake.Deliver(host_sock, DataFrame(kServerNotice, 2, 7, "bye") + ShortFrame(kLeaveNotice, 2) +
                              ShortFrame(kJoinNotice, 2) +
                              DataFrame(kServerNotice, 2, 9, "hello, I am new"));
  EXPECT_TRUE(session->IsPlayerReady(2));
  ASSERT_EQ(session->GetDataCount(2), 1);
  std::int32_t tag = -1;
  ReleaseBlock(session->ReceiveData(2, tag));
  EXPECT_EQ(tag, 9);
  EXPECT_TRUE(session->IsPlayerReady(2));
  EXPECT_TRUE(session->IsPlayerReady(0));
}

// ---------------------------------------------------------------------------------------------
// A client's join that ends before it is in.

TEST_F(ClientTest, AJoinThatEndsBeforeTheClientIsInLeavesAText) {
  const std::string disconnect = "#disconnect:(´・ω・｀)サーバーとの接続が切れたお";
  const std::string protocol = "#protocol:(#^ω^)サーバーの言葉が通じないお";
  struct Case {
    const char* name;
    std::string before;  // what the server says first
    std::uint16_t event;
    std::string bytes;
    std::string text;
    TVXFailureKind kind;
  };
  const Case cases[] = {
      {"closed right after the connect", "", kFdClose, "", disconnect, TVXFailureKind::kDisconnect},
      {"closed after the ID", ValueFrame(1, 0, 2), kFdClose, "", disconnect,
       TVXFailureKind::kDisconnect},
      {"garbage for an answer", "", kFdRead, std::string("\x02\x00\xAA\xBB\xCC\xDD", 6), protocol,
       TVXFailureKind::kProtocol},
      {"a footer that is not one", "", kFdRead, std::string("\x06\x00\x01\x00\x00\x00", 6),
       protocol, TVXFailureKind::kProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rejoin();
    fake.Deliver(host_sock, c.before);
    if (c.event == kFdClose) {
      fake.PostSocketEvent(host_sock, kFdClose);
      fake.DispatchAll();
    } else {
      fake.Deliver(host_sock, c.bytes);
    }
    EXPECT_TRUE(AllSlotsFree());
    EXPECT_EQ(session->GetErrorMessage(), c.text);
    EXPECT_EQ(session->GetFailure(), (TVXFailure{c.kind, 0, TVXSessionStep::kNegotiating, ""}));
  }
}

TEST_F(ClientTest, AServerThatNeverLetsTheClientInEndsTheJoinAtTheDeadline) {
  fake.Deliver(host_sock, ValueFrame(1, 0, 2));  // the ID, then silence
  fake.Advance(NegotiationTimeout - 1);
  EXPECT_NE(SessionAccess::GetHostPlayer(*session), nullptr);
  EXPECT_EQ(SessionAccess::ErrorMessage(*session), "");
  fake.Advance(1);
  EXPECT_TRUE(AllSlotsFree());
  EXPECT_TRUE(Logged("【警告】VXWPプロトコルエラー！ネゴシエーションタイムアウト！(0)"));
  EXPECT_FALSE(fake.IsOpen(host_sock));
  EXPECT_EQ(session->GetErrorMessage(), "#timeout:( ^ω^)接続タイムアウトだお");
  EXPECT_EQ(session->GetFailure(),
            (TVXFailure{TVXFailureKind::kTimeout, 0, TVXSessionStep::kNegotiating, ""}));
}

TEST_F(ClientTest, AClientThatIsInHasNoDeadlineAndLeavingLeavesNoText) {
  Negotiate(2, {1});
  fake.Advance(60000);
  EXPECT_TRUE(session->IsPlayerReady(0));
  session->LeaveSession();
  EXPECT_TRUE(AllSlotsFree());
  EXPECT_EQ(session->GetErrorMessage(), "");
}

TEST_F(ClientTest, RefusalsKeepTheirOwnTexts) {
  fake.Deliver(host_sock, ShortFrame(kServerResponse, kPlayerMax));
  EXPECT_EQ(session->GetErrorMessage(), "#playermax:(#^ω^)もう満員だってお・・・ﾋﾞｷﾋﾞｷ");
  Rejoin();
  fake.Deliver(host_sock, ValueFrame(1, 0, 2) + ShortFrame(kServerResponse, kVersionMismatch));
  EXPECT_EQ(session->GetErrorMessage(), "#version:(;^ω^)Vexloのバージョンが違うお");
}

}  // namespace
}  // namespace vexlo::testing
