// What the platform's socket buffers promise, on real loopback sockets: the output of one
// handler round leaves in one write, in order; Send would block only when the platform's buffer
// and the kernel's are both full, and one FD_WRITE follows; a write that fails is reported only
// after the peer's last bytes were handed out; closing after sending still delivers everything
// and then the FIN; and a client that resets after sending does not cost the others a line.
//
// The platform side goes through the Platform interface only. What is particular to the backend
// under test is gathered in Backend below; the far end of each connection is a plain socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <linux/tcp.h>  // tcp_info with the data segment counts
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PosixPlatform.h"
#include "VXNetworkLibrary.h"
#include "tests/SessionFixture.h"

namespace vexlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace wire;  // the wire's numbers and frame builders
using testing::SessionAccess;

constexpr std::int32_t kStreamEvents = kFdRead | kFdWrite | kFdClose;

// The backend under test: how it is made, how its loop is run, and the size of its send buffer.
struct Backend {
  PosixPlatform platform;
  Platform& net() { return platform; }
  // Dispatches until done() or the limit; bounded in time.
  bool Run(std::chrono::milliseconds limit, const std::function<bool()>& done = {}) {
    return platform.RunFor(limit, done);
  }
  static constexpr std::size_t kSendBuffer = PosixPlatform::kSendBufferBytes;
};

// ---------------------------------------------------------------------------------------------
// The plain far end.

class PeerFd {
 public:
  explicit PeerFd(int fd = -1) : fd_(fd) {}
  PeerFd(PeerFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PeerFd& operator=(PeerFd&& other) noexcept {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~PeerFd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void ResetOnClose() {
    linger abort_close{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  }
  void NonBlocking() { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }
  // Bytes waiting to be read, and bytes sent but not yet acknowledged by the other side.
  int Readable() const {
    int n = 0;
    return ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
  }
  int Unacknowledged() const {
    int n = 0;
    return ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
  }
  // Data segments that have arrived on this connection so far.
  std::uint32_t DataSegmentsIn() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len);
    return info.tcpi_data_segs_in;
  }

 private:
  int fd_;
};

sockaddr_in LoopbackAddr(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

PeerFd ConnectTo(std::uint16_t port) {
  PeerFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = LoopbackAddr(port);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The byte at position k of a test stream: every offset tells where it belongs.
char PatternAt(std::size_t k) {
  return static_cast<char>('A' + (k * 7 + k / 251) % 53);
}
std::string Pattern(std::size_t from, std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t k = 0; k < n; ++k) bytes[k] = PatternAt(from + k);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// The fixture: one platform socket accepted from a platform listener, its plain peer.

class PlatformBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ep = net.AllocateEndpoint([this](TMessage& m) {
      if (m.Msg == kSocketMessage)
        events.emplace_back(SelectEvent(m.LParam), SelectError(m.LParam));
      if (on_message) on_message(m);
    });
    Socket listener = net.CreateSocket(kAfInet, kSockStream, 0);
    SockAddrIn addr{kAfInet, 0, htonl(INADDR_LOOPBACK), {}};
    ASSERT_EQ(net.Bind(listener, addr, sizeof addr), 0);
    ASSERT_EQ(net.Listen(listener, kSoMaxConn), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    peer = ConnectTo(ntohs(bound.sin_port));
    s = net.Accept(listener, nullptr, nullptr);
    ASSERT_NE(s, kInvalidSocket);
    net.CloseSocket(listener);
    ASSERT_EQ(net.AsyncSelect(s, ep, kSocketMessage, kStreamEvents), 0);
    ASSERT_TRUE(backend.Run(2s, [&] { return Count(kFdWrite) == 1; }));
  }

  int Count(std::uint16_t event) const {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [&](const auto& e) { return e.first == event; }));
  }
  // Runs fn inside one handler round of the platform.
  void InOneRound(const std::function<void()>& fn) {
    bool ran = false;
    on_message = [&](TMessage& m) {
      if (m.Msg == kUserMessage && !ran) {
        ran = true;
        fn();
      }
    };
    net.PostMessage(ep, kUserMessage, 0, 0);
    ASSERT_TRUE(backend.Run(2s, [&] { return ran; }));
    on_message = nullptr;
  }
  // Sends the test stream in pieces until the platform would block; returns the bytes taken.
  std::size_t FillUntilWouldBlock(std::size_t from) {
    std::size_t taken = 0;
    for (int k = 0; k < 100000; ++k) {
      const std::string piece = Pattern(from + taken, IOChunkSize);
      const int n = net.Send(s, piece.data(), static_cast<int>(piece.size()), 0);
      if (n < 0) {
        EXPECT_EQ(net.GetLastError(), kWouldBlock);
        return taken;
      }
      taken += static_cast<std::size_t>(n);
    }
    ADD_FAILURE() << "Send never reported would-block";
    return taken;
  }
  // Reads what the peer has been sent, running the platform meanwhile, until want bytes or the
  // end of the stream; bounded in time. Sets fin when the stream ended in order.
  std::string PeerReads(std::size_t want, std::chrono::milliseconds limit, bool* fin = nullptr,
                        int* error = nullptr) {
    peer.NonBlocking();
    std::string got;
    const auto end = Clock::now() + limit;
    std::vector<char> buffer(256 * 1024);
    while (Clock::now() < end) {
      const ssize_t n = recv(peer.get(), buffer.data(), buffer.size(), 0);
      if (n > 0) {
        got.append(buffer.data(), static_cast<std::size_t>(n));
        if (got.size() >= want && fin == nullptr) break;
        continue;
      }
      if (n == 0) {
        if (fin != nullptr) *fin = true;
        break;
      }
      if (errno != EAGAIN && errno != EINTR) {
        if (error != nullptr) *error = errno;
        break;
      }
      backend.Run(5ms);
    }
    return got;
  }

