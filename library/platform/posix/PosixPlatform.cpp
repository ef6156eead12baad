#include "PosixPlatform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "HostLookup.h"

namespace vexlo {

namespace {

constexpr std::uint16_t kAllEvents = kFdRead | kFdWrite | kFdAccept | kFdConnect | kFdClose;
constexpr std::uint32_t kMaximumTimerMs = 0x7FFFFFFF;
// Upper bound on the messages one DispatchPending delivers, so that handlers which keep posting
// to themselves cannot freeze the loop that calls it; whatever is left keeps PollFd readable.
constexpr int kMaxDeliveriesPerDispatch = 4096;

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The session's error numbers are errno values, except that every "not now" outcome is one.
int MapError(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS) return kWouldBlock;
  return error;
}

// Errors that mean the connection itself is gone; remembered for the close notification.
bool IsConnectionLost(int error) {
  return error == ECONNRESET || error == ECONNABORTED || error == ETIMEDOUT ||
         error == EHOSTUNREACH || error == ENETUNREACH;
}

int SocketError(int fd) {
  int error = 0;
  socklen_t len = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

sockaddr_in ToNative(const SockAddrIn& addr) {
  sockaddr_in native{};
  native.sin_family = AF_INET;
  native.sin_port = addr.port;
  native.sin_addr.s_addr = addr.addr;
  return native;
}

SockAddrIn FromNative(const sockaddr_in& native) {
  SockAddrIn addr{};
  addr.family = kAfInet;
  addr.port = native.sin_port;
  addr.addr = native.sin_addr.s_addr;
  return addr;
}

}  // namespace

PosixPlatform::PosixPlatform() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (event_fd_ < 0 || timer_fd_ < 0) {
    int error = errno;
    if (event_fd_ >= 0) close(event_fd_);
    if (timer_fd_ >= 0) close(timer_fd_);
    close(epoll_fd_);
    throw std::system_error(error, std::generic_category(), "eventfd/timerfd");
  }
  for (int fd : {event_fd_, timer_fd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
  // Without it a closed socket's number is released at once, as in plain close().
  placeholder_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

PosixPlatform::~PosixPlatform() {
  // Output that sockets still hold gets one last chance, bounded for all of them together.
  const std::int64_t give_up = NowNs() + static_cast<std::int64_t>(kFinalFlushMs) * 1000000LL;
  for (auto& [fd, entry] : sockets_) {
    while (!entry.out.Empty() && !entry.write_failed) {
      const std::int64_t left = give_up - NowNs();
      if (left <= 0) break;
      pollfd pfd{fd, POLLOUT, 0};
      if (poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left / 1000000, 1))) <= 0) break;
      FlushOut(fd, entry);
    }
    if (entry.out.Empty() && entry.shutdown_after_output >= 0) {
      shutdown(fd, entry.shutdown_after_output);
    }
  }
  for (const auto& [fd, entry] : sockets_) close(fd);
  for (Socket fd : retired_) close(fd);
  for (int fd : {placeholder_fd_, timer_fd_, event_fd_, epoll_fd_}) {
    if (fd >= 0) close(fd);
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up, errors, addresses.

int PosixPlatform::Startup(std::uint8_t, std::uint8_t) {
  return 0;
}

int PosixPlatform::Cleanup() {
  std::vector<Socket> open_sockets;
  open_sockets.reserve(sockets_.size());
  for (const auto& [fd, entry] : sockets_) {
    if (entry.state != SocketState::kLingering) open_sockets.push_back(fd);
  }
  for (Socket fd : open_sockets) CloseSocket(fd);
  return 0;
}

int PosixPlatform::GetLastError() {
  return last_error_;
}

int PosixPlatform::Fail(int error) {
  last_error_ = MapError(error);
  return kSocketError;
}

std::uint32_t PosixPlatform::InetAddr(const char* text) {
  if (text == nullptr) return INADDR_NONE;
  return ::inet_addr(text);
}

bool PosixPlatform::ResolveHost(const char* name, std::uint32_t& addr, unsigned timeout_ms) {
  return LookUpIpv4(name, addr, timeout_ms);
}

std::uint16_t PosixPlatform::Htons(std::uint16_t value) {
  return htons(value);
}

// ---------------------------------------------------------------------------------------------
// Sockets.

PosixPlatform::SocketEntry* PosixPlatform::FindUnclosed(Socket s) {
  SocketEntry* entry = FindAny(s);
  return entry == nullptr || entry->state == SocketState::kLingering ? nullptr : entry;
}

bool PosixPlatform::IsLegalMove(SocketState from, SocketState to) {
  using S = SocketState;
  switch (to) {
    case S::kListening:
      return from == S::kIdle || from == S::kListening;
    case S::kConnecting:
      return from == S::kIdle || from == S::kFailed;
    case S::kFailed:
      return from == S::kConnecting;
    case S::kOpen:
      return from == S::kIdle || from == S::kConnecting || from == S::kFailed;
    case S::kEnded:
      return from == S::kOpen;
    case S::kEndDelivered:
      return from == S::kEnded;
    case S::kLingering:
      return from == S::kOpen || from == S::kEnded || from == S::kEndDelivered;
    case S::kIdle:
      return false;
  }
  return false;
}

void PosixPlatform::Move(SocketEntry& entry, SocketState to) {
  assert(IsLegalMove(entry.state, to));
  entry.state = to;
}

PosixPlatform::SocketEntry* PosixPlatform::FindAny(Socket s) {
  if (s < 0 || static_cast<std::size_t>(s) >= by_number_.size()) return nullptr;
  return by_number_[static_cast<std::size_t>(s)];
}

void PosixPlatform::AddEntry(Socket s, SocketEntry entry) {
  SocketEntry& stored = sockets_[s] = std::move(entry);
  if (static_cast<std::size_t>(s) >= by_number_.size()) {
    by_number_.resize(static_cast<std::size_t>(s) + 1, nullptr);
  }
  by_number_[static_cast<std::size_t>(s)] = &stored;
}

void PosixPlatform::EraseEntry(Socket s) {
  sockets_.erase(s);
  if (s >= 0 && static_cast<std::size_t>(s) < by_number_.size()) {
    by_number_[static_cast<std::size_t>(s)] = nullptr;
  }
}

std::size_t PosixPlatform::ByteQueue::MakeRoom(std::size_t capacity) {
  if (!data_) {
    data_.reset(new std::uint8_t[capacity]);
    capacity_ = capacity;
  }
  if (head_ == tail_) {
    head_ = tail_ = 0;
  } else if (head_ > 0 && tail_ == capacity_) {
    std::memmove(data_.get(), data_.get() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  return capacity_ - tail_;
}

void PosixPlatform::ByteQueue::Consume(std::size_t n) {
  head_ += std::min(n, Size());
  if (head_ == tail_) head_ = tail_ = 0;
}

void PosixPlatform::TuneConnection(Socket s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  const int idle = kKeepAliveIdleSeconds;
  const int interval = kKeepAliveIntervalSeconds;
  const int probes = kKeepAliveProbes;
  const unsigned timeout = kUnacknowledgedTimeoutMs;
  setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
  setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof(timeout));
}

// TCP_USER_TIMEOUT counts from the first retransmission timeout of the oldest unacknowledged
// segment, and a sender that keeps adding data puts that timeout off (each new segment moves the
// tail loss probe on, and jitter inflates the round-trip estimate): on the emulated LAN a busy
// connection's first timeout came up to 7 s after its peer had vanished, and the peer was
// noticed only after 48 s. Here the limit counts from the last acknowledgement heard, as the
// keep-alive of an idle connection does, and the connection ends as though a write had failed.
void PosixPlatform::NoticeSilentPeers(std::int64_t now_ns) {
  next_silence_check_ns_ = now_ns + 1000000000LL;
  for (auto& [s, entry] : sockets_) {
    if (entry.state != SocketState::kOpen || entry.write_failed) continue;
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) continue;
    if (info.tcpi_state != TCP_ESTABLISHED || info.tcpi_unacked == 0 ||
        info.tcpi_last_ack_recv < kUnacknowledgedTimeoutMs) {
      continue;
    }
    entry.write_failed = true;
    entry.write_error = ETIMEDOUT;
    entry.out.Clear();
    // Reading then ends (after what had arrived), and the close event follows.
    shutdown(s, SHUT_RDWR);
  }
}

Socket PosixPlatform::CreateSocket(int family, int type, int protocol) {
  if (family != kAfInet) return Fail(EAFNOSUPPORT);
  if (type != kSockStream) return Fail(ESOCKTNOSUPPORT);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Fail(errno);
  // A restarted server must get its port back while old connections sit in TIME_WAIT; a port
  // held by a live listener still refuses the bind.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  AddEntry(fd, SocketEntry{});
  return fd;
}

int PosixPlatform::Bind(Socket s, const SockAddrIn& addr, int addrlen) {
  if (FindUnclosed(s) == nullptr) return Fail(ENOTSOCK);
  if (addrlen < static_cast<int>(sizeof(SockAddrIn))) return Fail(EFAULT);
  if (addr.family != kAfInet) return Fail(EAFNOSUPPORT);
  sockaddr_in native = ToNative(addr);
  if (bind(s, reinterpret_cast<const sockaddr*>(&native), sizeof(native)) != 0) {
    return Fail(errno);
  }
  return 0;
}

int PosixPlatform::Listen(Socket s, int backlog) {
  SocketEntry* entry = FindUnclosed(s);
  if (entry == nullptr) return Fail(ENOTSOCK);
  if (listen(s, backlog) != 0) return Fail(errno);
  Move(*entry, SocketState::kListening);
  UpdateInterest(s, *entry);
  return 0;
}

Socket PosixPlatform::Accept(Socket s, SockAddrIn* addr, int* addrlen) {
  SocketEntry* entry = FindUnclosed(s);
  if (entry == nullptr) return Fail(ENOTSOCK);
  // Any call re-enables the accept notification, whatever its outcome.
  entry->accept_reported = false;
  UpdateInterest(s, *entry);
  if (addr != nullptr && (addrlen == nullptr || *addrlen < static_cast<int>(sizeof(SockAddrIn)))) {
    return Fail(EFAULT);
  }
  sockaddr_in native{};
  socklen_t len = sizeof(native);
  int fd = accept4(s, reinterpret_cast<sockaddr*>(&native), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return Fail(errno);
  TuneConnection(fd);
  SocketEntry accepted;
  Move(accepted, SocketState::kOpen);
  AddEntry(fd, std::move(accepted));
  if (addr != nullptr) {
    *addr = FromNative(native);
    *addrlen = static_cast<int>(sizeof(SockAddrIn));
  }
  return fd;
}

int PosixPlatform::Connect(Socket s, const SockAddrIn& addr, int addrlen) {
  SocketEntry* entry = FindUnclosed(s);
  if (entry == nullptr) return Fail(ENOTSOCK);
  if (addrlen < static_cast<int>(sizeof(SockAddrIn))) return Fail(EFAULT);
  if (addr.family != kAfInet) return Fail(EAFNOSUPPORT);
  if (entry->state == SocketState::kConnecting) return Fail(EALREADY);
  sockaddr_in native = ToNative(addr);
  if (connect(s, reinterpret_cast<const sockaddr*>(&native), sizeof(native)) == 0) {
    Move(*entry, SocketState::kOpen);
    TuneConnection(s);
    if (entry->registered) {
      PostSocketEvent(s, *entry, kFdConnect, 0);
      if (PostSocketEvent(s, *entry, kFdWrite, 0)) entry->write_announced = true;
    }
    UpdateInterest(s, *entry);
    return 0;
  }
  int error = errno;
  if (error == EINPROGRESS) {
    Move(*entry, SocketState::kConnecting);
    UpdateInterest(s, *entry);
  }
  return Fail(error);
}

int PosixPlatform::SendDirect(Socket s, SocketEntry& entry, const void* data, int len, int flags) {
  ssize_t sent = send(s, data, static_cast<std::size_t>(len),
                      (flags & (MSG_OOB | MSG_DONTROUTE)) | MSG_NOSIGNAL);
  if (sent < 0) {
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      entry.write_wanted = true;
      UpdateInterest(s, entry);
    } else if (IsConnectionLost(error)) {
      entry.last_error = error;
    }
    return Fail(error);
  }
  return static_cast<int>(sent);
}

// Whether bytes from the peer may still be handed out: some are read ahead, or the kernel has
// not yet said that the stream ended.
bool PosixPlatform::InputPending(const SocketEntry& entry) const {
  return !entry.in.Empty() || ((entry.mask & kFdRead) != 0 && !entry.read_done);
}

// Bytes were added to the output: written when the round ends, or at once outside a round.
void PosixPlatform::OutputAdded(Socket s, SocketEntry& entry) {
  if (dispatching_) {
    if (!entry.flush_queued) {
      entry.flush_queued = true;
      dirty_.push_back(s);
    }
  } else {
    FlushOut(s, entry);
    UpdateInterest(s, entry);
  }
}

int PosixPlatform::Send(Socket s, const void* data, int len, int flags) {
  // The common case within a round: a connected socket whose buffer has room behind what it
  // holds. Everything else, SendSlow.
  SocketEntry* entry = FindUnclosed(s);
  if (entry != nullptr && flags == 0 && len >= 0 && entry->state == SocketState::kOpen &&
      entry->shutdown_after_output < 0 && !entry->write_failed &&
      entry->out.FitsAtBack(static_cast<std::size_t>(len))) {
    std::memcpy(entry->out.Back(), data, static_cast<std::size_t>(len));
    entry->out.Commit(static_cast<std::size_t>(len));
    if (!dispatching_ || !entry->flush_queued) OutputAdded(s, *entry);
    return len;
  }
  return SendSlow(s, entry, data, len, flags);
}

int PosixPlatform::SendSlow(Socket s, SocketEntry* entry, const void* data, int len, int flags) {
  if (entry == nullptr) return Fail(ENOTSOCK);
  if (len < 0) return Fail(EINVAL);
  // After a shutdown for sending, waiting only for its output to go out: nothing more may follow.
  if (entry->shutdown_after_output >= 0) return Fail(EPIPE);
  if (!IsConnected(entry->state) || flags != 0) {
    return SendDirect(s, *entry, data, len, flags);
  }
  std::size_t taken = static_cast<std::size_t>(len);
  // The common case within a round: all of it fits behind what the buffer holds already.
  if (entry->write_failed || !entry->out.FitsAtBack(taken)) {
    std::size_t room = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (entry->write_failed) {
        // The error is reported by the close event, which comes once the peer's last bytes
        // have been handed out, and by Send only after that event: a handler still working
        // through those bytes must not be cut short by a Send of its own. Until then the bytes
        // are taken (and dropped), as by a stack that has not noticed yet.
        if (entry->state == SocketState::kEndDelivered ||
            (!InputPending(*entry) && (entry->mask & kFdClose) == 0)) {
          return Fail(entry->write_error);
        }
        return len;
      }
      room = entry->out.MakeRoom(kSendBufferBytes);
      if (room > 0 || attempt > 0) break;
      FlushOut(s, *entry);  // make room if the kernel takes some now
    }
    if (room == 0) {
      entry->write_wanted = true;
      UpdateInterest(s, *entry);
      return Fail(EWOULDBLOCK);
    }
    taken = std::min(room, taken);
  }
  if (taken > 0) std::memcpy(entry->out.Back(), data, taken);
  entry->out.Commit(taken);
  OutputAdded(s, *entry);
  return static_cast<int>(taken);
}

// One write of everything the socket holds. A failure drops the output and is kept for Send and
// the close event; the read side is looked at at once, so that the close is not held up waiting
// for readiness that was reported already.
void PosixPlatform::FlushOut(Socket s, SocketEntry& entry) {
  if (entry.out.Empty() || entry.write_failed) return;
  const ssize_t sent = send(s, entry.out.Front(), entry.out.Size(), MSG_NOSIGNAL);
  if (sent > 0) {
    entry.out.Consume(static_cast<std::size_t>(sent));
  } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    entry.write_failed = true;
    entry.write_error = errno;
    entry.out.Clear();
  }
  if (entry.out.Empty() && entry.shutdown_after_output >= 0) {
    shutdown(s, entry.shutdown_after_output);
    entry.shutdown_after_output = -1;
  }
  if (entry.state == SocketState::kLingering) return;
  if (entry.write_wanted && (entry.write_failed || entry.out.Size() < kSendBufferBytes)) {
    entry.write_wanted = false;
    PostSocketEvent(s, entry, kFdWrite, 0);
  }
  if (entry.write_failed) {
    if ((entry.mask & kFdRead) != 0 && !entry.read_done) ReadAhead(s, entry);
    MaybeReportClose(s, entry);
  }
}

