// A scriptable platform for tests: no operating system underneath. The test decides what each
// call returns and which error is then pending, feeds received bytes and incoming connections,
// posts socket events, advances a virtual clock that fires the timers, and reads back every call
// made with its arguments ("send(101,1024)").
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform.h"

namespace vexlo {

class FakePlatform : public Platform {
 public:
  struct Call {
    std::string name;
    std::vector<long long> args;
    std::string Text() const;  // "name(arg,arg)"
  };
  // A scripted outcome: the call returns value; when value is -1 the pending error is error.
  struct Outcome {
    int value;
    int error;
  };
  struct Timer {
    Endpoint endpoint;
    std::uintptr_t id;
    std::uint32_t interval;
    std::uint64_t due;  // virtual milliseconds
  };
  struct Registration {
    Endpoint endpoint;
    std::uint32_t msg;
    std::int32_t mask;
  };

  // The calls Script knows, in the order of their names below.
  enum class ScriptedCall : std::size_t {
    kStartup,
    kSocket,
    kBind,
    kListen,
    kAccept,
    kConnect,
    kSend,
    kRecv,
    kShutdown,
    kCloseSocket,
    kAsyncSelect,
    kSetTimer,
  };
  static constexpr std::size_t kScriptedCalls = 12;
  static constexpr Socket kAnySocket = -1;

  // Queues the outcome of the next call of that name ("socket", "bind", "listen", "accept",
  // "connect", "send", "recv", "shutdown", "closesocket", "asyncselect", "settimer", "startup").
  // For "send" and "recv", "send#101" scripts the next call on socket 101 only; it is used before
  // the general script. A "send" outcome of n >= 0 accepts min(n, offered) bytes.
  // A key of another name, or with anything but a socket number after '#', throws
  // std::invalid_argument.
  void Script(const std::string& call, int value, int error = 0);

  // Bytes the next recv calls on s return (at most what each call asks for).
  void Feed(Socket s, const std::string& bytes);
  // Once fed bytes are used up, recv on s returns 0 (end of stream) instead of would-block.
  void SetPeerClosed(Socket s) { peer_closed_.insert(s); }
  // Makes send on s take at most bytes more (then report would-block), as a socket whose peer
  // has stopped reading; a negative room is no limit, the default.
  void SetSendRoom(Socket s, long long bytes) { send_room_[s] = bytes; }
  // Gives s bytes more room and posts FD_WRITE, as a socket does once its peer has read.
  void AddSendRoom(Socket s, long long bytes);
  long long SendRoom(Socket s) const {
    auto it = send_room_.find(s);
    return it == send_room_.end() ? -1 : it->second;
  }
  // What BytesAcknowledged reports for s from now on; unset (or negative), it reports -1, as a
  // system that does not tell.
  void SetAcknowledged(Socket s, long long bytes) { acknowledged_[s] = bytes; }
  // A connection for the next accept to take, coming from addr.
  void QueueIncoming(SockAddrIn addr) { incoming_.push_back(addr); }

  // Posts a socket event for s to the endpoint s is registered with (or the only endpoint).
  void PostSocketEvent(Socket s, std::uint16_t event, std::uint16_t error = 0);
  // Delivers queued messages in order, each after the previous handler returned, until none is
  // left (or limit messages were delivered). Returns how many were delivered.
  std::size_t DispatchAll(std::size_t limit = 100000);
  // Feeds bytes to s and posts FD_READ, dispatching, until the fed bytes are taken (bounded).
  void Deliver(Socket s, const std::string& bytes);
  // Moves the virtual clock on by ms, firing due timers in time order and dispatching after each.
  void Advance(std::uint32_t ms);

