// The epoll platform against real loopback sockets. The far end of each connection is a plain
// blocking (or explicitly non-blocking) POSIX socket, so that only one side goes through the
// platform under test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PosixPlatform.h"

namespace vexlo {
namespace {

using namespace std::chrono_literals;

// Drives one platform instance through sockets, queued messages, timers and its poll descriptor,
// then through address, clock and file helpers. The fixture starts the platform and allocates an
// endpoint whose procedure appends the message to log before handing it to on_message. Tests
// obtain a connected pair from ConnectedOut or AcceptedIn, act on the plain end, run the loop with
// RunFor or DispatchPending, and judge the platform by the order and number of logged messages.
// Polling PollFd from outside the loop shows whether the loop would sleep or wake.
constexpr std::int32_t kStreamEvents = kFdRead | kFdWrite | kFdConnect | kFdClose;

// An owned descriptor for the plain-socket side of a test.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The other object is emptied before Reset runs, so a self-move finds fd_ at -1, closes nothing
  // and puts the same descriptor back.
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  // Closes what is held and takes ownership of fd. Called without an argument it is how tests make
  // the peer close. Do not pass the descriptor already held: it would be closed and then stored as
  // if open.
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Returns the port in host order, or 0 if getsockname fails, since the address starts zeroed. It
// is also given platform sockets, which works because a Socket here is a real descriptor number.
std::uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Takes the port in host order and stores port and address in network order. Port 0 lets the
// kernel choose at bind time; LocalPort then reads the choice back.
SockAddrIn Loopback(std::uint16_t port) {
  SockAddrIn addr{};
  addr.family = kAfInet;
  addr.port = htons(port);
  addr.addr = htonl(INADDR_LOOPBACK);
  return addr;
}

sockaddr_in NativeLoopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A plain socket bound to an ephemeral loopback port; listening unless told otherwise.
UniqueFd RawBound(std::uint16_t* port, bool listening = true) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = NativeLoopback(0);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  if (listening) {
    // With a backlog the kernel completes handshakes by itself, so a client can finish connecting
    // before anyone calls accept. The single-threaded tests depend on this.
    EXPECT_EQ(listen(fd.get(), 16), 0);
  }
  *port = LocalPort(fd.get());
  return fd;
}

// Blocks until the handshake is done, which needs a listening socket but no running platform loop.
UniqueFd RawConnect(std::uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = NativeLoopback(port);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0)
      << std::strerror(errno);
  return fd;
}

// Expects a single send to take the whole string, so keep payloads small enough for the socket
// buffer. The ASSERT leaves just this helper; the calling test carries on after a failure.
void SendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

void ResetOnClose(int fd) {
  // Linger switched on with a zero timeout makes close send a reset instead of an orderly end of
  // stream. Nothing happens to the connection until the descriptor is closed.
  linger abort_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
}

// End of stream and reset count as readable too, so a true result does not promise bytes. A
// timeout of 0 asks about this instant without waiting.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, timeout_ms) == 1;
}

