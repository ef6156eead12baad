// The session's life and its slot table: construction and the debug log, the player table and
// its lookups, the message procedure and the socket and timer events that open, join, accept
// and end connections, and the application interface. Frames are queued, sent and cut out in
// SessionFrames.cpp; what each frame means is in SessionProtocol.cpp.
#include "VXNetworkLibrary.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "ByteOrder.h"
#include "SessionInternal.h"
#include "TextCodec.h"

namespace vexlo {

// ---------------------------------------------------------------------------------------------
// Debug log.

namespace {

// Writes the line into line, in place of what it held: in one allocation at most, none when its
// storage is large enough already (a line is made for every event).
void WriteLogLine(std::string& line, std::uint32_t clock, const std::string& text) {
  char digits[16];
  const auto n =
      static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, clock).ptr - digits);
  line.clear();
  line.reserve(n + 5 + text.size());
  line.append(digits, n);
  line.append("[ms]\t", 5);
  line += text;
}

}  // namespace

std::string FormatLogLine(std::uint32_t clock, const std::string& text) {
  std::string line;
  WriteLogLine(line, clock, text);
  return line;
}

std::string EncodeLogFile(const std::vector<std::string>& lines) {
  // Converted in one piece: a line break is ASCII, so a character cannot run across one, and
  // the converter is set up once rather than once per line.
  std::size_t total = 0;
  for (const auto& line : lines) total += line.size() + 2;
  std::string text;
  text.reserve(total);
  for (const auto& line : lines) {
    text += line;
    text += "\r\n";
  }
  return Utf8ToCp932(text);
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction.

TVXNetworkSession::TVXNetworkSession(Platform& platform) : Net(platform) {
  Net.TimeBeginPeriod(1);
  WriteDebug = true;
  DebugLines.clear();
  AddDebugLog(Net.Startup(2, 0) == 0 ? "WSAStartUp OK" : "WSAStartUp ERROR!");
  WindowHandle = Net.AllocateEndpoint([this](TMessage& message) { WndProc(message); });
  for (auto& queue : Queues) queue = new TVXNetworkBlockQueue;
}

TVXNetworkSession::~TVXNetworkSession() {
  if (IsServer()) {
    AddDebugLog("【注意】サーバーなのに強制終了しようとしました！（代わりに終了しておきました");
    CloseSession();
  }
  for (auto& queue : Queues) {
    queue->Clear();
    delete queue;
    queue = nullptr;
  }
  Net.DeallocateEndpoint(WindowHandle);
  Net.Cleanup();
  AddDebugLog("WSACleanup");
  Net.WriteWholeFile(Net.ExecutableFolder() + "Vexlo.txt", LogFileBytes());
  DebugLines.clear();
  Net.TimeEndPeriod(1);
}

void TVXNetworkSession::AddDebugLog(const std::string& text) {
  if (!WriteDebug) return;
  const std::uint32_t clock = Net.TimeGetTime();
  if (RingSize != 0 && DebugLines.size() == RingHead + RingSize) {
    // The ring is full: the oldest line of the tail gives way, the new one written over it.
    WriteLogLine(DebugLines[RingHead + LogTailNext], clock, text);
    LogTailNext = (LogTailNext + 1) % RingSize;
    ++LinesLeftOut;
    return;
  }
  std::string line = FormatLogLine(clock, text);
  if (RingSize == 0 && DebugLines.size() < LogHeadLines + std::max<std::size_t>(LogTailLines, 1)) {
    DebugLines.push_back(std::move(line));
  } else {
    AddToLogTail(std::move(line));
  }
}

void TVXNetworkSession::AddToLogTail(std::string line) {
  if (RingSize == 0) {
    // The bounds take hold: from here on the lines after the head form a ring of the latest.
    RingHead = std::min(LogHeadLines, DebugLines.size());
    RingSize = std::max<std::size_t>(LogTailLines, 1);
    if (DebugLines.size() > RingHead + RingSize) {
      const std::size_t extra = DebugLines.size() - RingHead - RingSize;
      const auto from = DebugLines.begin() + static_cast<std::ptrdiff_t>(RingHead);
      DebugLines.erase(from, from + static_cast<std::ptrdiff_t>(extra));
      LinesLeftOut = extra;
    }
  }
  if (DebugLines.size() < RingHead + RingSize) {
    DebugLines.push_back(std::move(line));
    return;
  }
  // The oldest line of the tail gives way.
  DebugLines[RingHead + LogTailNext] = std::move(line);
  LogTailNext = (LogTailNext + 1) % RingSize;
  ++LinesLeftOut;
}

template <typename Take>
void TVXNetworkSession::VisitLogLines(Take&& take) const {
  if (LinesLeftOut == 0) {
    for (const auto& line : DebugLines) take(line);
    return;
  }
  for (std::size_t k = 0; k < RingHead; ++k) take(DebugLines[k]);
  const std::size_t tail = DebugLines.size() - RingHead;
  const std::string& first_kept = DebugLines[RingHead + LogTailNext % tail];
  // The marker carries the clock of the first line after it, so the clock never runs backwards.
  const auto clock = static_cast<std::uint32_t>(std::strtoul(first_kept.c_str(), nullptr, 10));
  take(FormatLogLine(clock, "【注意】ログが長すぎるので、ここで" + std::to_string(LinesLeftOut) +
                                "行を省略しました。"));
  for (std::size_t k = 0; k < tail; ++k) take(DebugLines[RingHead + (LogTailNext + k) % tail]);
}

std::vector<std::string> TVXNetworkSession::LogLines() const {
  if (LinesLeftOut == 0) return DebugLines;
  std::vector<std::string> lines;
  lines.reserve(DebugLines.size() + 1);
  VisitLogLines([&lines](const std::string& line) { lines.push_back(line); });
  return lines;
}

std::string TVXNetworkSession::LogFileBytes() const {
  // Converted in one piece, from the lines where they are (no copy of the log): a line break is
  // ASCII, so a character cannot run across one, and the converter is set up once.
  std::size_t total = 2 * (DebugLines.size() + 1);
  for (const auto& line : DebugLines) total += line.size();
  std::string text;
  text.reserve(total + 128);
  VisitLogLines([&text](const std::string& line) {
    text += line;
    text += "\r\n";
  });
  return Utf8ToCp932(text);
}

std::int32_t TVXNetworkSession::CheckResult(const std::string& text, std::int32_t value) {
  AddDebugLog(text + (value < 0 ? " ERROR!" : " OK"));
  return value;
}

// ---------------------------------------------------------------------------------------------
// The slot table.

TVXNetworkPlayer* TVXNetworkSession::GetHostPlayer() {
  for (auto& p : Players)
    if (p.Used && p.IsHost) return &p;
  return nullptr;
}

TVXNetworkPlayer* TVXNetworkSession::GetLocalPlayer() {
  for (auto& p : Players)
    if (p.Used && p.IsLocal) return &p;
  return nullptr;
}

bool TVXNetworkSession::IsServer() {
  TVXNetworkPlayer* local = GetLocalPlayer();
  return local != nullptr && local->IsHost;
}

std::int32_t TVXNetworkSession::GetConnectedCount() {
  std::int32_t count = 0;
  for (const auto& p : Players)
    if (p.Connected) ++count;
  return count;
}

void TVXNetworkSession::InitServSet() {
  AddDebugLog("InitServSet");
  MaxPlayers = kMaxSlots;
}

void TVXNetworkSession::InitPlayer(TVXNetworkPlayer* player) {
  std::int32_t n = GetPlayerArrayNumber(player);
  if (n == -1) {
    AddDebugLog("【注意】InitPlayerで初期化対象が見つかりませんでした。");
    return;
  }
  AddDebugLog("InitPlayer[" + Num(n) + "]");
  EndDropping(n);
  for (int id = 0; id < kMaxSlots; ++id) EndInFlight(n, static_cast<std::uint8_t>(id));
  StopNegotiationTimer(n);
  EndPacing(n);
  player->Used = false;
  player->ID = 255;
  MoveState(player, stNone);
  player->IsHost = false;
  player->IsLocal = false;
  player->Addr = SockAddrIn{};
  player->Connected = false;
  player->RecvBuf.Clear();
  player->SendBuf.Clear();
  player->DeathTimer = false;
  if (Queues[n] != nullptr) Queues[n]->Clear();
  Slots[n] = SlotRecord{Slots[n].Epoch + 1};
}

TVXNetworkPlayer* TVXNetworkSession::AddPlayer() {
  for (int i = 0; i < kMaxSlots; ++i) {
    TVXNetworkPlayer* p = &Players[i];
    if (p->Used) continue;
    AddDebugLog("AddPlayer[" + Num(i) + "]");
    InitPlayer(p);
    p->Used = true;
    // A claimed slot owns no connection until its caller gives it one. Left at the handle of
    // the slot's previous connection, a late report for that closed socket would be taken for
    // this slot's own.
    p->sock = kInvalidSocket;
    AddDebugLog("->AddPlayer[" + Num(i) + "]");
    return p;
  }
  AddDebugLog("AddPlayer[nil]");
  AddDebugLog("->AddPlayer[nil]");
  return nullptr;
}

void TVXNetworkSession::DeletePlayer(TVXNetworkPlayer* player) {
  if (const int i = SlotOf(Players, player); i >= 0) {
    AddDebugLog("DeletePlayer[" + Num(i) + "]");
    InitPlayer(player);
    AddDebugLog("->DeletePlayer[" + Num(i) + "]");
    return;
  }
  AddDebugLog("DeletePlayer[?]");
  AddDebugLog("【注意】DeletePlayerで対象を発見できませんでした。");
  AddDebugLog("->DeletePlayer[?]");
}

std::int32_t TVXNetworkSession::GetPlayerArrayNumber(const TVXNetworkPlayer* player) {
  const int i = SlotOf(Players, player);
  if (i >= 0) return i;
  AddDebugLog("【警告】GetPlayerArrayNumberで対象を発見できませんでした。");
  return -1;
}

std::uint8_t TVXNetworkSession::GetNewPlayerID() {
  if (!IsServer()) AddDebugLog("【注意】サーバーではないのにGetNewPlayerIDを呼び出しました。");
  for (int n = 0; n < kMaxSlots; ++n) {
    if (GetPlayerByID(n) == nullptr) {
      AddDebugLog("GetNewPlayerID:" + Num(n));
      return static_cast<std::uint8_t>(n);
    }
  }
  AddDebugLog("【警告】GetNewPlayerIDで、未使用IDが見つけられませんでした。");
  return 0;
}

TVXNetworkPlayer* TVXNetworkSession::GetPlayerBySocket(Socket s) {
  for (auto& p : Players)
    if (p.Used && p.sock == s) return &p;
  return nullptr;
}

TVXNetworkPlayer* TVXNetworkSession::GetPlayerByID(std::int32_t ID) {
  if (ID < 0 || ID > 255) return nullptr;
  for (auto& p : Players)
    if (p.Used && p.ID == ID) return &p;
  return nullptr;
}

TVXNetworkSession::SlotWatch TVXNetworkSession::Watch(const TVXNetworkPlayer* player) const {
  const int i = SlotOf(Players, player);
  return i >= 0 ? SlotWatch{this, i, Slots[i].Epoch} : SlotWatch{this, -1, 0};
}

// ---------------------------------------------------------------------------------------------
// Messages.

void TVXNetworkSession::WndProc(TMessage& Message) {
  if (Message.Msg == kWmTimer) {
    const std::uintptr_t id = Message.WParam;
    if (const int slot = SlotOfNegotiationTimer(id); slot >= 0) {
      onNegotiationTimer(slot);
    } else if (const int stalled = SlotOfStallTimer(id); stalled >= 0) {
      onStallTimer(stalled);
    } else {
      onWM_TIMER(id);
    }
    Message.Result = 0;
    return;
  }
  if (Message.Msg == kSocketMessage) {
    const auto s = static_cast<Socket>(Message.WParam);
    switch (SelectEvent(Message.LParam)) {
      case kFdRead:
        onFD_READ(s);
        break;
      case kFdWrite:
        onFD_WRITE(s);
        break;
      case kFdAccept:
        onFD_ACCEPT();
        break;
      case kFdConnect:
        onFD_CONNECT(Message);
        break;
      case kFdClose:
        onFD_CLOSE(s);
        break;
      default:
        break;
    }
    Message.Result = 0;
    return;
  }
  Message.Result = Net.DefaultProc(WindowHandle, Message.Msg, Message.WParam, Message.LParam);
}

// ---------------------------------------------------------------------------------------------
// Server role.

void TVXNetworkSession::OpenSession(std::int32_t Count) {
  AddDebugLog("OpenSession");
  if (GetHostPlayer() != nullptr) {
    AddDebugLog("【強制退避】既にセッションに参加しているのにOpenSessionが呼ばれました！");
    return;
  }
  if (Count > kMaxSlots) {
    Count = kMaxSlots;
    AddDebugLog("【注意】ライブラリの限界以上のセッション人数を指定しました！");
  }
  if (Count <= 1) {
    Count = 1;
    AddDebugLog("【注意】１人以下のセッション人数を指定しました！これでは他人と接続できません！");
  }
  MaxPlayers = Count;
  // A failed step leaves no text (a server has no one to show it to), only the failure's values.
  auto failed = [this](const char* call) {
    Failure =
        TVXFailure{TVXFailureKind::kSocket, Net.GetLastError(), TVXSessionStep::kOpening, call};
  };
  l_sock = CheckResult("l_sock:=socket", Net.CreateSocket(kAfInet, kSockStream, 0));
  if (l_sock < 0) return failed("l_sock:=socket");
  auto close_listener = [this, &failed](const char* call) {
    failed(call);
    CheckResult("closesocket(l_sock)", Net.CloseSocket(l_sock));
  };
  if (CheckResult("WSAASyncSelect(l_sock)",
                  Net.AsyncSelect(l_sock, WindowHandle, kSocketMessage, kFdAccept)) < 0)
    return close_listener("WSAASyncSelect(l_sock)");
  ListenAddr = SockAddrIn{kAfInet, Net.Htons(SessionPort), 0, {}};
  if (CheckResult("bind(l_sock)", Net.Bind(l_sock, ListenAddr, sizeof ListenAddr)) < 0)
    return close_listener("bind(l_sock)");
  if (CheckResult("listen(l_sock)", Net.Listen(l_sock, kSoMaxConn)) < 0)
    return close_listener("listen(l_sock)");
  TVXNetworkPlayer* own = AddPlayer();
  if (own == nullptr) {
    CheckResult("closesocket(l_sock)", Net.CloseSocket(l_sock));
    return;
  }
  own->ID = 0;
  MoveState(own, stOwn);
  own->IsHost = true;
  own->IsLocal = true;
  own->Connected = false;
  AcceptPending = false;
  AddDebugLog("->OpenSession");
}

void TVXNetworkSession::CloseSession() {
  AddDebugLog("CloseSession");
  if (!IsServer()) {
    AddDebugLog("【強制退避】サーバーではないのにCloseSessionを呼び出しました！");
    return;
  }
  AcceptPending = false;
  CheckResult("closesocket(l_sock)", Net.CloseSocket(l_sock));
  // Every connected slot is closed, also one at an index at or above the session size (a
  // connection accepted beyond it while the table had room), so no socket outlives the session.
  for (auto& p : Players)
    if (p.Used && p.Connected) ForceClose(&p);
  InitServSet();
  DeleteSlotsQuietly(MaxPlayers);
  AddDebugLog("->CloseSession");
}

void TVXNetworkSession::onFD_ACCEPT() {
  AddDebugLog("onFD_ACCEPT");
  TVXNetworkPlayer* player = AddPlayer();
  if (player == nullptr) {
    // The connection stays pending; it is taken once a slot is released (ServeListenerAgain).
    AcceptPending = true;
    AddDebugLog("->onFD_ACCEPT");
    return;
  }
  player->ID = GetNewPlayerID();
  MoveState(player, stAccepted);
  player->IsHost = false;
  player->IsLocal = false;
  player->Connected = true;
  const std::string n = Num(GetPlayerArrayNumber(player));
  int addrlen = sizeof player->Addr;
  player->sock =
      CheckResult("sock[" + n + "]:=accept", Net.Accept(l_sock, &player->Addr, &addrlen));
  if (player->sock < 0) {
    const int error = Net.GetLastError();
    if (error != kWouldBlock) {
      AddDebugLog("accept ErrorCode:" + Num(error));
      DeletePlayer(player);
      AddDebugLog("->onFD_ACCEPT");
      return;
    }
    AddDebugLog("accept Error:WSAEWOULDBLOCK");
  }
  if (CheckResult("WSAASyncSelect(sock[" + n + "])",
                  Net.AsyncSelect(player->sock, WindowHandle, kSocketMessage,
                                  kFdRead | kFdWrite | kFdClose)) < 0) {
    AddDebugLog("WSAASyncSelect ErrorCode:" + Num(Net.GetLastError()));
    DeletePlayer(player);
    if (player->sock > 0) ForceClose(player);
  } else {
    (void)StartNegotiationTimer(player);
  }
  AddDebugLog("->onFD_ACCEPT");
}

// A connection that is still negotiating when its timer fires is cut like one that broke the
// protocol. On a LAN the negotiation takes milliseconds; a connection that sends nothing, or
// stops half-way, would otherwise hold its slot for as long as it stays open.
bool TVXNetworkSession::StartNegotiationTimer(TVXNetworkPlayer* player) {
  const int index = Watch(player).index;
  if (index < 0) return false;
  if (!SetSlotTimer(player, NegotiationTimerId(index), NegotiationTimeout)) return false;
  Slots[index].NegotiationTimer = true;
  return true;
}

void TVXNetworkSession::StopNegotiationTimer(int index) {
  if (!Slots[index].NegotiationTimer) return;
  Slots[index].NegotiationTimer = false;
  Net.KillTimer(WindowHandle, NegotiationTimerId(index));
}

void TVXNetworkSession::onNegotiationTimer(int index) {
  Net.KillTimer(WindowHandle, NegotiationTimerId(index));
  if (!Slots[index].NegotiationTimer) return;  // it outlived the connection it was started for
  Slots[index].NegotiationTimer = false;
  TVXNetworkPlayer* player = &Players[index];
  if (!player->Used) return;
  if (player->IsHost) {
    // A client whose server has not let it in: the session ends as for a refusal.
    if (player->IsLocal || IsNegotiated(GetLocalPlayer())) return;
    AddDebugLog(std::string(kProtocolError) + "ネゴシエーションタイムアウト！(" + Num(index) + ")");
    NoteEnd(TVXFailureKind::kTimeout, TVXSessionStep::kNegotiating, kTimeoutMessage);
    SuperGoodBye(player);
    return;
  }
  // A refused peer has its death timer running, which ends it in its own time.
  if (player->State == stNegotiated || player->DeathTimer) return;
  AddDebugLog(std::string(kProtocolError) + "ネゴシエーションタイムアウト！(" + Num(index) + ")");
  SuperGoodBye(player);
}

void TVXNetworkSession::ServeListenerAgain() {
  if (!AcceptPending || !IsServer()) return;
  AcceptPending = false;
  Net.PostMessage(WindowHandle, kSocketMessage, static_cast<std::uintptr_t>(l_sock),
                  MakeSelectLParam(kFdAccept, 0));
}

// ---------------------------------------------------------------------------------------------
// Client role.

void TVXNetworkSession::JoinSession(const std::string& Address) {
  AddDebugLog("JoinSession");
  if (GetHostPlayer() != nullptr) {
    AddDebugLog("【強制退避】既にセッションに参加しているのにJoinSessionが呼ばれました！");
    return;
  }
  std::uint32_t addr = Net.InetAddr(Address.c_str());
  if (addr == 0xFFFFFFFFu && !ResolveAddress(Address, addr)) {
    Fail(TVXFailureKind::kAddress, TVXSessionStep::kResolving, kAddressMessage);
    return;
  }
  TVXNetworkPlayer* host = AddPlayer();
  if (host == nullptr) return;
  host->ID = 0;
  host->IsHost = true;
  MoveState(host, stOwn);
  host->Addr = SockAddrIn{kAfInet, Net.Htons(SessionPort), addr, {}};
  // A step that fails at once leaves the socket layer's error for the application, as a connect
  // error reported later does, so that the join shows as failed instead of waiting for ever.
  host->sock = CheckResult("sock:=socket", Net.CreateSocket(kAfInet, kSockStream, 0));
  if (host->sock < 0) {
    const int error = Net.GetLastError();
    Fail(TVXFailureKind::kSocket, TVXSessionStep::kConnecting, SocketErrorText(error), error,
         "sock:=socket");
    return ReleaseJoinSlots();
  }
  auto give_up = [this, host](int error, const char* call) {
    ReleaseJoinSlots();
    CheckResult("closesocket(sock)", Net.CloseSocket(host->sock));
    Fail(TVXFailureKind::kSocket, TVXSessionStep::kConnecting, SocketErrorText(error), error, call);
  };
  if (CheckResult("WSAASyncSelect(sock)",
                  Net.AsyncSelect(host->sock, WindowHandle, kSocketMessage,
                                  kFdRead | kFdWrite | kFdConnect | kFdClose)) < 0)
    return give_up(Net.GetLastError(), "WSAASyncSelect(sock)");
  if (CheckResult("conncet(sock)", Net.Connect(host->sock, host->Addr, sizeof host->Addr)) < 0) {
    const int error = Net.GetLastError();
    if (error != kWouldBlock) {
      AddDebugLog("Connect ErrorCode:" + Num(error));
      return give_up(error, "conncet(sock)");
    }
    AddDebugLog("Connect Error:WSAEWOULDBLOCK");
  }
  host->DeathTimer = true;
  Net.SetTimer(WindowHandle, SlotTimerId(GetPlayerArrayNumber(host)), DeathTimeout);
  AddDebugLog("->JoinSession");
}

// A text that is not an IPv4 address is taken for a host name and looked up, with one line in
// the log either way.
bool TVXNetworkSession::ResolveAddress(const std::string& Address, std::uint32_t& addr) {
  std::string name = Cp932ToUtf8(Address);
  std::string shown = name;
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';  // one line, whatever it is
  if (!Net.ResolveHost(name.c_str(), addr, kResolveTimeout)) {
    AddDebugLog("ResolveHost(" + shown + ") ERROR!");
    return false;
  }
  const auto* octet = reinterpret_cast<const std::uint8_t*>(&addr);  // network byte order
  AddDebugLog("ResolveHost(" + shown + "):" + Num(octet[0]) + "." + Num(octet[1]) + "." +
              Num(octet[2]) + "." + Num(octet[3]) + " OK");
  return true;
}

void TVXNetworkSession::ReleaseJoinSlots() {
  DeletePlayer(GetLocalPlayer());
  DeletePlayer(GetHostPlayer());
}

void TVXNetworkSession::LeaveSession() {
  AddDebugLog("LeaveSession");
  if (IsServer() || GetLocalPlayer() == nullptr) {
    AddDebugLog("【強制退避】クライアントとして接続中ではないのにLeaveSessionを呼び出しました！");
    return;
  }
  Leaving = true;
  SuperGoodBye(GetHostPlayer());
  Leaving = false;
  AddDebugLog("->LeaveSession");
}

void TVXNetworkSession::onFD_CONNECT(const TMessage& Message) {
  AddDebugLog("onFD_CONNECT");
  TVXNetworkPlayer* player = GetPlayerBySocket(static_cast<Socket>(Message.WParam));
  const std::uintptr_t timer_id = SlotTimerId(GetPlayerArrayNumber(player));
  if (player == nullptr) {
    AddDebugLog("初期化した後でイベントが起きました。");
    AddDebugLog("->onFD_CONNECT");
    return;
  }
  const std::uint16_t error = SelectError(Message.LParam);
  if (error != 0) {
    AddDebugLog("FD_CONNECT ERROR:" + Num(error));
    SuperGoodBye(player);
    Fail(TVXFailureKind::kSocket, TVXSessionStep::kConnecting, SocketErrorText(error), error,
         "FD_CONNECT");
    AddDebugLog("->onFD_CONNECT");
    return;
  }
  Net.KillTimer(WindowHandle, timer_id);
  player->DeathTimer = false;
  player->Connected = true;
  if (SendShortPacket(player, ClientRequest, npHello)) (void)StartNegotiationTimer(player);
  AddDebugLog("->onFD_CONNECT");
}

// ---------------------------------------------------------------------------------------------
// Both roles.

void TVXNetworkSession::onFD_CLOSE(Socket s) {
  TVXNetworkPlayer* player = GetPlayerBySocket(s);
  const std::int32_t n = GetPlayerArrayNumber(player);
  AddDebugLog("onFD_CLOSE[" + Num(n) + "]");
  if (player != nullptr && player->DeathTimer) {
    player->DeathTimer = false;
    Net.KillTimer(WindowHandle, SlotTimerId(n));
  }
  SuperGoodBye(player);
  AddDebugLog("->onFD_CLOSE[" + Num(n) + "]");
}

void TVXNetworkSession::onWM_TIMER(std::uintptr_t TimerID) {
  // The line shows the ID less one, the slot a slot timer names, whatever the ID.
  AddDebugLog("onWM_TIMER[" + Num(static_cast<long long>(TimerID) - 1) + "]");
  const int n = SlotOfTimer(TimerID);
  if (n < 0 || !Players[n].DeathTimer) {
    // The timer outlived what it was started for (or was never a slot timer).
    Net.KillTimer(WindowHandle, TimerID);
    AddDebugLog("->onWM_TIMER");
    return;
  }
  TVXNetworkPlayer* player = &Players[n];
  player->DeathTimer = false;
  Net.KillTimer(WindowHandle, TimerID);
  if (player->Connected) {
    SuperGoodBye(player);  // a refused peer that did not leave in time
  } else {
    // The connection to the server did not stand in time.
    CheckResult("closesocket(sock[" + Num(n) + "])", Net.CloseSocket(player->sock));
    for (auto& p : Players) DeletePlayer(&p);
    Fail(TVXFailureKind::kTimeout, TVXSessionStep::kConnecting, kTimeoutMessage);
  }
  AddDebugLog("->onWM_TIMER");
}

// ---------------------------------------------------------------------------------------------
// Application data.

void TVXNetworkSession::SendData(std::int32_t ID, std::int32_t Tag, const void* Data,
                                 std::int32_t Size) {
  TVXNetworkPlayer* destination = GetPlayerByID(ID);
  if (GetLocalPlayer() == nullptr) return;
  if (destination == nullptr) return;
  if (Size < 0 || Size > kMaxPayload) {
    // The 16-bit length field cannot carry it; nothing is queued.
    AddDebugLog("【注意】SendDataで送れないサイズが指定されました！(" + Num(Size) + ")");
    return;
  }
  const bool server = IsServer();
  // The server's own slot owns no connection: data for its own ID has nowhere to go.
  if (server && destination == GetLocalPlayer()) return;
  TVXNetworkPlayer* via = server ? destination : GetHostPlayer();
  if (via == nullptr) return;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(Size + kDataFrameOverhead));
  WriteFrameEnds(frame.data(), frame.size(), server ? ServerNotice : ClientNotice,
                 server ? GetHostPlayer()->ID : destination->ID);
  PutI32(frame.data() + kFrameTagAt, Tag);
  if (Size > 0) std::memcpy(frame.data() + kFramePayloadAt, Data, static_cast<std::size_t>(Size));
  (void)QueueFrame(via, frame.data(), frame.size());
}

