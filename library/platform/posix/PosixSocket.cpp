// The epoll platform's sockets: their entries and the state machine of their life (Move and its
// table in PosixPlatform.h), the calls that create, connect, shut and close them, and how the
// readiness the epoll set reports becomes the session's events.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <utility>

#include "PosixPlatform.h"
#include "PosixSystem.h"

namespace vexlo {

using posix::FromNative;
using posix::IsConnectionLost;
using posix::NowNs;
using posix::SocketError;
using posix::ToNative;

namespace {

constexpr std::uint16_t kAllEvents = kFdRead | kFdWrite | kFdAccept | kFdConnect | kFdClose;

}  // namespace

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
  const int unsent = kUnsentLimitBytes;
  setsockopt(s, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof(unsent));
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
    if (entry.state != SocketState::kOpen || entry.out.failed) continue;
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) continue;
    if (info.tcpi_state != TCP_ESTABLISHED || info.tcpi_unacked == 0 ||
        info.tcpi_last_ack_recv < kUnacknowledgedTimeoutMs) {
      continue;
    }
    entry.out.failed = true;
    entry.out.error = ETIMEDOUT;
    entry.out.bytes.Clear();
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
  if (fd < 0) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE) PauseAccepting(s, *entry);
    return Fail(error);
  }
  if (entry->accept_paused_until_ns != 0) {
    entry->accept_paused_until_ns = 0;
    UpdateInterest(s, *entry);
  }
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

void PosixPlatform::PauseAccepting(Socket s, SocketEntry& entry) {
  entry.accept_paused_until_ns = NowNs() + static_cast<std::int64_t>(kAcceptPauseMs) * 1000000LL;
  if (accept_resume_ns_ == 0 || entry.accept_paused_until_ns < accept_resume_ns_)
    accept_resume_ns_ = entry.accept_paused_until_ns;
  UpdateInterest(s, entry);
  ArmTimerFd();
}

void PosixPlatform::ResumeAccepting(std::int64_t now_ns) {
  if (accept_resume_ns_ == 0 || now_ns < accept_resume_ns_) return;
  // A descriptor to spare means the next accept can take the connection; without one the
  // pause goes on.
  const int spare = fcntl(epoll_fd_, F_DUPFD_CLOEXEC, 0);
  if (spare >= 0) close(spare);
  accept_resume_ns_ = 0;
  for (auto& [fd, entry] : sockets_) {
    if (entry.accept_paused_until_ns == 0) continue;
    if (entry.accept_paused_until_ns <= now_ns) {
      entry.accept_paused_until_ns =
          spare >= 0 ? 0 : now_ns + static_cast<std::int64_t>(kAcceptPauseMs) * 1000000LL;
      // Watched again at the end of the round (UpdateInterest), and readable at once.
      if (entry.accept_paused_until_ns == 0) continue;
    }
    if (accept_resume_ns_ == 0 || entry.accept_paused_until_ns < accept_resume_ns_)
      accept_resume_ns_ = entry.accept_paused_until_ns;
  }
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
    if (entry->events.registered) {
      PostSocketEvent(s, *entry, kFdConnect, 0);
      if (PostSocketEvent(s, *entry, kFdWrite, 0)) entry->out.announced = true;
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
  if (native != SHUT_RD && !entry->out.bytes.Empty() && !entry->out.failed) {
    // The FIN goes after the output already taken: now, if the kernel takes all of it, or once
    // it has been written.
    FlushOut(s, *entry);
    if (!entry->out.bytes.Empty() && !entry->out.failed) {
      if (native == SHUT_RDWR && shutdown(s, SHUT_RD) != 0) return Fail(errno);
      entry->out.shutdown_after = entry->out.shutdown_after == SHUT_RDWR ? SHUT_RDWR : native;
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
  if (!entry->out.bytes.Empty() && !entry->out.failed) {
    // Output already taken is still written; the owner hears nothing more of the socket.
    Move(*entry, SocketState::kLingering);
    entry->events.mask = 0;
    entry->in.bytes.Clear();
    entry->closing_deadline_ns = NowNs() + static_cast<std::int64_t>(kLingerMs) * 1000000LL;
    UpdateInterest(s, *entry);
    return 0;
  }
  if (entry->out.shutdown_after >= 0) shutdown(s, entry->out.shutdown_after);
  if (!entry->in.bytes.Empty()) {
    // Bytes read ahead and never taken are unread data: the peer is reset, as it would be if
    // they had still been in the kernel.
    linger abort_close{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
  }
  if (entry->epoll.watched) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
  EraseEntry(s);
  ReleaseNumber(s);
  return 0;
}

// Ends a closed socket's background writing: its output is out (the FIN follows it), the peer
// failed, or its time is up.
void PosixPlatform::FinishClosing(Socket s) {
  SocketEntry* entry = FindAny(s);
  if (entry == nullptr) return;
  if (!entry->out.failed) {
    shutdown(s, SHUT_WR);
    // Unread input would turn the close into a reset, which can cost the peer the last bytes.
    char sink[4096];
    for (int k = 0; k < 64 && recv(s, sink, sizeof sink, MSG_DONTWAIT) > 0; ++k) {
    }
  }
  if (entry->epoll.watched) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
  EraseEntry(s);
  ReleaseNumber(s);
}

void PosixPlatform::ExpireClosing() {
  std::vector<Socket> done;
  std::int64_t now = 0;
  for (auto& [fd, entry] : sockets_) {
    if (entry.state != SocketState::kLingering) continue;
    if (now == 0) now = NowNs();
    if (entry.out.bytes.Empty() || entry.out.failed || now >= entry.closing_deadline_ns) {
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
  entry->events.registered = true;
  entry->events.endpoint = endpoint;
  entry->events.msg = msg;
  entry->events.mask = static_cast<std::uint16_t>(static_cast<std::uint32_t>(mask) & kAllEvents);
  // A connection that is already up (an accepted socket) announces that it can send.
  if (IsConnected(entry->state) && !entry->out.announced &&
      PostSocketEvent(s, *entry, kFdWrite, 0)) {
    entry->out.announced = true;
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
  if (entry.events.registered) {
    switch (entry.state) {
      case SocketState::kListening:
        if ((entry.events.mask & kFdAccept) != 0 && !entry.accept_reported &&
            entry.accept_paused_until_ns == 0)
          desired = EPOLLIN;
        break;
      case SocketState::kConnecting:
        desired = EPOLLOUT;
        break;
      case SocketState::kOpen:
      case SocketState::kEnded:
      case SocketState::kEndDelivered:
      case SocketState::kLingering:
        if (!entry.out.bytes.Empty() && !entry.out.failed) desired |= EPOLLOUT;
        if (entry.state != SocketState::kOpen) break;
        if ((entry.events.mask & kFdRead) != 0) {
          // Read ahead while there is room; a full read-ahead waits for Recv. Unread bytes or
          // the peer's FIN therefore never wake the loop over and over.
          if (!entry.in.done && entry.in.bytes.Size() < kReadAheadBytes) {
            desired |= EPOLLIN | EPOLLRDHUP;
          }
        } else if ((entry.events.mask & kFdClose) != 0) {
          desired |= EPOLLRDHUP;
        }
        break;
      case SocketState::kIdle:
      case SocketState::kFailed:
        break;
    }
  }
  if (desired == 0) {
    if (entry.epoll.watched) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
    entry.epoll.watched = false;
  } else if (!entry.epoll.watched || desired != entry.epoll.interest) {
    epoll_event ev{};
    ev.events = desired;
    ev.data.fd = s;
    if (epoll_ctl(epoll_fd_, entry.epoll.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev) == 0) {
      entry.epoll.watched = true;
    }
  }
  entry.epoll.interest = desired;
}

bool PosixPlatform::PostSocketEvent(Socket s, SocketEntry& entry, std::uint16_t event, int error) {
  if ((entry.events.mask & event) == 0) return false;
  TMessage message{entry.events.msg, static_cast<std::uintptr_t>(s),
                   MakeSelectLParam(event, static_cast<std::uint16_t>(error)), 0};
  Enqueue(Queued{entry.events.endpoint, message, s, false});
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
        if (PostSocketEvent(s, entry, kFdWrite, 0)) entry.out.announced = true;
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
        if (entry.out.bytes.Empty() || entry.out.failed) FinishClosing(s);
        return;
      }
      // Room to send again, or the connection is gone and the blocked sender should find out.
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) FlushOut(s, entry);
      if (entry.state != SocketState::kOpen) break;
      if ((entry.events.mask & kFdRead) != 0) {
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

}  // namespace vexlo