bool FdIsOpen(int fd) {
  // Only EBADF proves that the number is unused; another error would still mean that a descriptor
  // exists.
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

bool IsSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  // Fails both for a closed number and for a number that now belongs to something other than a
  // socket.
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

class PosixPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT that fails in SetUp keeps the test body from running, so the tests can rely on a
    // started platform and a valid ep.
    ASSERT_EQ(p.Startup(2, 2), 0);
    ep = p.AllocateEndpoint([this](TMessage& m) {
      ++depth;
      // A depth above 1 would mean that the procedure was entered while an earlier call was still
      // running. The peak is kept because depth itself is back to 0 by the time a test looks.
      max_depth = std::max(max_depth, depth);
      // Logged before on_message runs, so a handler that looks at log already finds its own
      // message there.
      log.push_back(m);
      if (on_message) on_message(m);
      --depth;
    });
    ASSERT_NE(ep, 0u);
  }

  // A notification names its socket by number alone, in WParam. LParam carries both the event and
  // an error, which SelectError takes out. Matching by number makes sense only while a number is
  // not reused for another socket.
  bool IsEvent(const TMessage& m, Socket s, std::uint16_t event) const {
    return m.Msg == kSocketMessage && m.WParam == static_cast<std::uintptr_t>(s) &&
           SelectEvent(m.LParam) == event;
  }
  int Count(Socket s, std::uint16_t event) const {
    return static_cast<int>(std::count_if(log.begin(), log.end(),
                                          [&](const TMessage& m) { return IsEvent(m, s, event); }));
  }
  // The pointer goes into log and is invalid once another message is appended. It is null when
  // there is no match, so callers assert a count before they dereference it.
  const TMessage* First(Socket s, std::uint16_t event) const {
    for (const TMessage& m : log) {
      if (IsEvent(m, s, event)) return &m;
    }
    return nullptr;
  }
  int CountMsg(std::uint32_t msg) const {
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [&](const TMessage& m) { return m.Msg == msg; }));
  }
  // A met condition such as "count is 1" does not rule out a second message a moment later. Tests
  // that claim "exactly once" therefore call Settle afterwards and count again.
  bool RunUntil(std::function<bool()> done, std::chrono::milliseconds limit = 3000ms) {
    return p.RunFor(limit, std::move(done));
  }
  // Gives the loop time to show what should not happen.
  void Settle(std::chrono::milliseconds time = 200ms) { p.RunFor(time); }
  // With the default timeout this asks whether the loop would wake right now. False after a Settle
  // shows that no leftover readiness keeps it spinning.
  bool PollFdReadable(int timeout_ms = 0) { return WaitReadable(p.PollFd(), timeout_ms); }

  Socket PlatformListener(std::uint16_t* port, bool registered = true) {
    Socket s = p.CreateSocket(kAfInet, kSockStream, 0);
    EXPECT_NE(s, kInvalidSocket);
    SockAddrIn addr = Loopback(0);
    EXPECT_EQ(p.Bind(s, addr, sizeof(addr)), 0);
    EXPECT_EQ(p.Listen(s, kSoMaxConn), 0);
    if (registered) {
      // Unregistered listeners skip this and produce no FD_ACCEPT in log, which suits tests that
      // call Accept directly.
      EXPECT_EQ(p.AsyncSelect(s, ep, kSocketMessage, kFdAccept), 0);
    }
    *port = LocalPort(s);
    return s;
  }

  struct Pair {
    // A bare number without an owner in the pair: it is closed through CloseSocket or left to the
    // platform, whereas peer closes itself when the pair goes out of scope.
    Socket s = kInvalidSocket;
    UniqueFd peer;
  };

  // A platform socket that connected out to a plain listener, after its FD_CONNECT.
  Pair ConnectedOut() {
    Pair pair;
    std::uint16_t port = 0;
    // Closed when this function returns. The accepted connection has its own descriptor and is not
    // affected.
    UniqueFd listener = RawBound(&port);
    pair.s = p.CreateSocket(kAfInet, kSockStream, 0);
    EXPECT_EQ(p.AsyncSelect(pair.s, ep, kSocketMessage, kStreamEvents), 0);
    SockAddrIn addr = Loopback(port);
    // The connect does not block: the call reports kWouldBlock even when it is going to succeed,
    // and the result arrives later as FD_CONNECT.
    EXPECT_EQ(p.Connect(pair.s, addr, sizeof(addr)), kSocketError);
    EXPECT_EQ(p.GetLastError(), kWouldBlock);
    // This blocking accept needs no platform loop, because the kernel finishes the handshake for
    // both ends.
    pair.peer = UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(RunUntil([&] { return Count(pair.s, kFdConnect) == 1; }));
    return pair;
  }

  // A platform socket accepted from a platform listener, then registered.
  Pair AcceptedIn() {
    Pair pair;
    std::uint16_t port = 0;
    Socket listener = PlatformListener(&port, /*registered=*/false);
    // Connecting first means that a connection is waiting when Accept is called directly below,
    // without a notification.
    pair.peer = RawConnect(port);
    pair.s = p.Accept(listener, nullptr, nullptr);
    EXPECT_NE(pair.s, kInvalidSocket);
    EXPECT_EQ(p.CloseSocket(listener), 0);
    // No loop runs after this, so the pair is returned with its first FD_WRITE still to be
    // delivered, unlike ConnectedOut, which has already run the loop.
    EXPECT_EQ(p.AsyncSelect(pair.s, ep, kSocketMessage, kStreamEvents), 0);
    return pair;
  }

  PosixPlatform p;
  Endpoint ep = 0;
  // Holds messages in delivery order and is not cleared during a test, so counts are totals since
  // SetUp.
  std::vector<TMessage> log;
  // May be empty. Handlers capture locals of the test by reference, so the loop must not run once
  // the test body has returned.
  std::function<void(TMessage&)> on_message;
  int depth = 0;
  int max_depth = 0;
};

// ---------------------------------------------------------------------------------------------
// FD_ACCEPT

TEST_F(PosixPlatformTest, AcceptIsReportedOncePerAcceptCallWhileConnectionsWait) {
  std::uint16_t port = 0;
  Socket listener = PlatformListener(&port);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(RawConnect(port));

  // Three connections wait, but nobody has called Accept: one notification only.
  Settle();
  EXPECT_EQ(Count(listener, kFdAccept), 1);

  // A failed Accept re-enables it as well.
  SockAddrIn addr{};
  // Eight bytes cannot hold the 16-byte address, so Accept fails with EFAULT. The waiting
  // connection must not be lost by that: three sockets are still accepted below.
  int short_len = 8;
  EXPECT_EQ(p.Accept(listener, &addr, &short_len), kInvalidSocket);
  EXPECT_EQ(p.GetLastError(), EFAULT);
  EXPECT_TRUE(RunUntil([&] { return Count(listener, kFdAccept) == 2; }));

  std::vector<Socket> accepted;
  std::vector<SockAddrIn> peers;
  auto accept_one = [&] {
    SockAddrIn from{};
    int len = sizeof(from);
    // Called both directly and from the handler, and either way takes a single connection, so
    // notifications can be matched to Accept calls.
    Socket s = p.Accept(listener, &from, &len);
    ASSERT_NE(s, kInvalidSocket);
    EXPECT_EQ(len, 16);
    accepted.push_back(s);
    peers.push_back(from);
  };
  // That notification went unanswered; an Accept outside any handler re-enables it, and from
  // then on each handled notification brings the next while connections remain.
  on_message = [&](TMessage& m) {
    if (IsEvent(m, listener, kFdAccept)) accept_one();
  };
  accept_one();
  EXPECT_TRUE(RunUntil([&] { return accepted.size() == 3; }));
  Settle();
  EXPECT_EQ(accepted.size(), 3u);
  // The total is 1 for the first arrival, 1 after the failed Accept, 1 after the direct accept_one
  // and 1 after the first accept in the handler. The second accept in the handler takes the last
  // connection, so no fifth follows.
  EXPECT_EQ(Count(listener, kFdAccept), 4);

  std::vector<std::uint16_t> client_ports;
  for (const UniqueFd& c : clients) client_ports.push_back(LocalPort(c.get()));
  for (const SockAddrIn& from : peers) {
    EXPECT_EQ(from.family, kAfInet);
    EXPECT_EQ(from.addr, htonl(INADDR_LOOPBACK));
    // Peers are matched as a set, so the test does not depend on the order in which connections
    // are handed out.
    EXPECT_NE(std::find(client_ports.begin(), client_ports.end(), ntohs(from.port)),
              client_ports.end());
  }

  // Accepted sockets say nothing until they are registered themselves.
  for (const UniqueFd& c : clients) SendAll(c.get(), "x");
  Settle();
  for (Socket s : accepted) EXPECT_EQ(Count(s, kFdRead), 0);

  on_message = nullptr;
  // An Accept that finds nothing also re-enables the notification, which is why the late client
  // brings the count from 4 to 5. The handler is removed first so that it does not take that
  // client.
  EXPECT_EQ(p.Accept(listener, nullptr, nullptr), kInvalidSocket);
  EXPECT_EQ(p.GetLastError(), kWouldBlock);
  UniqueFd late = RawConnect(port);
  EXPECT_TRUE(RunUntil([&] { return Count(listener, kFdAccept) == 5; }));
}

