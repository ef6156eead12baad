// Server and client sessions talking over real TCP on 127.0.0.1:47624, each on its own epoll
// platform, all pumped from this one thread. Real time is used only where it is the point (the
// 3000 ms timers), with tolerant windows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "PosixPlatform.h"
#include "SessionFixture.h"
#include "VXNetworkLibrary.h"

namespace vexlo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One program's worth: a platform and the session on it.
struct Peer {
  Peer() : session(std::make_unique<TVXNetworkSession>(platform)) {}
  PosixPlatform platform;
  std::unique_ptr<TVXNetworkSession> session;

  bool Logged(const std::string& text) const {
    for (const auto& line : session->DebugLines)
      if (LogText(line) == text) return true;
    return false;
  }
};

// Waits on every peer's descriptor and dispatches, until done() or the limit. Bounded in time.
bool Pump(const std::vector<Peer*>& peers, std::chrono::milliseconds limit,
          const std::function<bool()>& done) {
  const auto end = Clock::now() + limit;
  for (;;) {
    for (Peer* p : peers) p->platform.DispatchPending();
    if (done && done()) return true;
    const auto now = Clock::now();
    if (now >= end) return false;
    std::vector<pollfd> fds;
    for (Peer* p : peers) fds.push_back(pollfd{p->platform.PollFd(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 20)));
  }
}

// A plain socket playing a client by hand.
class RawClient {
 public:
  RawClient() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(SessionPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads what has arrived, waiting up to wait_ms for the first byte. Returns "" at end of
  // stream (and sets closed).
  std::string Read(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return "";
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
      closed = true;
      return "";
    }
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  bool closed = false;

 private:
  int fd_;
};

class LoopbackTest : public ::testing::Test {
 protected:
  void OpenServer() {
    server.session->OpenSession(8);
    ASSERT_TRUE(server.session->IsServer());
  }
  // Joins a client and waits until its negotiation is complete.
  void JoinClient(Peer& client) {
    client.session->JoinSession("127.0.0.1");
    ASSERT_TRUE(Pump({&server, &client}, 5s, [&] { return client.session->IsPlayerReady(0); }));
  }
  std::vector<Peer*> All(std::initializer_list<Peer*> clients) {
    std::vector<Peer*> peers{&server};
    peers.insert(peers.end(), clients);
    return peers;
  }

  Peer server;
};

std::string TakeBlock(TVXNetworkSession& session, int id) {
  std::int32_t tag = 0, size = 0;
  void* data = session.ReceiveData(id, tag, &size);
  std::string bytes = data != nullptr ? std::string(static_cast<char*>(data), size) : "";
  ReleaseBlock(data);
  return bytes;
}

TEST_F(LoopbackTest, TwoClientsExchangeBlocksThroughTheServer) {
  OpenServer();
  Peer a, b;
  JoinClient(a);
  JoinClient(b);
  const int id_a = a.session->GetLocalPlayer()->ID;
  const int id_b = b.session->GetLocalPlayer()->ID;
  EXPECT_EQ(id_a, 1);
  EXPECT_EQ(id_b, 2);
  // a learnt of b by a join notice, b of a from the player list.
  ASSERT_TRUE(Pump(All({&a, &b}), 5s, [&] { return a.session->IsPlayerReady(id_b); }));
  EXPECT_TRUE(b.session->IsPlayerReady(id_a));

  // Many blocks, including one larger than a send chunk, arrive whole and in order.
  const std::string big(5000, 'Q');
  for (int k = 0; k < 50; ++k) {
    const std::string line = "line " + std::to_string(k);
    a.session->SendData(id_b, k, line.data(), static_cast<std::int32_t>(line.size()));
  }
  a.session->SendData(id_b, 99, big.data(), static_cast<std::int32_t>(big.size()));
  a.session->SendData(0, 7, "to the server", 13);
  ASSERT_TRUE(Pump(All({&a, &b}), 5s, [&] {
    return b.session->GetDataCount(id_a) == 51 && server.session->GetDataCount(id_a) == 1;
  }));
  for (int k = 0; k < 50; ++k) EXPECT_EQ(TakeBlock(*b.session, id_a), "line " + std::to_string(k));
  EXPECT_EQ(TakeBlock(*b.session, id_a), big);
  EXPECT_EQ(TakeBlock(*server.session, id_a), "to the server");
}

TEST_F(LoopbackTest, LeaveAndJoinNoticesAndIdReuse) {
  OpenServer();
  Peer a, b;
  JoinClient(a);
  JoinClient(b);
  b.session->LeaveSession();
  ASSERT_TRUE(Pump(All({&a, &b}), 5s, [&] { return !a.session->IsPlayerReady(2); }));
  EXPECT_EQ(server.session->GetPlayerByID(2), nullptr);

  Peer c;
  JoinClient(c);
  EXPECT_EQ(c.session->GetLocalPlayer()->ID, 2);  // the freed ID is handed out again
  ASSERT_TRUE(Pump(All({&a, &c}), 5s, [&] { return a.session->IsPlayerReady(2); }));
  EXPECT_TRUE(c.session->IsPlayerReady(1));
}

TEST_F(LoopbackTest, EighthClientIsRefusedAndCutOffAfterThreeSeconds) {
  OpenServer();
  std::vector<std::unique_ptr<Peer>> clients;
  for (int i = 0; i < 7; ++i) {
    clients.push_back(std::make_unique<Peer>());
    JoinClient(*clients.back());
  }
  // A library client is told the session is full and gives up at once.
  Peer eighth;
  eighth.session->JoinSession("127.0.0.1");
  std::string message;
  ASSERT_TRUE(Pump({&server, &eighth}, 5s, [&] {
    message = eighth.session->GetErrorMessage();
    return !message.empty();
  }));
  EXPECT_EQ(message, "#playermax:(#^ω^)もう満員だってお・・・ﾋﾞｷﾋﾞｷ");
  EXPECT_EQ(eighth.session->GetHostPlayer(), nullptr);

  // A peer that stays after the refusal is cut off by the server about 3000 ms later.
  RawClient raw;
  ASSERT_TRUE(raw.Connect());
  raw.Send(Short(ClientRequest, npHello));
  std::string reply;
  ASSERT_TRUE(Pump({&server}, 5s, [&] {
    reply += raw.Read(0);
    return reply.size() >= 6;
  }));
  EXPECT_EQ(Hex(reply), "06 00 01 10 FF FF");
  const auto refused_at = Clock::now();
  ASSERT_TRUE(Pump({&server}, 8s, [&] {
    raw.Read(0);
    return raw.closed;
  }));
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - refused_at);
  EXPECT_GE(waited.count(), 2500);
  EXPECT_LE(waited.count(), 6000);
}