// One read of as much as the read-ahead can hold.
void PosixPlatform::ReadAhead(Socket s, SocketEntry& entry) {
  const std::size_t room = entry.in.MakeRoom(kReadAheadBytes);
  if (room == 0 || entry.read_done) return;
  const ssize_t got = recv(s, entry.in.Back(), room, 0);
  if (got > 0) {
    entry.in.Commit(static_cast<std::size_t>(got));
    if (!entry.read_reported) {
      entry.read_reported = true;
      if (!entry.read_queued) entry.read_queued = PostSocketEvent(s, entry, kFdRead, 0);
    }
  } else if (got == 0) {
    entry.read_done = true;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    entry.read_done = true;
    entry.read_error = errno;
    if (IsConnectionLost(errno)) entry.last_error = errno;
  }
}

// The close event, once the stream has ended and every byte of it has been handed out.
void PosixPlatform::MaybeReportClose(Socket s, SocketEntry& entry) {
  if (entry.state != SocketState::kOpen || (entry.mask & kFdRead) == 0) return;
  if (!entry.read_done || !entry.in.Empty()) return;
  Move(entry, SocketState::kEnded);
  const int error = entry.write_failed ? entry.write_error : entry.read_error;
  PostSocketEvent(s, entry, kFdClose, error != 0 ? error : entry.last_error);
}