  // What the session did.
  const std::vector<Call>& Calls() const { return calls_; }
  std::vector<std::string> CallTexts() const;
  std::vector<std::string> CallTexts(const std::string& name) const;
  void ClearCalls() { calls_.clear(); }
  std::string& Sent(Socket s) { return sent_[s]; }  // bytes accepted by send on s
  std::vector<int> Offered(Socket s) const;         // byte counts offered by each send on s
  bool IsOpen(Socket s) const { return open_.count(s) != 0; }
  const std::map<Socket, Registration>& Registrations() const { return registrations_; }
  const std::vector<Timer>& Timers() const { return timers_; }
  bool TimerRuns(std::uintptr_t id) const;
  std::map<std::string, std::string>& Files() { return files_; }  // written by WriteWholeFile
  // The names ResolveHost knows, with their addresses in network byte order.
  void AddHost(const std::string& name, std::uint32_t addr) { hosts_[name] = addr; }
  int PeriodDepth() const { return period_depth_; }   // TimeBeginPeriod minus TimeEndPeriod
  Socket NextSocket() const { return next_socket_; }  // what the next socket or accept returns

  // The environment.
  // Sets the virtual time since the fake started, without firing timers.
  void SetClock(std::uint64_t ms) { clock_ms_ = ms; }
  // Added to the virtual time by TimeGetTime (to test the wrap).
  void SetClockBase(std::uint32_t base) { clock_base_ = base; }
  void SetExecutableFolder(const std::string& folder) { exe_folder_ = folder; }
  // Whether WriteWholeFile also writes the files for real.
  void SetWriteFilesToDisk(bool on) { write_files_to_disk_ = on; }
  // Whether calls (and the byte counts offered to send) are recorded; a long-running driver that
  // never reads them back turns it off.
  void SetRecordCalls(bool on) { record_calls_ = on; }
  // Whether the bytes send accepts are kept for Sent(); a driver that checks them as they are
  // sent turns it off.
  void SetKeepSent(bool on) { keep_sent_ = on; }

  // Platform.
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
  std::int64_t BytesAcknowledged(Socket s) override;
  std::int64_t BytesWaiting(Socket s) override;  // what was fed and not yet received
  int AsyncSelect(Socket s, Endpoint endpoint, std::uint32_t msg, std::int32_t mask) override;
  int GetLastError() override { return last_error_; }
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

 protected:
  // Records a call, while calls are recorded.
  void Record(const char* name, std::initializer_list<long long> args);

 private:
  // Takes the next scripted outcome of call, if any: for a call on a socket, the script for that
  // socket before the general one.
  bool TakeScript(ScriptedCall call, Outcome& out, Socket s = kAnySocket);
  int Fail(int error) {
    last_error_ = error;
    return -1;
  }

  // Outcomes by call and socket (kAnySocket for the call's general script), and how many of
  // each call wait, so that a call nobody scripted costs one look.
  std::map<std::pair<std::size_t, Socket>, std::deque<Outcome>> script_;
  std::array<std::size_t, kScriptedCalls> waiting_{};
  std::map<Socket, std::string> inbox_;
  std::set<Socket> peer_closed_;
  std::map<Socket, std::string> sent_;
  std::map<Socket, long long> send_room_;
  std::map<Socket, long long> acknowledged_;
  std::map<Socket, std::vector<int>> offered_;
  std::deque<SockAddrIn> incoming_;
  std::set<Socket> open_;
  std::map<Socket, Registration> registrations_;
  std::map<Endpoint, MessageProc> endpoints_;
  Endpoint next_endpoint_ = 1;
  std::deque<std::pair<Endpoint, TMessage>> queue_;
  std::vector<Timer> timers_;
  int last_error_ = 0;
  std::vector<Call> calls_;
  std::uint64_t clock_ms_ = 0;
  std::uint32_t clock_base_ = 0;
  std::string exe_folder_ = "/fake/bin/";
  std::map<std::string, std::string> files_;
  std::map<std::string, std::uint32_t> hosts_;
  bool write_files_to_disk_ = false;
  int period_depth_ = 0;
  Socket next_socket_ = 100;
  bool record_calls_ = true;
  bool keep_sent_ = true;
};

// Error numbers the fake hands out for calls that are not scripted.
constexpr int kFakeBadHandle = 9;  // EBADF

}  // namespace vexlo
