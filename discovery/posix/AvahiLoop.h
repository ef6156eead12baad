// The Avahi client library's main loop interface (AvahiPoll) on top of one epoll descriptor, so
// that a program's own loop (Qt's, or the terminal server's) can watch a single descriptor and
// hand Avahi its events on the program's thread: Fd() turns readable when a watched descriptor
// is ready or a timeout is due, and Dispatch() runs the callbacks. No thread of its own.
//
// Avahi's watches are descriptors with the poll(2) events wanted; several watches may share one
// descriptor (D-Bus keeps one for reading and one for writing), so the epoll set holds each
// descriptor once, with the union of what its watches want. Timeouts are absolute times on the
// clock of gettimeofday(), behind one timerfd on that clock. Callbacks may add and free watches
// and timeouts; freed ones are only marked during a dispatch and go when it ends.
#pragma once

#include <avahi-common/watch.h>

#include <memory>
#include <vector>

struct AvahiWatch;
struct AvahiTimeout;

namespace vexlo::discovery {

class AvahiLoop {
 public:
  AvahiLoop();
  ~AvahiLoop();
  AvahiLoop(const AvahiLoop&) = delete;
  AvahiLoop& operator=(const AvahiLoop&) = delete;

  const AvahiPoll* Api() const { return &api_; }
  // -1 when the loop could not be set up; then no client should be made on it.
  int Fd() const { return epoll_fd_; }
  // Runs the callbacks of the watches that are ready and the timeouts that are due. Never blocks.
  void Dispatch();

 private:
  static AvahiWatch* WatchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events,
                              AvahiWatchCallback callback, void* userdata);
  static void WatchUpdate(AvahiWatch* watch, AvahiWatchEvent events);
  static AvahiWatchEvent WatchGetEvents(AvahiWatch* watch);
  static void WatchFree(AvahiWatch* watch);
  static AvahiTimeout* TimeoutNew(const AvahiPoll* api, const struct timeval* tv,
                                  AvahiTimeoutCallback callback, void* userdata);
  static void TimeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv);
  static void TimeoutFree(AvahiTimeout* timeout);

  // Registers fd in the epoll set with the union of its live watches' events, or removes it.
  void Reregister(int fd);
  // Sets the timerfd to the earliest enabled timeout.
  void ArmTimer();
  // Deletes what was freed, when no dispatch is running.
  void Reap();

  AvahiPoll api_{};
  int epoll_fd_ = -1;
  int timer_fd_ = -1;
  bool dispatching_ = false;
  std::vector<std::unique_ptr<AvahiWatch>> watches_;
  std::vector<std::unique_ptr<AvahiTimeout>> timeouts_;
};

}  // namespace vexlo::discovery