  static constexpr std::uint32_t kUserMessage = 0x0400 + 77;

  Backend backend;
  Platform& net = backend.net();
  Endpoint ep = 0;
  Socket s = kInvalidSocket;
  PeerFd peer;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> events;  // event, error word
  std::function<void(TMessage&)> on_message;
};

// Both ends a session owns, accepted and connected, notice a peer that vanishes: keep-alive
// probes on a quiet connection, a limit on unacknowledged data on a busy one.
TEST_F(PlatformBufferTest, ConnectionsNoticeAVanishedPeer) {
  Socket listener = net.CreateSocket(kAfInet, kSockStream, 0);
  SockAddrIn addr{kAfInet, 0, htonl(INADDR_LOOPBACK), {}};
  ASSERT_EQ(net.Bind(listener, addr, sizeof addr), 0);
  ASSERT_EQ(net.Listen(listener, kSoMaxConn), 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
  Socket connected = net.CreateSocket(kAfInet, kSockStream, 0);
  ASSERT_EQ(net.AsyncSelect(connected, ep, kSocketMessage, kStreamEvents | kFdConnect), 0);
  const SockAddrIn to{kAfInet, bound.sin_port, htonl(INADDR_LOOPBACK), {}};
  ASSERT_TRUE(net.Connect(connected, to, sizeof to) == 0 || net.GetLastError() == kWouldBlock);
  ASSERT_TRUE(backend.Run(2s, [&] { return Count(kFdConnect) == 1; }));

  struct Option {
    const char* name;
    int level;
    int option;
    int expected;
  };
  const Option options[] = {
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 10},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 5},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 6},
      {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 40000},
  };
  for (const auto& [which, socket] :
       {std::pair{"accepted", s}, std::pair{"connected", connected}}) {
    for (const Option& o : options) {
      SCOPED_TRACE(std::string(which) + " " + o.name);
      int value = -1;
      socklen_t size = sizeof value;
      ASSERT_EQ(getsockopt(socket, o.level, o.option, &value, &size), 0);
      EXPECT_EQ(value, o.expected);
    }
  }
  net.CloseSocket(connected);
  net.CloseSocket(listener);
}

TEST_F(PlatformBufferTest, SendsOfOneHandlerLeaveInOneWriteInOrder) {
  const std::uint32_t segments_before = peer.DataSegmentsIn();
  std::string sent;
  InOneRound([&] {
    for (int k = 0; k < 50; ++k) {
      const std::string piece = Pattern(sent.size(), 20);
      ASSERT_EQ(net.Send(s, piece.data(), 20, 0), 20);
      sent += piece;
    }
    // Nothing has left while the handler runs.
    pollfd p{peer.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0) << "bytes left before the round ended";
  });
  const std::string got = PeerReads(sent.size(), 2s);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(peer.DataSegmentsIn() - segments_before, 1u) << "the round's sends took several writes";
}

