// The services the session library takes from its operating system, and nothing more.
//
// The session is written against message-driven sockets: every socket is registered with an
// endpoint (AsyncSelect), after which it is non-blocking and each event it reports arrives as a
// message (SocketMessage, wParam = the socket, lParam = event word | error word << 16) handed
// to the endpoint's message procedure. Slot timers are set on the same endpoint and arrive as
// WM_TIMER messages. Messages are delivered one at a time, in order, on the session's thread,
// never from inside another handler.
//
// What each event means and when it comes, the socket's life and the differences allowed
// between backends are written down in PlatformContract.h.
//
// Three implementations exist: the POSIX one on epoll (PosixPlatform), the Winsock one
// (WinsockPlatform) and a scriptable fake for tests (FakePlatform). Results follow the socket
// layer's convention: -1 for failure (the error then comes from GetLastError), and the "would
// block" / "in progress" outcomes are all reported as the one number kWouldBlock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "PlatformContract.h"

namespace vexlo {

using Socket = std::int32_t;  // a socket handle; -1 is the invalid socket

constexpr Socket kInvalidSocket = -1;
constexpr int kSocketError = -1;

// Error number for an operation that would block or is still in progress.
constexpr int kWouldBlock = 10035;

// Address family, socket type and shutdown modes, as the session passes them.
constexpr std::uint16_t kAfInet = 2;
constexpr int kSockStream = 1;
constexpr int kShutSend = 1;  // SD_SEND
constexpr int kShutBoth = 2;  // SD_BOTH
constexpr int kSoMaxConn = 0x7FFFFFFF;

// Socket events, as they appear in the low 16 bits of a socket message's lParam.
constexpr std::uint16_t kFdRead = 1;
constexpr std::uint16_t kFdWrite = 2;
constexpr std::uint16_t kFdAccept = 8;
constexpr std::uint16_t kFdConnect = 16;
constexpr std::uint16_t kFdClose = 32;

// How a connected socket notices a peer that has vanished (a laptop closed, a cable pulled, a
// host gone from the Wi-Fi) instead of holding its connection for ever. A connection that has
// been quiet for kKeepAliveIdleSeconds is probed every kKeepAliveIntervalSeconds; one whose sent
// bytes or probes have gone unacknowledged for kUnacknowledgedTimeoutMs is broken and reported
// by FD_CLOSE. So a vanished peer is noticed in about 40 s, idle or not, while a network that
// stops for up to half a minute (a Wi-Fi roam, a switch restarting) costs no one the session.
constexpr int kKeepAliveIdleSeconds = 10;
constexpr int kKeepAliveIntervalSeconds = 5;
constexpr int kKeepAliveProbes = 6;
constexpr unsigned kUnacknowledgedTimeoutMs = 40000;

// Message numbers.
constexpr std::uint32_t kWmTimer = 0x0113;
constexpr std::uint32_t kSocketMessage = 1025;  // WM_USER + 1

// An IPv4 socket address in its 16-byte wire layout: family, port and address in network byte
// order, eight zero bytes.
struct SockAddrIn {
  std::uint16_t family;  // kAfInet
  std::uint16_t port;    // network byte order
  std::uint32_t addr;    // network byte order
  std::uint8_t zero[8];  // always zero
};
static_assert(sizeof(SockAddrIn) == 16, "the socket address is 16 bytes on the wire");

// One message for an endpoint. The procedure may set Result (the window's answer).
struct TMessage {
  std::uint32_t Msg;
  std::uintptr_t WParam;
  std::intptr_t LParam;
  std::intptr_t Result;
};

inline std::intptr_t MakeSelectLParam(std::uint16_t event, std::uint16_t error) {
  return static_cast<std::intptr_t>(static_cast<std::uint32_t>(event) |
                                    (static_cast<std::uint32_t>(error) << 16));
}
inline std::uint16_t SelectEvent(std::intptr_t lparam) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(lparam) & 0xFFFF);
}
inline std::uint16_t SelectError(std::intptr_t lparam) {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(lparam) >> 16) & 0xFFFF);
}

using Endpoint = std::uintptr_t;  // a notification endpoint; 0 is none
using MessageProc = std::function<void(TMessage&)>;

