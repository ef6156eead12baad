// Server and client sessions talking over real TCP on 127.0.0.1:47624, each on its own real
// platform (epoll on Linux, Winsock on Windows; the same tests for each), all pumped from this
// one thread. Real time is used only where it is the point (the 3000 ms timers), with tolerant
// windows.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VXNetworkLibrary.h"
#include "tests/PlainSockets.h"
#include "tests/PlatformTraits.h"
#include "tests/SessionFixture.h"

namespace vexlo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One program's worth: a platform and the session on it.
template <typename P>
struct Peer {
  Peer() : session(std::make_unique<TVXNetworkSession>(platform)) {}
  P platform;
  std::unique_ptr<TVXNetworkSession> session;

  bool Logged(const std::string& text) const {
    for (const auto& line : SessionAccess::DebugLines(*session))
      if (LogText(line) == text) return true;
    return false;
  }
};

// Waits for any peer's platform and dispatches, until done() or the limit. Bounded in time.
template <typename P>
bool Pump(const std::vector<Peer<P>*>& peers, std::chrono::milliseconds limit,
          const std::function<bool()>& done) {
  const auto end = Clock::now() + limit;
  std::vector<P*> platforms;
  for (Peer<P>* p : peers) platforms.push_back(&p->platform);
  for (;;) {
    for (P* p : platforms) p->DispatchPending();
    if (done && done()) return true;
    const auto now = Clock::now();
    if (now >= end) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    PlatformTraits<P>::WaitAny(platforms, static_cast<int>(std::min<long long>(left, 20)));
  }
}