// ---------------------------------------------------------------------------------------------
// FD_READ

TEST_F(PosixPlatformTest, ReadIsReportedOncePerRecvWhileBytesRemain) {
  Pair pair = AcceptedIn();
  std::string received;
  on_message = [&](TMessage& m) {
    if (!IsEvent(m, pair.s, kFdRead)) return;
    char buffer[1024];
    int n = p.Recv(pair.s, buffer, sizeof(buffer), 0);
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<std::size_t>(n));
  };
  std::string sent(3000, '\0');
  // The 26-letter cycle does not divide 1024, so the chunks start with different letters ('a',
  // 'k', 'u') and a swapped or repeated chunk would show in the comparison.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  SendAll(pair.peer.get(), sent);

  EXPECT_TRUE(RunUntil([&] { return received.size() == sent.size(); }));
  Settle();
  EXPECT_EQ(received, sent);
  // 3000 bytes read 1024 at a time make 1024 + 1024 + 952, hence three notifications. The last
  // Recv empties the socket and brings no further one.
  EXPECT_EQ(Count(pair.s, kFdRead), 3);
  EXPECT_FALSE(PollFdReadable());
}

TEST_F(PosixPlatformTest, UnreadBytesDoNotRepeatTheReadNotification) {
  Pair pair = ConnectedOut();
  SendAll(pair.peer.get(), std::string(100, 'z'));
  EXPECT_TRUE(RunUntil([&] { return Count(pair.s, kFdRead) == 1; }));
  Settle(300ms);
  EXPECT_EQ(Count(pair.s, kFdRead), 1);
  EXPECT_FALSE(PollFdReadable()) << "the loop keeps waking for bytes already announced";

  char buffer[200];
  // Taking 10 of the 100 bytes re-enables the notification and the 90 left trigger the second. The
  // next Recv takes those 90, so the count stays at 2.
  EXPECT_EQ(p.Recv(pair.s, buffer, 10, 0), 10);
  EXPECT_TRUE(RunUntil([&] { return Count(pair.s, kFdRead) == 2; }));
  EXPECT_EQ(p.Recv(pair.s, buffer, sizeof(buffer), 0), 90);
  Settle();
  EXPECT_EQ(Count(pair.s, kFdRead), 2);
  EXPECT_EQ(p.Recv(pair.s, buffer, sizeof(buffer), 0), kSocketError);
  EXPECT_EQ(p.GetLastError(), kWouldBlock);
}

// ---------------------------------------------------------------------------------------------
// FD_WRITE