int PosixPlatform::Recv(Socket s, void* buffer, int len, int flags) {
  SocketEntry* entry = FindUnclosed(s);
  if (entry == nullptr) return Fail(ENOTSOCK);
  if (len < 0) return Fail(EINVAL);
  if (!entry->in.Empty() && (flags & MSG_OOB) == 0) {
    const std::size_t n = std::min(entry->in.Size(), static_cast<std::size_t>(len));
    if (n > 0) std::memcpy(buffer, entry->in.Front(), n);
    if ((flags & MSG_PEEK) == 0) entry->in.Consume(n);
    // One read event per Recv while bytes remain, and never two waiting at once.
    entry->read_reported = false;
    if (!entry->in.Empty()) {
      entry->read_reported = true;
      if (!entry->read_queued) entry->read_queued = PostSocketEvent(s, *entry, kFdRead, 0);
    } else {
      MaybeReportClose(s, *entry);
      if (!dispatching_) UpdateInterest(s, *entry);
    }
    return static_cast<int>(n);
  }
  ssize_t got = recv(s, buffer, static_cast<std::size_t>(len), flags & (MSG_OOB | MSG_PEEK));
  int error = errno;
  // One Recv per read notification: only now may the next one be reported.
  entry->read_reported = false;
  if (got < 0 && IsConnectionLost(error)) entry->last_error = error;
  UpdateInterest(s, *entry);
  if (got < 0) return Fail(error);
  return static_cast<int>(got);
}

