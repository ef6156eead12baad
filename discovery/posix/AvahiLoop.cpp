/*
 * Avahi reaches this code through the function table filled in by the constructor, whose entries
 * record watches and timeouts and keep the epoll set and the timerfd in step with them. The epoll
 * descriptor is a wake-up signal: its events are not read, and Dispatch() polls the watched
 * descriptors itself, so that two watches on one descriptor each learn their own events. Ready
 * watches run before due timeouts. Freeing marks an entry dead, and Reap() deletes it once
 * Dispatch() no longer holds pointers to it.
 */
#include "discovery/posix/AvahiLoop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

// Held by unique_ptr, so the address Avahi keeps as its handle stays the same when the vector
// grows.
struct AvahiWatch {
  vexlo::discovery::AvahiLoop* loop;
  int fd;
  AvahiWatchEvent events;        // wanted
  AvahiWatchEvent revents = {};  // happened, at the last dispatch
  AvahiWatchCallback callback;
  void* userdata;
  bool dead = false;
};

struct AvahiTimeout {
  vexlo::discovery::AvahiLoop* loop;
  bool enabled;
  timeval when;
  AvahiTimeoutCallback callback;
  void* userdata;
  bool dead = false;
};

namespace vexlo::discovery {
namespace {

// Strict, so a timeout set for exactly now counts as due. 10 s 999999 µs is before 11 s 0 µs.
bool Before(const timeval& a, const timeval& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

AvahiLoop* LoopOf(const AvahiPoll* api) {
  return static_cast<AvahiLoop*>(api->userdata);
}

}  // namespace

AvahiLoop::AvahiLoop() {
  api_.userdata = this;
  api_.watch_new = WatchNew;
  api_.watch_update = WatchUpdate;
  api_.watch_get_events = WatchGetEvents;
  api_.watch_free = WatchFree;
  api_.timeout_new = TimeoutNew;
  api_.timeout_update = TimeoutUpdate;
  api_.timeout_free = TimeoutFree;
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  timer_fd_ = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = timer_fd_;
  // All or nothing: a partial setup is closed and both descriptors become -1, which makes
  // Reregister(), ArmTimer() and Dispatch() return at once.
  if (epoll_fd_ < 0 || timer_fd_ < 0 ||
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &event) != 0) {
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (timer_fd_ >= 0) close(timer_fd_);
    epoll_fd_ = timer_fd_ = -1;
  }
}

AvahiLoop::~AvahiLoop() {
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (timer_fd_ >= 0) close(timer_fd_);
}

AvahiWatch* AvahiLoop::WatchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events,
                                AvahiWatchCallback callback, void* userdata) {
  AvahiLoop* loop = LoopOf(api);
  loop->watches_.push_back(
      std::make_unique<AvahiWatch>(AvahiWatch{loop, fd, events, {}, callback, userdata}));
  AvahiWatch* watch = loop->watches_.back().get();
  loop->Reregister(fd);
  return watch;
}

void AvahiLoop::WatchUpdate(AvahiWatch* watch, AvahiWatchEvent events) {
  watch->events = events;
  watch->loop->Reregister(watch->fd);
}

AvahiWatchEvent AvahiLoop::WatchGetEvents(AvahiWatch* watch) {
  return watch->revents;
}

void AvahiLoop::WatchFree(AvahiWatch* watch) {
  // Marked first, so that Reregister() leaves this watch out of the union; Reap() comes last
  // because it may delete the watch.
  watch->dead = true;
  watch->loop->Reregister(watch->fd);
  watch->loop->Reap();
}

AvahiTimeout* AvahiLoop::TimeoutNew(const AvahiPoll* api, const struct timeval* tv,
                                    AvahiTimeoutCallback callback, void* userdata) {
  AvahiLoop* loop = LoopOf(api);
  loop->timeouts_.push_back(std::make_unique<AvahiTimeout>(
      AvahiTimeout{loop, tv != nullptr, tv != nullptr ? *tv : timeval{}, callback, userdata}));
  AvahiTimeout* timeout = loop->timeouts_.back().get();
  loop->ArmTimer();
  return timeout;
}

void AvahiLoop::TimeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv) {
  timeout->enabled = tv != nullptr;
  if (tv != nullptr) timeout->when = *tv;
  timeout->loop->ArmTimer();
}

void AvahiLoop::TimeoutFree(AvahiTimeout* timeout) {
  timeout->dead = true;
  timeout->loop->ArmTimer();
  timeout->loop->Reap();
}

