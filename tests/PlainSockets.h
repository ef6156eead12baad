// Plain sockets of the system's own socket layer (BSD sockets on Linux, Winsock on Windows),
// blocking unless told otherwise: the far end of the platform and loopback tests, so that only
// one side of each connection goes through the platform under test.
#pragma once

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <process.h>
// clang-format on
#undef PostMessage  // user32's macro; the platform interface has a method of that name
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace vexlo::plain {

#ifdef _WIN32
using Handle = SOCKET;
constexpr Handle kNoHandle = INVALID_SOCKET;
// The socket layer's error numbers, as the platform under test reports them.
constexpr int kRefused = WSAECONNREFUSED;
constexpr int kReset = WSAECONNRESET;
constexpr int kAborted = WSAECONNABORTED;
constexpr int kAddrInUse = WSAEADDRINUSE;
constexpr int kFault = WSAEFAULT;
constexpr int kNotSocket = WSAENOTSOCK;
constexpr int kBrokenPipe = WSAESHUTDOWN;
inline int LastError() {
  return WSAGetLastError();
}
inline void CloseHandle(Handle h) {
  closesocket(h);
}
inline int ProcessId() {
  return _getpid();
}
#else
using Handle = int;
constexpr Handle kNoHandle = -1;
constexpr int kRefused = ECONNREFUSED;
constexpr int kReset = ECONNRESET;
constexpr int kAborted = ECONNABORTED;
constexpr int kAddrInUse = EADDRINUSE;
constexpr int kFault = EFAULT;
constexpr int kNotSocket = ENOTSOCK;
constexpr int kBrokenPipe = EPIPE;
inline int LastError() {
  return errno;
}
inline void CloseHandle(Handle h) {
  close(h);
}
inline int ProcessId() {
  return static_cast<int>(getpid());
}
#endif

// Winsock must be started once in a process before its first socket; Linux needs nothing.
inline void EnsureStarted() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

// Empty when the system's resolver finds "localhost"; otherwise why not. A bare build root (a
// chroot made by debootstrap has no /etc/hosts, and no network to ask) knows no host names, and
// a test of the host-name path then skips and says why.
inline std::string WhyLocalhostIsUnknown() {
  EnsureStarted();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = getaddrinfo("localhost", nullptr, &hints, &found);
  if (error == 0) {
    freeaddrinfo(found);
    return {};
  }
  return "the system's resolver does not know localhost here (getaddrinfo: " +
         std::string(gai_strerror(error)) + "; is there an /etc/hosts?)";
}

// An owned plain socket.
class Fd {
 public:
  Fd() = default;
  explicit Fd(Handle h) : h_(h) {}
  Fd(Fd&& other) noexcept : h_(std::exchange(other.h_, kNoHandle)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(std::exchange(other.h_, kNoHandle));
    return *this;
  }
  ~Fd() { Reset(); }
  Handle get() const { return h_; }
  void Reset(Handle h = kNoHandle) {
    if (h_ != kNoHandle) CloseHandle(h_);
    h_ = h;
  }

 private:
  Handle h_ = kNoHandle;
};

inline Fd NewSocket() {
  EnsureStarted();
#ifdef _WIN32
  return Fd(socket(AF_INET, SOCK_STREAM, 0));
#else
  return Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
}

inline sockaddr_in Address(std::uint32_t host_order_addr, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(host_order_addr);
  return addr;
}

inline sockaddr_in Loopback(std::uint16_t port) {
  return Address(INADDR_LOOPBACK, port);
}

inline std::uint16_t LocalPort(Handle h) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  getsockname(h, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

inline void SetReuseAddress(Handle h) {
  int one = 1;
  setsockopt(h, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof(one));
}

inline bool BindTo(Handle h, const sockaddr_in& addr) {
  return bind(h, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

// A plain socket bound to an ephemeral loopback port; listening unless told otherwise.
inline Fd Bound(std::uint16_t* port, bool listening = true) {
  Fd fd = NewSocket();
  EXPECT_TRUE(BindTo(fd.get(), Loopback(0)));
  if (listening) {
    EXPECT_EQ(listen(fd.get(), 16), 0);
  }
  *port = LocalPort(fd.get());
  return fd;
}

inline Fd Connect(std::uint16_t port) {
  Fd fd = NewSocket();
  sockaddr_in addr = Loopback(port);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0)
      << "error " << LastError();
  return fd;
}

inline Fd AcceptFrom(const Fd& listener) {
  return Fd(accept(listener.get(), nullptr, nullptr));
}

inline void SetNonBlocking(Handle h) {
#ifdef _WIN32
  u_long one = 1;
  ioctlsocket(h, FIONBIO, &one);
#else
  fcntl(h, F_SETFL, fcntl(h, F_GETFL) | O_NONBLOCK);
#endif
}

inline void SendAll(Handle h, const std::string& bytes) {
#ifdef _WIN32
  const long long sent = send(h, bytes.data(), static_cast<int>(bytes.size()), 0);
#else
  const long long sent = send(h, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
  ASSERT_EQ(sent, static_cast<long long>(bytes.size()));
}

inline int Recv(Handle h, char* buffer, int len) {
#ifdef _WIN32
  return recv(h, buffer, len, 0);
#else
  return static_cast<int>(recv(h, buffer, static_cast<std::size_t>(len), 0));
#endif
}

// Closing the socket afterwards resets the connection instead of ending it in order.
inline void ResetOnClose(Handle h) {
  linger abort_close{};
  abort_close.l_onoff = 1;
  abort_close.l_linger = 0;
  setsockopt(h, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_close),
             sizeof(abort_close));
}

inline bool WaitReadable(Handle h, int timeout_ms) {
#ifdef _WIN32
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(h, &readable);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return select(0, &readable, nullptr, nullptr, &tv) == 1;
#else
  pollfd pfd{h, POLLIN, 0};
  return poll(&pfd, 1, timeout_ms) == 1;
#endif
}

inline bool IsSocket(Handle h) {
  int type = 0;
  socklen_t len = sizeof(type);
  return getsockopt(h, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

inline bool NoDelay(Handle h) {
  int nodelay = 0;
  socklen_t len = sizeof(nodelay);
  EXPECT_EQ(getsockopt(h, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &len), 0);
  return nodelay != 0;
}

}  // namespace vexlo::plain