std::int32_t TVXNetworkSession::GetDataCount(std::int32_t ID) {
  const SlotWatch slot = Watch(GetPlayerByID(ID));
  if (slot.index < 0) return 0;
  const std::int64_t count = Queues[slot.index]->Count + Slots[slot.index].Counted;
  return static_cast<std::int32_t>(std::min<std::int64_t>(count, INT32_MAX));
}

void* TVXNetworkSession::ReceiveData(std::int32_t ID, std::int32_t& Tag, std::int32_t* Size) {
  TVXNetworkPlayer* player = GetPlayerByID(ID);
  const std::int32_t index = GetPlayerArrayNumber(player);
  if (GetLocalPlayer() == nullptr) return nullptr;
  if (player == nullptr) return nullptr;
  if (Queues[index]->Count == 0) {
    if (Slots[index].Counted == 0) return nullptr;
    --Slots[index].Counted;  // a block that was only counted: handed out empty
    Tag = 0;
    if (Size != nullptr) *Size = 0;
    return nullptr;
  }
  void* block = Queues[index]->PopBlock(Tag, Size);
  BlocksTaken(index);
  return block;
}

std::int32_t TVXNetworkSession::DropData(std::int32_t ID, std::int32_t Count) {
  TVXNetworkPlayer* player = GetPlayerByID(ID);
  const int index = Watch(player).index;
  if (GetLocalPlayer() == nullptr || index < 0) return 0;
  std::int32_t dropped = 0;
  while (dropped < Count && Queues[index]->Drop()) ++dropped;
  const std::int64_t counted = std::min<std::int64_t>(Slots[index].Counted, Count - dropped);
  Slots[index].Counted -= counted;
  dropped += static_cast<std::int32_t>(counted);
  if (dropped > 0) BlocksTaken(index);
  return dropped;
}

