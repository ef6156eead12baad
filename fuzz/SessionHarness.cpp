#include "fuzz/SessionHarness.h"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#ifdef VEXLO_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "FakePlatform.h"
#include "SessionAccess.h"
#include "VXNetworkLibrary.h"
#include "fuzz/FuzzCheck.h"

namespace vexlo::fuzz {
namespace {

using testing::SessionAccess;

// The checks that hold by the library's design abort the run when they fail. The stricter ones
// below (VEXLO_FUZZ_STRICT=1) are kept apart: they state what the session is meant to keep as
// well, but were not settled as guarantees.
bool StrictChecks() {
  static const bool strict = [] {
    const char* value = std::getenv("VEXLO_FUZZ_STRICT");
    return value != nullptr && value[0] == '1';
  }();
  return strict;
}

constexpr const char* kOpNames[] = {"frame",       "raw",          "event",   "send-script",
                                    "call-script", "accept",       "advance", "peer-closed",
                                    "send-data",   "receive-data", "query",   "lifecycle",
                                    "message",     "negotiate",    "stall",   "bounds"};
static_assert(sizeof kOpNames / sizeof kOpNames[0] == kOpCount);

// VEXLO_FUZZ_TRACE=1 prints each step and, at the end, the session's debug log: for reading
// what an input does when it is run on its own.
bool Tracing() {
  static const bool trace = [] {
    const char* value = std::getenv("VEXLO_FUZZ_TRACE");
    return value != nullptr && value[0] == '1';
  }();
  return trace;
}

const TVXNetworkSession* g_traced = nullptr;  // the session whose log a failure prints

void PrintLog() {
  if (!Tracing() || g_traced == nullptr) return;
  for (const auto& line : g_traced->LogLines()) std::fprintf(stderr, "  %s\n", line.c_str());
}

[[noreturn]] void Broken(const char* what, long long a = -1, long long b = -1) {
  PrintLog();
  ReportBroken("session invariant broken", what, a, b);
}

// Calls whose outcome a step may script. A failing close is left out: the platform's close
// releases the socket whatever it reports, which the fake cannot do.
constexpr const char* kScriptedCalls[] = {"recv", "recv#",  "accept",  "shutdown",    "socket",
                                          "bind", "listen", "connect", "asyncselect", "settimer"};
constexpr int kErrors[] = {104, 32, 9, kWouldBlock};  // ECONNRESET, EPIPE, EBADF, would block
constexpr const char* kAddresses[] = {"127.0.0.1", "192.168.0.10", "no address", ""};

std::string Le16(int v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
std::string ShortFrame(int type, int code) {
  return ShortFrameBytes(static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(code));
}
std::string ValueFrame(int type, int code, std::uint32_t value) {
  return ValueFrameBytes(static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(code),
                         static_cast<std::int32_t>(value));
}

class Harness;

// A frame as the session sends it, followed byte by byte: what the checks need of it (its
// length, type and code, how it ends) is kept, nothing else, so a frame costs no copy however
// it is cut into sends.
struct SentFrame {
  int seen = 0;               // bytes of it sent so far
  int length = 0;             // its length field, once both bytes are seen
  std::uint8_t head[4] = {};  // its first four bytes
  std::uint8_t tail[2] = {};  // the last two bytes seen
};

// What the fake keeps per socket, in a table by socket number: sockets are numbered from 100 up
// in the order they are handed out, so a lookup is an index, not a search.
template <typename T>
class PerSocket {
 public:
  const T& Get(Socket s) const {
    static const T none{};
    const auto k = static_cast<std::size_t>(s - 100);
    return s >= 100 && k < values_.size() ? values_[k] : none;
  }
  T& At(Socket s) {
    const auto k = static_cast<std::size_t>(s - 100);
    if (k >= values_.size()) values_.resize(k + 1);
    return values_[k];
  }

 private:
  std::vector<T> values_;
};

// The fake, with every socket call first checking the slot table: the session must keep its
// bookkeeping straight also in the middle of a step, at each point where it hands control to
// the platform.
//
// Like a real socket layer, it reports on a socket only the events the socket was registered for
// (a socket closed since may still have reports queued from before), and accept fails on a socket
// that is not open.
class FuzzPlatform : public FakePlatform {
 public:
  Harness* harness = nullptr;
  PerSocket<char> accepted;       // sockets that came from accept: the server's ends
  PerSocket<std::int32_t> masks;  // the events each socket was last registered for
  std::vector<Socket> open;       // sockets handed out and not closed, in that order
  PerSocket<SentFrame> sending;   // the frame each socket is in the middle of
  PerSocket<char> stalled;        // peers that take nothing: every send on them would block
  bool log_written = false;       // the session wrote its log file

  bool Reports(Socket s, std::uint16_t event) const { return (masks.Get(s) & event) != 0; }

  Socket CreateSocket(int family, int type, int protocol) override;
  Socket Accept(Socket s, SockAddrIn* addr, int* addrlen) override;
  int Send(Socket s, const void* data, int len, int flags) override;
  int Recv(Socket s, void* buffer, int len, int flags) override;
  int Shutdown(Socket s, int how) override;
  int CloseSocket(Socket s) override;
  int AsyncSelect(Socket s, Endpoint endpoint, std::uint32_t msg, std::int32_t mask) override;
  int Bind(Socket s, const SockAddrIn& addr, int addrlen) override {
    forced_ = 0;
    return FakePlatform::Bind(s, addr, addrlen);
  }
  int Listen(Socket s, int backlog) override {
    forced_ = 0;
    return FakePlatform::Listen(s, backlog);
  }
  int Connect(Socket s, const SockAddrIn& addr, int addrlen) override {
    forced_ = 0;
    return FakePlatform::Connect(s, addr, addrlen);
  }
  int GetLastError() override { return forced_ != 0 ? forced_ : FakePlatform::GetLastError(); }
  // The log file is checked as it is written, not kept.
  bool WriteWholeFile(const std::string& path, const std::string& bytes) override;

 private:
  // The error of the last socket call when it was decided here rather than by the fake.
  int forced_ = 0;
};

class Harness {
 public:
  // The log's bounds until a step sets others (Bounds, up to 64 and 256 lines). The file the
  // session writes at its end is every kept line encoded, so the bounds set what an input's end
  // costs: small ones keep it to some sixty lines, and the ring is reached within a few steps.
  static constexpr std::size_t kLogHead = 16;
  static constexpr std::size_t kLogTail = 48;

  Harness(Role role, const std::uint8_t* data, std::size_t size) : role_(role), in_(data, size) {
    fake.harness = this;
    // Nothing reads the calls back; recording them would only cost time.
    fake.SetRecordCalls(false);
    // What the sockets take is checked frame by frame as it is sent (CheckSent), not kept.
    fake.SetKeepSent(false);
    session = std::make_unique<TVXNetworkSession>(fake);
    // The log keeps its head and a ring of its latest lines from the start: a long input's log
    // costs no more to keep and to write than a short one's.
    SessionAccess::LogHeadLines(*session) = kLogHead;
    SessionAccess::LogTailLines(*session) = kLogTail;
    log_lines_bound_ = kLogHead + kLogTail;
    watched_ = session.get();
    g_traced = session.get();
  }
  ~Harness() {
    PrintLog();
    // The session closes what is still open; the checks run on those calls too.
    delete session.release();
    watched_ = nullptr;
    g_traced = nullptr;
    FUZZ_CHECK(fake.log_written);
  }

  void Run();
  void CheckSlots();
  void CheckSent(Socket s, const std::uint8_t* bytes, int count);
  void CheckLogFile(const std::string& bytes);

  FuzzPlatform fake;
  std::unique_ptr<TVXNetworkSession> session;

 private:
  Socket PickSocket();
  void Step();
  void FeedAndRead(Socket s, const std::string& bytes);
  void PostAndDispatch(Socket s, std::uint16_t event, std::uint16_t error = 0);
  void ScriptSend();
  void ScriptCall();
  void Frame();
  void Raw();
  void Event();
  void Accept();
  void SendData();
  void ReceiveData();
  void Query();
  void Lifecycle();
  void Message();
  void Negotiate();
  std::int32_t PickId() {
    const int id = in_.Int(-2, 17);
    return id == -2 ? 255 : id;
  }

  void CheckAfterStep(bool was_server, Op op);
  void CheckQueues();
  void Bounds();
  void CheckFrame(Socket s, const SentFrame& frame);

  Role role_;
  FuzzInput in_;
  const TVXNetworkSession* watched_ = nullptr;  // the session the socket calls check
  bool closing_ = false;                        // the step is a CloseSession
  std::size_t queued_[kMaxSlots] = {};          // each queue's Bytes after the last step
  std::size_t log_lines_bound_ = 0;             // the most lines the log file may hold
};

Socket FuzzPlatform::CreateSocket(int family, int type, int protocol) {
  forced_ = 0;
  const Socket s = FakePlatform::CreateSocket(family, type, protocol);
  if (s >= 0) open.push_back(s);
  return s;
}

Socket FuzzPlatform::Accept(Socket s, SockAddrIn* addr, int* addrlen) {
  harness->CheckSlots();
  forced_ = 0;
  if (!IsOpen(s)) {
    Record("accept", {s, addrlen != nullptr ? *addrlen : -1});
    forced_ = kFakeBadHandle;
    return kSocketError;
  }
  const Socket a = FakePlatform::Accept(s, addr, addrlen);
  if (a >= 0) {
    accepted.At(a) = 1;
    open.push_back(a);
  }
  return a;
}

int FuzzPlatform::Send(Socket s, const void* data, int len, int flags) {
  harness->CheckSlots();
  forced_ = 0;
  FUZZ_CHECK(len > 0 && len <= IOChunkSize, len);
  if (stalled.Get(s) && IsOpen(s)) {
    Record("send", {s, len, flags});
    forced_ = kWouldBlock;
    return kSocketError;
  }
  const int sent = FakePlatform::Send(s, data, len, flags);
  if (sent > 0) harness->CheckSent(s, static_cast<const std::uint8_t*>(data), sent);
  return sent;
}

int FuzzPlatform::Recv(Socket s, void* buffer, int len, int flags) {
  harness->CheckSlots();
  forced_ = 0;
  return FakePlatform::Recv(s, buffer, len, flags);
}

int FuzzPlatform::Shutdown(Socket s, int how) {
  harness->CheckSlots();
  forced_ = 0;
  return FakePlatform::Shutdown(s, how);
}

int FuzzPlatform::CloseSocket(Socket s) {
  harness->CheckSlots();
  forced_ = 0;
  const int result = FakePlatform::CloseSocket(s);
  if (!IsOpen(s)) std::erase(open, s);
  return result;
}

bool FuzzPlatform::WriteWholeFile(const std::string& path, const std::string& bytes) {
  FUZZ_CHECK(path == ExecutableFolder() + "Vexlo.txt");
  harness->CheckLogFile(bytes);
  log_written = true;
  return true;
}

int FuzzPlatform::AsyncSelect(Socket s, Endpoint endpoint, std::uint32_t msg, std::int32_t mask) {
  forced_ = 0;
  const int result = FakePlatform::AsyncSelect(s, endpoint, msg, mask);
  if (result == 0) masks.At(s) = mask;
  return result;
}

void Harness::CheckSlots() {
  if (watched_ == nullptr) return;
  const TVXNetworkSession& watched = *watched_;
  int hosts = 0;
  int locals = 0;
  for (int i = 0; i < kMaxSlots; ++i) {
    const TVXNetworkPlayer& p = SessionAccess::Players(watched)[i];
    FUZZ_CHECK(p.SendLen == static_cast<std::int32_t>(p.SendBuf.Size()), i, p.SendLen);
    FUZZ_CHECK(p.RecvLen == static_cast<std::int32_t>(p.RecvBuf.Size()), i, p.RecvLen);
    FUZZ_CHECK(SessionAccess::Queues(watched)[i] != nullptr, i);
    if (!p.Used) {
      // A released slot is reset whole.
      FUZZ_CHECK(p.State == stNone, i, p.State);
      FUZZ_CHECK(!p.IsHost && !p.IsLocal && !p.Connected && !p.DeathTimer, i);
      FUZZ_CHECK(p.SendLen == 0 && p.RecvLen == 0, i);
      FUZZ_CHECK(SessionAccess::Queues(watched)[i]->Count == 0, i,
                 SessionAccess::Queues(watched)[i]->Count);
      continue;
    }
    FUZZ_CHECK(p.State <= stNegotiated, i, p.State);
    if (p.IsHost) ++hosts;
    if (p.IsLocal) ++locals;
  }
  FUZZ_CHECK(hosts <= 1, hosts);
  FUZZ_CHECK(locals <= 1, locals);
}

// A frame the session sent, whole. Each end sends only the frames of its side of the protocol,
// each with the length its type and code have.
void Harness::CheckFrame(Socket s, const SentFrame& frame) {
  const int length = frame.length;
  FUZZ_CHECK(frame.tail[0] == 0xFF && frame.tail[1] == 0xFF, s, length);
  const int type = frame.head[2];
  const int code = frame.head[3];
  if (fake.accepted.Get(s)) {
    switch (type) {
      case ServerResponse:
        if (code == npHello || code == npPlayerInfo) {
          FUZZ_CHECK(length == 10, s, code);
        } else {
          FUZZ_CHECK(code == npVersion || code == npThankyou || code == npPlayerMax ||
                         code == npVersionMismatch,
                     s, code);
          FUZZ_CHECK(length == 6, s, code);
        }
        break;
      case JoinNotice:
      case LeaveNotice:
        FUZZ_CHECK(length == 6, s, type);
        break;
      case ServerNotice:
        FUZZ_CHECK(length >= 10, s, length);
        break;
      default:
        Broken("a server end sent a frame type of a client", s, type);
    }
  } else {
    switch (type) {
      case ClientRequest:
        FUZZ_CHECK(code <= npThankyou, s, code);
        FUZZ_CHECK(length == (code == npVersion ? 10 : 6), s, code);
        break;
      case ClientNotice:
        FUZZ_CHECK(length >= 10, s, length);
        break;
      default:
        Broken("a client end sent a frame type of a server", s, type);
    }
  }
}

// The bytes each socket took always read as a run of whole frames, perhaps followed by the start
// of one more that is still being sent (or was cut off by a reset that closed the socket). Each
// frame is checked once its last byte is sent.
void Harness::CheckSent(Socket s, const std::uint8_t* bytes, int count) {
  SentFrame& frame = fake.sending.At(s);
  int at = 0;
  while (at < count) {
    if (frame.seen < 4) {
      frame.head[frame.seen++] = bytes[at++];
      if (frame.seen == 2) {
        frame.length = frame.head[0] | (frame.head[1] << 8);
        FUZZ_CHECK(frame.length >= 6, s, frame.length);
      }
      continue;
    }
    // The rest of the frame, or as much of it as this send took: only its last two bytes
    // count (a frame is at least six long, so they come after the first four).
    const int n = std::min(count - at, frame.length - frame.seen);
    if (n >= 2) {
      frame.tail[0] = bytes[at + n - 2];
    } else {
      frame.tail[0] = frame.tail[1];
    }
    frame.tail[1] = bytes[at + n - 1];
    at += n;
    frame.seen += n;
    if (frame.seen == frame.length) {
      CheckFrame(s, frame);
      frame = SentFrame{};
    }
  }
}

// What a queue holds is counted right, and it grows beyond its bound by no more than the one
// block that took it over: then a server stops reading from that player, a client drops.
void Harness::CheckQueues() {
  const std::size_t block = static_cast<std::size_t>(kMaxPayload) + 8 + kNodeOverhead;
  for (int i = 0; i < kMaxSlots; ++i) {
    const TVXNetworkBlockQueue& q = *SessionAccess::Queues(*session)[i];
    FUZZ_CHECK(q.Count > 0 || q.Bytes == 0, i, static_cast<long long>(q.Bytes));
    FUZZ_CHECK(q.Bytes >= static_cast<std::size_t>(q.Count) * (kNodeOverhead + 8), i, q.Count);
    const std::size_t bound = std::max(SessionAccess::MaxWaitingBytes(*session),
                                       SessionAccess::MaxServerWaitingBytes(*session));
    FUZZ_CHECK(q.Bytes <= std::max(queued_[i], bound + block), i, static_cast<long long>(q.Bytes));
    queued_[i] = q.Bytes;
  }
}

// The file keeps its first line and its last, and stays within its bound.
void Harness::CheckLogFile(const std::string& bytes) {
  const std::size_t first_end = bytes.find("\r\n");
  FUZZ_CHECK(first_end != std::string::npos);
  FUZZ_CHECK(bytes.compare(bytes.find('\t') + 1, 10, "WSAStartUp") == 0);
  const std::string last = "\tWSACleanup\r\n";
  FUZZ_CHECK(bytes.size() >= last.size() &&
             bytes.compare(bytes.size() - last.size(), last.size(), last) == 0);
  if (log_lines_bound_ != 0) {
    const auto lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    FUZZ_CHECK(lines <= log_lines_bound_ + 1, static_cast<long long>(lines));
  }
}

void Harness::Bounds() {
  SessionAccess::MaxWaitingBytes(*session) = static_cast<std::size_t>(in_.Int(0, 8191));
  SessionAccess::MaxServerWaitingBytes(*session) = SessionAccess::MaxWaitingBytes(*session);
  if (!in_.Flag()) return;
  const auto head = static_cast<std::size_t>(in_.Int(1, 64));
  const auto tail = static_cast<std::size_t>(in_.Int(1, 256));
  if (session->LogLinesLeftOut() != 0) return;
  SessionAccess::LogHeadLines(*session) = head;
  SessionAccess::LogTailLines(*session) = tail;
  log_lines_bound_ = std::max(head + tail, SessionAccess::DebugLines(*session).size());
}

void Harness::CheckAfterStep(bool was_server, Op op) {
  CheckSlots();
  CheckQueues();
  for (int i = 0; i < kMaxSlots; ++i) {
    const TVXNetworkPlayer& p = SessionAccess::Players(*session)[i];
    // Between steps a slot holds at most the start of one frame.
    FUZZ_CHECK(p.RecvLen < 65536, i, p.RecvLen);
  }
  if (!StrictChecks()) return;
  // A server stays one until it closes its session.
  if (was_server && !(op == kLifecycle && closing_)) FUZZ_CHECK(session->IsServer(), op);
  TVXNetworkPlayer* host = SessionAccess::GetHostPlayer(*session);
  if (host == nullptr) {
    for (int i = 0; i < kMaxSlots; ++i)
      FUZZ_CHECK(!SessionAccess::Players(*session)[i].Used, i, op);
  }
  if (session->IsServer()) {
    std::bitset<256> ids;  // an ID is a byte on the wire
    for (const auto& p : SessionAccess::Players(*session)) {
      if (!p.Used) continue;
      FUZZ_CHECK(!ids.test(p.ID), p.ID, op);
      ids.set(p.ID);
    }
  }
  // Every open connection belongs to a slot: none is left behind.
  for (Socket s : fake.open) {
    if (s != SessionAccess::l_sock(*session))
      FUZZ_CHECK(SessionAccess::GetPlayerBySocket(*session, s) != nullptr, s, op);
  }
}

Socket Harness::PickSocket() {
  const std::uint8_t choice = in_.U8();
  const int known = fake.NextSocket() - 100;
  if ((choice & 0x80) != 0 || fake.open.empty()) {
    if (known <= 0) return 100;
    return 100 + (choice & 0x7F) % known;
  }
  return fake.open[(choice & 0x7F) % fake.open.size()];
}

// Reports the event on s, if the platform would: only what s was registered for.
void Harness::PostAndDispatch(Socket s, std::uint16_t event, std::uint16_t error) {
  if (!fake.Reports(s, event)) return;
  fake.PostSocketEvent(s, event, error);
  fake.DispatchAll();
}

void Harness::FeedAndRead(Socket s, const std::string& bytes) {
  fake.Feed(s, bytes);
  const std::size_t reads =
      std::max<std::size_t>(1, (bytes.size() + IOChunkSize - 1) / IOChunkSize);
  for (std::size_t k = 0; k < reads; ++k) PostAndDispatch(s, kFdRead);
}

void Harness::Frame() {
  const Socket s = PickSocket();
  const int type = in_.U8();
  const int code = in_.U8();
  std::string frame;
  switch (in_.Int(0, 3)) {
    case 0:
      frame = ShortFrame(type, code);
      break;
    case 1:
      frame = ValueFrame(type, code, in_.U32());
      break;
    case 2: {
      const std::uint32_t tag = in_.U32();
      const auto length = static_cast<std::size_t>(in_.Int(0, 1200));
      std::string payload = in_.Bytes(length);
      payload.resize(length, '\0');
      AppendDataFrameBytes(frame, static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(code),
                           static_cast<std::int32_t>(tag), payload);
      break;
    }
    default: {
      const std::uint16_t declared = in_.U16();
      const auto length = static_cast<std::size_t>(in_.Int(0, 64));
      std::string body = in_.Bytes(length);
      frame = Le16(declared) + static_cast<char>(type) + static_cast<char>(code) + body +
              Le16(in_.U16());
      break;
    }
  }
  const int pieces = in_.Int(1, 4);
  std::size_t at = 0;
  for (int k = 0; k < pieces; ++k) {
    const std::size_t left = frame.size() - at;
    const std::size_t piece =
        k + 1 == pieces ? left
                        : static_cast<std::size_t>(in_.Range(0, static_cast<long long>(left)));
    FeedAndRead(s, frame.substr(at, piece));
    at += piece;
  }
}

void Harness::Raw() {
  const Socket s = PickSocket();
  const std::string bytes = in_.Bytes(static_cast<std::size_t>(in_.Int(0, 1500)));
  fake.Feed(s, bytes);
  const int reads = in_.Int(0, 3);
  for (int k = 0; k < reads; ++k) PostAndDispatch(s, kFdRead);
}

void Harness::Event() {
  const Socket s = PickSocket();
  static constexpr std::uint16_t kEvents[] = {kFdRead,   kFdWrite,   kFdClose,
                                              kFdAccept, kFdConnect, kFdClose};
  const std::uint16_t event = kEvents[in_.Int(0, 5)];
  const std::uint16_t error = in_.Flag() ? in_.U16() : 0;
  PostAndDispatch(event == kFdAccept ? SessionAccess::l_sock(*session) : s, event, error);
}

void Harness::ScriptSend() {
  std::string key = "send";
  if (!in_.Flag()) key += "#" + std::to_string(PickSocket());
  int value = 1 << 30;
  int error = 0;
  switch (in_.Int(0, 3)) {
    case 0:
      break;
    case 1:
      value = in_.Int(0, 1100);
      break;
    case 2:
      value = -1;
      error = kWouldBlock;
      break;
    default: {
      value = -1;
      const int pick = in_.Int(0, 4);
      error = pick < 4 ? kErrors[pick] : in_.U16();
      break;
    }
  }
  const int times = in_.Int(1, 3);
  for (int k = 0; k < times; ++k) fake.Script(key, value, error);
}

void Harness::ScriptCall() {
  const int pick = in_.Int(0, 9);
  std::string name = kScriptedCalls[pick];
  if (name == "recv#") name += std::to_string(PickSocket());
  const bool fails = in_.Flag();
  int value = 0;
  int error = 0;
  if (fails) {
    const int which = in_.Int(0, 4);
    error = which < 4 ? kErrors[which] : in_.U16();
    value = name == "settimer" ? 0 : -1;
  } else if (name == "settimer") {
    value = 1;
  }
  fake.Script(name, value, error);
}

void Harness::Accept() {
  const int connections = in_.Int(1, 3);
  for (int k = 0; k < connections; ++k) {
    SockAddrIn addr{kAfInet, 0, 0, {}};
    addr.addr = in_.U32();
    addr.port = in_.U16();
    fake.QueueIncoming(addr);
  }
  const int events = in_.Int(1, 3);
  if (!fake.Reports(SessionAccess::l_sock(*session), kFdAccept)) return;
  for (int k = 0; k < events; ++k) fake.PostSocketEvent(SessionAccess::l_sock(*session), kFdAccept);
  fake.DispatchAll();
}

void Harness::SendData() {
  static const std::vector<std::uint8_t> largest(static_cast<std::size_t>(kMaxPayload) + 1, 0x5A);
  const std::int32_t id = PickId();
  const auto tag = static_cast<std::int32_t>(in_.U32());
  switch (in_.Int(0, 3)) {
    case 0: {
      const auto length = static_cast<std::size_t>(in_.Int(0, 300));
      std::string payload = in_.Bytes(length);
      payload.resize(length, '\0');
      session->SendData(id, tag, length == 0 ? nullptr : payload.data(),
                        static_cast<std::int32_t>(length));
      break;
    }
    case 1:
      session->SendData(id, tag, largest.data(), -1);
      break;
    case 2:
      session->SendData(id, tag, largest.data(), kMaxPayload);
      break;
    default:
      session->SendData(id, tag, largest.data(), kMaxPayload + 1);
      break;
  }
  fake.DispatchAll();
}

void Harness::ReceiveData() {
  const std::int32_t id = PickId();
  const bool with_size = in_.Flag();
  const std::int32_t before = session->GetDataCount(id);
  std::int32_t tag = 0;
  std::int32_t size = -7;
  void* block = session->ReceiveData(id, tag, with_size ? &size : nullptr);
  const std::int32_t after = session->GetDataCount(id);
  FUZZ_CHECK(after == before || after == before - 1, before, after);
  if (block != nullptr) {
    FUZZ_CHECK(after == before - 1, before, after);
    if (with_size) {
      FUZZ_CHECK(size > 0 && size <= kMaxPayload, size);
      // Every byte handed out is readable (the sanitizer checks the reads; where this file is
      // built without it, the range is checked against the sanitizer's records here).
#ifdef VEXLO_FUZZ_ASAN
      FUZZ_CHECK(__asan_region_is_poisoned(block, static_cast<std::size_t>(size)) == nullptr, size);
#endif
      volatile std::uint8_t sum = 0;
      const auto* bytes = static_cast<const std::uint8_t*>(block);
      for (std::int32_t k = 0; k < size; ++k) sum = static_cast<std::uint8_t>(sum + bytes[k]);
    }
  } else if (with_size && after == before - 1) {
    FUZZ_CHECK(size == 0, size);  // an empty payload
  }
  ReleaseBlock(block);
}

void Harness::Query() {
  const std::int32_t id = PickId();
  const std::int32_t count = session->GetDataCount(id);
  FUZZ_CHECK(count >= 0, count);
  (void)session->IsPlayerReady(id);
  (void)session->GetErrorMessage();
  const std::int32_t connected = SessionAccess::GetConnectedCount(*session);
  FUZZ_CHECK(connected >= 0 && connected <= kMaxSlots, connected);
}

void Harness::Lifecycle() {
  switch (in_.Int(0, 3)) {
    case 0:
      session->OpenSession(in_.Int(-1, 17));
      break;
    case 1:
      closing_ = true;
      session->CloseSession();
      break;
    case 2:
      session->JoinSession(kAddresses[in_.Int(0, 3)]);
      break;
    default:
      session->LeaveSession();
      break;
  }
  fake.DispatchAll();
}

void Harness::Message() {
  switch (in_.Int(0, 2)) {
    case 0:
      fake.PostMessage(SessionAccess::WindowHandle(*session), kWmTimer,
                       static_cast<std::uintptr_t>(in_.Int(0, 18)), 0);
      break;
    case 1: {
      std::uint32_t msg = in_.U16();
      if (msg == kSocketMessage || msg == kWmTimer) ++msg;  // only messages of other kinds
      const std::uintptr_t wparam = in_.U16();
      fake.PostMessage(SessionAccess::WindowHandle(*session), msg, wparam,
                       static_cast<std::intptr_t>(in_.U32()));
      break;
    }
    default:
      fake.PostMessage(SessionAccess::WindowHandle(*session), kWmTimer, in_.U32(), 0);
      break;
  }
  fake.DispatchAll();
}

void Harness::Negotiate() {
  if (role_ == Role::kServer) {
    const Socket s = PickSocket();
    const std::string steps[] = {
        ShortFrame(ClientRequest, npHello), ValueFrame(ClientRequest, npVersion, ProtocolVersion),
        ShortFrame(ClientRequest, npPlayerInfo), ShortFrame(ClientRequest, npThankyou)};
    const int count = in_.Int(1, 4);
    for (int k = 0; k < count; ++k) FeedAndRead(s, steps[k]);
    return;
  }
  const int id = in_.Int(0, 15);
  std::vector<std::string> steps = {ValueFrame(ServerResponse, npHello, id),
                                    ShortFrame(ServerResponse, npVersion)};
  const int players = in_.Int(0, 3);
  for (int k = 0; k < players; ++k)
    steps.push_back(ValueFrame(ServerResponse, npPlayerInfo, in_.Int(1, 15)));
  steps.push_back(ValueFrame(ServerResponse, npPlayerInfo, 0));
  steps.push_back(ShortFrame(ServerResponse, npThankyou));
  const int count = in_.Int(1, 5);
  // Steps are counted with the whole list as one.
  std::vector<std::string> chosen;
  for (int k = 0; k < static_cast<int>(steps.size()); ++k) {
    const int step = k < 2 ? k : (k < 2 + players ? 2 : k - players + 1);
    if (step < count) chosen.push_back(steps[k]);
  }
  TVXNetworkPlayer* host = SessionAccess::GetHostPlayer(*session);
  const Socket s = host != nullptr ? host->sock : fake.NextSocket() - 1;
  for (const auto& frame : chosen) FeedAndRead(s, frame);
}

void Harness::Step() {
  const auto op = static_cast<Op>(in_.Int(0, kOpCount - 1));
  const bool was_server = session->IsServer();
  closing_ = false;
  if (Tracing()) std::fprintf(stderr, "step %s\n", op < kOpCount ? kOpNames[op] : "?");
  switch (op) {
    case kFrame:
      Frame();
      break;
    case kRaw:
      Raw();
      break;
    case kEvent:
      Event();
      break;
    case kSendScript:
      ScriptSend();
      break;
    case kCallScript:
      ScriptCall();
      break;
    case kAccept:
      Accept();
      break;
    case kAdvance:
      fake.Advance(static_cast<std::uint32_t>(in_.Int(0, 7000)));
      break;
    case kPeerClosed: {
      const Socket s = PickSocket();
      fake.SetPeerClosed(s);
      PostAndDispatch(s, kFdRead);
      break;
    }
    case kSendData:
      SendData();
      break;
    case kReceiveData:
      ReceiveData();
      break;
    case kQuery:
      Query();
      break;
    case kLifecycle:
      Lifecycle();
      break;
    case kMessage:
      Message();
      break;
    case kNegotiate:
      Negotiate();
      break;
    case kStall: {
      const Socket s = PickSocket();
      if (in_.Flag()) {
        fake.stalled.At(s) = 1;
      } else if (fake.stalled.Get(s)) {
        fake.stalled.At(s) = 0;
        PostAndDispatch(s, kFdWrite);  // writable again
      }
      break;
    }
    case kBounds:
      Bounds();
      break;
    default:
      break;
  }
  fake.DispatchAll();
  fake.ClearCalls();
  CheckAfterStep(was_server, op);
}

void Harness::Run() {
  if (role_ == Role::kServer) {
    session->OpenSession(in_.Int(-1, 17));
    fake.SetClockBase(in_.U32());
  } else {
    fake.SetClockBase(in_.U32());
    session->JoinSession("127.0.0.1");
    const bool connects = in_.Flag();
    const std::uint16_t error = connects ? in_.U16() : 0;
    TVXNetworkPlayer* host = SessionAccess::GetHostPlayer(*session);
    if (connects && host != nullptr) PostAndDispatch(host->sock, kFdConnect, error);
  }
  fake.ClearCalls();
  CheckAfterStep(false, kOpCount);
  for (int steps = 0; steps < 4000 && !in_.Empty(); ++steps) Step();
}

}  // namespace

void RunSession(Role role, const std::uint8_t* data, std::size_t size) {
  Harness harness(role, data, size);
  harness.Run();
}

}  // namespace vexlo::fuzz