void AvahiLoop::Reregister(int fd) {
  if (epoll_fd_ < 0) return;
  std::uint32_t wanted = 0;
  bool watched = false;
  for (const auto& watch : watches_) {
    if (watch->dead || watch->fd != fd) continue;
    watched = true;
    // A watch wanting POLLIN (1) and another wanting POLLOUT (4) give 5, the same bits in epoll.
    // Errors and hang-ups are reported unasked, so a descriptor whose watches want nothing stays
    // registered.
    wanted |= static_cast<std::uint32_t>(watch->events) & (EPOLLIN | EPOLLOUT);
  }
  epoll_event event{};
  event.events = wanted;
  event.data.fd = fd;
  if (!watched) {
    // The descriptor may be closed already, which took it out of the set.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  // ENOENT means the descriptor is new to the set, or was closed and its number reused, so it is
  // added instead.
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT)
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
}

void AvahiLoop::ArmTimer() {
  if (timer_fd_ < 0) return;
  const AvahiTimeout* earliest = nullptr;
  for (const auto& timeout : timeouts_)
    if (!timeout->dead && timeout->enabled &&
        (earliest == nullptr || Before(timeout->when, earliest->when)))
      earliest = timeout.get();
  // Stays all zero when no timeout is enabled, which disarms the timer.
  itimerspec alarm{};
  if (earliest != nullptr) {
    alarm.it_value.tv_sec = earliest->when.tv_sec;
    alarm.it_value.tv_nsec = static_cast<long>(earliest->when.tv_usec) * 1000;
    // A zero time would disarm the timer instead of firing it at once.
    if (alarm.it_value.tv_sec == 0 && alarm.it_value.tv_nsec == 0) alarm.it_value.tv_nsec = 1;
  }
  // An absolute time already past expires at once, so an overdue timeout still wakes the program's
  // loop.
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &alarm, nullptr);
}

void AvahiLoop::Reap() {
  if (dispatching_) return;
  std::erase_if(watches_, [](const auto& watch) { return watch->dead; });
  std::erase_if(timeouts_, [](const auto& timeout) { return timeout->dead; });
}

void AvahiLoop::Dispatch() {
  if (dispatching_ || epoll_fd_ < 0) return;
  dispatching_ = true;
  std::uint64_t expirations = 0;
  // Reading resets the expiration count; otherwise the epoll descriptor would stay readable. The
  // timerfd is non-blocking, so the loop ends when nothing is left.
  while (read(timer_fd_, &expirations, sizeof expirations) > 0) {
  }

  // The watches as they are now; those added by a callback wait for the next dispatch.
  std::vector<AvahiWatch*> watches;
  // fds[i] belongs to watches[i]; both skip dead watches together.
  std::vector<pollfd> fds;
  for (const auto& watch : watches_) {
    if (watch->dead) continue;
    watches.push_back(watch.get());
    fds.push_back(pollfd{watch->fd, static_cast<short>(watch->events), 0});
  }
  if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0) {
    for (std::size_t i = 0; i < watches.size(); ++i) {
      AvahiWatch* watch = watches[i];
      if (watch->dead || fds[i].revents == 0) continue;
      watch->revents = static_cast<AvahiWatchEvent>(fds[i].revents);
      watch->callback(watch, watch->fd, watch->revents, watch->userdata);
      // The watch may be freed by now: it stays in memory, marked, until the dispatch ends.
      watch->revents = {};
    }
  }

  timeval now{};
  // One clock reading serves the whole pass. With the list of due timeouts fixed beforehand, a
  // callback that keeps setting its timeout to now runs once per dispatch and cannot hold the loop
  // here.
  gettimeofday(&now, nullptr);
  std::vector<AvahiTimeout*> due;
  for (const auto& timeout : timeouts_)
    if (!timeout->dead && timeout->enabled && !Before(now, timeout->when))
      due.push_back(timeout.get());
  for (AvahiTimeout* timeout : due) {
    // A callback before this one may have freed or moved it.
    if (timeout->dead || !timeout->enabled || Before(now, timeout->when)) continue;
    // Cleared before the call, so that TimeoutUpdate() inside the callback can enable it again.
    timeout->enabled = false;  // a timeout fires once, until updated again
    timeout->callback(timeout, timeout->userdata);
  }

  // Must be cleared before Reap(), which does nothing while it is set. The timer is then armed
  // anew, since it has no interval and the fired timeouts are disabled.
  dispatching_ = false;
  Reap();
  ArmTimer();
}

}  // namespace vexlo::discovery