int PosixPlatform::Shutdown(Socket s, int how) {
  SocketEntry* entry = FindUnclosed(s);
  if (entry == nullptr) return Fail(ENOTSOCK);
  int native = 0;
  switch (how) {
    case 0:
      native = SHUT_RD;
      break;
    case kShutSend:
      native = SHUT_WR;
      break;
    case kShutBoth:
      native = SHUT_RDWR;
      break;
    default:
      return Fail(EINVAL);
  }
  if (native != SHUT_RD && !entry->out.Empty() && !entry->write_failed) {
    // The FIN goes after the output already taken: now, if the kernel takes all of it, or once
    // it has been written.
    FlushOut(s, *entry);
    if (!entry->out.Empty() && !entry->write_failed) {
      if (native == SHUT_RDWR && shutdown(s, SHUT_RD) != 0) return Fail(errno);
      entry->shutdown_after_output = entry->shutdown_after_output == SHUT_RDWR ? SHUT_RDWR : native;
      UpdateInterest(s, *entry);
      return 0;
    }
  }
  if (shutdown(s, native) != 0) return Fail(errno);
  return 0;
}

int PosixPlatform::CloseSocket(Socket s) {
  SocketEntry* entry = FindUnclosed(s);
  if (entry == nullptr) return Fail(ENOTSOCK);
  FlushOut(s, *entry);
  if (!entry->out.Empty() && !entry->write_failed) {
    // Output already taken is still written; the owner hears nothing more of the socket.
    Move(*entry, SocketState::kLingering);
    entry->mask = 0;
    entry->in.Clear();
    entry->closing_deadline_ns = NowNs() + static_cast<std::int64_t>(kLingerMs) * 1000000LL;
    UpdateInterest(s, *entry);
    return 0;
  }
  if (entry->shutdown_after_output >= 0) shutdown(s, entry->shutdown_after_output);
  if (!entry->in.Empty()) {
    // Bytes read ahead and never taken are unread data: the peer is reset, as it would be if
    // they had still been in the kernel.
    linger abort_close{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
  }
  if (entry->in_epoll) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
  EraseEntry(s);
  ReleaseNumber(s);
  return 0;
}

// Ends a closed socket's background writing: its output is out (the FIN follows it), the peer
// failed, or its time is up.
void PosixPlatform::FinishClosing(Socket s) {
  SocketEntry* entry = FindAny(s);
  if (entry == nullptr) return;
  if (!entry->write_failed) {
    shutdown(s, SHUT_WR);
    // Unread input would turn the close into a reset, which can cost the peer the last bytes.
    char sink[4096];
    for (int k = 0; k < 64 && recv(s, sink, sizeof sink, MSG_DONTWAIT) > 0; ++k) {
    }
  }
  if (entry->in_epoll) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
  EraseEntry(s);
  ReleaseNumber(s);
}

void PosixPlatform::ExpireClosing() {
  std::vector<Socket> done;
  std::int64_t now = 0;
  for (auto& [fd, entry] : sockets_) {
    if (entry.state != SocketState::kLingering) continue;
    if (now == 0) now = NowNs();
    if (entry.out.Empty() || entry.write_failed || now >= entry.closing_deadline_ns) {
      done.push_back(fd);
    }
  }
  for (Socket fd : done) FinishClosing(fd);
}

// Messages naming a closed socket may still be queued: its number is then parked on /dev/null
// (which closes the socket itself) until they are delivered, so no new socket can be handed it.
void PosixPlatform::ReleaseNumber(Socket s) {
  if (QueuedFor(s) != 0 && placeholder_fd_ >= 0 && dup3(placeholder_fd_, s, O_CLOEXEC) >= 0) {
    retired_.insert(s);
    return;
  }
  close(s);
}

int PosixPlatform::AsyncSelect(Socket s, Endpoint endpoint, std::uint32_t msg, std::int32_t mask) {
  SocketEntry* entry = FindUnclosed(s);
  if (entry == nullptr) return Fail(ENOTSOCK);
  if (mask != 0 && endpoints_.count(endpoint) == 0) return Fail(EINVAL);
  int flags = fcntl(s, F_GETFL);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(errno);
  entry->registered = true;
  entry->endpoint = endpoint;
  entry->msg = msg;
  entry->mask = static_cast<std::uint16_t>(static_cast<std::uint32_t>(mask) & kAllEvents);
  // A connection that is already up (an accepted socket) announces that it can send.
  if (IsConnected(entry->state) && !entry->write_announced &&
      PostSocketEvent(s, *entry, kFdWrite, 0)) {
    entry->write_announced = true;
  }
  UpdateInterest(s, *entry);
  return 0;
}

// The epoll set watches a socket only for what may be reported next, so that a condition that
// has been announced (and waits for Recv, Accept or a blocked Send) does not wake the loop again.
// A socket with nothing to watch leaves the set: hang-up and error are reported regardless of
// the interest mask and, level-triggered, would otherwise wake it forever.
void PosixPlatform::UpdateInterest(Socket s, SocketEntry& entry) {
  std::uint32_t desired = 0;
  if (entry.registered) {
    switch (entry.state) {
      case SocketState::kListening:
        if ((entry.mask & kFdAccept) != 0 && !entry.accept_reported) desired = EPOLLIN;
        break;
      case SocketState::kConnecting:
        desired = EPOLLOUT;
        break;
      case SocketState::kOpen:
      case SocketState::kEnded:
      case SocketState::kEndDelivered:
      case SocketState::kLingering:
        if (!entry.out.Empty() && !entry.write_failed) desired |= EPOLLOUT;
        if (entry.state != SocketState::kOpen) break;
        if ((entry.mask & kFdRead) != 0) {
          // Read ahead while there is room; a full read-ahead waits for Recv. Unread bytes or
          // the peer's FIN therefore never wake the loop over and over.
          if (!entry.read_done && entry.in.Size() < kReadAheadBytes) {
            desired |= EPOLLIN | EPOLLRDHUP;
          }
        } else if ((entry.mask & kFdClose) != 0) {
          desired |= EPOLLRDHUP;
        }
        break;
      case SocketState::kIdle:
      case SocketState::kFailed:
        break;
    }
  }
  if (desired == 0) {
    if (entry.in_epoll) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
    entry.in_epoll = false;
  } else if (!entry.in_epoll || desired != entry.interest) {
    epoll_event ev{};
    ev.events = desired;
    ev.data.fd = s;
    if (epoll_ctl(epoll_fd_, entry.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev) == 0) {
      entry.in_epoll = true;
    }
  }
  entry.interest = desired;
}

bool PosixPlatform::PostSocketEvent(Socket s, SocketEntry& entry, std::uint16_t event, int error) {
  if ((entry.mask & event) == 0) return false;
  TMessage message{entry.msg, static_cast<std::uintptr_t>(s),
                   MakeSelectLParam(event, static_cast<std::uint16_t>(error)), 0};
  Enqueue(Queued{entry.endpoint, message, s, false});
  return true;
}

void PosixPlatform::HandleReadiness(Socket s, std::uint32_t events) {
  SocketEntry* found = FindAny(s);
  if (found == nullptr) return;
  SocketEntry& entry = *found;
  switch (entry.state) {
    case SocketState::kConnecting: {
      int error = SocketError(s);
      if (error == 0 && (events & EPOLLOUT) == 0) {
        if ((events & (EPOLLERR | EPOLLHUP)) == 0) return;
        error = ENOTCONN;
      }
      if (error == 0) {
        Move(entry, SocketState::kOpen);
        TuneConnection(s);
        PostSocketEvent(s, entry, kFdConnect, 0);
        if (PostSocketEvent(s, entry, kFdWrite, 0)) entry.write_announced = true;
      } else {
        Move(entry, SocketState::kFailed);
        PostSocketEvent(s, entry, kFdConnect, error);
      }
      break;
    }
    case SocketState::kListening:
      if ((events & EPOLLIN) != 0 && !entry.accept_reported &&
          PostSocketEvent(s, entry, kFdAccept, 0)) {
        entry.accept_reported = true;
      }
      break;
    case SocketState::kOpen:
    case SocketState::kEnded:
    case SocketState::kEndDelivered:
    case SocketState::kLingering: {
      if (entry.state == SocketState::kLingering) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) FlushOut(s, entry);
        if (entry.out.Empty() || entry.write_failed) FinishClosing(s);
        return;
      }
      // Room to send again, or the connection is gone and the blocked sender should find out.
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) FlushOut(s, entry);
      if (entry.state != SocketState::kOpen) break;
      if ((entry.mask & kFdRead) != 0) {
        // Even after a reset: what arrived before it is read and handed out first.
        if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) ReadAhead(s, entry);
        MaybeReportClose(s, entry);
      } else if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        const int error = (events & EPOLLERR) != 0 ? SocketError(s) : 0;
        Move(entry, SocketState::kEnded);
        PostSocketEvent(s, entry, kFdClose, error != 0 ? error : entry.last_error);
      }
      break;
    }
    case SocketState::kIdle:
    case SocketState::kFailed:
      break;
  }
  // The epoll set follows at the end of the dispatch round (DispatchPending).
}

