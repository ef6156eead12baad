/*
 * Stands in for the operating system's sockets, timers, message queue and clock with state held in
 * memory. A scriptable call records itself, takes the outcome Script queued for it, if one waits,
 * and otherwise answers from that state; most failures go through Fail, which leaves the error for
 * GetLastError. Socket events and timer ticks don't call a handler directly: PostMessage queues
 * them and DispatchAll hands them over, so a test that posts an event itself must dispatch
 * afterwards, while Deliver and Advance do both.
 */
#include "FakePlatform.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vexlo {

std::string FakePlatform::Call::Text() const {
  std::string text = name + "(";
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k > 0) text += ",";
    text += std::to_string(args[k]);
  }
  return text + ")";
}

namespace {

// The names Script takes, in the order of FakePlatform::ScriptedCall.
constexpr std::string_view kScriptedCallNames[] = {
    "startup", "socket", "bind",     "listen",      "accept",      "connect",
    "send",    "recv",   "shutdown", "closesocket", "asyncselect", "settimer"};
// These asserts keep the table, the count and the last enumerator in step, but not the order: two
// swapped names would still compile and script the wrong call.
static_assert(std::size(kScriptedCallNames) == FakePlatform::kScriptedCalls);
static_assert(static_cast<std::size_t>(FakePlatform::ScriptedCall::kSetTimer) + 1 ==
              FakePlatform::kScriptedCalls);

}  // namespace

// The whole key is checked before anything is queued, so a throw leaves the scripts as they were.
// "send#101" goes under {6, 101} and plain "send" under {6, kAnySocket}, 6 being the place of
// "send" in the table.
void FakePlatform::Script(const std::string& call, int value, int error) {
  // "send#101": the name, then the socket it is for.
  const std::string_view text(call);
  const std::size_t hash = text.find('#');
  // Without a '#', hash is npos and substr takes the whole text.
  const std::string_view name = text.substr(0, hash);
  Socket socket = kAnySocket;
  if (hash != std::string_view::npos) {
    const char* first = text.data() + hash + 1;
    const char* last = text.data() + text.size();
    const auto [end, failure] = std::from_chars(first, last, socket);
    // from_chars stops at the first character that is no digit, so end != last is what rejects
    // "send#10x".
    if (failure != std::errc{} || end != last || first == last)
      throw std::invalid_argument("no socket number in the script key \"" + call + "\"");
  }
  const auto* known = std::find(std::begin(kScriptedCallNames), std::end(kScriptedCallNames), name);
  if (known == std::end(kScriptedCallNames))
    throw std::invalid_argument("no call of the fake is named \"" + call + "\"");
  const auto kind = static_cast<std::size_t>(known - std::begin(kScriptedCallNames));
  script_[{kind, socket}].push_back(Outcome{value, error});
  ++waiting_[kind];
}

// Only appends: no event is posted, so a session waiting for FD_READ learns of the bytes through
// PostSocketEvent or Deliver.
void FakePlatform::Feed(Socket s, const std::string& bytes) {
  inbox_[s] += bytes;
}

void FakePlatform::PostSocketEvent(Socket s, std::uint16_t event, std::uint16_t error) {
  Endpoint endpoint = 0;
  std::uint32_t msg = kSocketMessage;
  // An unregistered socket falls back to the lowest-numbered endpoint and kSocketMessage. With no
  // endpoint at all the message goes to 0, a number AllocateEndpoint doesn't start from, and
  // DispatchAll drops it. The registered mask is not consulted.
  auto reg = registrations_.find(s);
  if (reg != registrations_.end()) {
    endpoint = reg->second.endpoint;
    msg = reg->second.msg;
  } else if (!endpoints_.empty()) {
    endpoint = endpoints_.begin()->first;
  }
  PostMessage(endpoint, msg, static_cast<std::uintptr_t>(s), MakeSelectLParam(event, error));
}

// Messages that handlers post while this runs are delivered in the same run, so limit is what
// stops a handler that keeps posting to itself. Messages for a freed endpoint are dropped without
// counting.
std::size_t FakePlatform::DispatchAll(std::size_t limit) {
  std::size_t delivered = 0;
  while (!queue_.empty() && delivered < limit) {
    auto [endpoint, message] = queue_.front();
    // Copied and popped before the handler runs, so a handler that dispatches again goes on with
    // the next message instead of repeating this one.
    queue_.pop_front();
    auto target = endpoints_.find(endpoint);
    if (target == endpoints_.end()) continue;  // the endpoint is gone
    MessageProc proc = target->second;         // a copy: the handler may free the endpoint
    proc(message);
    ++delivered;
  }
  return delivered;
}