class Platform {
 public:
  virtual ~Platform() = default;

  // Socket layer start-up and clean-up. Startup returns 0 on success.
  virtual int Startup(std::uint8_t major, std::uint8_t minor) = 0;
  virtual int Cleanup() = 0;

  // Sockets. Each returns -1 on failure, with the reason in GetLastError().
  virtual Socket CreateSocket(int family, int type, int protocol) = 0;
  virtual int Bind(Socket s, const SockAddrIn& addr, int addrlen) = 0;
  virtual int Listen(Socket s, int backlog) = 0;
  virtual Socket Accept(Socket s, SockAddrIn* addr, int* addrlen) = 0;
  virtual int Connect(Socket s, const SockAddrIn& addr, int addrlen) = 0;
  virtual int Send(Socket s, const void* data, int len, int flags) = 0;
  virtual int Recv(Socket s, void* buffer, int len, int flags) = 0;
  virtual int Shutdown(Socket s, int how) = 0;
  virtual int CloseSocket(Socket s) = 0;
  // How far the stream written to a connected socket has come at its peer: the bytes the peer
  // has acknowledged so far, where the system tells it; -1 where it does not (or for a socket
  // that is not connected). The session tells a slow reader from a stopped one by it, beside
  // what the socket took from the session, which the system's own buffers can hide for long.
  virtual std::int64_t BytesAcknowledged(Socket s) = 0;
  // How many bytes have arrived for a connected socket and wait for Recv to hand them out (in
  // the system's buffer and the platform's own); 0 where none or not known.
  virtual std::int64_t BytesWaiting(Socket s) = 0;
  // Registers s with the endpoint for the events in mask; from then on s is non-blocking and
  // each event posts one message numbered msg. A new call replaces the mask.
  virtual int AsyncSelect(Socket s, Endpoint endpoint, std::uint32_t msg, std::int32_t mask) = 0;
  // The error number of the socket call that failed last (kWouldBlock for would-block).
  virtual int GetLastError() = 0;
  // Dotted-decimal IPv4 text to an address in network byte order (0xFFFFFFFF when invalid).
  virtual std::uint32_t InetAddr(const char* text) = 0;
  // A host name to its first IPv4 address in network byte order, waiting at most timeout_ms
  // for the resolver. False when the name resolves to none in time.
  virtual bool ResolveHost(const char* name, std::uint32_t& addr, unsigned timeout_ms) = 0;
  virtual std::uint16_t Htons(std::uint16_t value) = 0;

  // The notification endpoint of a session: its messages go to proc.
  virtual Endpoint AllocateEndpoint(MessageProc proc) = 0;
  virtual void DeallocateEndpoint(Endpoint endpoint) = 0;
  // Default handling of a message the session does not know; returns the answer.
  virtual std::intptr_t DefaultProc(Endpoint endpoint, std::uint32_t msg, std::uintptr_t wparam,
                                    std::intptr_t lparam) = 0;
  // A repeating timer on the endpoint, identified by id; WM_TIMER (wParam = id) every interval
  // until killed. Setting a running id restarts it. Returns nonzero on success.
  virtual std::uintptr_t SetTimer(Endpoint endpoint, std::uintptr_t id, std::uint32_t ms) = 0;
  virtual bool KillTimer(Endpoint endpoint, std::uintptr_t id) = 0;
  // Queues a message for the endpoint, delivered after the handler that posts it has returned.
  virtual void PostMessage(Endpoint endpoint, std::uint32_t msg, std::uintptr_t wparam,
                           std::intptr_t lparam) = 0;

  // The millisecond clock, 32 bits, wrapping; and the 1 ms resolution request around it.
  virtual std::uint32_t TimeGetTime() = 0;
  virtual void TimeBeginPeriod(unsigned ms) = 0;
  virtual void TimeEndPeriod(unsigned ms) = 0;

  // The folder of the running executable, with its trailing separator.
  virtual std::string ExecutableFolder() = 0;
  // Creates (or replaces) the file at path with exactly these bytes. False on failure.
  virtual bool WriteWholeFile(const std::string& path, const std::string& bytes) = 0;
};

}  // namespace vexlo