void TVXNetworkSession::BlocksTaken(int index) {
  ResumeReading(index);
  if (Slots[index].Dropping && Queues[index]->Bytes <= MaxWaitingBytes / 2) EndDropping(index);
  // A departed player's slot goes once its last lines have been taken.
  if (Slots[index].Departed && Queues[index]->Count == 0) DeletePlayer(&Players[index]);
}

bool TVXNetworkSession::IsPlayerReady(std::int32_t ID) {
  TVXNetworkPlayer* player = GetPlayerByID(ID);
  if (player == nullptr) return false;
  if (player == GetHostPlayer()) return IsNegotiated(GetLocalPlayer());
  return IsNegotiated(player);
}

// How a client's application learns that its session ended without its asking: an ended join
// shows as a failure, a lost server as a text of its own, and LeaveSession leaves none. A text
// already waiting (a refusal's own) is kept.
void TVXNetworkSession::NoteEnd(TVXFailureKind kind, TVXSessionStep step, const char* error) {
  if (Leaving || !ErrorMessage.empty()) return;
  Fail(kind, step, error);
}

void TVXNetworkSession::Fail(TVXFailureKind kind, TVXSessionStep step, const std::string& text,
                             std::int32_t socket_error, const char* call) {
  ErrorMessage = text;
  Failure = TVXFailure{kind, socket_error, step, call};
}