// ---------------------------------------------------------------------------------------------
// Endpoints, the queue and timers.

Endpoint PosixPlatform::AllocateEndpoint(MessageProc proc) {
  Endpoint endpoint = next_endpoint_++;
  endpoints_[endpoint] = std::make_shared<MessageProc>(std::move(proc));
  return endpoint;
}

MessageProc* PosixPlatform::FindProc(Endpoint endpoint) {
  if (endpoint == cached_endpoint_ && cached_proc_ != nullptr) return cached_proc_;
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return nullptr;
  cached_endpoint_ = endpoint;
  cached_proc_ = it->second.get();
  return cached_proc_;
}

void PosixPlatform::DeallocateEndpoint(Endpoint endpoint) {
  // The procedure may be the one running right now: it is kept until the dispatch round ends.
  auto it = endpoints_.find(endpoint);
  if (it != endpoints_.end()) {
    if (dispatching_) retired_procs_.push_back(std::move(it->second));
    endpoints_.erase(it);
  }
  cached_endpoint_ = 0;
  cached_proc_ = nullptr;
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                               [&](const Timer& t) { return t.endpoint == endpoint; }),
                timers_.end());
  DropQueued([&](const Queued& item) { return item.endpoint == endpoint; });
  ArmTimerFd();
}

std::intptr_t PosixPlatform::DefaultProc(Endpoint, std::uint32_t, std::uintptr_t, std::intptr_t) {
  return 0;
}