class FdWriteTest : public PosixPlatformTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FdWriteTest, WriteComesOnceWhenConnectedAndAgainOnlyAfterABlockedSend) {
  Pair pair = GetParam() ? AcceptedIn() : ConnectedOut();
  int nodelay = 0;
  socklen_t len = sizeof(nodelay);
  // Asked of the kernel directly, since pair.s is a real descriptor. Both parameter values run
  // this, so the option must be set on accepted sockets as well as on those that connect.
  ASSERT_EQ(getsockopt(pair.s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0) << "small chat frames would wait for Nagle";
  Settle();
  EXPECT_EQ(Count(pair.s, kFdWrite), 1);
  EXPECT_FALSE(PollFdReadable()) << "an idle writable socket keeps the loop awake";

  // Fill the connection while the peer reads nothing.
  std::vector<char> chunk(64 * 1024, 'w');
  int result = 0;
  // Stops at the first refused send. The bound of 4000 chunks of 64 KiB, 250 MiB in total, keeps a
  // connection that never blocks from looping for ever; the ASSERT below then fails.
  for (int i = 0; i < 4000 && result >= 0; ++i) {
    result = p.Send(pair.s, chunk.data(), static_cast<int>(chunk.size()), 0);
  }
  ASSERT_EQ(result, kSocketError);
  EXPECT_EQ(p.GetLastError(), kWouldBlock);
  Settle(100ms);
  EXPECT_EQ(Count(pair.s, kFdWrite), 1);

  // The peer drains; room appears; exactly one more notification.
  fcntl(pair.peer.get(), F_SETFL, O_NONBLOCK);
  auto drain = [&] {
    char sink[64 * 1024];
    for (int i = 0; i < 1000 && recv(pair.peer.get(), sink, sizeof(sink), 0) > 0; ++i) {
    }
  };
  // Draining and running the loop alternate because the bytes still queued on the sending side
  // move over only as the peer makes room. The 300 rounds of 10 ms limit this to about three
  // seconds.
  for (int i = 0; i < 300 && Count(pair.s, kFdWrite) < 2; ++i) {
    drain();
    p.RunFor(10ms, [&] { return Count(pair.s, kFdWrite) >= 2; });
  }
  EXPECT_EQ(Count(pair.s, kFdWrite), 2);
  // Another 20 rounds keep the socket writable. Since no send was refused in the meantime, the
  // count must stay at 2.
  for (int i = 0; i < 20; ++i) {
    drain();
    p.RunFor(10ms);
  }
  EXPECT_EQ(Count(pair.s, kFdWrite), 2);
}

INSTANTIATE_TEST_SUITE_P(BothWaysUp, FdWriteTest, ::testing::Values(false, true),
                         [](const auto& tp) { return tp.param ? "Accepted" : "Connected"; });

// ---------------------------------------------------------------------------------------------
// FD_CONNECT

struct ConnectCase {
  const char* name;
  bool listening;
  // The error expected inside FD_CONNECT; 0 stands for success.
  int error;
};

class FdConnectTest : public PosixPlatformTest,
                      public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(FdConnectTest, ConnectCarriesTheOutcomeAndWriteFollowsOnlySuccess) {
  std::uint16_t port = 0;
  // Bound but not listening when refused: the port is certainly not someone else's listener.
  UniqueFd target = RawBound(&port, GetParam().listening);
  Socket s = p.CreateSocket(kAfInet, kSockStream, 0);
  ASSERT_EQ(p.AsyncSelect(s, ep, kSocketMessage, kStreamEvents), 0);
  SockAddrIn addr = Loopback(port);
  // A refusal is not reported here either: both cases return kWouldBlock and differ only in the
  // error that the message carries.
  EXPECT_EQ(p.Connect(s, addr, sizeof(addr)), kSocketError);
  EXPECT_EQ(p.GetLastError(), kWouldBlock);

  // The accepted case needs no accept on the target, as the kernel completes the connection into
  // the backlog. An ASSERT is used because First is dereferenced below.
  ASSERT_TRUE(RunUntil([&] { return Count(s, kFdConnect) == 1; }));
  Settle();
  EXPECT_EQ(Count(s, kFdConnect), 1);
  EXPECT_EQ(SelectError(First(s, kFdConnect)->LParam), GetParam().error);
  EXPECT_EQ(Count(s, kFdWrite), GetParam().listening ? 1 : 0);
  // A refused connect never became a connection, so there is nothing to report as closed.
  EXPECT_EQ(Count(s, kFdClose), 0);
  EXPECT_FALSE(PollFdReadable());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FdConnectTest,
                         ::testing::Values(ConnectCase{"Accepted", true, 0},
                                           ConnectCase{"Refused", false, ECONNREFUSED}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// ---------------------------------------------------------------------------------------------
// FD_CLOSE

TEST_F(PosixPlatformTest, CloseComesOnceAfterEveryByteWasRead) {
  Pair pair = AcceptedIn();
  std::size_t received = 0;
  std::size_t received_at_close = 0;
  on_message = [&](TMessage& m) {
    if (IsEvent(m, pair.s, kFdRead)) {
      char buffer[1024];
      int n = p.Recv(pair.s, buffer, sizeof(buffer), 0);
      if (n > 0) received += static_cast<std::size_t>(n);
    } else if (IsEvent(m, pair.s, kFdClose)) {
      // The amount is captured when the close arrives. Checking received at the end could not tell
      // a close that overtook the data from one that followed it.
      received_at_close = received;
    }
  };
  SendAll(pair.peer.get(), std::string(2000, 'c'));
  pair.peer.Reset();

  ASSERT_TRUE(RunUntil([&] { return Count(pair.s, kFdClose) == 1; }));
  Settle(300ms);
  EXPECT_EQ(received_at_close, 2000u);
  EXPECT_EQ(Count(pair.s, kFdClose), 1);
  // 2000 bytes read 1024 at a time make 1024 + 976, so two reads come before the close.
  EXPECT_EQ(Count(pair.s, kFdRead), 2);
  EXPECT_EQ(SelectError(First(pair.s, kFdClose)->LParam), 0);
  EXPECT_TRUE(IsEvent(log.back(), pair.s, kFdClose)) << "something followed the close";
  char buffer[16];
  EXPECT_EQ(p.Recv(pair.s, buffer, sizeof(buffer), 0), 0);
}

TEST_F(PosixPlatformTest, PeerCloseWaitsForTheAnnouncedBytesToBeRead) {
  Pair pair = ConnectedOut();
  SendAll(pair.peer.get(), "0123456789");
  pair.peer.Reset();

  Settle(300ms);
  EXPECT_EQ(Count(pair.s, kFdRead), 1);
  EXPECT_EQ(Count(pair.s, kFdClose), 0);
  // The unread bytes and the end of the stream both leave the socket readable to the kernel. The
  // platform must not let that wake the loop while it waits for a Recv.
  EXPECT_FALSE(PollFdReadable());

  char buffer[64];
  EXPECT_EQ(p.Recv(pair.s, buffer, sizeof(buffer), 0), 10);
  EXPECT_TRUE(RunUntil([&] { return Count(pair.s, kFdClose) == 1; }));
  // The end of the stream is readable for ever after; it must not turn into reads.
  Settle(300ms);
  EXPECT_EQ(Count(pair.s, kFdRead), 1);
  EXPECT_EQ(Count(pair.s, kFdClose), 1);
  EXPECT_FALSE(PollFdReadable());
}

class FdCloseResetTest : public PosixPlatformTest,
                         public ::testing::WithParamInterface<std::size_t> {};

// A reset ends the connection, but what the peer sent before it reached this side and is
// handed out first; the close follows with the error.
TEST_P(FdCloseResetTest, ResetByThePeerClosesWithTheErrorAfterWhatArrived) {
  Pair pair = AcceptedIn();
  const std::size_t unread = GetParam();
  if (unread > 0) {
    SendAll(pair.peer.get(), std::string(unread, 'u'));
    // Waits until the bytes have arrived and been announced before the reset is sent, so that the
    // case tests data followed by a reset and not a race between them.
    ASSERT_TRUE(RunUntil([&] { return Count(pair.s, kFdRead) == 1; }));
  }
  ResetOnClose(pair.peer.get());
  pair.peer.Reset();

  Settle();
  if (unread > 0) {
    EXPECT_EQ(Count(pair.s, kFdClose), 0) << "closed before the bytes were taken";
    char buffer[64];
    // This Recv returns the 10 bytes although the connection is already reset, and taking them is
    // what releases the FD_CLOSE checked next.
    EXPECT_EQ(p.Recv(pair.s, buffer, sizeof(buffer), 0), static_cast<int>(unread));
  }
  ASSERT_TRUE(RunUntil([&] { return Count(pair.s, kFdClose) == 1; }));
  Settle();
  EXPECT_EQ(Count(pair.s, kFdClose), 1);
  EXPECT_EQ(Count(pair.s, kFdRead), unread > 0 ? 1 : 0);
  EXPECT_EQ(SelectError(First(pair.s, kFdClose)->LParam), ECONNRESET);
  EXPECT_FALSE(PollFdReadable());
}

INSTANTIATE_TEST_SUITE_P(UnreadBytes, FdCloseResetTest, ::testing::Values(0u, 10u));

// ---------------------------------------------------------------------------------------------
// Queue order and re-entrancy

TEST_F(PosixPlatformTest, MessagesForAClosedSocketAreStillDeliveredUnderItsOwnNumber) {
  std::uint16_t port = 0;
  Socket listener = PlatformListener(&port, /*registered=*/false);
  UniqueFd peer = RawConnect(port);
  Socket s = p.Accept(listener, nullptr, nullptr);
  ASSERT_NE(s, kInvalidSocket);
  SendAll(peer.get(), "late");
  // The bytes must be there before registration, so that the first dispatch finds the socket
  // readable while FD_WRITE is still queued.
  ASSERT_TRUE(WaitReadable(s, 2000));

  // Registering queues FD_WRITE; the next dispatch queues FD_READ behind it. The first handler
  // closes the socket and opens a new one while the read still waits in the queue.
  Socket fresh = kInvalidSocket;
  on_message = [&](TMessage& m) {
    if (IsEvent(m, s, kFdWrite)) {
      EXPECT_EQ(p.CloseSocket(s), 0);
      // POSIX hands out the lowest free descriptor number, so a number released at CloseSocket
      // would be likely to return here. The waiting FD_READ would then appear to belong to the new
      // socket.
      fresh = p.CreateSocket(kAfInet, kSockStream, 0);
    }
  };
  ASSERT_EQ(p.AsyncSelect(s, ep, kSocketMessage, kStreamEvents), 0);
  ASSERT_TRUE(RunUntil([&] { return Count(s, kFdRead) == 1; }));
  EXPECT_NE(fresh, kInvalidSocket);
  EXPECT_NE(fresh, s) << "a new socket took the number of messages still queued";
  EXPECT_FALSE(FdIsOpen(s)) << "the number is kept after its messages were delivered";

  // The socket itself was closed at once (reset, as it was closed with bytes unread).
  ASSERT_TRUE(WaitReadable(peer.get(), 2000));
  char byte = 0;
  EXPECT_EQ(recv(peer.get(), &byte, 1, 0), kSocketError);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(p.Recv(s, &byte, 1, 0), kSocketError);
}

TEST_F(PosixPlatformTest, HandlersAreNeverEnteredFromInsideAnother) {
  Pair pair = AcceptedIn();
  constexpr std::uint32_t kAfterRead = 0x8001;
  constexpr std::uint32_t kSecond = 0x8002;
  std::size_t delivered_inside = 0;
  on_message = [&](TMessage& m) {
    if (!IsEvent(m, pair.s, kFdRead)) return;
    // The message being handled is already in log, so growth beyond this size can only come from
    // messages delivered inside the handler.
    const std::size_t before = log.size();
    char buffer[16];
    EXPECT_EQ(p.Recv(pair.s, buffer, sizeof(buffer), 0), 4);
    EXPECT_EQ(p.Send(pair.s, "pong", 4, 0), 4);
    p.PostMessage(ep, kAfterRead, 1, 2);
    p.PostMessage(ep, kSecond, 3, 4);
    EXPECT_NE(p.SetTimer(ep, 9, 10), 0u);
    p.DispatchPending();
    // 50 ms is longer than the 10 ms timer, so a timer message is due during this nested run. It
    // must still wait until the handler has returned.
    EXPECT_FALSE(p.RunFor(50ms, [] { return false; }));
    EXPECT_EQ(p.CloseSocket(pair.s), 0);
    delivered_inside += log.size() - before;
  };
  SendAll(pair.peer.get(), "ping");
  ASSERT_TRUE(RunUntil([&] { return CountMsg(kWmTimer) >= 1; }));
  EXPECT_EQ(max_depth, 1);
  EXPECT_EQ(delivered_inside, 0u);

  // Posted messages follow the handler that posted them, in order, with their parameters.
  auto read_at = std::find_if(log.begin(), log.end(),
                              [&](const TMessage& m) { return IsEvent(m, pair.s, kFdRead); });
  ASSERT_NE(read_at, log.end());
  // Guards the indexing below: the read and two messages behind it must exist.
  ASSERT_GE(std::distance(read_at, log.end()), 3);
  EXPECT_EQ(read_at[1].Msg, kAfterRead);
  EXPECT_EQ(read_at[1].WParam, 1u);
  EXPECT_EQ(read_at[1].LParam, 2);
  EXPECT_EQ(read_at[2].Msg, kSecond);

  char reply[8];
  ASSERT_TRUE(WaitReadable(pair.peer.get(), 2000));
  // The request was read in full before CloseSocket, so the close is orderly and the reply already
  // sent still arrives.
  EXPECT_EQ(recv(pair.peer.get(), reply, sizeof(reply), 0), 4);
}

// ---------------------------------------------------------------------------------------------
// Timers

struct TimerRateCase {
  const char* name;
  std::uint32_t interval_ms;
  std::chrono::milliseconds run;
  int at_least;
  // The limits are wide because a busy machine delays timers. 300 ms at 20 ms is 15 firings at
  // best, so 4 to 16 are accepted. For the zero interval, 11 firings in 100 ms allow a minimum of
  // about 10 ms but not a spinning loop.
  int at_most;
};

class TimerRateTest : public PosixPlatformTest,
                      public ::testing::WithParamInterface<TimerRateCase> {};

TEST_P(TimerRateTest, TimerRepeatsAtItsInterval) {
  const TimerRateCase& c = GetParam();
  ASSERT_EQ(p.SetTimer(ep, 7, c.interval_ms), 7u);
  Settle(c.run);
  const int fired = CountMsg(kWmTimer);
  EXPECT_GE(fired, c.at_least);
  EXPECT_LE(fired, c.at_most);
  // No socket exists in this test, so anything other than this timer's message in log is an error.
  for (const TMessage& m : log) {
    EXPECT_EQ(m.Msg, kWmTimer);
    EXPECT_EQ(m.WParam, 7u);
    EXPECT_EQ(m.LParam, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, TimerRateTest,
    ::testing::Values(TimerRateCase{"Every20ms", 20, 300ms, 4, 16},
                      // A zero interval is raised to the minimum instead of spinning.
                      TimerRateCase{"ZeroIsTheMinimum", 0, 100ms, 1, 11}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(PosixPlatformTest, SettingARunningTimerRestartsIt) {
  ASSERT_NE(p.SetTimer(ep, 1, 150), 0u);
  Settle(100ms);
  ASSERT_EQ(CountMsg(kWmTimer), 0);
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_NE(p.SetTimer(ep, 1, 150), 0u);
  ASSERT_TRUE(RunUntil([&] { return CountMsg(kWmTimer) == 1; }));
  // Without a restart the timer would fire about 50 ms from here, as 100 of its 150 ms had passed.
  // The limit of 140 ms tells the cases apart and leaves 10 ms for clock rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - restarted, 140ms);
}

TEST_F(PosixPlatformTest, KilledTimerStopsEvenWithAnExpiryQueued) {
  constexpr std::uint32_t kFirst = 0x8100;
  ASSERT_NE(p.SetTimer(ep, 3, 10), 0u);
  ASSERT_NE(p.SetTimer(ep, 4, 10), 0u);
  // Both timers fall due behind a posted message; its handler kills one of them.
  p.PostMessage(ep, kFirst, 0, 0);
  // Sleeping instead of running the loop makes both timers overdue while the posted message is
  // still undelivered.
  std::this_thread::sleep_for(30ms);
  on_message = [&](TMessage& m) {
    if (m.Msg == kFirst) {
      EXPECT_TRUE(p.KillTimer(ep, 3));
    }
  };
  p.DispatchPending();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().Msg, kFirst) << "queued messages keep their order";
  Settle();
  for (const TMessage& m : log) {
    if (m.Msg == kWmTimer) {
      EXPECT_EQ(m.WParam, 4u);
    }
  }
  EXPECT_GE(CountMsg(kWmTimer), 1);

  EXPECT_TRUE(p.KillTimer(ep, 4));
  // Killing a timer that is no longer running reports false, so the result tells whether there was
  // something to stop.
  EXPECT_FALSE(p.KillTimer(ep, 4));
  const int fired = CountMsg(kWmTimer);
  Settle(100ms);
  EXPECT_EQ(CountMsg(kWmTimer), fired);
}

TEST_F(PosixPlatformTest, DeallocatedEndpointLosesItsMessagesAndTimers) {
  std::vector<std::uint32_t> other_log;
  Endpoint other = p.AllocateEndpoint([&](TMessage& m) { other_log.push_back(m.Msg); });
  ASSERT_NE(other, ep);
  ASSERT_NE(p.SetTimer(other, 1, 10), 0u);
  p.PostMessage(other, 0x8200, 0, 0);
  // Posted behind the message for the other endpoint, to show that removing one endpoint leaves
  // its neighbour's messages in the queue.
  p.PostMessage(ep, 0x8201, 0, 0);
  p.DeallocateEndpoint(other);
  EXPECT_EQ(p.SetTimer(other, 2, 10), 0u);
  Settle(100ms);
  EXPECT_TRUE(other_log.empty());
  EXPECT_EQ(CountMsg(0x8201), 1);

  // A procedure may remove its own endpoint; what was queued behind is dropped.
  on_message = [&](TMessage&) { p.DeallocateEndpoint(ep); };
  p.PostMessage(ep, 0x8202, 0, 0);
  p.PostMessage(ep, 0x8203, 0, 0);
  Settle(50ms);
  EXPECT_EQ(CountMsg(0x8202), 1);
  EXPECT_EQ(CountMsg(0x8203), 0);
}

// ---------------------------------------------------------------------------------------------
// The poll descriptor

TEST_F(PosixPlatformTest, PollFdIsReadableExactlyWhileSomethingWaits) {
  Pair pair = ConnectedOut();
  std::string received;
  on_message = [&](TMessage& m) {
    if (!IsEvent(m, pair.s, kFdRead)) return;
    char buffer[64];
    int n = p.Recv(pair.s, buffer, sizeof(buffer), 0);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  };
  // Clears what connecting left behind, such as an undelivered FD_WRITE, so that later readiness
  // has a known cause.
  p.DispatchPending();
  EXPECT_FALSE(PollFdReadable());

  SendAll(pair.peer.get(), "hello");
  ASSERT_TRUE(PollFdReadable(2000));
  p.DispatchPending();
  EXPECT_EQ(received, "hello");
  EXPECT_FALSE(PollFdReadable());

  // A message posted from outside any handler.
  p.PostMessage(ep, 0x8300, 0, 0);
  // Polled with a zero timeout: the descriptor must be readable as soon as PostMessage returns, or
  // an outer loop sleeping on it would miss the message.
  ASSERT_TRUE(PollFdReadable());
  p.DispatchPending();
  EXPECT_EQ(CountMsg(0x8300), 1);
  EXPECT_FALSE(PollFdReadable());

  // A timer due later wakes the descriptor when it is due.
  ASSERT_NE(p.SetTimer(ep, 5, 60), 0u);
  EXPECT_FALSE(PollFdReadable());
  const auto armed = std::chrono::steady_clock::now();
  ASSERT_TRUE(PollFdReadable(3000));
  // The clock is read shortly after the timer was set, so slightly less than 60 ms may be
  // measured; 50 ms allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - armed, 50ms);
  p.DispatchPending();
  EXPECT_EQ(CountMsg(kWmTimer), 1);
  EXPECT_TRUE(p.KillTimer(ep, 5));
  // 100 ms is longer than the 60 ms interval, so a timer that was still armed would show up here.
  EXPECT_FALSE(PollFdReadable(100));
}

// ---------------------------------------------------------------------------------------------
// Ports, errors and teardown

TEST_F(PosixPlatformTest, BindingAPortHeldByAListenerFails) {
  std::uint16_t port = 0;
  PlatformListener(&port);
  Socket second = p.CreateSocket(kAfInet, kSockStream, 0);
  SockAddrIn addr = Loopback(port);
  EXPECT_EQ(p.Bind(second, addr, sizeof(addr)), kSocketError);
  // Read together with the next test: a port left in TIME_WAIT may be taken again, but one with a
  // live listener may not.
  EXPECT_EQ(p.GetLastError(), EADDRINUSE);
}

TEST_F(PosixPlatformTest, PortCanBeBoundAgainRightAfterTheServerClosed) {
  std::uint16_t port = 0;
  Socket listener = PlatformListener(&port, /*registered=*/false);
  UniqueFd client = RawConnect(port);
  Socket served = p.Accept(listener, nullptr, nullptr);
  ASSERT_NE(served, kInvalidSocket);
  // The server side closes first, so its end of the connection stays in TIME_WAIT.
  EXPECT_EQ(p.CloseSocket(served), 0);
  EXPECT_EQ(p.CloseSocket(listener), 0);
  // The client waits for the end of the stream before closing, which makes sure that the server's
  // close came first.
  ASSERT_TRUE(WaitReadable(client.get(), 2000));
  client.Reset();

  Socket again = p.CreateSocket(kAfInet, kSockStream, 0);
  SockAddrIn addr = Loopback(port);
  ASSERT_EQ(p.Bind(again, addr, sizeof(addr)), 0) << p.GetLastError();
  ASSERT_EQ(p.Listen(again, kSoMaxConn), 0);
  UniqueFd next = RawConnect(port);
  EXPECT_NE(p.Accept(again, nullptr, nullptr), kInvalidSocket);
}

TEST_F(PosixPlatformTest, SendingToAPeerThatLeftFailsWithoutKillingTheProcess) {
  Pair pair = ConnectedOut();
  pair.peer.Reset();
  ASSERT_TRUE(RunUntil([&] { return Count(pair.s, kFdClose) == 1; }));
  int result = 0;
  // The first send can succeed, since the peer's close alone does not forbid writing; the peer's
  // kernel answers with a reset and a later send fails. Short loop runs give that answer time, up
  // to about 500 ms.
  for (int i = 0; i < 50 && result >= 0; ++i) {
    result = p.Send(pair.s, "data", 4, 0);
    if (result >= 0) p.RunFor(10ms);
  }
  ASSERT_EQ(result, kSocketError);
  EXPECT_TRUE(p.GetLastError() == EPIPE || p.GetLastError() == ECONNRESET) << p.GetLastError();
}

TEST_F(PosixPlatformTest, ShutdownForSendingEndsThePeersStreamButKeepsReceiving) {
  Pair pair = AcceptedIn();
  EXPECT_EQ(p.Shutdown(pair.s, kShutSend), 0);
  ASSERT_TRUE(WaitReadable(pair.peer.get(), 2000));
  char byte = 0;
  EXPECT_EQ(recv(pair.peer.get(), &byte, 1, 0), 0);
  SendAll(pair.peer.get(), "still");
  ASSERT_TRUE(RunUntil([&] { return Count(pair.s, kFdRead) == 1; }));
  char buffer[16];
  EXPECT_EQ(p.Recv(pair.s, buffer, sizeof(buffer), 0), 5);
  // Closing the sending half ends nothing in the other direction, and the peer is still open, so
  // no FD_CLOSE is due.
  EXPECT_EQ(Count(pair.s, kFdClose), 0);
}

TEST_F(PosixPlatformTest, CleanupClosesEverySocketStillOpen) {
  std::uint16_t port = 0;
  Socket listener = PlatformListener(&port);
  Pair pair = AcceptedIn();
  Socket unused = p.CreateSocket(kAfInet, kSockStream, 0);
  EXPECT_EQ(p.Cleanup(), 0);
  // Checked straight after Cleanup, before this test opens another descriptor that could take over
  // one of the numbers.
  for (Socket s : {listener, pair.s, unused}) EXPECT_FALSE(IsSocket(s)) << s;
  ASSERT_TRUE(WaitReadable(pair.peer.get(), 2000));
  char byte = 0;
  EXPECT_EQ(recv(pair.peer.get(), &byte, 1, 0), 0);
  EXPECT_EQ(p.CloseSocket(listener), kSocketError);
}

TEST_F(PosixPlatformTest, UnsupportedSocketsAndForeignHandlesAreRefused) {
  EXPECT_EQ(p.CreateSocket(10, kSockStream, 0), kInvalidSocket);
  EXPECT_EQ(p.CreateSocket(kAfInet, 2, 0), kInvalidSocket);
  // The poll descriptor is not a socket of this platform.
  char byte = 0;
  EXPECT_EQ(p.Recv(p.PollFd(), &byte, 1, 0), kSocketError);
  EXPECT_EQ(p.GetLastError(), ENOTSOCK);
  // The kernel's close would accept this descriptor as readily as a socket, so the platform has to
  // check by itself that the handle is one of its own. The next line confirms that it was left
  // open.
  EXPECT_EQ(p.CloseSocket(p.PollFd()), kSocketError);
  EXPECT_TRUE(FdIsOpen(p.PollFd()));
}

// ---------------------------------------------------------------------------------------------
// Addresses, clock, files

struct InetAddrCase {
  const char* text;
  std::uint32_t host_order;
};

class InetAddrTest : public ::testing::TestWithParam<InetAddrCase> {};

TEST_P(InetAddrTest, ParsesDottedDecimal) {
  PosixPlatform p;
  EXPECT_EQ(p.InetAddr(GetParam().text), htonl(GetParam().host_order)) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts, InetAddrTest,
                         ::testing::Values(InetAddrCase{"127.0.0.1", 0x7F000001},
                                           InetAddrCase{"1.2.3.4", 0x01020304},
                                           InetAddrCase{"192.168.100.200", 0xC0A864C8},
                                           InetAddrCase{"256.1.1.1", 0xFFFFFFFF},
                                           InetAddrCase{"abc", 0xFFFFFFFF},
                                           InetAddrCase{"", 0xFFFFFFFF}));

TEST(PosixPlatformBasics, HtonsPutsTheHighByteFirst) {
  PosixPlatform p;
  std::uint16_t net = p.Htons(0x1234);
  // Looks at the bytes in memory rather than the number, so the check holds whatever the byte
  // order of the machine.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&net);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[1], 0x34);
}

TEST(PosixPlatformBasics, TimeGetTimeCountsMilliseconds) {
  PosixPlatform p;
  const std::uint32_t before = p.TimeGetTime();
  std::this_thread::sleep_for(50ms);
  // Unsigned subtraction stays right across the wrap: from 0xFFFFFFF0 to 0x00000022 gives 0x32,
  // which is 50 ms.
  const std::uint32_t elapsed = p.TimeGetTime() - before;  // wraps like the real counter
  EXPECT_GE(elapsed, 45u);
  EXPECT_LT(elapsed, 5000u);
}

TEST(PosixPlatformBasics, ExecutableFolderIsWhereThisTestLives) {
  PosixPlatform p;
  const std::string folder = p.ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), '/');
  EXPECT_EQ(folder.back(), '/');
  // Depends on the test program being built under this file name; renaming the target means
  // changing it here. The trailing slash checked above is what lets the name be appended directly.
  EXPECT_TRUE(std::filesystem::is_regular_file(folder + "posix_platform_test")) << folder;
}

TEST(PosixPlatformBasics, WriteWholeFileReplacesTheContents) {
  PosixPlatform p;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vexlo_posix_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "out.txt").string();
  // The explicit length of 20 includes the zero byte and the x behind it. The second text has just
  // 6 bytes, so a write that failed to truncate would leave a visible tail.
  ASSERT_TRUE(p.WriteWholeFile(path, std::string("first, longer text\0x", 20)));
  ASSERT_TRUE(p.WriteWholeFile(path, "second"));
  std::ifstream in(path, std::ios::binary);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, "second");
  // The parent folder does not exist, so the write must report failure rather than create it.
  EXPECT_FALSE(p.WriteWholeFile((dir / "missing" / "out.txt").string(), "x"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexlo
