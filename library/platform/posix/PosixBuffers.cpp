// The epoll platform's socket buffers: the send buffer that Send fills and the end of each
// dispatch round writes out, and the read-ahead that Recv hands out in the pieces asked for.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "PosixPlatform.h"
#include "PosixSystem.h"

namespace vexlo {

using posix::IsConnectionLost;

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

int PosixPlatform::SendDirect(Socket s, SocketEntry& entry, const void* data, int len, int flags) {
  ssize_t sent = send(s, data, static_cast<std::size_t>(len),
                      (flags & (MSG_OOB | MSG_DONTROUTE)) | MSG_NOSIGNAL);
  if (sent < 0) {
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      entry.out.wanted = true;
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
  return !entry.in.bytes.Empty() || ((entry.events.mask & kFdRead) != 0 && !entry.in.done);
}

// Bytes were added to the output: written when the round ends, or at once outside a round.
void PosixPlatform::OutputAdded(Socket s, SocketEntry& entry) {
  if (dispatching_) {
    if (!entry.out.flush_queued) {
      entry.out.flush_queued = true;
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
      entry->out.shutdown_after < 0 && !entry->out.failed &&
      entry->out.bytes.FitsAtBack(static_cast<std::size_t>(len))) {
    std::memcpy(entry->out.bytes.Back(), data, static_cast<std::size_t>(len));
    entry->out.bytes.Commit(static_cast<std::size_t>(len));
    if (!dispatching_ || !entry->out.flush_queued) OutputAdded(s, *entry);
    return len;
  }
  return SendSlow(s, entry, data, len, flags);
}

int PosixPlatform::SendSlow(Socket s, SocketEntry* entry, const void* data, int len, int flags) {
  if (entry == nullptr) return Fail(ENOTSOCK);
  if (len < 0) return Fail(EINVAL);
  // After a shutdown for sending, waiting only for its output to go out: nothing more may follow.
  if (entry->out.shutdown_after >= 0) return Fail(EPIPE);
  if (!IsConnected(entry->state) || flags != 0) {
    return SendDirect(s, *entry, data, len, flags);
  }
  std::size_t taken = static_cast<std::size_t>(len);
  // The common case within a round: all of it fits behind what the buffer holds already.
  if (entry->out.failed || !entry->out.bytes.FitsAtBack(taken)) {
    std::size_t room = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (entry->out.failed) {
        // The error is reported by the close event, which comes once the peer's last bytes
        // have been handed out, and by Send only after that event: a handler still working
        // through those bytes must not be cut short by a Send of its own. Until then the bytes
        // are taken (and dropped), as by a stack that has not noticed yet.
        if (entry->state == SocketState::kEndDelivered ||
            (!InputPending(*entry) && (entry->events.mask & kFdClose) == 0)) {
          return Fail(entry->out.error);
        }
        return len;
      }
      room = entry->out.bytes.MakeRoom(kSendBufferBytes);
      if (room > 0 || attempt > 0) break;
      FlushOut(s, *entry);  // make room if the kernel takes some now
    }
    if (room == 0) {
      entry->out.wanted = true;
      UpdateInterest(s, *entry);
      return Fail(EWOULDBLOCK);
    }
    taken = std::min(room, taken);
  }
  if (taken > 0) std::memcpy(entry->out.bytes.Back(), data, taken);
  entry->out.bytes.Commit(taken);
  OutputAdded(s, *entry);
  return static_cast<int>(taken);
}

// One write of everything the socket holds. A failure drops the output and is kept for Send and
// the close event; the read side is looked at at once, so that the close is not held up waiting
// for readiness that was reported already.
void PosixPlatform::FlushOut(Socket s, SocketEntry& entry) {
  if (entry.out.bytes.Empty() || entry.out.failed) return;
  const ssize_t sent = send(s, entry.out.bytes.Front(), entry.out.bytes.Size(), MSG_NOSIGNAL);
  if (sent > 0) {
    entry.out.bytes.Consume(static_cast<std::size_t>(sent));
  } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    entry.out.failed = true;
    entry.out.error = errno;
    entry.out.bytes.Clear();
  }
  if (entry.out.bytes.Empty() && entry.out.shutdown_after >= 0) {
    shutdown(s, entry.out.shutdown_after);
    entry.out.shutdown_after = -1;
  }
  if (entry.state == SocketState::kLingering) return;
  if (entry.out.wanted && (entry.out.failed || entry.out.bytes.Size() < kSendBufferBytes)) {
    entry.out.wanted = false;
    PostSocketEvent(s, entry, kFdWrite, 0);
  }
  if (entry.out.failed) {
    if ((entry.events.mask & kFdRead) != 0 && !entry.in.done) ReadAhead(s, entry);
    MaybeReportClose(s, entry);
  }
}

// One read of as much as the read-ahead can hold.
void PosixPlatform::ReadAhead(Socket s, SocketEntry& entry) {
  const std::size_t room = entry.in.bytes.MakeRoom(kReadAheadBytes);
  if (room == 0 || entry.in.done) return;
  const ssize_t got = recv(s, entry.in.bytes.Back(), room, 0);
  if (got > 0) {
    entry.in.bytes.Commit(static_cast<std::size_t>(got));
    if (!entry.in.reported) {
      entry.in.reported = true;
      if (!entry.in.queued) entry.in.queued = PostSocketEvent(s, entry, kFdRead, 0);
    }
  } else if (got == 0) {
    entry.in.done = true;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    entry.in.done = true;
    entry.in.error = errno;
    if (IsConnectionLost(errno)) entry.last_error = errno;
  }
}

// The close event, once the stream has ended and every byte of it has been handed out.
void PosixPlatform::MaybeReportClose(Socket s, SocketEntry& entry) {
  if (entry.state != SocketState::kOpen || (entry.events.mask & kFdRead) == 0) return;
  if (!entry.in.done || !entry.in.bytes.Empty()) return;
  Move(entry, SocketState::kEnded);
  const int error = entry.out.failed ? entry.out.error : entry.in.error;
  PostSocketEvent(s, entry, kFdClose, error != 0 ? error : entry.last_error);
}

int PosixPlatform::Recv(Socket s, void* buffer, int len, int flags) {
  SocketEntry* entry = FindUnclosed(s);
  if (entry == nullptr) return Fail(ENOTSOCK);
  if (len < 0) return Fail(EINVAL);
  if (!entry->in.bytes.Empty() && (flags & MSG_OOB) == 0) {
    const std::size_t n = std::min(entry->in.bytes.Size(), static_cast<std::size_t>(len));
    if (n > 0) std::memcpy(buffer, entry->in.bytes.Front(), n);
    if ((flags & MSG_PEEK) == 0) entry->in.bytes.Consume(n);
    // One read event per Recv while bytes remain, and never two waiting at once.
    entry->in.reported = false;
    if (!entry->in.bytes.Empty()) {
      entry->in.reported = true;
      if (!entry->in.queued) entry->in.queued = PostSocketEvent(s, *entry, kFdRead, 0);
    } else {
      MaybeReportClose(s, *entry);
      if (!dispatching_) UpdateInterest(s, *entry);
    }
    return static_cast<int>(n);
  }
  ssize_t got = recv(s, buffer, static_cast<std::size_t>(len), flags & (MSG_OOB | MSG_PEEK));
  int error = errno;
  // One Recv per read notification: only now may the next one be reported.
  entry->in.reported = false;
  if (got < 0 && IsConnectionLost(error)) entry->last_error = error;
  UpdateInterest(s, *entry);
  if (got < 0) return Fail(error);
  return static_cast<int>(got);
}

void PosixPlatform::FlushDirty() {
  // A failed write may post a close event, which then waits for the next round.
  for (std::size_t k = 0; k < dirty_.size(); ++k) {
    SocketEntry* entry = FindAny(dirty_[k]);
    if (entry == nullptr) continue;
    entry->out.flush_queued = false;
    FlushOut(dirty_[k], *entry);
  }
  dirty_.clear();
}

}  // namespace vexlo
