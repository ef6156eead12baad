// How far a connection's streams have come: the output at its peer, from the kernel's own count,
// and the input waiting here. The C library's struct tcp_info stops short of the byte counts, so
// the kernel's header is used here, in a file of its own: it and <netinet/tcp.h> cannot be
// included together.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "PosixPlatform.h"

namespace vexlo {

std::int64_t PosixPlatform::BytesAcknowledged(Socket s) {
  const SocketEntry* entry = FindUnclosed(s);
  if (entry == nullptr || !IsConnected(entry->state)) return -1;
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  // A kernel older than the count gives a shorter record.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return -1;
  return static_cast<std::int64_t>(info.tcpi_bytes_acked);
}

std::int64_t PosixPlatform::BytesWaiting(Socket s) {
  const SocketEntry* entry = FindUnclosed(s);
  if (entry == nullptr) return 0;
  int queued = 0;
  if (!IsConnected(entry->state) || ioctl(s, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
  return static_cast<std::int64_t>(entry->in.bytes.Size()) + queued;
}

}  // namespace vexlo