// A plain socket playing a client by hand.
class RawClient {
 public:
  RawClient() : fd_(plain::NewSocket()) {}
  bool Connect() {
    sockaddr_in addr = plain::Loopback(kSessionPort);
    return connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  void Send(const std::string& bytes) { plain::SendAll(fd_.get(), bytes); }
  // Reads what has arrived, waiting up to wait_ms for the first byte. Returns "" at end of
  // stream (and sets closed).
  std::string Read(int wait_ms) {
    if (!plain::WaitReadable(fd_.get(), wait_ms)) return "";
    char buffer[4096];
    int n = plain::Recv(fd_.get(), buffer, sizeof buffer);
    if (n <= 0) {
      closed = true;
      return "";
    }
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  bool closed = false;

 private:
  plain::Fd fd_;
};

template <typename P>
class LoopbackTest : public ::testing::Test {
 protected:
  using PeerType = testing::Peer<P>;
  bool Pump(const std::vector<PeerType*>& peers, std::chrono::milliseconds limit,
            const std::function<bool()>& done) {
    return testing::Pump<P>(peers, limit, done);
  }

  void OpenServer() {
    server.session->OpenSession(8);
    ASSERT_TRUE(server.session->IsServer());
  }
  // Joins a client and waits until its negotiation is complete.
  void JoinClient(PeerType& client) {
    client.session->JoinSession("127.0.0.1");
    ASSERT_TRUE(Pump({&server, &client}, 5s, [&] { return client.session->IsPlayerReady(0); }));
  }
  std::vector<PeerType*> All(std::initializer_list<PeerType*> clients) {
    std::vector<PeerType*> peers{&server};
    peers.insert(peers.end(), clients);
    return peers;
  }

  PeerType server;
};

TYPED_TEST_SUITE(LoopbackTest, TestedPlatforms, PlatformName);

std::string TakeBlock(TVXNetworkSession& session, int id) {
  std::int32_t tag = 0, size = 0;
  void* data = session.ReceiveData(id, tag, &size);
  std::string bytes = data != nullptr ? std::string(static_cast<char*>(data), size) : "";
  ReleaseBlock(data);
  return bytes;
}

TYPED_TEST(LoopbackTest, TwoClientsExchangeBlocksThroughTheServer) {
  using Peer = typename TestFixture::PeerType;
  this->OpenServer();
  Peer a, b;
  this->JoinClient(a);
  this->JoinClient(b);
  const int id_a = SessionAccess::GetLocalPlayer(*a.session)->ID;
  const int id_b = SessionAccess::GetLocalPlayer(*b.session)->ID;
  EXPECT_EQ(id_a, 1);
  EXPECT_EQ(id_b, 2);
  // a learnt of b by a join notice, b of a from the player list.
  ASSERT_TRUE(this->Pump(this->All({&a, &b}), 5s, [&] { return a.session->IsPlayerReady(id_b); }));
  EXPECT_TRUE(b.session->IsPlayerReady(id_a));

  // Many blocks, including one larger than a send chunk, arrive whole and in order.
  const std::string big(5000, 'Q');
  for (int k = 0; k < 50; ++k) {
    const std::string line = "line " + std::to_string(k);
    a.session->SendData(id_b, k, line.data(), static_cast<std::int32_t>(line.size()));
  }
  a.session->SendData(id_b, 99, big.data(), static_cast<std::int32_t>(big.size()));
  a.session->SendData(0, 7, "to the server", 13);
  ASSERT_TRUE(this->Pump(this->All({&a, &b}), 5s, [&] {
    return b.session->GetDataCount(id_a) == 51 && this->server.session->GetDataCount(id_a) == 1;
  }));
  for (int k = 0; k < 50; ++k) EXPECT_EQ(TakeBlock(*b.session, id_a), "line " + std::to_string(k));
  EXPECT_EQ(TakeBlock(*b.session, id_a), big);
  EXPECT_EQ(TakeBlock(*this->server.session, id_a), "to the server");
}

TYPED_TEST(LoopbackTest, LeaveAndJoinNoticesAndIdReuse) {
  using Peer = typename TestFixture::PeerType;
  this->OpenServer();
  Peer a, b;
  this->JoinClient(a);
  this->JoinClient(b);
  b.session->LeaveSession();
  ASSERT_TRUE(this->Pump(this->All({&a, &b}), 5s, [&] { return !a.session->IsPlayerReady(2); }));
  EXPECT_EQ(this->server.session->GetPlayerByID(2), nullptr);

  Peer c;
  this->JoinClient(c);
  EXPECT_EQ(SessionAccess::GetLocalPlayer(*c.session)->ID, 2);  // the freed ID is handed out again
  ASSERT_TRUE(this->Pump(this->All({&a, &c}), 5s, [&] { return a.session->IsPlayerReady(2); }));
  EXPECT_TRUE(c.session->IsPlayerReady(1));
}

TYPED_TEST(LoopbackTest, EighthClientIsRefusedAndCutOffAfterThreeSeconds) {
  using Peer = typename TestFixture::PeerType;
  this->OpenServer();
  std::vector<std::unique_ptr<Peer>> clients;
  for (int i = 0; i < 7; ++i) {
    clients.push_back(std::make_unique<Peer>());
    this->JoinClient(*clients.back());
  }
  // A library client is told the session is full and gives up at once.
  Peer eighth;
  eighth.session->JoinSession("127.0.0.1");
  std::string message;
  ASSERT_TRUE(this->Pump({&this->server, &eighth}, 5s, [&] {
    message = eighth.session->GetErrorMessage();
    return !message.empty();
  }));
  EXPECT_EQ(message, "#playermax:(#^ω^)もう満員だってお・・・ﾋﾞｷﾋﾞｷ");
  EXPECT_EQ(SessionAccess::GetHostPlayer(*eighth.session), nullptr);

  // A peer that stays after the refusal is cut off by the server about 3000 ms later.
  RawClient raw;
  ASSERT_TRUE(raw.Connect());
  raw.Send(ShortFrame(kClientRequest, kHello));
  std::string reply;
  ASSERT_TRUE(this->Pump({&this->server}, 5s, [&] {
    reply += raw.Read(0);
    return reply.size() >= 6;
  }));
  EXPECT_EQ(Hex(reply), "06 00 01 10 FF FF");
  const auto refused_at = Clock::now();
  ASSERT_TRUE(this->Pump({&this->server}, 8s, [&] {
    raw.Read(0);
    return raw.closed;
  }));
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - refused_at);
  EXPECT_GE(waited.count(), 2500);
  EXPECT_LE(waited.count(), 6000);
}

TYPED_TEST(LoopbackTest, FullTableLeavesTheConnectionPendingUntilASlotIsFree) {
  this->OpenServer();
  // The server's own slot and fifteen connections that never say hello fill all sixteen slots.
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 15; ++i) {
    holders.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(holders.back()->Connect());
  }
  ASSERT_TRUE(this->Pump({&this->server}, 5s, [&] {
    return SessionAccess::GetConnectedCount(*this->server.session) == 15;
  }));
  // One more is taken in by the system's backlog but not by the session: its hello waits.
  RawClient waiting;
  ASSERT_TRUE(waiting.Connect());
  waiting.Send(ShortFrame(kClientRequest, kHello));
  std::string reply;
  this->Pump({&this->server}, 500ms, [&] {
    reply += waiting.Read(0);
    return !reply.empty();
  });
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(this->server.Logged("AddPlayer[nil]"));
  EXPECT_EQ(SessionAccess::GetConnectedCount(*this->server.session), 15);

  // A slot comes free: the waiting connection is accepted and its hello answered (refused, as
  // more than the session's eight are connected).
  holders.front().reset();
  ASSERT_TRUE(this->Pump({&this->server}, 5s, [&] {
    reply += waiting.Read(0);
    return reply.size() >= 6;
  }));
  EXPECT_EQ(Hex(reply), "06 00 01 10 FF FF");
  EXPECT_EQ(SessionAccess::GetConnectedCount(*this->server.session), 15);
}

TYPED_TEST(LoopbackTest, OtherProtocolVersionIsRefused) {
  this->OpenServer();
  RawClient raw;
  ASSERT_TRUE(raw.Connect());
  raw.Send(ShortFrame(kClientRequest, kHello) + ValueFrame(kClientRequest, kVersion, 2));
  std::string reply;
  ASSERT_TRUE(this->Pump({&this->server}, 5s, [&] {
    reply += raw.Read(0);
    return reply.size() >= 16;
  }));
  EXPECT_EQ(Hex(reply), "0A 00 01 00 01 00 00 00 FF FF 06 00 01 11 FF FF");
}

