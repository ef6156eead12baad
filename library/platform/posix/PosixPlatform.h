// The real platform for Linux: POSIX sockets watched by one epoll set, a timer list behind one
// timerfd, and a message queue behind one eventfd.
//
// Socket readiness is turned into the reports of PlatformContract.h:
// a read event is reported again only after the handler has called Recv, an accept event only
// after Accept, a write event once when the connection comes up and then only after a send that
// would have blocked, a connect event once with the outcome of the attempt, and a close event once,
// after every byte the peer sent has been handed out by Recv.
//
// A connected socket behaves like a socket of a stack with buffers of its own:
// - Send copies into a send buffer of kSendBufferBytes and reports the bytes as taken. What the
//   handlers of one dispatch round sent to a socket leaves in one system call when the round ends
//   (a Send outside a round writes at once). Send reports would-block only when that buffer and
//   the kernel's are both full; one write event follows once there is room again.
// - A write that fails later is not lost: the close event carries its error, once everything
//   that had arrived from the peer was handed out, and every Send after that event reports it.
//   Until then Send takes bytes (and drops them: nothing can reach that peer any more).
// - Reading takes up to kReadAheadBytes from the kernel in one call; Recv hands them out in the
//   pieces asked for, and the read event comes again, one at a time, while some remain. A peer
//   that resets after sending: what reached this side is still handed out before the close.
// - Shutdown for sending with output still buffered sends the FIN after that output. CloseSocket
//   with output still buffered keeps the connection open in the background until the output is
//   written (then FIN), the peer fails, or kLingerMs pass; the socket number is released then.
//   The destructor gives such output one last, bounded try (kFinalFlushMs).
//
// The object is single-threaded: every call, including DispatchPending and RunFor, belongs on the
// thread that owns it. A GUI loop watches PollFd() and calls DispatchPending() when it turns
// readable; headless programs and tests call RunFor().
#pragma once

