#include "WinsockPlatform.h"

#include "HostLookup.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <mmsystem.h>
#include "WideText.h"
// clang-format on

#include <algorithm>
#include <climits>
#include <vector>

// user32 spells PostMessage as a macro; here it is the interface's name.
#undef PostMessage

namespace vexlo {

namespace {

// The platform's own message numbers, registered with the system so that no number an owner
// posts can be taken for one of them. What Winsock posts to an endpoint window is translated to
// the owner's message and the platform's socket number before the endpoint's procedure sees it;
// the close marker goes to the platform's own window behind the events of a closed socket.
const UINT kNativeSocketMessage = RegisterWindowMessageW(L"VexloPlatformSocketEvent");
const UINT kCloseMarker = RegisterWindowMessageW(L"VexloPlatformSocketClosed");
constexpr wchar_t kWindowClass[] = L"VexloPlatformEndpoint";
// Upper bound on the messages one DispatchPending delivers, so that handlers which keep posting
// to themselves cannot freeze the loop that calls it.
constexpr int kMaxDeliveriesPerDispatch = 4096;
constexpr Socket kFirstSocket = 0x100;

// Handlers of this thread now running: the queue is the thread's, whichever platform owns the
// window a message is for, so no dispatch may start from inside any of them.
thread_local int handler_depth = 0;

SOCKET Native(std::uintptr_t handle) {
  return static_cast<SOCKET>(handle);
}

HWND Window(Endpoint endpoint) {
  return reinterpret_cast<HWND>(endpoint);
}

// Option numbers of ws2ipdef.h that the mingw-w64 headers do not carry: the retransmission
// limit in seconds (every Windows with Winsock 2) and the keep-alive probe count (Windows 10
// 1703 and later; older systems refuse it and send their fixed ten probes).
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

// The keep-alive probes a system sends when their count cannot be set: ten on Windows before 10
// 1703. Under wine the count is the host's (nine on Linux) and cannot be set either.
constexpr DWORD kFixedKeepAliveProbes = 10;

// No delay for small frames, and the keep-alive and unacknowledged-data limits (Platform.h).
// Where the probe count is refused, the probes come closer together (3 s instead of 5 s), so
// that a quiet connection to a vanished peer still ends after about kUnacknowledgedTimeoutMs
// instead of after the fixed count at the usual interval (60 s on such a Windows, 55 s under
// wine on Linux). Where TCP_MAXRT is refused (wine), a connection whose sent data goes
// unacknowledged is left to the system's own retransmission limit (about 15 minutes on Linux):
// keep-alive probes go only over a connection with nothing in flight.
void TuneConnection(SOCKET s) {
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  const DWORD probes = kKeepAliveProbes;
  const bool count_set = setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT,
                                    reinterpret_cast<const char*>(&probes), sizeof(probes)) == 0;
  tcp_keepalive keepalive{};
  keepalive.onoff = 1;
  keepalive.keepalivetime = kKeepAliveIdleSeconds * 1000;
  keepalive.keepaliveinterval =
      count_set ? kKeepAliveIntervalSeconds * 1000
                : (kUnacknowledgedTimeoutMs - kKeepAliveIdleSeconds * 1000) / kFixedKeepAliveProbes;
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof(keepalive), nullptr, 0, &returned, nullptr,
           nullptr);
  // Once more after the keep-alive values, in case a system resets the count with them.
  if (count_set)
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof(probes));
  const DWORD seconds = kUnacknowledgedTimeoutMs / 1000;
  setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&seconds), sizeof(seconds));
}

static_assert(sizeof(SockAddrIn) == sizeof(sockaddr_in) && kAfInet == AF_INET,
              "the session's socket address is Winsock's sockaddr_in");

std::string ToUtf8(const std::wstring& wide) {
  return WideToUtf8(wide);
}