std::string TVXNetworkSession::GetErrorMessage() {
  std::string message;
  message.swap(ErrorMessage);
  return message;
}

TVXFailure TVXNetworkSession::GetFailure() {
  return std::exchange(Failure, TVXFailure{});
}

TVXSessionStep TVXNetworkSession::GetSessionStep() {
  const TVXNetworkPlayer* host = GetHostPlayer();
  if (host == nullptr) return TVXSessionStep::kNone;
  if (host->IsLocal) return TVXSessionStep::kServing;
  if (!host->Connected) return TVXSessionStep::kConnecting;
  return IsNegotiated(GetLocalPlayer()) ? TVXSessionStep::kJoined : TVXSessionStep::kNegotiating;
}

std::int32_t TVXNetworkSession::GetSendBacklog() {
  const TVXNetworkPlayer* host = GetHostPlayer();
  return host == nullptr || host->IsLocal ? 0 : host->SendLen;
}

std::int32_t TVXNetworkSession::GetLocalPlayerID() {
  const TVXNetworkPlayer* local = GetLocalPlayer();
  return local == nullptr ? -1 : local->ID;
}

std::int64_t TVXNetworkSession::GetDroppedCount(std::int32_t ID) {
  const SlotWatch slot = Watch(GetPlayerByID(ID));
  return slot.index < 0 ? 0 : Slots[slot.index].DroppedInAll;
}

}  // namespace vexlo
