// A server session and a client session on the fake platform, with helpers that play the peer
// on the other end of each connection.
#pragma once

#include "tests/SessionFixture.h"

namespace vexlo::testing {

class ServerTest : public SessionTest {
 protected:
  void SetUp() override {
    session->OpenSession(8);
    ASSERT_TRUE(session->IsServer());
  }

  // A client connects: the next accept takes it. Returns its socket on the server.
  Socket Accept() {
    fake.QueueIncoming(SockAddrIn{kAfInet, 0x1234, 0x0100007F, {}});
    Socket expected = fake.NextSocket();
    fake.PostSocketEvent(SessionAccess::l_sock(*session), kFdAccept);
    fake.DispatchAll();
    return expected;
  }
  TVXNetworkPlayer* Slot(Socket s) { return SessionAccess::GetPlayerBySocket(*session, s); }

  // Runs the whole negotiation for a connected client socket, and forgets what was sent.
  void Negotiate(Socket s) {
    fake.Deliver(s, ShortFrame(kClientRequest, kHello));
    fake.Deliver(s, ValueFrame(kClientRequest, kVersion, 1));
    fake.Deliver(s, ShortFrame(kClientRequest, kPlayerInfo));
    fake.Deliver(s, ShortFrame(kClientRequest, kThankyou));
    ASSERT_TRUE(session->IsNegotiated(Slot(s)));
  }
  Socket Join() {
    Socket s = Accept();
    Negotiate(s);
    return s;
  }
  void ForgetSent() {
    for (Socket s = 100; s < fake.NextSocket(); ++s) fake.Sent(s).clear();
    fake.ClearCalls();
  }
  // The sockets that send was called on, in call order.
  std::vector<long long> SendOrder() const {
    std::vector<long long> order;
    for (const auto& call : fake.Calls())
      if (call.name == "send") order.push_back(call.args[0]);
    return order;
  }
};

class ClientTest : public SessionTest {
 protected:
  void SetUp() override {
    Rejoin();
    ASSERT_EQ(fake.Sent(host_sock), ShortFrame(kClientRequest, kHello));
    fake.Sent(host_sock).clear();
  }
  // Joins (again, after a reset) and lets the connection stand.
  void Rejoin() {
    if (SessionAccess::GetHostPlayer(*session) != nullptr) return;
    session->JoinSession("127.0.0.1");
    host_sock = SessionAccess::GetHostPlayer(*session)->sock;
    fake.PostSocketEvent(host_sock, kFdConnect);
    fake.DispatchAll();
  }
  // The server admits the client as id, with the given players already there.
  void Negotiate(int id, std::initializer_list<int> players = {}) {
    fake.Deliver(host_sock, ValueFrame(kServerResponse, kHello, id));
    fake.Deliver(host_sock, ShortFrame(kServerResponse, kVersion));
    for (int p : players) fake.Deliver(host_sock, ValueFrame(kServerResponse, kPlayerInfo, p));
    fake.Deliver(host_sock, ValueFrame(kServerResponse, kPlayerInfo, 0));
    fake.Deliver(host_sock, ShortFrame(kServerResponse, kThankyou));
    ASSERT_TRUE(session->IsPlayerReady(0));
    fake.Sent(host_sock).clear();
  }
  bool AllSlotsFree() const {
    for (const auto& p : SessionAccess::Players(*session))
      if (p.Used) return false;
    return true;
  }

  Socket host_sock = 0;
};

}  // namespace vexlo::testing