TEST_F(PlatformBufferTest, WouldBlockOnlyWhenBothBuffersAreFullAndThenOneWriteEvent) {
  std::size_t taken = 0;
  int peer_had = 0;
  InOneRound([&] {
    taken = FillUntilWouldBlock(0);
    peer_had = peer.Readable();
    // Still full: the next Send is refused the same way.
    const std::string more = Pattern(taken, 10);
    EXPECT_EQ(net.Send(s, more.data(), 10, 0), kSocketError);
    EXPECT_EQ(net.GetLastError(), kWouldBlock);
  });
  // What the peer's kernel holds did not come out of the platform's buffer, which was full.
  EXPECT_GE(taken, Backend::kSendBuffer + static_cast<std::size_t>(peer_had));
  backend.Run(200ms);
  EXPECT_EQ(Count(kFdWrite), 1) << "a write event before there was room";

  const std::string got = PeerReads(taken, 10s);
  ASSERT_EQ(got.size(), taken);
  EXPECT_TRUE(got == Pattern(0, taken)) << "bytes lost or out of order";
  EXPECT_TRUE(backend.Run(2s, [&] { return Count(kFdWrite) == 2; }));
  backend.Run(200ms);
  EXPECT_EQ(Count(kFdWrite), 2) << "more than one write event for one would-block";
  // Once told, the socket takes bytes again.
  const std::string next = Pattern(taken, 100);
  EXPECT_EQ(net.Send(s, next.data(), 100, 0), 100);
  EXPECT_EQ(PeerReads(100, 2s), next);
}

// A peer sends and then resets, while this side has output for it. Every byte it sent is
// handed out before the failure shows, as a close carrying the error; Send reports it only then.
class DeferredErrorTest : public PlatformBufferTest,
                          public ::testing::WithParamInterface<std::size_t> {};

TEST_P(DeferredErrorTest, WriteErrorArrivesAfterThePendingInput) {
  const std::size_t size = GetParam();
  std::string received;
  bool send_failed_early = false;
  std::size_t received_at_close = 0;
  bool reset = false;
  // What the session does with a read: output for the peer in the same round, then Recv.
  auto on_read = [&] {
    if (net.Send(s, "reply", 5, 0) < 0) send_failed_early = true;
    char buffer[IOChunkSize];
    const int n = net.Recv(s, buffer, sizeof buffer, 0);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  };
  on_message = [&](TMessage& m) {
    if (m.Msg != kSocketMessage || !reset) return;
    if (SelectEvent(m.LParam) == kFdRead) on_read();
    if (SelectEvent(m.LParam) == kFdClose) received_at_close = received.size();
  };

  // All of the peer's bytes reach this side (its kernel and the platform's read-ahead) before
  // it resets, which would discard whatever it still held itself.
  peer.NonBlocking();
  const std::string input = Pattern(0, size);
  std::size_t pushed = 0;
  for (int k = 0; k < 2000 && (pushed < size || peer.Unacknowledged() > 0); ++k) {
    const ssize_t n = send(peer.get(), input.data() + pushed, size - pushed, MSG_NOSIGNAL);
    if (n > 0) pushed += static_cast<std::size_t>(n);
    backend.Run(2ms);
  }
  ASSERT_EQ(pushed, size);
  ASSERT_EQ(peer.Unacknowledged(), 0);
  peer.ResetOnClose();
  peer.Close();
  reset = true;
  // The read announced while nobody took it is taken now, as its handler would have.
  on_read();
  ASSERT_TRUE(backend.Run(10s, [&] { return Count(kFdClose) == 1; }));
  EXPECT_FALSE(send_failed_early) << "the error was reported before the input was handed out";
  EXPECT_EQ(received_at_close, size);
  EXPECT_TRUE(received == input) << "input lost or reordered";
  const int close_error = std::find_if(events.begin(), events.end(), [](const auto& e) {
                            return e.first == kFdClose;
                          })->second;
  EXPECT_TRUE(close_error == ECONNRESET || close_error == EPIPE) << close_error;
  EXPECT_EQ(net.Send(s, "late", 4, 0), kSocketError);
  EXPECT_TRUE(net.GetLastError() == ECONNRESET || net.GetLastError() == EPIPE)
      << net.GetLastError();
  backend.Run(100ms);
  EXPECT_EQ(Count(kFdClose), 1);
}