TYPED_TEST(LoopbackTest, JoinWhereNothingListensGivesTheSocketError) {
  using Peer = typename TestFixture::PeerType;
  Peer client;
  client.session->JoinSession("127.0.0.1");
  std::string message;
  ASSERT_TRUE(this->Pump({&client}, 5s, [&] {
    message = client.session->GetErrorMessage();
    return !message.empty();
  }));
  EXPECT_EQ(message,
            "#WSAERROR:(#^ω^)WinSockError" + std::to_string(plain::kRefused) + "だお・・・");
  EXPECT_EQ(SessionAccess::GetHostPlayer(*client.session), nullptr);
  // The connect timer is discarded when it fires; no timeout text follows.
  this->Pump({&client}, 3500ms, {});
  EXPECT_EQ(client.session->GetErrorMessage(), "");
}

TYPED_TEST(LoopbackTest, ServerThatNeverAcceptsGivesTheTimeout) {
  using Peer = typename TestFixture::PeerType;
  // A listener with a zero backlog that never accepts: once its queue is full, further
  // connection attempts get no answer.
  plain::Fd listener = plain::NewSocket();
  plain::SetReuseAddress(listener.get());
  sockaddr_in addr = plain::Loopback(kSessionPort);
  ASSERT_TRUE(plain::BindTo(listener.get(), addr));
  ASSERT_EQ(listen(listener.get(), 0), 0);
  std::vector<plain::Fd> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(plain::NewSocket());
    plain::SetNonBlocking(fillers.back().get());
    connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  Peer client;
  const auto start = Clock::now();
  client.session->JoinSession("127.0.0.1");
  std::string message;
  ASSERT_TRUE(this->Pump({&client}, 8s, [&] {
    message = client.session->GetErrorMessage();
    return !message.empty();
  }));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(message, "#timeout:( ^ω^)接続タイムアウトだお");
  EXPECT_GE(waited.count(), 2500);
  EXPECT_LE(waited.count(), 6000);
  EXPECT_EQ(SessionAccess::GetHostPlayer(*client.session), nullptr);
}

TYPED_TEST(LoopbackTest, PortAlreadyTakenLeavesNoOwnSlot) {
  plain::Fd holder = plain::NewSocket();
  plain::SetReuseAddress(holder.get());  // earlier tests may have left connections in TIME_WAIT
  ASSERT_TRUE(plain::BindTo(holder.get(), plain::Address(INADDR_ANY, kSessionPort)));
  ASSERT_EQ(listen(holder.get(), 4), 0);
  this->server.session->OpenSession(8);
  EXPECT_TRUE(this->server.Logged("bind(l_sock) ERROR!"));
  EXPECT_EQ(LogText(SessionAccess::DebugLines(*this->server.session).back()),
            "closesocket(l_sock) OK");
  EXPECT_FALSE(this->server.session->IsServer());
  EXPECT_EQ(SessionAccess::MaxPlayers(*this->server.session), 8);
  holder.Reset();
  // Once the port is free the same session may open.
  this->server.session->OpenSession(8);
  EXPECT_TRUE(this->server.session->IsServer());
}

TYPED_TEST(LoopbackTest, CloseSessionCutsOffEveryClientAndTheServerRestartsAtOnce) {
  using Peer = typename TestFixture::PeerType;
  this->OpenServer();
  Peer a, b;
  this->JoinClient(a);
  this->JoinClient(b);
  this->server.session->CloseSession();
  EXPECT_FALSE(this->server.session->IsServer());
  ASSERT_TRUE(this->Pump(this->All({&a, &b}), 5s, [&] {
    return SessionAccess::GetHostPlayer(*a.session) == nullptr &&
           SessionAccess::GetHostPlayer(*b.session) == nullptr;
  }));
  EXPECT_EQ(a.session->GetErrorMessage(), "#disconnect:(´・ω・｀)サーバーとの接続が切れたお");

  // The old connections sit in TIME_WAIT; the port is bound again all the same.
  this->server.session = std::make_unique<TVXNetworkSession>(this->server.platform);
  this->OpenServer();
  Peer c;
  this->JoinClient(c);
  EXPECT_EQ(SessionAccess::GetLocalPlayer(*c.session)->ID, 1);
}

TYPED_TEST(LoopbackTest, ClientThatVanishesIsAnnouncedToTheOthers) {
  using Peer = typename TestFixture::PeerType;
  this->OpenServer();
  Peer a;
  this->JoinClient(a);
  {
    Peer b;
    this->JoinClient(b);
    ASSERT_TRUE(this->Pump(this->All({&a, &b}), 5s, [&] { return a.session->IsPlayerReady(2); }));
  }  // b's session is freed without leaving: its sockets close with it
  ASSERT_TRUE(this->Pump(this->All({&a}), 5s, [&] { return !a.session->IsPlayerReady(2); }));
  EXPECT_EQ(this->server.session->GetPlayerByID(2), nullptr);
}

}  // namespace
}  // namespace vexlo::testing
