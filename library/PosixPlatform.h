// The real platform for Linux: POSIX sockets watched by one epoll set, a timer list behind one
// timerfd, and a message queue behind one eventfd.
//
// Socket readiness is turned into the same one-shot notifications the session is written for:
// a read event is reported again only after the handler has called Recv, an accept event only
// after Accept, a write event once when the connection comes up and then only after a send that
// would have blocked, a connect event once with the outcome of the attempt, and a close event once,
// after every byte the peer sent has been announced. Everything is queued and handed to the
// endpoints one message at a time, never from inside another handler.
//
// The object is single-threaded: every call, including DispatchPending and RunFor, belongs on the
// thread that owns it. A GUI loop watches PollFd() and calls DispatchPending() when it turns
// readable; headless programs and tests call RunFor().
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform.h"

namespace vexlo {

class PosixPlatform : public Platform {
 public:
  PosixPlatform();
  ~PosixPlatform() override;
  PosixPlatform(const PosixPlatform&) = delete;
  PosixPlatform& operator=(const PosixPlatform&) = delete;

  int Startup(std::uint8_t major, std::uint8_t minor) override;
  int Cleanup() override;

  Socket CreateSocket(int family, int type, int protocol) override;
  int Bind(Socket s, const SockAddrIn& addr, int addrlen) override;
  int Listen(Socket s, int backlog) override;
  Socket Accept(Socket s, SockAddrIn* addr, int* addrlen) override;
  int Connect(Socket s, const SockAddrIn& addr, int addrlen) override;
  int Send(Socket s, const void* data, int len, int flags) override;
  int Recv(Socket s, void* buffer, int len, int flags) override;
  int Shutdown(Socket s, int how) override;
  int CloseSocket(Socket s) override;
  int AsyncSelect(Socket s, Endpoint endpoint, std::uint32_t msg, std::int32_t mask) override;
  int GetLastError() override;
  std::uint32_t InetAddr(const char* text) override;
  std::uint16_t Htons(std::uint16_t value) override;

  Endpoint AllocateEndpoint(MessageProc proc) override;
  void DeallocateEndpoint(Endpoint endpoint) override;
  std::intptr_t DefaultProc(Endpoint endpoint, std::uint32_t msg, std::uintptr_t wparam,
                            std::intptr_t lparam) override;
  std::uintptr_t SetTimer(Endpoint endpoint, std::uintptr_t id, std::uint32_t ms) override;
  bool KillTimer(Endpoint endpoint, std::uintptr_t id) override;
  void PostMessage(Endpoint endpoint, std::uint32_t msg, std::uintptr_t wparam,
                   std::intptr_t lparam) override;

  std::uint32_t TimeGetTime() override;
  void TimeBeginPeriod(unsigned ms) override;
  void TimeEndPeriod(unsigned ms) override;

  std::string ExecutableFolder() override;
  bool WriteWholeFile(const std::string& path, const std::string& bytes) override;

  // One descriptor that is readable whenever something waits: a ready socket, a due timer or a
  // queued message. It stays readable until DispatchPending has dealt with it.
  int PollFd() const { return epoll_fd_; }

  // Collects ready sockets and due timers into the queue, then delivers queued messages one at a
  // time until the queue is empty. Never blocks. A call from inside a handler does nothing.
  void DispatchPending();

  // Waits and dispatches until done() returns true (checked after every dispatch) or limit has
  // passed. Returns whether done() became true; without done it simply runs for limit.
  bool RunFor(std::chrono::milliseconds limit, std::function<bool()> done = {});

  // Timers fire no faster than this, like the window timers the session was written for.
  static constexpr std::uint32_t kMinimumTimerMs = 10;

 private:
  enum class SocketState { kIdle, kListening, kConnecting, kConnected, kFailed };

  struct SocketEntry {
    SocketState state = SocketState::kIdle;
    bool registered = false;  // AsyncSelect has been called
    Endpoint endpoint = 0;
    std::uint32_t msg = 0;
    std::uint16_t mask = 0;
    bool read_reported = false;    // FD_READ queued; waits for Recv
    bool accept_reported = false;  // FD_ACCEPT queued; waits for Accept
    bool write_wanted = false;     // a send would have blocked; FD_WRITE when there is room
    bool write_announced = false;  // the FD_WRITE of a fresh connection has been queued
    bool close_reported = false;   // FD_CLOSE queued (or the socket is finished)
    int last_error = 0;            // a connection error seen by Send or Recv
    std::uint32_t interest = 0;    // what the epoll set watches for this socket
    bool in_epoll = false;
  };

  struct Timer {
    Endpoint endpoint;
    std::uintptr_t id;
    std::int64_t interval_ns;
    std::int64_t deadline_ns;
    bool queued;  // a WM_TIMER of this timer waits in the queue
  };

  struct Queued {
    Endpoint endpoint;
    TMessage message;
    Socket socket;  // the socket a socket event is about, or kInvalidSocket
    bool timer;
  };

  int Fail(int error);
  SocketEntry* Find(Socket s);
  void SetNoDelay(Socket s);
  void UpdateInterest(Socket s, SocketEntry& entry);
  bool PostSocketEvent(Socket s, SocketEntry& entry, std::uint16_t event, int error);
  void Enqueue(Queued item);
  void Forget(const Queued& item);
  template <typename Pred>
  void DropQueued(Pred pred);
  void HandleReadiness(Socket s, std::uint32_t events);
  void CollectReady();
  void CollectTimers();
  void ArmTimerFd();
  void SignalQueue();
  void ClearQueueSignal();
  Timer* FindTimer(Endpoint endpoint, std::uintptr_t id);

  int epoll_fd_ = -1;
  int event_fd_ = -1;        // readable while messages are queued
  int timer_fd_ = -1;        // fires at the earliest timer deadline
  int placeholder_fd_ = -1;  // holds the number of a closed socket while messages name it
  bool queue_signalled_ = false;
  bool dispatching_ = false;
  int last_error_ = 0;

  std::unordered_map<Socket, SocketEntry> sockets_;
  // Closed sockets whose numbers are kept occupied until their queued messages are delivered,
  // so that a new socket cannot take the number and receive them.
  std::unordered_set<Socket> retired_;
  std::unordered_map<Socket, int> queued_per_socket_;

  Endpoint next_endpoint_ = 1;
  std::unordered_map<Endpoint, std::shared_ptr<MessageProc>> endpoints_;
  std::vector<Timer> timers_;
  std::deque<Queued> queue_;
};

}  // namespace vexlo