void PosixPlatform::PostMessage(Endpoint endpoint, std::uint32_t msg, std::uintptr_t wparam,
                                std::intptr_t lparam) {
  Enqueue(Queued{endpoint, TMessage{msg, wparam, lparam, 0}, kInvalidSocket, false});
}

int PosixPlatform::QueuedFor(Socket s) const {
  if (s < 0 || static_cast<std::size_t>(s) >= queued_per_socket_.size()) return 0;
  return queued_per_socket_[static_cast<std::size_t>(s)];
}

void PosixPlatform::Enqueue(Queued item) {
  if (FindProc(item.endpoint) == nullptr) return;  // nobody to deliver it to
  if (item.socket >= 0) {
    const auto at = static_cast<std::size_t>(item.socket);
    if (at >= queued_per_socket_.size()) queued_per_socket_.resize(at + 1, 0);
    ++queued_per_socket_[at];
  }
  queue_.push_back(std::move(item));
  SignalQueue();
}

// Called once for every message that leaves the queue, delivered or dropped.
void PosixPlatform::Forget(const Queued& item) {
  ForgetTimer(item);
  ForgetSocket(item);
}

void PosixPlatform::ForgetTimer(const Queued& item) {
  if (!item.timer) return;
  if (Timer* timer = FindTimer(item.endpoint, item.message.WParam)) timer->queued = false;
}

