// What the files of the epoll platform share below the class: the monotonic clock, the mapping
// of errno values and the conversion of addresses. Internal to PosixPlatform.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "Platform.h"

namespace vexlo::posix {

inline std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The session's error numbers are errno values, except that every "not now" outcome is one.
inline int MapError(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS) return kWouldBlock;
  return error;
}

// Errors that mean the connection itself is gone; remembered for the close notification.
inline bool IsConnectionLost(int error) {
  return error == ECONNRESET || error == ECONNABORTED || error == ETIMEDOUT ||
         error == EHOSTUNREACH || error == ENETUNREACH;
}

inline int SocketError(int fd) {
  int error = 0;
  socklen_t len = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

inline sockaddr_in ToNative(const SockAddrIn& addr) {
  sockaddr_in native{};
  native.sin_family = AF_INET;
  native.sin_port = addr.port;
  native.sin_addr.s_addr = addr.addr;
  return native;
}

inline SockAddrIn FromNative(const sockaddr_in& native) {
  SockAddrIn addr{};
  addr.family = kAfInet;
  addr.port = native.sin_port;
  addr.addr = native.sin_addr.s_addr;
  return addr;
}

}  // namespace vexlo::posix