void FakePlatform::Deliver(Socket s, const std::string& bytes) {
  Feed(s, bytes);
  // One FD_READ per round, as a handler may take only part of the bytes: 2500 bytes read 1024 at a
  // time need three rounds. The bound ends the loop when the handler doesn't read.
  for (int round = 0; round < 1000 && !inbox_[s].empty(); ++round) {
    PostSocketEvent(s, kFdRead);
    DispatchAll();
  }
}

// The clock steps to each due time before its handler runs, so TimeGetTime there shows the tick's
// own time. A 250 ms timer set at 0 fires at 250 and 500 during Advance(600), which leaves the
// clock at 600 and the timer due at 750.
void FakePlatform::Advance(std::uint32_t ms) {
  const std::uint64_t target = clock_ms_ + ms;
  for (int fired = 0; fired < 100000; ++fired) {
    // Searched afresh each round because handlers may set or kill timers. Of timers due together,
    // the one set first wins.
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const Timer& a, const Timer& b) { return a.due < b.due; });
    if (next == timers_.end() || next->due > target) break;
    clock_ms_ = next->due;
    // Rearmed before dispatching: the handler may change timers_, after which next is no longer
    // valid. An interval of 0 counts as 1, or the timer would stay due at the same moment.
    next->due += std::max<std::uint32_t>(next->interval, 1);
    PostMessage(next->endpoint, kWmTimer, next->id, 0);
    DispatchAll();
  }
  clock_ms_ = target;
}

std::vector<std::string> FakePlatform::CallTexts() const {
  std::vector<std::string> texts;
  for (const auto& call : calls_) texts.push_back(call.Text());
  return texts;
}

std::vector<std::string> FakePlatform::CallTexts(const std::string& name) const {
  std::vector<std::string> texts;
  for (const auto& call : calls_)
    if (call.name == name) texts.push_back(call.Text());
  return texts;
}

// Filled only while calls are recorded, and not emptied by ClearCalls.
std::vector<int> FakePlatform::Offered(Socket s) const {
  auto it = offered_.find(s);
  return it == offered_.end() ? std::vector<int>{} : it->second;
}