void PosixPlatform::ForgetSocket(const Queued& item) {
  if (item.socket == kInvalidSocket) return;
  if (item.socket < 0 || QueuedFor(item.socket) == 0) return;
  if (--queued_per_socket_[static_cast<std::size_t>(item.socket)] > 0) return;
  if (retired_.erase(item.socket) != 0) close(item.socket);
}

template <typename Pred>
void PosixPlatform::DropQueued(Pred pred) {
  std::deque<Queued> kept;
  std::vector<Queued> dropped;
  for (Queued& item : queue_) {
    if (pred(item)) {
      dropped.push_back(std::move(item));
    } else {
      kept.push_back(std::move(item));
    }
  }
  queue_.swap(kept);
  for (const Queued& item : dropped) Forget(item);
}

PosixPlatform::Timer* PosixPlatform::FindTimer(Endpoint endpoint, std::uintptr_t id) {
  for (Timer& timer : timers_) {
    if (timer.endpoint == endpoint && timer.id == id) return &timer;
  }
  return nullptr;
}

std::uintptr_t PosixPlatform::SetTimer(Endpoint endpoint, std::uintptr_t id, std::uint32_t ms) {
  if (endpoints_.count(endpoint) == 0) return 0;
  const std::uint32_t interval = std::clamp(ms, kMinimumTimerMs, kMaximumTimerMs);
  const std::int64_t interval_ns = static_cast<std::int64_t>(interval) * 1000000LL;
  const std::int64_t deadline = NowNs() + interval_ns;
  if (Timer* timer = FindTimer(endpoint, id)) {
    // Restart: the next expiry counts from now, and one already waiting is withdrawn.
    timer->interval_ns = interval_ns;
    timer->deadline_ns = deadline;
    DropQueued([&](const Queued& item) {
      return item.timer && item.endpoint == endpoint && item.message.WParam == id;
    });
  } else {
    timers_.push_back(Timer{endpoint, id, interval_ns, deadline, false});
  }
  ArmTimerFd();
  return id != 0 ? id : 1;
}

bool PosixPlatform::KillTimer(Endpoint endpoint, std::uintptr_t id) {
  auto it = std::find_if(timers_.begin(), timers_.end(),
                         [&](const Timer& t) { return t.endpoint == endpoint && t.id == id; });
  if (it == timers_.end()) return false;
  timers_.erase(it);
  DropQueued([&](const Queued& item) {
    return item.timer && item.endpoint == endpoint && item.message.WParam == id;
  });
  ArmTimerFd();
  return true;
}

