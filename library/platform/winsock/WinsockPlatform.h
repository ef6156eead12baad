// The real platform for Windows: Winsock 2 sockets reporting through WSAAsyncSelect to
// message-only windows, window timers, the multimedia clock, and the thread's message queue.
//
// Each endpoint is a message-only window of its own; socket events, timers and posted messages
// all go through the thread's one message queue and reach the endpoint's procedure from
// DispatchMessage, one at a time. The one-shot rules of the socket events (a read reported again
// only after Recv, an accept only after Accept, a write once when connected and then only after
// a send that would have blocked) are Winsock's own.
//
// Socket numbers are the platform's, not Winsock's handles: Winsock hands a closed socket's
// handle to the next socket at once, while events posted for the closed one may still wait in
// the queue. Every socket therefore gets a number of its own, and an event that was posted
// before its socket was closed is delivered under the old number, never the new socket's.
//
// The object belongs to the thread that creates it: every call, and the message loop that
// delivers its messages, runs there.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "Platform.h"

namespace vexlo {

class WinsockPlatform : public Platform {
 public:
  // Where this backend stands on the differences the contract allows (PlatformContract.h).
  static constexpr PlatformDifferences kDifferences = kWinsockDifferences;

  WinsockPlatform();
  ~WinsockPlatform() override;
  WinsockPlatform(const WinsockPlatform&) = delete;
  WinsockPlatform& operator=(const WinsockPlatform&) = delete;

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
  // Not told here: the session counts what the socket took from it.
  std::int64_t BytesAcknowledged(Socket) override { return -1; }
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

  // The folder as UTF-8, with its trailing backslash; WriteWholeFile takes UTF-8 paths.
  std::string ExecutableFolder() override;
  bool WriteWholeFile(const std::string& path, const std::string& bytes) override;

  // Delivers every message waiting in this thread's queue, without blocking. A call from inside
  // a handler does nothing, as does a call that finds a quit request (which stays queued).
  void DispatchPending();

  // Waits and dispatches until done() returns true (checked after every dispatch) or limit has
  // passed. Returns whether done() became true; without done it simply runs for limit.
  bool RunFor(std::chrono::milliseconds limit, std::function<bool()> done = {});

  // Whether a message waits in this thread's queue, waiting up to timeout for one.
  bool WaitForMessage(std::chrono::milliseconds timeout);

  // The Winsock handle behind one of this platform's sockets (INVALID_SOCKET as ~0 for none).
  std::uintptr_t NativeHandle(Socket s) const;

 private:
  struct SocketEntry {
    std::uintptr_t handle;  // the Winsock SOCKET
    std::uint32_t msg;      // the message the owner registered for; 0 until AsyncSelect
    Endpoint endpoint;
  };

  // A closed socket whose events may still wait in the queue: they keep its number until the
  // marker posted behind them comes back.
  struct Retired {
    Socket socket;
    std::uint32_t msg;
  };

  struct EndpointData;
  friend struct WindowProcAccess;

  int Fail(int error);
  int FailFromWinsock();
  SocketEntry* Find(Socket s);
  Socket Register(std::uintptr_t handle);
  void Retire(Socket s, const SocketEntry& entry);
  // What the window procedure does with one message for one of this platform's windows.
  std::intptr_t Deliver(EndpointData& data, std::uint32_t msg, std::uintptr_t wparam,
                        std::intptr_t lparam);

  int last_error_ = 0;
  int started_ = 0;             // WSAStartup calls not yet matched by WSACleanup
  void* own_window_ = nullptr;  // the platform's own window, for the close markers
  std::unique_ptr<EndpointData> own_data_;
  Socket next_socket_ = 0x100;

  std::unordered_map<Socket, SocketEntry> sockets_;
  std::unordered_map<std::uintptr_t, Socket> by_handle_;
  std::unordered_map<std::uintptr_t, std::deque<Retired>> retired_;
  std::unordered_map<Endpoint, std::unique_ptr<EndpointData>> endpoints_;
};

}  // namespace vexlo