bool FakePlatform::TimerRuns(std::uintptr_t id) const {
  return std::any_of(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
}

void FakePlatform::Record(const char* name, std::initializer_list<long long> args) {
  if (record_calls_) calls_.push_back(Call{name, std::vector<long long>(args)});
}

// Returns false with out untouched when nothing waits. With both "send#101" and "send" scripted, a
// send on 101 takes its own outcome first, while a send on 102 can take only the general one.
bool FakePlatform::TakeScript(ScriptedCall call, Outcome& out, Socket s) {
  const auto kind = static_cast<std::size_t>(call);
  if (waiting_[kind] == 0) return false;
  // The socket's own script first, then the call's.
  auto take = [&](Socket key) {
    auto it = script_.find({kind, key});
    if (it == script_.end() || it->second.empty()) return false;
    out = it->second.front();
    it->second.pop_front();
    --waiting_[kind];
    return true;
  };
  return (s != kAnySocket && take(s)) || take(kAnySocket);
}

int FakePlatform::Startup(std::uint8_t major, std::uint8_t minor) {
  Record("startup", {major, minor});
  Outcome o;
  // The scripted value is itself the result here; its error is not stored.
  return TakeScript(ScriptedCall::kStartup, o) ? o.value : 0;
}

int FakePlatform::Cleanup() {
  Record("cleanup", {});
  return 0;
}

Socket FakePlatform::CreateSocket(int family, int type, int protocol) {
  Record("socket", {family, type, protocol});
  Outcome o;
  // A scripted value of 0 or more is used up but doesn't choose the socket number. It lets one
  // call pass normally, which is how a later call can be made the one that fails.
  if (TakeScript(ScriptedCall::kSocket, o) && o.value < 0) return Fail(o.error);
  Socket s = next_socket_++;
  open_.insert(s);
  return s;
}

int FakePlatform::Bind(Socket s, const SockAddrIn& addr, int addrlen) {
  Record("bind", {s, addr.family, addr.port, addr.addr, addrlen});
  Outcome o;
  if (TakeScript(ScriptedCall::kBind, o) && o.value < 0) return Fail(o.error);
  return 0;
}

int FakePlatform::Listen(Socket s, int backlog) {
  Record("listen", {s, backlog});
  Outcome o;
  if (TakeScript(ScriptedCall::kListen, o) && o.value < 0) return Fail(o.error);
  return 0;
}

Socket FakePlatform::Accept(Socket s, SockAddrIn* addr, int* addrlen) {
  Record("accept", {s, addrlen != nullptr ? *addrlen : -1});
  Outcome o;
  // A scripted failure returns before incoming_ is touched, so the connection stays queued for a
  // later accept.
  if (TakeScript(ScriptedCall::kAccept, o) && o.value < 0) return Fail(o.error);
  if (incoming_.empty()) return Fail(kWouldBlock);
  SockAddrIn peer = incoming_.front();
  incoming_.pop_front();
  if (addr != nullptr) *addr = peer;
  if (addrlen != nullptr) *addrlen = sizeof peer;
  Socket accepted = next_socket_++;
  open_.insert(accepted);
  return accepted;
}

int FakePlatform::Connect(Socket s, const SockAddrIn& addr, int addrlen) {
  Record("connect", {s, addr.family, addr.port, addr.addr, addrlen});
  Outcome o;
  if (TakeScript(ScriptedCall::kConnect, o)) return o.value < 0 ? Fail(o.error) : o.value;
  // Unscripted, a connect reports would-block, as a nonblocking socket does while connecting; the
  // test posts the outcome as an event.
  return Fail(kWouldBlock);
}

int FakePlatform::Send(Socket s, const void* data, int len, int flags) {
  Record("send", {s, len, flags});
  // Noted before the outcome is known, so refused sends are counted too.
  if (record_calls_) offered_[s].push_back(len);
  Outcome o;
  int accepted = len;
  // The script and the room both limit a send: 1024 bytes offered with a scripted 500 and a room
  // of 300 accept 300, and the next nonempty send reports would-block. A scripted success still
  // needs an open socket.
  if (TakeScript(ScriptedCall::kSend, o, s)) {
    if (o.value < 0) return Fail(o.error);
    accepted = std::min(o.value, len);
  }
  if (!open_.count(s)) return Fail(kFakeBadHandle);
  if (auto room = send_room_.find(s); room != send_room_.end() && room->second >= 0) {
    if (room->second == 0 && len > 0) return Fail(kWouldBlock);
    accepted = static_cast<int>(std::min<long long>(accepted, room->second));
    room->second -= accepted;
  }
  if (keep_sent_)
    sent_[s].append(static_cast<const char*>(data), static_cast<std::size_t>(accepted));
  return accepted;
}

void FakePlatform::AddSendRoom(Socket s, long long bytes) {
  auto& room = send_room_[s];
  // A negative room, meaning no limit, counts as 0 here, so adding 500 to it leaves a limit of
  // 500.
  room = std::max<long long>(room, 0) + bytes;
  PostSocketEvent(s, kFdWrite);
}

int FakePlatform::Recv(Socket s, void* buffer, int len, int flags) {
  Record("recv", {s, len, flags});
  Outcome o;
  if (TakeScript(ScriptedCall::kRecv, o, s)) {
    // A scripted value of 0 or more is not a byte count: the call goes on to the fed bytes.
    if (o.value < 0) return Fail(o.error);
  }
  if (!open_.count(s)) return Fail(kFakeBadHandle);
  std::string& pending = inbox_[s];
  // Fed bytes come before the end of the stream, so a closed peer's last data is still received.
  if (pending.empty()) return peer_closed_.count(s) ? 0 : Fail(kWouldBlock);
  // A negative len becomes 0; cast directly to size_t it would turn into a huge count.
  const auto n = std::min(pending.size(), static_cast<std::size_t>(std::max(len, 0)));
  std::memcpy(buffer, pending.data(), n);
  pending.erase(0, n);
  return static_cast<int>(n);
}

int FakePlatform::Shutdown(Socket s, int how) {
  Record("shutdown", {s, how});
  Outcome o;
  if (TakeScript(ScriptedCall::kShutdown, o) && o.value < 0) return Fail(o.error);
  return open_.count(s) ? 0 : Fail(kFakeBadHandle);
}

std::int64_t FakePlatform::BytesWaiting(Socket s) {
  const auto it = inbox_.find(s);
  return it == inbox_.end() ? 0 : static_cast<std::int64_t>(it->second.size());
}

std::int64_t FakePlatform::BytesAcknowledged(Socket s) {
  const auto it = acknowledged_.find(s);
  return it == acknowledged_.end() || it->second < 0 ? -1 : it->second;
}

int FakePlatform::CloseSocket(Socket s) {
  Record("closesocket", {s});
  Outcome o;
  if (TakeScript(ScriptedCall::kCloseSocket, o) && o.value < 0) return Fail(o.error);
  // Fed and sent bytes outlive the close, so a test can still read Sent. Numbers only count up, so
  // a later socket doesn't inherit them.
  if (!open_.erase(s)) return Fail(kFakeBadHandle);
  registrations_.erase(s);
  return 0;
}

int FakePlatform::AsyncSelect(Socket s, Endpoint endpoint, std::uint32_t msg, std::int32_t mask) {
  Record("asyncselect", {s, static_cast<long long>(endpoint), msg, mask});
  Outcome o;
  if (TakeScript(ScriptedCall::kAsyncSelect, o) && o.value < 0) return Fail(o.error);
  if (!open_.count(s)) return Fail(kFakeBadHandle);
  // A new registration replaces the earlier one whole, endpoint, message and mask.
  registrations_[s] = Registration{endpoint, msg, mask};
  return 0;
}

bool FakePlatform::ResolveHost(const char* name, std::uint32_t& addr, unsigned timeout_ms) {
  Record("resolvehost", {static_cast<long long>(timeout_ms)});
  const auto known = hosts_.find(name != nullptr ? name : "");
  if (known == hosts_.end()) return false;
  addr = known->second;
  return true;
}

std::uint32_t FakePlatform::InetAddr(const char* text) {
  unsigned parts[4];
  char tail;
  // The trailing %c makes sscanf return 5 when text follows the address, so only an exact dotted
  // quad gives 4.
  if (std::sscanf(text, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4)
    return 0xFFFFFFFFu;
  std::uint32_t addr = 0;
  for (int k = 0; k < 4; ++k) {
    if (parts[k] > 255) return 0xFFFFFFFFu;
    addr |= parts[k] << (8 * k);  // network byte order in memory on a little-endian host
  }
  return addr;
}

std::uint16_t FakePlatform::Htons(std::uint16_t value) {
  return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

Endpoint FakePlatform::AllocateEndpoint(MessageProc proc) {
  Endpoint endpoint = next_endpoint_++;
  Record("allocateendpoint", {static_cast<long long>(endpoint)});
  endpoints_[endpoint] = std::move(proc);
  return endpoint;
}

void FakePlatform::DeallocateEndpoint(Endpoint endpoint) {
  Record("deallocateendpoint", {static_cast<long long>(endpoint)});
  endpoints_.erase(endpoint);
  // Its timers go with it, but socket registrations stay, and events posted through them are
  // dropped on dispatch.
  std::erase_if(timers_, [endpoint](const Timer& t) { return t.endpoint == endpoint; });
}

std::intptr_t FakePlatform::DefaultProc(Endpoint endpoint, std::uint32_t msg, std::uintptr_t wparam,
                                        std::intptr_t lparam) {
  Record("defaultproc", {static_cast<long long>(endpoint), msg, static_cast<long long>(wparam),
                         static_cast<long long>(lparam)});
  return 0;
}

std::uintptr_t FakePlatform::SetTimer(Endpoint endpoint, std::uintptr_t id, std::uint32_t ms) {
  Record("settimer", {static_cast<long long>(endpoint), static_cast<long long>(id), ms});
  Outcome o;
  // Only a scripted 0 makes this fail; other values are used up without effect.
  if (TakeScript(ScriptedCall::kSetTimer, o) && o.value == 0) return 0;
  // Setting a running timer again replaces it and restarts its period from now.
  std::erase_if(timers_, [&](const Timer& t) { return t.endpoint == endpoint && t.id == id; });
  timers_.push_back(Timer{endpoint, id, ms, clock_ms_ + ms});
  return id;
}

// A tick already queued is still delivered after this.
bool FakePlatform::KillTimer(Endpoint endpoint, std::uintptr_t id) {
  Record("killtimer", {static_cast<long long>(endpoint), static_cast<long long>(id)});
  return std::erase_if(timers_,
                       [&](const Timer& t) { return t.endpoint == endpoint && t.id == id; }) > 0;
}

void FakePlatform::PostMessage(Endpoint endpoint, std::uint32_t msg, std::uintptr_t wparam,
                               std::intptr_t lparam) {
  queue_.push_back({endpoint, TMessage{msg, wparam, lparam, 0}});
}

std::uint32_t FakePlatform::TimeGetTime() {
  // The cast wraps at 32 bits: a base of 0xFFFFFF00 and a clock of 0x200 give 0x100.
  return static_cast<std::uint32_t>(clock_base_ + clock_ms_);
}

void FakePlatform::TimeBeginPeriod(unsigned ms) {
  Record("timebeginperiod", {ms});
  ++period_depth_;
}

void FakePlatform::TimeEndPeriod(unsigned ms) {
  Record("timeendperiod", {ms});
  --period_depth_;
}

std::string FakePlatform::ExecutableFolder() {
  return exe_folder_;
}

bool FakePlatform::WriteWholeFile(const std::string& path, const std::string& bytes) {
  Record("writefile", {static_cast<long long>(bytes.size())});
  // Kept in memory even when the disk write below fails, so Files() shows what was asked for, not
  // what reached the disk.
  files_[path] = bytes;
  if (!write_files_to_disk_) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace vexlo