void PosixPlatform::ArmTimerFd() {
  itimerspec spec{};
  if (!timers_.empty()) {
    std::int64_t earliest = timers_.front().deadline_ns;
    for (const Timer& timer : timers_) earliest = std::min(earliest, timer.deadline_ns);
    earliest = std::max<std::int64_t>(earliest, 1);  // zero would disarm
    spec.it_value.tv_sec = static_cast<time_t>(earliest / 1000000000LL);
    spec.it_value.tv_nsec = static_cast<long>(earliest % 1000000000LL);
  }
  // Setting the timer also discards an expiry that has not been read yet.
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void PosixPlatform::SignalQueue() {
  // While a dispatch runs it delivers the queue anyway, and its end signals whatever is left.
  if (queue_signalled_ || dispatching_) return;
  std::uint64_t one = 1;
  if (write(event_fd_, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) {
    queue_signalled_ = true;
  }
}

void PosixPlatform::ClearQueueSignal() {
  // Only SignalQueue writes the counter, and one read empties it.
  if (!queue_signalled_) return;
  std::uint64_t count = 0;
  while (read(event_fd_, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
  queue_signalled_ = false;
}

void PosixPlatform::CollectReady() {
  epoll_event events[64];
  int n = epoll_wait(epoll_fd_, events, 64, 0);
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == event_fd_) continue;  // the queue is looked at anyway
    if (fd == timer_fd_) {
      std::uint64_t expirations = 0;
      while (read(timer_fd_, &expirations, sizeof(expirations)) > 0) {
      }
      continue;
    }
    HandleReadiness(fd, events[i].events);
  }
}

void PosixPlatform::CollectTimers() {
  const std::int64_t now = NowNs();
  std::vector<Timer*> due;
  for (Timer& timer : timers_) {
    if (timer.deadline_ns <= now) due.push_back(&timer);
  }
  std::sort(due.begin(), due.end(),
            [](const Timer* a, const Timer* b) { return a->deadline_ns < b->deadline_ns; });
  for (Timer* timer : due) {
    // One expiry waits in the queue at most; a late handler does not get a burst of them.
    if (!timer->queued) {
      timer->queued = true;
      Enqueue(Queued{timer->endpoint, TMessage{kWmTimer, timer->id, 0, 0}, kInvalidSocket, true});
    }
    timer->deadline_ns += timer->interval_ns;
    if (timer->deadline_ns <= now) timer->deadline_ns = now + timer->interval_ns;
  }
}

void PosixPlatform::DispatchPending() {
  if (dispatching_) return;
  dispatching_ = true;
  ClearQueueSignal();
  CollectReady();
  CollectTimers();
  if (const std::int64_t now = NowNs(); now >= next_silence_check_ns_) NoticeSilentPeers(now);
  for (int delivered = 0; !queue_.empty() && delivered < kMaxDeliveriesPerDispatch; ++delivered) {
    Queued item = std::move(queue_.front());
    queue_.pop_front();
    // A timer may queue its next expiry while its handler runs.
    ForgetTimer(item);
    if (!item.timer && item.socket != kInvalidSocket) {
      if (SocketEntry* entry = FindUnclosed(item.socket)) {
        const std::uint16_t event = SelectEvent(item.message.LParam);
        if (event == kFdRead) entry->read_queued = false;
        if (event == kFdClose && entry->state == SocketState::kEnded) {
          Move(*entry, SocketState::kEndDelivered);
        }
      }
    }
    if (MessageProc* proc = FindProc(item.endpoint)) {
      TMessage message = item.message;
      if (*proc) (*proc)(message);
    }
    // Only after the handler: until then the socket number must stay unused.
    ForgetSocket(item);
  }
  // The round is over: what its handlers sent leaves now, one write per socket.
  FlushDirty();
  retired_procs_.clear();
  ExpireClosing();
  // What the epoll set watches is brought up to date for the readiness collected above only
  // now, after the handlers: a read announced and taken by its Recv within the round leaves the
  // set as it was, without a change made and undone. Nothing waits on the set before this.
  for (auto& [fd, entry] : sockets_) UpdateInterest(fd, entry);
  dispatching_ = false;
  ClearQueueSignal();
  if (!queue_.empty()) SignalQueue();
  // Due timers have moved on; with none at all, whatever removed the last one has disarmed the
  // descriptor already.
  if (!timers_.empty()) ArmTimerFd();
}

void PosixPlatform::FlushDirty() {
  // A failed write may post a close event, which then waits for the next round.
  for (std::size_t k = 0; k < dirty_.size(); ++k) {
    SocketEntry* entry = FindAny(dirty_[k]);
    if (entry == nullptr) continue;
    entry->flush_queued = false;
    FlushOut(dirty_[k], *entry);
  }
  dirty_.clear();
}

bool PosixPlatform::RunFor(std::chrono::milliseconds limit, std::function<bool()> done) {
  if (dispatching_) return done && done();
  const std::int64_t deadline =
      NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  for (;;) {
    DispatchPending();
    if (done && done()) return true;
    const std::int64_t left = deadline - NowNs();
    if (left <= 0) return false;
    const std::int64_t wait_ms = std::min<std::int64_t>((left + 999999) / 1000000, INT_MAX);
    pollfd pfd{epoll_fd_, POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(wait_ms));
  }
}

// ---------------------------------------------------------------------------------------------
// Clock and files.

std::uint32_t PosixPlatform::TimeGetTime() {
  return static_cast<std::uint32_t>(NowNs() / 1000000LL);
}

void PosixPlatform::TimeBeginPeriod(unsigned) {}
void PosixPlatform::TimeEndPeriod(unsigned) {}

std::string PosixPlatform::ExecutableFolder() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return std::string();
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1);
}

bool PosixPlatform::WriteWholeFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t written = 0;
  bool ok = true;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  return ok;
}

}  // namespace vexlo