INSTANTIATE_TEST_SUITE_P(InputSizes, DeferredErrorTest,
                         // Within one read-ahead, and well beyond it.
                         ::testing::Values(std::size_t{5000}, std::size_t{100000}));

// Output still buffered when the owner closes: it all arrives, in order, and then the FIN.
struct CloseCase {
  const char* name;
  bool shut_down_first;  // the way the session ends a slot: shutdown, drain, shutdown, close
};

void PrintTo(const CloseCase& c, std::ostream* out) {
  *out << c.name;
}

class CloseAfterSendsTest : public PlatformBufferTest,
                            public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseAfterSendsTest, DeliversEverythingThenTheFin) {
  std::size_t taken = 0;
  InOneRound([&] {
    taken = FillUntilWouldBlock(0);
    if (GetParam().shut_down_first) {
      EXPECT_EQ(net.Shutdown(s, kShutSend), 0);
      char discard[IOChunkSize];
      for (int k = 0; k < 100 && net.Recv(s, discard, sizeof discard, 0) > 0; ++k) {
      }
      EXPECT_EQ(net.Shutdown(s, kShutBoth), 0);
    }
    EXPECT_EQ(net.CloseSocket(s), 0);
  });
  ASSERT_GT(taken, Backend::kSendBuffer);
  bool fin = false;
  int error = 0;
  const std::string got = PeerReads(taken, 10s, &fin, &error);
  EXPECT_EQ(got.size(), taken);
  EXPECT_TRUE(got == Pattern(0, taken)) << "bytes lost or out of order";
  EXPECT_TRUE(fin) << "the stream did not end with a FIN (error " << error << ")";
  EXPECT_EQ(Count(kFdClose), 0) << "the owner heard of a socket it had closed";
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseAfterSendsTest,
                         ::testing::Values(CloseCase{"ShutdownThenClose", true},
                                           CloseCase{"CloseAtOnce", false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// ---------------------------------------------------------------------------------------------
// The session on this platform: a client sends lines to the server, two others and itself,
// then goes without reading its own echoes (so its kernel resets the connection). Every line
// that reached the server reaches both others, in order, before they hear that it left.

// A plain client of the session on 127.0.0.1:47624, pumped together with the server.
class RawPlayer {
 public:
  explicit RawPlayer(Backend& server) : server_(server) {}

  bool Join() {
    fd_ = ConnectTo(kSessionPort);
    fd_.NonBlocking();
    if (!SendAll(ShortFrame(kClientRequest, kHello))) return false;
    std::string f;
    if (!NextFrame(f) || f.size() != 10 || f[2] != kServerResponse) return false;
    id = static_cast<unsigned char>(f[4]);
    if (!SendAll(ValueFrame(kClientRequest, kVersion, kProtocolVersion)) || !NextFrame(f))
      return false;
    if (!SendAll(ShortFrame(kClientRequest, kPlayerInfo))) return false;
    for (int k = 0; k < 17; ++k) {
      if (!NextFrame(f) || f.size() != 10) return false;
      if (f[4] == 0) break;
    }
    if (!SendAll(ShortFrame(kClientRequest, kThankyou))) return false;
    return NextFrame(f) && f.size() == 6 && f[2] == kServerResponse && f[3] == kThankyou;
  }

  // Sends everything, pumping the server (and the others' reading) while the socket is full.
  bool SendAll(const std::string& bytes, const std::function<void()>& meanwhile = {}) {
    std::size_t done = 0;
    const auto end = Clock::now() + 20s;
    while (done < bytes.size() && Clock::now() < end) {
      const ssize_t n = send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      server_.Run(2ms);
      if (meanwhile) meanwhile();
    }
    return done == bytes.size();
  }
  // Takes what has arrived into the frame buffer, without waiting.
  void Drain() {
    char buffer[65536];
    for (int k = 0; k < 64; ++k) {
      const ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      in_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  bool TakeFrame(std::string& frame) {
    if (in_.size() < 2) return false;
    const std::size_t length = static_cast<unsigned char>(in_[0]) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(in_[1])) << 8);
    if (length < 6 || in_.size() < length) return false;
    frame = in_.substr(0, length);
    in_.erase(0, length);
    return true;
  }
  bool NextFrame(std::string& frame) {
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
      Drain();
      if (TakeFrame(frame)) {
        // Announcements of later joins are not answers.
        if (frame.size() == 6 && frame[2] == kJoinNotice) continue;
        return true;
      }
      server_.Run(2ms);
    }
    return false;
  }
  PeerFd& fd() { return fd_; }
  int id = -1;

 private:
  Backend& server_;
  PeerFd fd_;
  std::string in_;
};

struct LinesCase {
  const char* name;
  std::size_t text_bytes;
};

void PrintTo(const LinesCase& c, std::ostream* out) {
  *out << c.name;
}

class ResetAfterSendingTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ResetAfterSendingTest, EveryLineThatArrivedReachesTheOthers) {
  constexpr int kLines = 1000;
  Backend server;
  auto session = std::make_unique<TVXNetworkSession>(server.net());
  session->OpenSession(8);
  ASSERT_TRUE(session->IsServer());
  RawPlayer a(server), b(server), c(server);
  ASSERT_TRUE(a.Join());
  ASSERT_TRUE(b.Join());
  ASSERT_TRUE(c.Join());

  // What each of the others has received from a, line by line, and whether a's departure came.
  struct Seen {
    std::vector<std::string> lines;
    bool left = false;
    bool out_of_place = false;
  };
  std::map<RawPlayer*, Seen> seen;
  auto read_others = [&] {
    for (RawPlayer* other : {&b, &c}) {
      other->Drain();
      std::string f;
      while (other->TakeFrame(f)) {
        Seen& mine = seen[other];
        if (f.size() == 6 && f[2] == kLeaveNotice && f[3] == a.id) {
          mine.left = true;
        } else if (f.size() > 10 && f[2] == kServerNotice && f[3] == a.id) {
          if (mine.left) mine.out_of_place = true;
          mine.lines.push_back(f.substr(12, f.size() - 14));
        }
      }
    }
  };

  std::vector<std::string> texts;
  std::string bytes;
  for (int k = 0; k < kLines; ++k) {
    std::string text = "line " + std::to_string(k) + " ";
    text += std::string(GetParam().text_bytes - std::min(GetParam().text_bytes, text.size()), 'x');
    texts.push_back(text);
    for (int to : {0, b.id, c.id, a.id}) bytes += DataFrame(kClientNotice, to, 0, TextBlock(text));
  }
  // Every player reads all along, a its own lines too, as clients that keep up do (one that
  // does not is held by the server's pacing); a's close is a reset.
  auto read_all = [&] {
    read_others();
    a.Drain();
  };
  ASSERT_TRUE(a.SendAll(bytes, read_all));
  // Everything a sent has reached the server's side before it goes.
  for (int k = 0; k < 2000 && a.fd().Unacknowledged() > 0; ++k) {
    server.Run(1ms);
    read_all();
  }
  ASSERT_EQ(a.fd().Unacknowledged(), 0);
  a.fd().ResetOnClose();
  a.fd().Close();

  const auto end = Clock::now() + 20s;
  while (Clock::now() < end && !(seen[&b].left && seen[&c].left)) {
    server.Run(2ms);
    read_others();
  }
  for (RawPlayer* other : {&b, &c}) {
    const Seen& mine = seen[other];
    EXPECT_TRUE(mine.left) << "player " << other->id << " was not told that " << a.id << " left";
    EXPECT_FALSE(mine.out_of_place) << "a line came after the leave notice";
    EXPECT_EQ(mine.lines.size(), texts.size()) << "lines reaching player " << other->id;
    EXPECT_TRUE(mine.lines == texts) << "lines lost, altered or reordered";
  }
  if (::testing::Test::HasFailure()) {
    // The server's own account of what happened to the connection.
    for (const auto& text : SessionAccess::DebugLines(*session)) std::cerr << text << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(LineLengths, ResetAfterSendingTest,
                         ::testing::Values(LinesCase{"Short", 20}, LinesCase{"Long", 1000}),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace vexlo