#include <chrono>
#include <cstddef>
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
  // The kernel's count of the bytes the peer acknowledged (TCP_INFO).
  std::int64_t BytesAcknowledged(Socket s) override;
  // The read-ahead and what the kernel holds (FIONREAD).
  std::int64_t BytesWaiting(Socket s) override;
  int AsyncSelect(Socket s, Endpoint endpoint, std::uint32_t msg, std::int32_t mask) override;
  int GetLastError() override;
  std::uint32_t InetAddr(const char* text) override;
  bool ResolveHost(const char* name, std::uint32_t& addr, unsigned timeout_ms) override;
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

  // Where this backend stands on the differences the contract allows.
  static constexpr PlatformDifferences kDifferences = kPosixDifferences;

  // Timers fire no faster than this, like the window timers the session was written for.
  static constexpr std::uint32_t kMinimumTimerMs = 10;
  // The send buffer and the read-ahead of one connected socket.
  static constexpr std::size_t kSendBufferBytes = 256 * 1024;
  static constexpr std::size_t kReadAheadBytes = 64 * 1024;
  // The most of a connection's output the kernel keeps unsent (TCP_NOTSENT_LOWAT). Left to
  // itself it grows a connection's send buffer to megabytes for a peer on a fast network, and
  // what waits there for a slow reader is out of the session's sight: it paces the senders
  // by what it holds itself, and would see a reader that takes 45 KB/s stand still for tens of
  // seconds while the kernel's buffer drained.
  static constexpr int kUnsentLimitBytes = 128 * 1024;
  // How long a closed socket may take to write the output it still held.
  static constexpr std::uint32_t kLingerMs = 10000;
  // How long the destructor waits, for all such sockets together.
  static constexpr std::uint32_t kFinalFlushMs = 1000;
  // How long a listener out of descriptors (EMFILE, ENFILE) waits before it looks again whether
  // one is free; until then it reports no accept event.
  static constexpr std::uint32_t kAcceptPauseMs = 100;

 private:
  // A socket's life, one state at a time (SocketEntry::state); the rest of an entry are facts of
  // its read side, its write side and its listener that hold independently of one another.
  //
  //   state          what it is                                  reports it may still make
  //   kIdle          created, neither listening nor connecting   -
  //   kListening     Listen succeeded                            FD_ACCEPT
  //   kConnecting    Connect in progress                         FD_CONNECT (and FD_WRITE)
  //   kFailed        the connect attempt failed                  -
  //   kOpen          connected, the peer's end not yet reported  FD_READ, FD_WRITE, FD_CLOSE
  //   kEnded         the peer's end reported (FD_CLOSE queued,   FD_WRITE
  //                  or not asked for by the mask)
  //   kEndDelivered  that FD_CLOSE has reached the endpoint      FD_WRITE
  //   kLingering     closed by its owner, still writing out      none; gone when written,
  //                                                              failed or kLingerMs passed
  //
  // The legal moves (Move asserts them in debug builds and the sanitizer run):
  //   kIdle        -> kListening            Listen
  //   kListening   -> kListening            Listen again (a new backlog)
  //   kIdle        -> kConnecting           Connect in progress
  //   kIdle        -> kOpen                 Connect done at once; Accept's new socket
  //   kConnecting  -> kOpen                 the connection came up: FD_CONNECT, then FD_WRITE
  //   kConnecting  -> kFailed               it did not: FD_CONNECT with the error
  //   kFailed      -> kConnecting, kOpen    Connect again
  //   kOpen        -> kEnded                the stream ended (FIN, reset, a failed write) and
  //                                         every byte read ahead was handed out; at once, bytes
  //                                         unread or not, when the mask has no FD_READ
  //   kEnded       -> kEndDelivered         the FD_CLOSE was handed to the endpoint
  //   kOpen, kEnded, kEndDelivered -> kLingering   CloseSocket with output still buffered
  // CloseSocket in any other case, and a lingering socket at its end, remove the entry.
  enum class SocketState {
    kIdle,
    kListening,
    kConnecting,
    kFailed,
    kOpen,
    kEnded,
    kEndDelivered,
    kLingering
  };
  static bool IsConnected(SocketState state) {
    return state == SocketState::kOpen || state == SocketState::kEnded ||
           state == SocketState::kEndDelivered || state == SocketState::kLingering;
  }
  static bool IsLegalMove(SocketState from, SocketState to);

  // Bytes in a fixed block allocated on first use: appended at the back, taken from the front.
  class ByteQueue {
   public:
    std::size_t Size() const { return tail_ - head_; }
    bool Empty() const { return head_ == tail_; }
    const std::uint8_t* Front() const { return data_.get() + head_; }
    // Room at the back: allocates capacity bytes on first use, and moves what is left to the
    // front first when that makes some.
    std::size_t MakeRoom(std::size_t capacity);
    // Whether n more bytes fit at the back as it is (nothing moved, nothing allocated).
    bool FitsAtBack(std::size_t n) const { return capacity_ - tail_ >= n; }
    std::uint8_t* Back() { return data_.get() + tail_; }
    void Commit(std::size_t n) { tail_ += n; }
    void Consume(std::size_t n);
    void Clear() { head_ = tail_ = 0; }

   private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
  };

  // Whom a socket reports to and what it was asked to report (AsyncSelect).
  struct Registration {
    bool registered = false;  // AsyncSelect has been called
    Endpoint endpoint = 0;
    std::uint32_t msg = 0;
    std::uint16_t mask = 0;
  };

  // The read side: what was read ahead and what the session has been told of it.
  struct Input {
    ByteQueue bytes;        // read ahead, not yet handed out by Recv
    bool reported = false;  // FD_READ posted; waits for Recv
    bool queued = false;    // an FD_READ waits in the queue
    bool done = false;      // the kernel said end of stream or failed (error)
    int error = 0;
  };

  // The write side: what Send took and how its writing out stands.
  struct Output {
    ByteQueue bytes;            // taken by Send, not yet written
    bool flush_queued = false;  // listed in dirty_ for the end of the round
    bool failed = false;        // a write failed with error; bytes are dropped
    int error = 0;
    bool wanted = false;      // a send would have blocked; FD_WRITE when there is room
    bool announced = false;   // the FD_WRITE of a fresh connection has been queued
    int shutdown_after = -1;  // SHUT_WR or SHUT_RDWR waiting for bytes to empty
  };

  // What the epoll set watches for the socket.
  struct Watch {
    std::uint32_t interest = 0;
    bool watched = false;  // the socket is in the set
  };

  struct SocketEntry {
    SocketState state = SocketState::kIdle;  // changed only by Move
    Registration events;
    Input in;
    Output out;
    Watch epoll;
    bool accept_reported = false;          // FD_ACCEPT queued; waits for Accept
    int last_error = 0;                    // a connection error seen by Send or Recv
    std::int64_t closing_deadline_ns = 0;  // kLingering: when the writing out is given up
    // kListening: out of descriptors, no FD_ACCEPT until then (PauseAccepting); 0 when not.
    std::int64_t accept_paused_until_ns = 0;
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
  // The socket's entry, unless it does not exist or its owner has closed it (kLingering): the
  // one every call of the owner's goes through.
  SocketEntry* FindUnclosed(Socket s);
  // The entry, lingering or not: for the platform's own work on a socket.
  SocketEntry* FindAny(Socket s);
  // The one way an entry's state changes.
  static void Move(SocketEntry& entry, SocketState to);
  void AddEntry(Socket s, SocketEntry entry);
  void EraseEntry(Socket s);
  int SendDirect(Socket s, SocketEntry& entry, const void* data, int len, int flags);
  // Send's way when the bytes do not simply go behind what the buffer holds (entry may be null).
  int SendSlow(Socket s, SocketEntry* entry, const void* data, int len, int flags);
  void OutputAdded(Socket s, SocketEntry& entry);
  bool InputPending(const SocketEntry& entry) const;
  void ReadAhead(Socket s, SocketEntry& entry);
  void FlushOut(Socket s, SocketEntry& entry);
  void MaybeReportClose(Socket s, SocketEntry& entry);
  void FlushDirty();
  void FinishClosing(Socket s);
  void ExpireClosing();
  void ReleaseNumber(Socket s);
  int QueuedFor(Socket s) const;
  MessageProc* FindProc(Endpoint endpoint);
  // No delay for small frames, and the keep-alive and unacknowledged-data limits (Platform.h).
  void TuneConnection(Socket s);
  // Ends each connection whose sent bytes have waited kUnacknowledgedTimeoutMs with nothing
  // heard from the peer; the dispatch rounds call it once a second at most.
  void NoticeSilentPeers(std::int64_t now_ns);
  void UpdateInterest(Socket s, SocketEntry& entry);
  // An accept that failed for want of a descriptor leaves the connection pending and the
  // listener readable: it is not watched until a descriptor is free again, as ResumeAccepting
  // finds at the end of each pause, so that the accept event does not come back at once, over
  // and over, while the shortage lasts. The session sees one failed accept per shortage.
  void PauseAccepting(Socket s, SocketEntry& entry);
  void ResumeAccepting(std::int64_t now_ns);
  bool PostSocketEvent(Socket s, SocketEntry& entry, std::uint16_t event, int error);
  void Enqueue(Queued item);
  // A queued message is done with (delivered or dropped): its timer may queue again, and the
  // number of the socket it names may be released. Forget is both.
  void ForgetTimer(const Queued& item);
  void ForgetSocket(const Queued& item);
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
  std::vector<SocketEntry*> by_number_;  // sockets_ entries by socket number, for the hot path
  // Closed sockets whose numbers are kept occupied until their queued messages are delivered,
  // so that a new socket cannot take the number and receive them.
  std::unordered_set<Socket> retired_;
  std::vector<int> queued_per_socket_;  // by socket number: messages naming it in the queue

  Endpoint next_endpoint_ = 1;
  std::unordered_map<Endpoint, std::shared_ptr<MessageProc>> endpoints_;
  // Procedures of endpoints deallocated during the round (one of them may be running).
  std::vector<std::shared_ptr<MessageProc>> retired_procs_;
  Endpoint cached_endpoint_ = 0;  // the endpoint FindProc found last, and its procedure
  MessageProc* cached_proc_ = nullptr;
  std::vector<Timer> timers_;
  std::deque<Queued> queue_;
  std::vector<Socket> dirty_;               // sockets given output in the current round
  std::int64_t next_silence_check_ns_ = 0;  // NoticeSilentPeers
  std::int64_t accept_resume_ns_ = 0;       // the earliest end of a listener's pause, or 0
};

}  // namespace vexlo
