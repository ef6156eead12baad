// The epoll platform's loop: start-up and the descriptors it waits on, endpoints, the message
// queue, timers and the dispatch rounds, the clock and the log file. The sockets are in
// PosixSocket.cpp, their buffers in PosixBuffers.cpp.
#include "PosixPlatform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>
#include <utility>

#include "HostLookup.h"
#include "PosixSystem.h"

namespace vexlo {

using posix::MapError;
using posix::NowNs;

namespace {

constexpr std::uint32_t kMaximumTimerMs = 0x7FFFFFFF;
// Upper bound on the messages one DispatchPending delivers, so that handlers which keep posting
// to themselves cannot freeze the loop that calls it; whatever is left keeps PollFd readable.
constexpr int kMaxDeliveriesPerDispatch = 4096;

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
    while (!entry.out.bytes.Empty() && !entry.out.failed) {
      const std::int64_t left = give_up - NowNs();
      if (left <= 0) break;
      pollfd pfd{fd, POLLOUT, 0};
      if (poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left / 1000000, 1))) <= 0) break;
      FlushOut(fd, entry);
    }
    if (entry.out.bytes.Empty() && entry.out.shutdown_after >= 0) {
      shutdown(fd, entry.out.shutdown_after);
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
  if (!timers_.empty() || accept_resume_ns_ != 0) {
    std::int64_t earliest = accept_resume_ns_ != 0 ? accept_resume_ns_ : INT64_MAX;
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
  ResumeAccepting(NowNs());
  for (int delivered = 0; !queue_.empty() && delivered < kMaxDeliveriesPerDispatch; ++delivered) {
    Queued item = std::move(queue_.front());
    queue_.pop_front();
    // A timer may queue its next expiry while its handler runs.
    ForgetTimer(item);
    if (!item.timer && item.socket != kInvalidSocket) {
      if (SocketEntry* entry = FindUnclosed(item.socket)) {
        const std::uint16_t event = SelectEvent(item.message.LParam);
        if (event == kFdRead) entry->in.queued = false;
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
  if (!timers_.empty() || accept_resume_ns_ != 0) ArmTimerFd();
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