TEST_F(LoopbackTest, OtherProtocolVersionIsRefused) {
  OpenServer();
  RawClient raw;
  ASSERT_TRUE(raw.Connect());
  raw.Send(Short(ClientRequest, npHello) + Value(ClientRequest, npVersion, 2));
  std::string reply;
  ASSERT_TRUE(Pump({&server}, 5s, [&] {
    reply += raw.Read(0);
    return reply.size() >= 16;
  }));
  EXPECT_EQ(Hex(reply), "0A 00 01 00 01 00 00 00 FF FF 06 00 01 11 FF FF");
}

TEST_F(LoopbackTest, JoinWhereNothingListensGivesTheSocketError) {
  Peer client;
  client.session->JoinSession("127.0.0.1");
  std::string message;
  ASSERT_TRUE(Pump({&client}, 5s, [&] {
    message = client.session->GetErrorMessage();
    return !message.empty();
  }));
  EXPECT_EQ(message, "#WSAERROR:(#^ω^)WinSockError" + std::to_string(ECONNREFUSED) + "だお・・・");
  EXPECT_EQ(client.session->GetHostPlayer(), nullptr);
  // The connect timer is discarded when it fires; no timeout text follows.
  Pump({&client}, 3500ms, {});
  EXPECT_EQ(client.session->GetErrorMessage(), "");
}

TEST_F(LoopbackTest, ServerThatNeverAcceptsGivesTheTimeout) {
  // A listener with a zero backlog that never accepts: once its queue is full, further
  // connection attempts get no answer.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(SessionPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(f);
  }
  Peer client;
  const auto start = Clock::now();
  client.session->JoinSession("127.0.0.1");
  std::string message;
  ASSERT_TRUE(Pump({&client}, 8s, [&] {
    message = client.session->GetErrorMessage();
    return !message.empty();
  }));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(message, "#timeout:( ^ω^)接続タイムアウトだお");
  EXPECT_GE(waited.count(), 2500);
  EXPECT_LE(waited.count(), 6000);
  EXPECT_EQ(client.session->GetHostPlayer(), nullptr);
  for (int f : fillers) close(f);
  close(listener);
}

TEST_F(LoopbackTest, PortAlreadyTakenLeavesNoOwnSlot) {
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;  // earlier tests may have left connections in TIME_WAIT
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(SessionPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  server.session->OpenSession(8);
  EXPECT_TRUE(server.Logged("bind(l_sock) ERROR!"));
  EXPECT_EQ(LogText(server.session->DebugLines.back()), "closesocket(l_sock) OK");
  EXPECT_FALSE(server.session->IsServer());
  EXPECT_EQ(server.session->MaxPlayers, 8);
  close(holder);
  // Once the port is free the same session may open.
  server.session->OpenSession(8);
  EXPECT_TRUE(server.session->IsServer());
}

TEST_F(LoopbackTest, CloseSessionCutsOffEveryClientAndTheServerRestartsAtOnce) {
  OpenServer();
  Peer a, b;
  JoinClient(a);
  JoinClient(b);
  server.session->CloseSession();
  EXPECT_FALSE(server.session->IsServer());
  ASSERT_TRUE(Pump(All({&a, &b}), 5s, [&] {
    return a.session->GetHostPlayer() == nullptr && b.session->GetHostPlayer() == nullptr;
  }));
  EXPECT_EQ(a.session->GetErrorMessage(), "");

  // The old connections sit in TIME_WAIT; the port is bound again all the same.
  server.session = std::make_unique<TVXNetworkSession>(server.platform);
  OpenServer();
  Peer c;
  JoinClient(c);
  EXPECT_EQ(c.session->GetLocalPlayer()->ID, 1);
}

TEST_F(LoopbackTest, ClientThatVanishesIsAnnouncedToTheOthers) {
  OpenServer();
  Peer a;
  JoinClient(a);
  {
    Peer b;
    JoinClient(b);
    ASSERT_TRUE(Pump(All({&a, &b}), 5s, [&] { return a.session->IsPlayerReady(2); }));
  }  // b's session is freed without leaving: its sockets close with it
  ASSERT_TRUE(Pump(All({&a}), 5s, [&] { return !a.session->IsPlayerReady(2); }));
  EXPECT_EQ(server.session->GetPlayerByID(2), nullptr);
}

}  // namespace
}  // namespace vexlo::testing