bool FromUtf8(const std::string& text, std::wstring* wide) {
  return CodePageToWide(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), text.size(), *wide);
}

}  // namespace

struct WinsockPlatform::EndpointData {
  WinsockPlatform* owner;
  HWND window;
  std::shared_ptr<MessageProc> proc;  // null for the platform's own window
};

struct WindowProcAccess {
  static LRESULT CALLBACK Proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto* data =
        reinterpret_cast<WinsockPlatform::EndpointData*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Creation and destruction messages come while the window has no owner attached.
    if (data == nullptr) return DefWindowProcW(window, msg, wparam, lparam);
    return data->owner->Deliver(*data, msg, wparam, lparam);
  }
};

namespace {

HWND CreateEndpointWindow() {
  return CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

void AttachData(HWND window, void* data) {
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(data));
}

}  // namespace

WinsockPlatform::WinsockPlatform() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &WindowProcAccess::Proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kWindowClass;
  // Every platform of the process shares the one class; a second registration just fails.
  RegisterClassExW(&window_class);
  HWND own = CreateEndpointWindow();
  if (own != nullptr) {
    own_data_ = std::make_unique<EndpointData>(EndpointData{this, own, nullptr});
    AttachData(own, own_data_.get());
    own_window_ = own;
  }
}

