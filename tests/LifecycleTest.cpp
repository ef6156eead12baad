// Opening, joining, leaving and closing a session, and the socket and timer events that move it,
// on the fake platform.
#include <gtest/gtest.h>

#include "tests/ProtocolFixture.h"

namespace vexlo::testing {
namespace {

using Lines = std::vector<std::string>;

// The line the session logs when a socket number belongs to no slot. The tests below expect it
// when an event comes for a socket that was already closed or was never the session's.
const char* const kLookupWarning = "【警告】GetPlayerArrayNumberで対象を発見できませんでした。";

TEST_F(SessionTest, OpenSessionListensAndClaimsTheOwnSlot) {
  std::size_t mark = Mark();
  session->OpenSession(8);
  // The own slot is added last, after the listener stands. A failure in an earlier step therefore
  // has no slot to release, which FailedOpenStepsCloseTheListenerAndLeaveNoOwnSlot relies on.
  EXPECT_EQ(LogSince(mark), (Lines{"OpenSession", "l_sock:=socket OK", "WSAASyncSelect(l_sock) OK",
                                   "bind(l_sock) OK", "listen(l_sock) OK", "AddPlayer[0]",
                                   "InitPlayer[0]", "->AddPlayer[0]", "->OpenSession"}));
  const Socket l = SessionAccess::l_sock(*session);
  const std::string ep = std::to_string(SessionAccess::WindowHandle(*session));
  // The mask 8 is FD_ACCEPT alone: a listener has no data to read or write.
  EXPECT_EQ(fake.CallTexts("asyncselect"),
            Lines{"asyncselect(" + std::to_string(l) + "," + ep + ",1025,8)"});
  // Port 47624 in network byte order (0xBA08 read little-endian), any address, length 16.
  EXPECT_EQ(fake.CallTexts("bind"), Lines{"bind(" + std::to_string(l) + ",2,2234,0,16)"});
  EXPECT_EQ(fake.CallTexts("listen"), Lines{"listen(" + std::to_string(l) + ",2147483647)"});
  TVXNetworkPlayer* own = SessionAccess::GetLocalPlayer(*session);
  ASSERT_EQ(own, &SessionAccess::Players(*session)[0]);
  EXPECT_EQ(own->ID, 0);
  EXPECT_EQ(session->GetLocalPlayerID(), 0);
  EXPECT_EQ(own->State, stOwn);
  EXPECT_TRUE(own->IsHost);
  // The own slot is in use but has no connection behind it, so Connected stays false and player 0
  // does not count as ready on the server. On a joined client the same ID is ready, because there
  // it stands for the connected server.
  EXPECT_FALSE(own->Connected);
  EXPECT_TRUE(session->IsServer());
  EXPECT_FALSE(session->IsPlayerReady(0));
}

// The count is forced into 1 to 16, and a notice tells of it: 17 becomes 16 with the limit notice,
// -5 becomes 1 with the other. A count of 1 is kept as it is but still draws the notice, while 16
// passes silently.
TEST(OpenSessionCount, IsClampedWithItsNotices) {
  const std::string limit = "【注意】ライブラリの限界以上のセッション人数を指定しました！";
  const std::string alone =
      "【注意】１人以下のセッション人数を指定しました！これでは他人と接続できません！";
  struct Case {
    std::int32_t count;
    std::int32_t max_players;
    const std::string* notice;
  };
  const Case cases[] = {{8, 8, nullptr}, {16, 16, nullptr}, {17, 16, &limit}, {1000, 16, &limit},
                        {2, 2, nullptr}, {1, 1, &alone},    {0, 1, &alone},   {-5, 1, &alone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // Declared before the session so that it outlives it: a session writes its log through the
    // platform when it is destroyed.
    FakePlatform fake;
    TVXNetworkSession session(fake);
    session.OpenSession(c.count);
    EXPECT_EQ(SessionAccess::MaxPlayers(session), c.max_players);
    ASSERT_GE(SessionAccess::DebugLines(session).size(), 3u);
    EXPECT_EQ(LogText(SessionAccess::DebugLines(session)[2]),
              c.notice != nullptr ? *c.notice : "l_sock:=socket OK");
    session.CloseSession();
  }
}

// Each platform call of OpenSession fails in turn, on one and the same session. A row thus also
// shows that the failure before it left nothing behind that would refuse the next attempt.
TEST_F(SessionTest, FailedOpenStepsCloseTheListenerAndLeaveNoOwnSlot) {
  struct Case {
    const char* call;
    const char* failed_line;
    bool closes;
  };
  const Case cases[] = {
      {"socket", "l_sock:=socket ERROR!", false},
      {"asyncselect", "WSAASyncSelect(l_sock) ERROR!", true},
      {"bind", "bind(l_sock) ERROR!", true},
      {"listen", "listen(l_sock) ERROR!", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The scripted result serves a single call. The next row needs this call to succeed again
    // before it reaches its own failure.
    fake.Script(c.call, -1, 98);
    std::size_t mark = Mark();
    session->OpenSession(12);
    Lines log = LogSince(mark);
    ASSERT_FALSE(log.empty());
    // When socket itself fails there is no listener to close, so the failure is the last line. The
    // later steps leave an open socket, and closing it adds one line more.
    if (c.closes) {
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[log.size() - 2], c.failed_line);
      EXPECT_EQ(log.back(), "closesocket(l_sock) OK");
    } else {
      EXPECT_EQ(log.back(), c.failed_line);
    }
    EXPECT_FALSE(session->IsServer());
    EXPECT_EQ(SessionAccess::GetHostPlayer(*session), nullptr);
    // The count asked for stays in place after a failed open; it is CloseSession that puts it back
    // to 16.
    EXPECT_EQ(SessionAccess::MaxPlayers(*session), 12);
    // The values behind it: the call as its line names it, and the socket layer's error.
    const std::string line = c.failed_line;
    // Cutting seven characters removes " ERROR!" with its leading space, so "bind(l_sock) ERROR!"
    // leaves "bind(l_sock)".
    EXPECT_EQ(session->GetFailure(),
              (TVXFailure{TVXFailureKind::kSocket, 98, TVXSessionStep::kOpening,
                          line.substr(0, line.size() - 7)}));
    // Reading the failure takes it: a second call gives an empty value.
    EXPECT_EQ(session->GetFailure(), TVXFailure{});
  }
  // A later attempt may succeed, and closing a session that never opened is refused.
  session->OpenSession(8);
  EXPECT_TRUE(session->IsServer());
}

// A refused call logs its entry and the refusal but no closing "->" line, since it returns early.
// The roles are not plain opposites: JoinSession alone already bars OpenSession, yet LeaveSession
// is refused until the client has been given its ID.
TEST_F(SessionTest, CallsInTheWrongRoleAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<void()> call;
    Lines expected;
  };
  const Case cases[] = {
      {"CloseSession when idle",
       [] {},
       [&] { session->CloseSession(); },
       {"CloseSession", "【強制退避】サーバーではないのにCloseSessionを呼び出しました！"}},
      {"LeaveSession when idle",
       [] {},
       [&] { session->LeaveSession(); },
       {"LeaveSession",
        "【強制退避】クライアントとして接続中ではないのにLeaveSessionを呼び出しました！"}},
      {"OpenSession twice",
       [&] { session->OpenSession(8); },
       [&] { session->OpenSession(8); },
       {"OpenSession", "【強制退避】既にセッションに参加しているのにOpenSessionが呼ばれました！"}},
      {"JoinSession on a server",
       [&] { session->OpenSession(8); },
       [&] { session->JoinSession("127.0.0.1"); },
       {"JoinSession", "【強制退避】既にセッションに参加しているのにJoinSessionが呼ばれました！"}},
      {"LeaveSession on a server",
       [&] { session->OpenSession(8); },
       [&] { session->LeaveSession(); },
       {"LeaveSession",
        "【強制退避】クライアントとして接続中ではないのにLeaveSessionを呼び出しました！"}},
      {"OpenSession on a client",
       [&] { session->JoinSession("127.0.0.1"); },
       [&] { session->OpenSession(8); },
       {"OpenSession", "【強制退避】既にセッションに参加しているのにOpenSessionが呼ばれました！"}},
      {"CloseSession on a client",
       [&] { session->JoinSession("127.0.0.1"); },
       [&] { session->CloseSession(); },
       {"CloseSession", "【強制退避】サーバーではないのにCloseSessionを呼び出しました！"}},
      {"LeaveSession before the ID",
       [&] { session->JoinSession("127.0.0.1"); },
       [&] { session->LeaveSession(); },
       {"LeaveSession",
        "【強制退避】クライアントとして接続中ではないのにLeaveSessionを呼び出しました！"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambdas in the table capture the session pointer by reference, so they act on the
    // session put here and not on the one that stood when the table was built. Each row starts
    // from an idle session.
    session = std::make_unique<TVXNetworkSession>(fake);
    c.setup();
    // Both counts are taken after the setup, whose own calls and lines must not be charged to the
    // refused call.
    std::size_t calls = fake.Calls().size();
    std::size_t mark = Mark();
    c.call();
    EXPECT_EQ(LogSince(mark), c.expected);
    EXPECT_EQ(fake.Calls().size(), calls);  // no platform call made
    if (session->IsServer()) session->CloseSession();
  }
}

TEST_F(SessionTest, JoinStartsAConnectWithItsTimer) {
  std::size_t mark = Mark();
  session->JoinSession("192.168.1.20");
  // The connect does not block, so WSAEWOULDBLOCK is the normal outcome: it is logged as an error,
  // but the join goes on and the result comes later as an FD_CONNECT event. Unlike in OpenSession,
  // the slot is claimed before the socket is made, so a failure has to release it.
  EXPECT_EQ(LogSince(mark),
            (Lines{"JoinSession", "AddPlayer[0]", "InitPlayer[0]", "->AddPlayer[0]",
                   "sock:=socket OK", "WSAASyncSelect(sock) OK", "conncet(sock) ERROR!",
                   "Connect Error:WSAEWOULDBLOCK", "->JoinSession"}));
  TVXNetworkPlayer* host = SessionAccess::GetHostPlayer(*session);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->ID, 0);
  // The server's own slot has this same state after OpenSession. State alone does not tell the two
  // apart; here IsLocal is false.
  EXPECT_EQ(host->State, stOwn);
  EXPECT_FALSE(host->IsLocal);
  EXPECT_FALSE(host->Connected);
  EXPECT_TRUE(host->DeathTimer);
  const std::string s = std::to_string(host->sock);
  const std::string ep = std::to_string(SessionAccess::WindowHandle(*session));
  // The mask 51 is 1 + 2 + 16 + 32: read, write, connect and close.
  EXPECT_EQ(fake.CallTexts("asyncselect"), Lines{"asyncselect(" + s + "," + ep + ",1025,51)"});
  // 192.168.1.20 in network byte order read as a little-endian number.
  EXPECT_EQ(fake.CallTexts("connect"), Lines{"connect(" + s + ",2,2234,335653056,16)"});
  // The timer's number is the slot index plus one, so slot 0 has timer 1.
  EXPECT_EQ(fake.CallTexts("settimer"), Lines{"settimer(" + ep + ",1,3000)"});
}

// Each row fails one call and compares the end of the log, from the failed line on. DeletePlayer
// runs twice: the first finds no slot and logs its notice, the second releases slot 0. The socket
// is closed after that, except in the first row, where none was made.
TEST_F(SessionTest, JoinFailuresReleaseTheHostSlotAndLeaveTheSocketError) {
  const std::string not_found = "【注意】DeletePlayerで対象を発見できませんでした。";
  struct Case {
    const char* call;
    int error;
    Lines tail;
  };
  const Case cases[] = {
      {"socket",
       97,
       {"sock:=socket ERROR!", "DeletePlayer[?]", not_found, "->DeletePlayer[?]", "DeletePlayer[0]",
        "InitPlayer[0]", "->DeletePlayer[0]"}},
      {"asyncselect",
       22,
       {"WSAASyncSelect(sock) ERROR!", "DeletePlayer[?]", not_found, "->DeletePlayer[?]",
        "DeletePlayer[0]", "InitPlayer[0]", "->DeletePlayer[0]", "closesocket(sock) OK"}},
      {"connect",
       101,
       {"conncet(sock) ERROR!", "Connect ErrorCode:101", "DeletePlayer[?]", not_found,
        "->DeletePlayer[?]", "DeletePlayer[0]", "InitPlayer[0]", "->DeletePlayer[0]",
        "closesocket(sock) OK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    fake.Script(c.call, -1, c.error);
    std::size_t mark = Mark();
    fake.ClearCalls();
    session->JoinSession("127.0.0.1");
    Lines log = LogSince(mark);
    // Must hold before the next line steps back from the end by the length of the tail, or the
    // iterator would pass the beginning of the log.
    ASSERT_GE(log.size(), c.tail.size());
    EXPECT_EQ(Lines(log.end() - static_cast<std::ptrdiff_t>(c.tail.size()), log.end()), c.tail);
    EXPECT_EQ(SessionAccess::GetHostPlayer(*session), nullptr);
    // The timer is set after connect has been accepted as pending. A join that failed at once
    // leaves none behind to expire later.
    EXPECT_EQ(fake.CallTexts("settimer"), Lines{});
    // The application sees the join fail at once, as for a connect error reported later.
    EXPECT_EQ(session->GetErrorMessage(),
              "#WSAERROR:(#^ω^)WinSockError" + std::to_string(c.error) + "だお・・・");
    // The tail starts with the failed line, and dropping " ERROR!" from it gives the call's name:
    // "conncet(sock) ERROR!" becomes "conncet(sock)".
    const std::string failed = c.tail.front();
    EXPECT_EQ(session->GetFailure(),
              (TVXFailure{TVXFailureKind::kSocket, c.error, TVXSessionStep::kConnecting,
                          failed.substr(0, failed.size() - 7)}));
  }
}

TEST_F(SessionTest, AHostNameIsResolvedAndTheJoinGoesOnAsForItsAddress) {
  // The bytes lie in memory as C0 A8 01 14, which is 192, 168, 1, 20. It is the number 335653056
  // that connect is given in JoinStartsAConnectWithItsTimer.
  fake.AddHost("raspberrypi.local", 0x1401A8C0);  // 192.168.1.20
  session->JoinSession("192.168.1.20");
  const Lines by_address = Log();
  const std::string connect_by_address = fake.CallTexts("connect").at(0);
  session = std::make_unique<TVXNetworkSession>(fake);
  fake.ClearCalls();
  session->JoinSession("raspberrypi.local");
  Lines by_name = Log();
  // One more line than for the address, right after "JoinSession"; the rest is the same.
  ASSERT_EQ(by_name.size(), by_address.size() + 1);
  // Index 0 is the start-up line and index 1 "JoinSession", so the lookup's line is at 2. Once it
  // is erased, the two logs must match line for line.
  EXPECT_EQ(by_name[2], "ResolveHost(raspberrypi.local):192.168.1.20 OK");
  by_name.erase(by_name.begin() + 2);
  EXPECT_EQ(by_name, by_address);
  EXPECT_EQ(fake.CallTexts("resolvehost"), Lines{"resolvehost(2000)"});
  // The texts are compared from the first comma on, because the two joins use different sockets.
  // The position comes from the first text for both, so the two socket numbers need the same
  // number of digits.
  EXPECT_EQ(fake.CallTexts("connect").at(0).substr(connect_by_address.find(',')),
            connect_by_address.substr(connect_by_address.find(',')));
  EXPECT_EQ(session->GetErrorMessage(), "");
}

// The lookup comes before any slot or socket is taken, so the log ends with its error and nothing
// has to be released. A text such as "1.2.3.4.5" is not accepted as an address, is looked up as a
// name and fails there.
TEST_F(SessionTest, ATextThatIsNeitherAnAddressNorAKnownNameFailsWithTheAddressText) {
  for (const std::string text : {"not an address", "", "nosuchhost.local", "1.2.3.4.5"}) {
    SCOPED_TRACE(text);
    fake.ClearCalls();
    std::size_t mark = Mark();
    session->JoinSession(text);
    EXPECT_EQ(LogSince(mark), (Lines{"JoinSession", "ResolveHost(" + text + ") ERROR!"}));
    for (const auto& p : SessionAccess::Players(*session)) EXPECT_FALSE(p.Used);
    EXPECT_EQ(fake.CallTexts("socket"), Lines{});
    EXPECT_EQ(session->GetErrorMessage(),
              "#address:(´・ω・｀)そのアドレスもホスト名もわからないお");
    // No socket call failed, so the error number is 0 and no call is named.
    EXPECT_EQ(session->GetFailure(),
              (TVXFailure{TVXFailureKind::kAddress, 0, TVXSessionStep::kResolving, ""}));
  }
}

// The failure arrives as an event after JoinSession has returned, when the connect timer is
// already running. The connection and its slot go at once, but the timer runs on until it expires.
TEST_F(SessionTest, ConnectErrorSetsTheWinsockTextAndTheTimerIsDiscarded) {
  session->JoinSession("127.0.0.1");
  Socket s = SessionAccess::GetHostPlayer(*session)->sock;
  fake.PostSocketEvent(s, kFdConnect, 111);
  fake.DispatchAll();
  EXPECT_TRUE(Logged("FD_CONNECT ERROR:111"));
  for (const auto& p : SessionAccess::Players(*session)) EXPECT_FALSE(p.Used);
  EXPECT_FALSE(fake.IsOpen(s));
  EXPECT_EQ(session->GetErrorMessage(), "#WSAERROR:(#^ω^)WinSockError111だお・・・");
  EXPECT_EQ(session->GetFailure(),
            (TVXFailure{TVXFailureKind::kSocket, 111, TVXSessionStep::kConnecting, "FD_CONNECT"}));
  std::size_t mark = Mark();
  fake.Advance(3000);
  // The timer now finds its slot free. It logs its entry and exit, is stopped, and must not report
  // a timeout on top of the connect error.
  EXPECT_EQ(LogSince(mark), (Lines{"onWM_TIMER[0]", "->onWM_TIMER"}));
  EXPECT_FALSE(fake.TimerRuns(1));
  EXPECT_EQ(session->GetErrorMessage(), "");
}

TEST_F(SessionTest, ConnectTimeoutClosesResetsAndLateEventsOnlyLog) {
  session->JoinSession("127.0.0.1");
  Socket s = SessionAccess::GetHostPlayer(*session)->sock;
  // One millisecond short of the 3000 the join must still be waiting, with no text set; the next
  // millisecond ends it.
  fake.Advance(2999);
  EXPECT_EQ(SessionAccess::ErrorMessage(*session), "");
  std::size_t mark = Mark();
  fake.Advance(1);
  Lines log = LogSince(mark);
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "onWM_TIMER[0]");
  EXPECT_EQ(log[1], "closesocket(sock[0]) OK");
  EXPECT_EQ(log[2], "DeletePlayer[0]");  // every slot, with its lines
  // The two lines checked first, three for each of the 16 slots (DeletePlayer, InitPlayer and
  // ->DeletePlayer), and the closing line: 2 + 48 + 1 = 51.
  EXPECT_EQ(log.size(), 2u + 16u * 3u + 1u);
  EXPECT_EQ(log.back(), "->onWM_TIMER");
  EXPECT_FALSE(fake.IsOpen(s));
  EXPECT_FALSE(fake.TimerRuns(1));
  EXPECT_EQ(session->GetErrorMessage(), "#timeout:( ^ω^)接続タイムアウトだお");
  EXPECT_EQ(session->GetFailure(),
            (TVXFailure{TVXFailureKind::kTimeout, 0, TVXSessionStep::kConnecting, ""}));

  mark = Mark();
  // The connect is reported after the timeout has closed its socket. No slot owns that number any
  // more, so the report must not bring the join back to life.
  fake.PostSocketEvent(s, kFdConnect);
  fake.DispatchAll();
  EXPECT_EQ(LogSince(mark), (Lines{"onFD_CONNECT", kLookupWarning,
                                   "初期化した後でイベントが起きました。", "->onFD_CONNECT"}));
}

TEST_F(ClientTest, ConnectStopsTheTimerAndSaysHello) {
  // SetUp connected: the timer is gone and npHello was the first frame.
  EXPECT_TRUE(SessionAccess::GetHostPlayer(*session)->Connected);
  // JoinSession sets both the slot's flag and the platform's timer 1, so connecting has to undo
  // both.
  EXPECT_FALSE(SessionAccess::GetHostPlayer(*session)->DeathTimer);
  EXPECT_FALSE(fake.TimerRuns(1));
  // What runs now is the time the server has to let the client in.
  fake.Advance(NegotiationTimeout - 1);
  EXPECT_NE(SessionAccess::GetHostPlayer(*session), nullptr);
}

TEST_F(ClientTest, ServerClosingResetsEverythingAndLeavesTheDisconnectText) {
  // The client is player 2 and knows player 1, so besides the server's slot there are two more
  // that must be freed when the connection is lost.
  Negotiate(2, {1});
  fake.PostSocketEvent(host_sock, kFdClose);
  fake.DispatchAll();
  EXPECT_TRUE(AllSlotsFree());
  EXPECT_EQ(session->GetErrorMessage(), "#disconnect:(´・ω・｀)サーバーとの接続が切れたお");
  EXPECT_EQ(session->GetFailure(),
            (TVXFailure{TVXFailureKind::kDisconnect, 0, TVXSessionStep::kJoined, ""}));
  EXPECT_TRUE(Logged("onFD_CLOSE[0]"));
  EXPECT_TRUE(Logged("->onFD_CLOSE[0]"));
}

TEST_F(ClientTest, LeaveSessionEndsTheConnection) {
  // LeaveSession is refused until the client has its ID, so the negotiation has to be completed
  // first.
  Negotiate(2);
  std::size_t mark = Mark();
  session->LeaveSession();
  Lines log = LogSince(mark);
  EXPECT_EQ(log.front(), "LeaveSession");
  EXPECT_EQ(log[1], "SuperGoodBye[0]");
  EXPECT_EQ(log.back(), "->LeaveSession");
  EXPECT_TRUE(AllSlotsFree());
  EXPECT_FALSE(fake.IsOpen(host_sock));
}

TEST_F(SessionTest, CloseEventForAnUnknownSocketOnlyLogs) {
  std::size_t mark = Mark();
  fake.PostSocketEvent(4242, kFdClose);
  fake.DispatchAll();
  // A failed lookup gives the index -1, which goes into the log texts as it is. onFD_CLOSE needs
  // the index for its entry line, so the warning comes before that line; SuperGoodBye looks the
  // socket up again, hence the second warning.
  EXPECT_EQ(LogSince(mark), (Lines{kLookupWarning, "onFD_CLOSE[-1]", kLookupWarning,
                                   "SuperGoodBye[-1]", "切断対象は既に初期化されていました。",
                                   "->SuperGoodBye[-1]", "->onFD_CLOSE[-1]"}));
}

TEST_F(SessionTest, WndProcDispatchesAndAnswers) {
  // Result is filled with 99 beforehand, so the 0 found afterwards must have been written by
  // WndProc.
  TMessage other{0x0010, 1, 2, 99};
  SessionAccess::WndProc(*session, other);
  EXPECT_EQ(fake.Calls().back().name, "defaultproc");
  EXPECT_EQ(other.Result, 0);
  // A socket message with an event that has no handler is answered with 0 and leaves no line in
  // the log.
  TMessage unknown_event{kSocketMessage, 5, MakeSelectLParam(64, 0), 7};
  std::size_t mark = Mark();
  SessionAccess::WndProc(*session, unknown_event);
  EXPECT_EQ(LogSince(mark), Lines{});
  EXPECT_EQ(unknown_event.Result, 0);
  // Timer 100 stands for slot 99, far outside the table of 16. The number must be checked before
  // it is used as an index; the log shows an entry and an exit with nothing between.
  TMessage stray_timer{kWmTimer, 100, 0, 7};
  SessionAccess::WndProc(*session, stray_timer);
  EXPECT_EQ(LogSince(mark), (Lines{"onWM_TIMER[99]", "->onWM_TIMER"}));
}

TEST_F(ServerTest, AcceptTakesAConnectionIntoANewSlot) {
  std::size_t mark = Mark();
  Socket s = Accept();
  // The slot and the ID are given out before accept is called, so a failing accept has to release
  // them. Slot 0 is the server's own, which makes the first client's slot 1.
  EXPECT_EQ(LogSince(mark), (Lines{"onFD_ACCEPT", "AddPlayer[1]", "InitPlayer[1]", "->AddPlayer[1]",
                                   "GetNewPlayerID:1", "sock[1]:=accept OK",
                                   "WSAASyncSelect(sock[1]) OK", "->onFD_ACCEPT"}));
  TVXNetworkPlayer* p = Slot(s);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->State, stAccepted);
  EXPECT_TRUE(p->Connected);
  EXPECT_EQ(p->Addr.addr, 0x0100007Fu);
  // 35 is 1 + 2 + 32: read, write and close. The 16 for connect, part of the mask for a join, is
  // missing because an accepted socket is connected already.
  EXPECT_EQ(fake.Registrations().at(s).mask, 35);
}

// Three ways to fail: accept returns an error, accept finds nothing waiting, and the registration
// of a properly accepted socket fails. Slot 1 must be free again after each, or the next case
// would land in another slot.
TEST_F(ServerTest, AcceptFailures) {
  fake.Script("accept", -1, 24);
  std::size_t mark = Mark();
  fake.PostSocketEvent(SessionAccess::l_sock(*session), kFdAccept);
  fake.DispatchAll();
  Lines log = LogSince(mark);
  EXPECT_EQ(log[5], "sock[1]:=accept ERROR!");
  EXPECT_EQ(log[6], "accept ErrorCode:24");
  EXPECT_EQ(log.back(), "->onFD_ACCEPT");
  EXPECT_FALSE(SessionAccess::Players(*session)[1].Used);

  // Nothing pending: the invalid socket's registration fails and releases the slot.
  mark = Mark();
  fake.PostSocketEvent(SessionAccess::l_sock(*session), kFdAccept);
  fake.DispatchAll();
  log = LogSince(mark);
  EXPECT_EQ(log[6], "accept Error:WSAEWOULDBLOCK");
  EXPECT_EQ(log[7], "WSAASyncSelect(sock[1]) ERROR!");
  EXPECT_EQ(log[8], "WSAASyncSelect ErrorCode:9");
  EXPECT_EQ(log.back(), "->onFD_ACCEPT");
  EXPECT_FALSE(SessionAccess::Players(*session)[1].Used);
  // Neither failure so far produced a connection, so there was nothing to shut down.
  EXPECT_EQ(fake.CallTexts("shutdown"), Lines{});

  // A registration that fails for an accepted socket closes the connection.
  fake.Script("asyncselect", -1, 12);
  Socket s = Accept();
  EXPECT_FALSE(SessionAccess::Players(*session)[1].Used);
  EXPECT_FALSE(fake.IsOpen(s));
  EXPECT_TRUE(Logged("WSAASyncSelect ErrorCode:12"));
}

TEST_F(ServerTest, FullTableLeavesTheConnectionPendingUntilASlotIsFree) {
  std::vector<Socket> clients;
  // Fifteen clients and the server's own slot fill the table of 16. The session's limit on players
  // does not stop them here: a client is refused when its hello arrives, and these have sent none.
  for (int i = 0; i < 15; ++i) clients.push_back(Accept());
  fake.QueueIncoming(SockAddrIn{kAfInet, 1, 2, {}});
  fake.ClearCalls();
  std::size_t mark = Mark();
  fake.PostSocketEvent(SessionAccess::l_sock(*session), kFdAccept);
  fake.DispatchAll();
  EXPECT_EQ(LogSince(mark),
            (Lines{"onFD_ACCEPT", "AddPlayer[nil]", "->AddPlayer[nil]", "->onFD_ACCEPT"}));
  // With no slot to put it in, the connection is not accepted at all and goes on waiting at the
  // listener.
  EXPECT_EQ(fake.CallTexts("accept"), Lines{});

  // A slot is released: the waiting connection is taken without a new event from the listener.
  fake.PostSocketEvent(clients[4], kFdClose);
  fake.DispatchAll();
  EXPECT_EQ(fake.CallTexts("accept").size(), 1u);
  EXPECT_TRUE(SessionAccess::Players(*session)[5].Used);
  EXPECT_TRUE(SessionAccess::Players(*session)[5].Connected);
}

TEST_F(ServerTest, CloseSessionClosesEveryConnectionAndResetsTheTable) {
  // One client has finished negotiating and the other is merely accepted; closing must reach both.
  Socket a = Join();
  Socket b = Accept();
  std::size_t mark = Mark();
  session->CloseSession();
  // The listener goes first, so no new connection can come in while the slots are being closed one
  // after the other.
  EXPECT_EQ(LogSince(mark), (Lines{"CloseSession", "closesocket(l_sock) OK", "ForceClose[1]",
                                   "shutdown(sock[1],SD_SEND) OK", "shutdown(sock[1],SD_BOTH) OK",
                                   "closesocket(sock[1]) OK", "ForceClose[2]",
                                   "shutdown(sock[2],SD_SEND) OK", "shutdown(sock[2],SD_BOTH) OK",
                                   "closesocket(sock[2]) OK", "InitServSet", "WriteDebug:=False;",
                                   "WriteDebug:=True;", "DeletePlayer[0-15]", "->CloseSession"}));
  EXPECT_FALSE(fake.IsOpen(a));
  EXPECT_FALSE(fake.IsOpen(b));
  EXPECT_FALSE(fake.IsOpen(SessionAccess::l_sock(*session)));
  EXPECT_EQ(SessionAccess::MaxPlayers(*session), 16);
  for (const auto& p : SessionAccess::Players(*session)) EXPECT_FALSE(p.Used);
  EXPECT_FALSE(session->IsServer());
  // The second client has ID 2. Its departure would otherwise be announced to the first, but when
  // the whole session ends the players just lose their connections.
  EXPECT_EQ(fake.Sent(a).find(ShortFrame(kLeaveNotice, 2)), std::string::npos);  // no notices
}

TEST_F(ServerTest, ExpiredDeathTimerOfAReleasedSlotChangesNothing) {
  // Seven players and the server make eight, so the next client's hello is refused and starts the
  // death timer of its slot. The players hold slots 1 to 7, which puts the refused one in slot 8
  // with timer 9.
  for (int i = 0; i < 7; ++i) Join();
  Socket eighth = Accept();
  fake.Deliver(eighth, ShortFrame(0, 0));
  const int index = Index(Slot(eighth));
  fake.Deliver(eighth, ShortFrame(0, 1));  // a protocol error releases it first
  ASSERT_EQ(Slot(eighth), nullptr);
  Socket next = Accept();  // the slot is taken again by someone else
  // The case depends on the newcomer getting the very slot whose old timer is still running.
  ASSERT_EQ(Index(Slot(next)), index);
  std::size_t mark = Mark();
  fake.Advance(3000);
  EXPECT_EQ(LogSince(mark), (Lines{"onWM_TIMER[" + std::to_string(index) + "]", "->onWM_TIMER"}));
  EXPECT_NE(Slot(next), nullptr);
  // A Windows timer repeats until it is killed, so the expiry must stop it even though it has
  // nothing to close.
  EXPECT_FALSE(fake.TimerRuns(static_cast<std::uintptr_t>(index + 1)));
}

}  // namespace
}  // namespace vexlo::testing