WinsockPlatform::~WinsockPlatform() {
  for (const auto& [s, entry] : sockets_) closesocket(Native(entry.handle));
  sockets_.clear();
  for (; started_ > 0; --started_) WSACleanup();
  for (const auto& [endpoint, data] : endpoints_) {
    AttachData(data->window, nullptr);
    DestroyWindow(data->window);
  }
  if (own_window_ != nullptr) {
    AttachData(static_cast<HWND>(own_window_), nullptr);
    DestroyWindow(static_cast<HWND>(own_window_));
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up, errors, addresses.

int WinsockPlatform::Startup(std::uint8_t major, std::uint8_t minor) {
  WSADATA data{};
  const int result = WSAStartup(MAKEWORD(major, minor), &data);
  if (result == 0) ++started_;
  return result;
}

int WinsockPlatform::Cleanup() {
  std::vector<Socket> open_sockets;
  open_sockets.reserve(sockets_.size());
  for (const auto& [s, entry] : sockets_) open_sockets.push_back(s);
  std::sort(open_sockets.begin(), open_sockets.end());
  for (Socket s : open_sockets) CloseSocket(s);
  if (started_ == 0) return Fail(WSANOTINITIALISED);
  --started_;
  return WSACleanup() == 0 ? 0 : FailFromWinsock();
}

int WinsockPlatform::GetLastError() {
  return last_error_;
}

int WinsockPlatform::Fail(int error) {
  last_error_ = error;
  return kSocketError;
}

int WinsockPlatform::FailFromWinsock() {
  const int error = WSAGetLastError();
  // A connect under way is reported as the one "not now" number, as everything else is.
  return Fail(error == WSAEINPROGRESS ? WSAEWOULDBLOCK : error);
}

bool WinsockPlatform::ResolveHost(const char* name, std::uint32_t& addr, unsigned timeout_ms) {
  return LookUpIpv4(name, addr, timeout_ms);
}

std::uint32_t WinsockPlatform::InetAddr(const char* text) {
  if (text == nullptr) return INADDR_NONE;
  return inet_addr(text);
}

std::uint16_t WinsockPlatform::Htons(std::uint16_t value) {
  return htons(value);
}

// ---------------------------------------------------------------------------------------------
// Sockets.

WinsockPlatform::SocketEntry* WinsockPlatform::Find(Socket s) {
  auto it = sockets_.find(s);
  return it == sockets_.end() ? nullptr : &it->second;
}

std::uintptr_t WinsockPlatform::NativeHandle(Socket s) const {
  auto it = sockets_.find(s);
  return it == sockets_.end() ? static_cast<std::uintptr_t>(INVALID_SOCKET) : it->second.handle;
}

Socket WinsockPlatform::Register(std::uintptr_t handle) {
  while (sockets_.count(next_socket_) != 0) {
    next_socket_ = next_socket_ == INT32_MAX ? kFirstSocket : next_socket_ + 1;
  }
  const Socket s = next_socket_;
  next_socket_ = next_socket_ == INT32_MAX ? kFirstSocket : next_socket_ + 1;
  sockets_[s] = SocketEntry{handle, 0, 0};
  by_handle_[handle] = s;
  return s;
}

void WinsockPlatform::Retire(Socket s, const SocketEntry& entry) {
  by_handle_.erase(entry.handle);
  std::deque<Retired>& waiting = retired_[entry.handle];
  waiting.push_back(Retired{s, entry.msg});
  // Winsock posts nothing for a socket once it is closed; what it posted before is ahead of the
  // marker in the thread's queue.
  if (own_window_ == nullptr ||
      !PostMessageW(static_cast<HWND>(own_window_), kCloseMarker, entry.handle, 0)) {
    waiting.pop_back();
    if (waiting.empty()) retired_.erase(entry.handle);
  }
}

Socket WinsockPlatform::CreateSocket(int family, int type, int protocol) {
  if (family != kAfInet) return Fail(WSAEAFNOSUPPORT);
  if (type != kSockStream) return Fail(WSAESOCKTNOSUPPORT);
  const SOCKET handle = socket(AF_INET, SOCK_STREAM, protocol);
  if (handle == INVALID_SOCKET) return FailFromWinsock();
  TuneConnection(handle);
  return Register(static_cast<std::uintptr_t>(handle));
}

int WinsockPlatform::Bind(Socket s, const SockAddrIn& addr, int addrlen) {
  SocketEntry* entry = Find(s);
  if (entry == nullptr) return Fail(WSAENOTSOCK);
  if (bind(Native(entry->handle), reinterpret_cast<const sockaddr*>(&addr), addrlen) != 0) {
    return FailFromWinsock();
  }
  return 0;
}

int WinsockPlatform::Listen(Socket s, int backlog) {
  SocketEntry* entry = Find(s);
  if (entry == nullptr) return Fail(WSAENOTSOCK);
  if (listen(Native(entry->handle), backlog) != 0) return FailFromWinsock();
  return 0;
}

// The session's address is the 16-byte IPv4 socket address of Winsock itself, so it is passed
// through as it is, and Winsock checks lengths and families.
Socket WinsockPlatform::Accept(Socket s, SockAddrIn* addr, int* addrlen) {
  SocketEntry* entry = Find(s);
  if (entry == nullptr) return Fail(WSAENOTSOCK);
  const SOCKET handle = accept(Native(entry->handle), reinterpret_cast<sockaddr*>(addr), addrlen);
  if (handle == INVALID_SOCKET) return FailFromWinsock();
  TuneConnection(handle);
  // The new socket carries the listener's registration until it is registered itself.
  const SocketEntry listener = *entry;
  const Socket accepted = Register(static_cast<std::uintptr_t>(handle));
  sockets_[accepted].msg = listener.msg;
  sockets_[accepted].endpoint = listener.endpoint;
  return accepted;
}

int WinsockPlatform::Connect(Socket s, const SockAddrIn& addr, int addrlen) {
  SocketEntry* entry = Find(s);
  if (entry == nullptr) return Fail(WSAENOTSOCK);
  if (connect(Native(entry->handle), reinterpret_cast<const sockaddr*>(&addr), addrlen) != 0) {
    return FailFromWinsock();
  }
  return 0;
}

int WinsockPlatform::Send(Socket s, const void* data, int len, int flags) {
  SocketEntry* entry = Find(s);
  if (entry == nullptr) return Fail(WSAENOTSOCK);
  if (len < 0) return Fail(WSAEINVAL);
  const int sent = send(Native(entry->handle), static_cast<const char*>(data), len, flags);
  return sent == SOCKET_ERROR ? FailFromWinsock() : sent;
}

int WinsockPlatform::Recv(Socket s, void* buffer, int len, int flags) {
  SocketEntry* entry = Find(s);
  if (entry == nullptr) return Fail(WSAENOTSOCK);
  if (len < 0) return Fail(WSAEINVAL);
  const int got = recv(Native(entry->handle), static_cast<char*>(buffer), len, flags);
  return got == SOCKET_ERROR ? FailFromWinsock() : got;
}

std::int64_t WinsockPlatform::BytesWaiting(Socket s) {
  SocketEntry* entry = Find(s);
  if (entry == nullptr) return 0;
  u_long queued = 0;
  return ioctlsocket(Native(entry->handle), FIONREAD, &queued) == 0
             ? static_cast<std::int64_t>(queued)
             : 0;
}

int WinsockPlatform::Shutdown(Socket s, int how) {
  SocketEntry* entry = Find(s);
  if (entry == nullptr) return Fail(WSAENOTSOCK);
  return shutdown(Native(entry->handle), how) == 0 ? 0 : FailFromWinsock();
}

int WinsockPlatform::CloseSocket(Socket s) {
  auto it = sockets_.find(s);
  if (it == sockets_.end()) return Fail(WSAENOTSOCK);
  const SocketEntry entry = it->second;
  sockets_.erase(it);
  const int result = closesocket(Native(entry.handle));
  const int error = WSAGetLastError();
  Retire(s, entry);
  return result == 0 ? 0 : Fail(error);
}

int WinsockPlatform::AsyncSelect(Socket s, Endpoint endpoint, std::uint32_t msg,
                                 std::int32_t mask) {
  SocketEntry* entry = Find(s);
  if (entry == nullptr) return Fail(WSAENOTSOCK);
  if (endpoints_.count(endpoint) == 0) return Fail(WSAEINVAL);
  if (WSAAsyncSelect(Native(entry->handle), Window(endpoint), kNativeSocketMessage, mask) != 0) {
    return FailFromWinsock();
  }
  entry->msg = msg;
  entry->endpoint = endpoint;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Endpoints and the message loop.

std::intptr_t WinsockPlatform::Deliver(EndpointData& data, std::uint32_t msg, std::uintptr_t wparam,
                                       std::intptr_t lparam) {
  if (msg == kCloseMarker && data.proc == nullptr) {
    auto it = retired_.find(wparam);
    if (it != retired_.end()) {
      it->second.pop_front();
      if (it->second.empty()) retired_.erase(it);
    }
    return 0;
  }
  if (data.proc == nullptr) return DefWindowProcW(data.window, msg, wparam, lparam);
  TMessage message{msg, wparam, lparam, 0};
  if (msg == kNativeSocketMessage) {
    // Events of a closed socket come first, under its own number.
    auto retired = retired_.find(wparam);
    if (retired != retired_.end()) {
      message.Msg = retired->second.front().msg;
      message.WParam = static_cast<std::uintptr_t>(retired->second.front().socket);
    } else {
      auto current = by_handle_.find(wparam);
      if (current == by_handle_.end()) return 0;
      message.Msg = sockets_.at(current->second).msg;
      message.WParam = static_cast<std::uintptr_t>(current->second);
    }
    if (message.Msg == 0) return 0;
  }
  // The procedure may deallocate its own endpoint; this reference keeps it alive until it ends.
  std::shared_ptr<MessageProc> proc = data.proc;
  ++handler_depth;
  if (*proc) (*proc)(message);
  --handler_depth;
  return message.Result;
}

Endpoint WinsockPlatform::AllocateEndpoint(MessageProc proc) {
  HWND window = CreateEndpointWindow();
  if (window == nullptr) return 0;
  auto data = std::make_unique<EndpointData>(
      EndpointData{this, window, std::make_shared<MessageProc>(std::move(proc))});
  AttachData(window, data.get());
  const Endpoint endpoint = reinterpret_cast<Endpoint>(window);
  endpoints_[endpoint] = std::move(data);
  return endpoint;
}

void WinsockPlatform::DeallocateEndpoint(Endpoint endpoint) {
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return;
  // Detached first: destroying the window sends it messages at once, and they are not the
  // session's. Its timers end with it; what was posted to it is never dispatched.
  AttachData(it->second->window, nullptr);
  DestroyWindow(it->second->window);
  endpoints_.erase(it);
}

std::intptr_t WinsockPlatform::DefaultProc(Endpoint endpoint, std::uint32_t msg,
                                           std::uintptr_t wparam, std::intptr_t lparam) {
  return DefWindowProcW(Window(endpoint), msg, wparam, lparam);
}

std::uintptr_t WinsockPlatform::SetTimer(Endpoint endpoint, std::uintptr_t id, std::uint32_t ms) {
  if (endpoints_.count(endpoint) == 0) return 0;
  return ::SetTimer(Window(endpoint), id, ms, nullptr);
}

bool WinsockPlatform::KillTimer(Endpoint endpoint, std::uintptr_t id) {
  if (endpoints_.count(endpoint) == 0) return false;
  return ::KillTimer(Window(endpoint), id) != 0;
}

void WinsockPlatform::PostMessage(Endpoint endpoint, std::uint32_t msg, std::uintptr_t wparam,
                                  std::intptr_t lparam) {
  if (endpoints_.count(endpoint) == 0) return;
  PostMessageW(Window(endpoint), msg, wparam, lparam);
}

void WinsockPlatform::DispatchPending() {
  if (handler_depth > 0) return;
  MSG msg{};
  for (int delivered = 0;
       delivered < kMaxDeliveriesPerDispatch && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
       ++delivered) {
    if (msg.message == WM_QUIT) {
      // Left for the loop that owns the thread.
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    DispatchMessageW(&msg);
  }
}

bool WinsockPlatform::WaitForMessage(std::chrono::milliseconds timeout) {
  MSG msg{};
  if (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) return true;
  const auto wait = std::clamp<long long>(timeout.count(), 0, INT_MAX - 1);
  MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(wait), QS_ALLINPUT,
                              MWMO_INPUTAVAILABLE);
  return PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE) != 0;
}

bool WinsockPlatform::RunFor(std::chrono::milliseconds limit, std::function<bool()> done) {
  if (handler_depth > 0) return done && done();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    DispatchPending();
    if (done && done()) return true;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto wait = std::min<long long>(left.count(), INT_MAX - 1);
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(wait), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
}

// ---------------------------------------------------------------------------------------------
// Clock and files.

std::uint32_t WinsockPlatform::TimeGetTime() {
  return timeGetTime();
}

void WinsockPlatform::TimeBeginPeriod(unsigned ms) {
  timeBeginPeriod(ms);
}

void WinsockPlatform::TimeEndPeriod(unsigned ms) {
  timeEndPeriod(ms);
}

std::string WinsockPlatform::ExecutableFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return std::string();
    if (size < path.size()) {
      path.resize(size);
      break;
    }
    if (path.size() >= 32768) return std::string();
    path.resize(path.size() * 2);
  }
  const std::size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return std::string();
  return ToUtf8(path.substr(0, separator + 1));
}

bool WinsockPlatform::WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::wstring wide;
  if (!FromUtf8(path, &wide) || wide.empty()) return false;
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  std::size_t written = 0;
  while (ok && written < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
    DWORD done = 0;
    ok = WriteFile(file, bytes.data() + written, chunk, &done, nullptr) != 0 && done > 0;
    written += done;
  }
  if (!CloseHandle(file)) ok = false;
  return ok;
}

}  // namespace vexlo
