#include "VXNetworkLibrary.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "ByteOrder.h"
#include "TextCodec.h"

namespace vexlo {
namespace {

// The index of the slot player points at in the table, or -1 when it points elsewhere (or is
// null). Found from the pointer itself, as every frame asks it several times.
int SlotOf(const TVXNetworkPlayer (&table)[kMaxSlots], const TVXNetworkPlayer* player) {
  const std::less<const TVXNetworkPlayer*> before;
  if (player == nullptr || before(player, table) || !before(player, table + kMaxSlots)) return -1;
  return static_cast<int>(player - table);
}

void* CopyToNewBlock(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return nullptr;
  void* block = std::malloc(size);
  if (block == nullptr) std::abort();  // out of memory is the allocator's failure
  std::memcpy(block, data, size);
  return block;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value packer.

std::int32_t PackValues(void*& block, const char* format,
                        std::initializer_list<const void*> items) {
  block = nullptr;
  std::vector<std::uint8_t> out;
  const char* letter = format != nullptr ? format : "";
  auto append_length_and_bytes = [&out](std::int32_t length, const void* bytes) {
    std::uint8_t field[4];
    PutI32(field, length);
    out.insert(out.end(), field, field + 4);
    if (length > 0) {
      auto* from = static_cast<const std::uint8_t*>(bytes);
      out.insert(out.end(), from, from + length);
    }
  };
  for (auto item = items.begin(); item != items.end(); ++letter) {
    const void* ref = *item;
    if (ref == nullptr) return -1;
    switch (*letter) {
      case 'c':
        out.push_back(*static_cast<const std::uint8_t*>(ref));
        ++item;
        break;
      case 'w': {
        std::uint16_t v;
        std::memcpy(&v, ref, 2);
        std::uint8_t field[2];
        PutU16(field, v);
        out.insert(out.end(), field, field + 2);
        ++item;
        break;
      }
      case 'i':
      case 's': {
        std::int32_t v;
        std::memcpy(&v, ref, 4);
        std::uint8_t field[4];
        PutI32(field, v);
        out.insert(out.end(), field, field + 4);
        ++item;
        break;
      }
      case 't': {
        const auto& text = *static_cast<const std::string*>(ref);
        if (text.size() > static_cast<std::size_t>(INT32_MAX)) return -1;
        append_length_and_bytes(static_cast<std::int32_t>(text.size()), text.data());
        ++item;
        break;
      }
      case 'b': {
        auto length_item = item + 1;
        if (length_item == items.end() || *length_item == nullptr) return -1;
        const void* data = *static_cast<const void* const*>(ref);
        std::int32_t length = *static_cast<const std::int32_t*>(*length_item);
        if (length < 0 || (length > 0 && data == nullptr)) return -1;
        append_length_and_bytes(length, data);
        item += 2;
        break;
      }
      default:  // an unknown letter, or the format ended before the items
        return -1;
    }
  }
  if (out.size() > static_cast<std::size_t>(INT32_MAX)) return -1;
  block = CopyToNewBlock(out.data(), out.size());
  return static_cast<std::int32_t>(out.size());
}

bool UnpackValues(const void* block, std::int32_t size, const char* format,
                  std::initializer_list<void*> items) {
  if (items.size() == 0) return true;
  if (block == nullptr || size < 0) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  std::size_t offset = 0;
  const auto total = static_cast<std::size_t>(size);
  auto has = [&](std::size_t n) { return total - offset >= n; };
  auto read_length = [&](std::int32_t& length) {
    if (!has(4)) return false;
    length = GetI32(bytes + offset);
    offset += 4;
    return length >= 0 && has(static_cast<std::size_t>(length));
  };
  const char* letter = format != nullptr ? format : "";
  for (auto item = items.begin(); item != items.end(); ++letter) {
    void* ref = *item;
    if (ref == nullptr) return false;
    switch (*letter) {
      case 'c':
        if (!has(1)) return false;
        *static_cast<std::uint8_t*>(ref) = bytes[offset];
        offset += 1;
        ++item;
        break;
      case 'w': {
        if (!has(2)) return false;
        std::uint16_t v = GetU16(bytes + offset);
        std::memcpy(ref, &v, 2);
        offset += 2;
        ++item;
        break;
      }
      case 'i':
      case 's': {
        if (!has(4)) return false;
        std::int32_t v = GetI32(bytes + offset);
        std::memcpy(ref, &v, 4);
        offset += 4;
        ++item;
        break;
      }
      case 't': {
        std::int32_t length;
        if (!read_length(length)) return false;
        static_cast<std::string*>(ref)->assign(reinterpret_cast<const char*>(bytes + offset),
                                               static_cast<std::size_t>(length));
        offset += static_cast<std::size_t>(length);
        ++item;
        break;
      }
      case 'b': {
        auto length_item = item + 1;
        if (length_item == items.end()) return false;
        std::int32_t length;
        if (!read_length(length)) return false;
        if (*length_item != nullptr) *static_cast<std::int32_t*>(*length_item) = length;
        *static_cast<void**>(ref) =
            CopyToNewBlock(bytes + offset, static_cast<std::size_t>(length));
        offset += static_cast<std::size_t>(length);
        item += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

void ReleaseBlock(void* block) {
  std::free(block);
}

// ---------------------------------------------------------------------------------------------
// Block queues.

TVXNode::TVXNode(const void* data, std::int32_t size) {
  if (size > 0) {
    Data = static_cast<std::uint8_t*>(
        CopyToNewBlock(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)));
    Size = size;
  }
}

TVXNode::~TVXNode() {
  if (Size > 0 && Home == nullptr) std::free(Data);
}

// A chunk's header; its nodes follow it, each node directly followed by its bytes.
struct TVXQueue::Chunk {
  std::size_t Used;  // bytes handed out after the header
  std::size_t Live;  // nodes in it not yet freed
};

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kMaxSpareChunks = 4;
constexpr std::size_t kNodeAlign = alignof(std::max_align_t);

constexpr std::size_t AlignUp(std::size_t n) {
  return (n + kNodeAlign - 1) / kNodeAlign * kNodeAlign;
}

constexpr std::size_t kChunkHeader = AlignUp(2 * sizeof(std::size_t));
// Blocks above this get a node of their own, so that a chunk always holds many.
constexpr std::size_t kLargestChunkedBlock = (kChunkBytes - kChunkHeader) / 8;

}  // namespace

TVXNode* TVXQueue::NewNode(std::int32_t size) {
  static_assert(sizeof(Chunk) <= kChunkHeader);
  const auto bytes = static_cast<std::size_t>(std::max(size, 0));
  if (bytes > kLargestChunkedBlock) {
    auto* node = new TVXNode(nullptr, 0);
    node->Data = static_cast<std::uint8_t*>(std::malloc(bytes));
    if (node->Data == nullptr) std::abort();
    node->Size = size;
    return node;
  }
  const std::size_t need = AlignUp(sizeof(TVXNode)) + AlignUp(bytes);
  if (Filling == nullptr || kChunkHeader + Filling->Used + need > kChunkBytes) {
    Chunk* full = Filling;
    if (!Spares.empty()) {
      Filling = Spares.back();
      Spares.pop_back();
    } else {
      Filling = static_cast<Chunk*>(std::malloc(kChunkBytes));
      if (Filling == nullptr) std::abort();
    }
    Filling->Used = 0;
    Filling->Live = 0;
    // A chunk whose nodes are all gone already was only kept because it was being filled.
    if (full != nullptr && full->Live == 0) ReleaseChunk(full);
  }
  auto* at = reinterpret_cast<std::uint8_t*>(Filling) + kChunkHeader + Filling->Used;
  Filling->Used += need;
  ++Filling->Live;
  auto* node = new (at) TVXNode();
  node->Home = Filling;
  if (bytes > 0) {
    node->Data = at + AlignUp(sizeof(TVXNode));
    node->Size = size;
  }
  return node;
}

void TVXQueue::FreeNode(TVXNode* node) {
  if (node == nullptr) return;
  auto* home = static_cast<Chunk*>(node->Home);
  if (home == nullptr) {
    delete node;
    return;
  }
  node->~TVXNode();
  if (--home->Live > 0) return;
  if (home == Filling) {
    home->Used = 0;  // empty again: filled anew from the start
  } else {
    ReleaseChunk(home);
  }
}

void TVXQueue::ReleaseChunk(Chunk* chunk) {
  if (Spares.size() < kMaxSpareChunks) {
    Spares.push_back(chunk);
  } else {
    std::free(chunk);
  }
}

TVXQueue::~TVXQueue() {
  // The owner clears the queue first; nodes still chained are released all the same.
  while (Oldest != nullptr) {
    TVXNode* next = Oldest->Newer;
    FreeNode(Oldest);
    Oldest = next;
  }
  FreeNode(LastPopped);
  std::free(Filling);
  for (Chunk* chunk : Spares) std::free(chunk);
}

std::uint8_t* TVXQueue::PushSpace(std::int32_t size) {
  TVXNode* node = NewNode(size);
  if (Oldest == nullptr) {
    Oldest = node;
  } else {
    Newest->Newer = node;
  }
  Newest = node;
  ++Count;
  Bytes += static_cast<std::size_t>(node->Size) + kNodeOverhead;
  return node->Data;
}

void TVXQueue::Push(const void* data, std::int32_t size) {
  std::uint8_t* to = PushSpace(size);
  if (size > 0) std::memcpy(to, data, static_cast<std::size_t>(size));
}

const std::uint8_t* TVXQueue::Pop(std::int32_t* size) {
  if (Oldest == nullptr) return nullptr;
  FreeNode(LastPopped);
  LastPopped = Oldest;
  Oldest = LastPopped->Newer;
  if (Oldest == nullptr) Newest = nullptr;
  LastPopped->Newer = nullptr;
  --Count;
  Bytes -= static_cast<std::size_t>(LastPopped->Size) + kNodeOverhead;
  if (size != nullptr) *size = LastPopped->Size;
  return LastPopped->Data;
}

bool TVXQueue::Drop() {
  if (Oldest == nullptr) return false;
  TVXNode* node = Oldest;
  Oldest = node->Newer;
  if (Oldest == nullptr) Newest = nullptr;
  --Count;
  Bytes -= static_cast<std::size_t>(node->Size) + kNodeOverhead;
  FreeNode(node);
  return true;
}

void TVXQueue::Clear() {
  while (Oldest != nullptr) Pop();
}

void TVXNetworkBlockQueue::PushBlock(std::int32_t tag, const void* data, std::int32_t size) {
  // Packed as "ib" (tag, length, data), the bytes PackValues makes of it, straight into the node.
  if (size >= 0 && size <= kMaxPayload && (size == 0 || data != nullptr)) {
    std::uint8_t* packed = PushSpace(size + 8);
    PutI32(packed, tag);
    PutI32(packed + 4, size);
    if (size > 0) std::memcpy(packed + 8, data, static_cast<std::size_t>(size));
    return;
  }
  void* packed = nullptr;
  std::int32_t packed_size = PackValues(packed, "ib", {&tag, &data, &size});
  if (packed_size < 0) return;  // a negative size cannot be packed; nothing is queued
  Push(packed, packed_size);
  ReleaseBlock(packed);
}

void* TVXNetworkBlockQueue::PopBlock(std::int32_t& tag, std::int32_t* size) {
  if (Oldest == nullptr) return nullptr;
  std::int32_t packed_size = 0;
  const std::uint8_t* packed = Pop(&packed_size);
  void* data = nullptr;
  std::int32_t length = 0;
  if (!UnpackValues(packed, packed_size, "ib", {&tag, &data, &length})) {
    ReleaseBlock(data);
    data = nullptr;
    length = 0;
  }
  if (size != nullptr) *size = length;
  return data;
}

// ---------------------------------------------------------------------------------------------
// Byte buffer.

TVXByteBuffer::~TVXByteBuffer() {
  std::free(Bytes);
}

std::uint8_t* TVXByteBuffer::Reserve(std::size_t n) {
  if (Capacity - Tail >= n) return Bytes + Tail;
  const std::size_t live = Size();
  if (Head > 0 && Capacity - live >= n && Head >= live) {
    // The dead front is at least as long as what is left: move the rest down instead of
    // growing; each byte is moved at most once per time the buffer halves.
    std::memmove(Bytes, Bytes + Head, live);
  } else {
    const std::size_t grown = std::max({Capacity * 2, live + n, std::size_t{4096}});
    auto* fresh = static_cast<std::uint8_t*>(std::malloc(grown));
    if (fresh == nullptr) std::abort();
    if (live > 0) std::memcpy(fresh, Bytes + Head, live);
    std::free(Bytes);
    Bytes = fresh;
    Capacity = grown;
  }
  Head = 0;
  Tail = live;
  return Bytes + Tail;
}

void TVXByteBuffer::Append(const void* data, std::size_t size) {
  if (size == 0) return;
  std::memcpy(Reserve(size), data, size);
  Tail += size;
  ShowSize();
}

void TVXByteBuffer::Consume(std::size_t n) {
  Head += std::min(n, Size());
  if (Head == Tail) Head = Tail = 0;
  ShowSize();
}

void TVXByteBuffer::Clear() {
  Head = Tail = 0;
  ShowSize();
}

// ---------------------------------------------------------------------------------------------
// Debug log.

std::string FormatLogLine(std::uint32_t clock, const std::string& text) {
  // Built in one allocation: a line is made for every event.
  char digits[16];
  const auto n =
      static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, clock).ptr - digits);
  std::string line;
  line.reserve(n + 5 + text.size());
  line.append(digits, n);
  line.append("[ms]\t", 5);
  line += text;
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

namespace {

std::string Num(long long value) {
  return std::to_string(value);
}

constexpr const char* kProtocolError = "【警告】VXWPプロトコルエラー！";

// On the functions that only refusals and failures reach: kept out of line, so that the path of
// every frame they branch off from stays small.
#if defined(__GNUC__)
#define VX_COLD __attribute__((cold, noinline))
#else
#define VX_COLD
#endif
constexpr const char* kAlreadyReset = "切断対象は既に初期化されていました。";

// The fixed label of a request or response: "[$" type and code as two hex digits each "](".
std::string HexLabel(std::uint8_t type, std::uint8_t code) {
  static const char digits[] = "0123456789ABCDEF";
  std::string label = "[$";
  for (std::uint8_t v : {type, code}) {
    label += digits[v >> 4];
    label += digits[v & 0xF];
  }
  return label + "](";
}

// The application's text for a failed socket step, with the socket layer's error number.
std::string SocketErrorText(int error) {
  return "#WSAERROR:(#^ω^)WinSockError" + Num(error) + "だお・・・";
}

// The label of a data frame: "[$0A" or "[$0B", the code in decimal, "](".
std::string DataLabel(const char* type, std::uint8_t code) {
  return std::string("[$") + type + Num(code) + "](";
}

}  // namespace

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
  Net.WriteWholeFile(Net.ExecutableFolder() + "Vexlo.txt",
                     EncodeLogFile(LinesLeftOut == 0 ? DebugLines : LogLines()));
  DebugLines.clear();
  Net.TimeEndPeriod(1);
}

void TVXNetworkSession::AddDebugLog(const std::string& text) {
  if (!WriteDebug) return;
  std::string line = FormatLogLine(Net.TimeGetTime(), text);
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
  // The oldest line of the tail gives way; its string's storage is released as it is replaced.
  DebugLines[RingHead + LogTailNext] = std::move(line);
  LogTailNext = (LogTailNext + 1) % RingSize;
  ++LinesLeftOut;
}

std::vector<std::string> TVXNetworkSession::LogLines() const {
  if (LinesLeftOut == 0) return DebugLines;
  std::vector<std::string> lines;
  lines.reserve(DebugLines.size() + 1);
  const auto head_end = DebugLines.begin() + static_cast<std::ptrdiff_t>(RingHead);
  lines.insert(lines.end(), DebugLines.begin(), head_end);
  const std::size_t tail = DebugLines.size() - RingHead;
  const std::string& first_kept = DebugLines[RingHead + LogTailNext % tail];
  // The marker carries the clock of the first line after it, so the clock never runs backwards.
  const auto clock = static_cast<std::uint32_t>(std::strtoul(first_kept.c_str(), nullptr, 10));
  lines.push_back(FormatLogLine(clock, "【注意】ログが長すぎるので、ここで" +
                                           std::to_string(LinesLeftOut) + "行を省略しました。"));
  for (std::size_t k = 0; k < tail; ++k)
    lines.push_back(DebugLines[RingHead + (LogTailNext + k) % tail]);
  return lines;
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

bool TVXNetworkSession::IsNegotiated(const TVXNetworkPlayer* player) {
  return player != nullptr && player->State == stNegotiated;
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
  ToldOf[n] = 0;
  Counted[n] = 0;
  StopNegotiationTimer(n);
  Hold[n] = ReadHold::kNone;
  player->Used = false;
  player->ID = 255;
  player->State = stNone;
  player->IsHost = false;
  player->IsLocal = false;
  player->Addr = SockAddrIn{};
  player->Connected = false;
  player->RecvBuf.Clear();
  player->SendBuf.Clear();
  player->DeathTimer = false;
  if (Queues[n] != nullptr) Queues[n]->Clear();
  ++SlotEpoch[n];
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
  for (int i = 0; i < kMaxSlots; ++i) {
    if (&Players[i] != player) continue;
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

TVXNetworkPlayer* TVXNetworkSession::GetServerPlayerByID(std::uint8_t ID, int& index) {
  const int hint = IdSlotHint[ID];
  if (hint >= 0 && hint < kMaxSlots && Players[hint].Used && Players[hint].ID == ID) {
    index = hint;
    return &Players[hint];
  }
  TVXNetworkPlayer* found = GetPlayerByID(ID);
  index = SlotOf(Players, found);
  if (index >= 0) IdSlotHint[ID] = static_cast<std::int8_t>(index);
  return found;
}

TVXNetworkSession::SlotWatch TVXNetworkSession::Watch(const TVXNetworkPlayer* player) const {
  const int i = SlotOf(Players, player);
  return i >= 0 ? SlotWatch{this, i, SlotEpoch[i]} : SlotWatch{this, -1, 0};
}

// ---------------------------------------------------------------------------------------------
// Frames and sending.
//
// Every frame on a connection is: u16 total length (little-endian, length field and footer
// included), u8 type, u8 code, body, u16 footer 0xFFFF. Short frames are 6 bytes, value frames
// 10 (a signed 32-bit value), data frames payload + 10 (a 32-bit tag, then the payload).
//
// Queuing a frame sends at once, and a send failure ends the slot with SuperGoodBye, which on a
// server queues leave notices on other slots (whose sends may fail in turn) and on a client
// resets every slot. So every step that queues a frame asks afterwards whether its slot still
// stands (the senders' result) before it writes anything more into it.

bool TVXNetworkSession::SendShortPacket(TVXNetworkPlayer* player, std::uint8_t type,
                                        std::uint8_t code) {
  std::uint8_t frame[6];
  PutU16(frame, 6);
  frame[2] = type;
  frame[3] = code;
  PutU16(frame + 4, FrameFooter);
  return QueueFrame(player, frame, sizeof frame);
}

bool TVXNetworkSession::SendValuePacket(TVXNetworkPlayer* player, std::uint8_t type,
                                        std::uint8_t code, std::int32_t value) {
  std::uint8_t frame[10];
  PutU16(frame, 10);
  frame[2] = type;
  frame[3] = code;
  PutI32(frame + 4, value);
  PutU16(frame + 8, FrameFooter);
  return QueueFrame(player, frame, sizeof frame);
}

bool TVXNetworkSession::QueueFrame(TVXNetworkPlayer* player, const std::uint8_t* frame,
                                   std::size_t size) {
  const int index = SlotOf(Players, player);
  return index >= 0 && QueueFrameAt(player, index, frame, size);
}

bool TVXNetworkSession::QueueFrameAt(TVXNetworkPlayer* player, int index, const std::uint8_t* frame,
                                     std::size_t size) {
  if (player->SendBuf.Size() + size > kMaxSendBacklog) return CutForBacklog(player, index);
  if (player->SendBuf.Empty()) {
    // Nothing waits: the frame is offered from where it is, in the same pieces FlushSendBuffer
    // would offer from SendBuf, and only what the platform does not take is copied there. A
    // frame of one piece that the socket takes whole, the common case, is one Send.
    std::int64_t taken = 0;
    if (size > 0 && size <= static_cast<std::size_t>(IOChunkSize)) {
      const int offered = static_cast<int>(size);
      const int sent = Net.Send(player->sock, frame, offered, 0);
      if (sent == offered) return true;
      taken = PieceTaken(player, index, sent, offered);
      if (taken > 0) {
        const std::int64_t more = OfferToSocket(player, index, frame + taken, size - taken);
        taken = more < 0 ? -1 : taken + more;
      }
    } else {
      taken = OfferToSocket(player, index, frame, size);
    }
    if (taken < 0) return false;
    const auto done = static_cast<std::size_t>(taken);
    if (done < size) player->SendBuf.Append(frame + done, size - done);
    return true;
  }
  const SlotWatch watch{this, index, SlotEpoch[index]};
  player->SendBuf.Append(frame, size);
  FlushSendBuffer(player);
  return watch.Alive();
}

// The peer has stopped taking what it is sent. Holding on for it would let one connection grow
// the server's memory without end, so it is treated like a failed send.
VX_COLD bool TVXNetworkSession::CutForBacklog(TVXNetworkPlayer* player, int index) {
  AddDebugLog("【警告】送信待ちのデータが多すぎるので切断しました！(" + Num(index) + ")");
  SuperGoodBye(player);
  return false;
}

void TVXNetworkSession::FlushSendBuffer(TVXNetworkPlayer* player) {
  const int index = Watch(player).index;
  if (index < 0 || player->SendLen == 0) return;
  const std::int64_t taken = OfferToSocket(player, index, player->SendBuf.Front(),
                                           static_cast<std::size_t>(player->SendLen));
  if (taken > 0) player->SendBuf.Consume(static_cast<std::size_t>(taken));
}

std::int64_t TVXNetworkSession::OfferToSocket(TVXNetworkPlayer* player, std::int32_t index,
                                              const std::uint8_t* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const int offered = static_cast<int>(std::min<std::size_t>(size - done, IOChunkSize));
    const std::int64_t taken =
        PieceTaken(player, index, Net.Send(player->sock, bytes + done, offered, 0), offered);
    if (taken < 0) return -1;
    if (taken == 0) break;
    done += static_cast<std::size_t>(taken);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t TVXNetworkSession::PieceTaken(TVXNetworkPlayer* player, std::int32_t index, int sent,
                                           int offered) {
  if (sent < 0) {
    const int error = Net.GetLastError();
    if (error == kWouldBlock) return 0;  // FD_WRITE resumes
    AddDebugLog("Send(" + Num(index) + ") ErrorCode:" + Num(error));
    SuperGoodBye(player);
    return -1;
  }
  // A socket that takes nothing without reporting would-block is waited on like one that
  // would block, rather than offered the same bytes in a tight loop.
  return std::min(sent, offered);
}

void TVXNetworkSession::onFD_WRITE(Socket s) {
  TVXNetworkPlayer* player = GetPlayerBySocket(s);
  if (player == nullptr) return;
  if (player->SendLen != 0) FlushSendBuffer(player);
}

void TVXNetworkSession::ForceClose(TVXNetworkPlayer* player) {
  const std::int32_t index = GetPlayerArrayNumber(player);
  AddDebugLog("ForceClose[" + Num(index) + "]");
  if (index < 0) {
    AddDebugLog(kAlreadyReset);
    return;
  }
  const std::string name = "sock[" + Num(index) + "]";
  CheckResult("shutdown(" + name + ",SD_SEND)", Net.Shutdown(player->sock, kShutSend));
  std::uint8_t discard[IOChunkSize];
  while (Net.Recv(player->sock, discard, IOChunkSize, 0) > 0) {
  }
  CheckResult("shutdown(" + name + ",SD_BOTH)", Net.Shutdown(player->sock, kShutBoth));
  CheckResult("closesocket(" + name + ")", Net.CloseSocket(player->sock));
}

void TVXNetworkSession::SuperGoodBye(TVXNetworkPlayer* player) {
  const std::int32_t index = GetPlayerArrayNumber(player);
  AddDebugLog("SuperGoodBye[" + Num(index) + "]");
  if (index < 0) {
    AddDebugLog(kAlreadyReset);
    AddDebugLog("->SuperGoodBye[" + Num(index) + "]");
    return;
  }
  const std::uint8_t departed = player->ID;
  ForceClose(player);
  DeletePlayer(player);
  if (IsServer()) {
    for (int i = 0; i < kMaxSlots; ++i) {
      if (!IsNegotiated(&Players[i])) continue;
      TellLeft(i, departed);
      // A failed notice ends that slot too (and notifies in turn); the loop just goes on.
      (void)SendShortPacket(&Players[i], LeaveNotice, departed);
    }
    ServeListenerAgain();
  } else {
    ResetAllSlotsQuietly();
    NoteEnd(kDisconnectMessage);
  }
  AddDebugLog("->SuperGoodBye[" + Num(index) + "]");
}

void TVXNetworkSession::ResetAllSlotsQuietly() {
  for (int i = 0; i < kMaxSlots; ++i) EndDropping(i);
  AddDebugLog("WriteDebug:=False;");
  WriteDebug = false;
  for (auto& p : Players) DeletePlayer(&p);
  WriteDebug = true;
  AddDebugLog("WriteDebug:=True;");
  AddDebugLog("DeletePlayer[0-" + Num(kMaxSlots - 1) + "]");
}

void TVXNetworkSession::StartDeathTimer(TVXNetworkPlayer* player) {
  const std::int32_t index = GetPlayerArrayNumber(player);
  AddDebugLog("StartDeathTimer(" + Num(index) + ")");
  if (index < 0) return;
  player->DeathTimer = true;
  if (Net.SetTimer(WindowHandle, static_cast<std::uintptr_t>(index + 1), DeathTimeout) == 0) {
    AddDebugLog("【注意】SetTimerに失敗しました！");
    SuperGoodBye(player);
  }
}

// ---------------------------------------------------------------------------------------------
// Receiving.

void TVXNetworkSession::onFD_READ(Socket s) {
  TVXNetworkPlayer* player = GetPlayerBySocket(s);
  if (player == nullptr) return;
  const std::int32_t index = GetPlayerArrayNumber(player);
  // Not read while held: the socket reports again only once it is read, and ResumeReading posts
  // the report that starts it again.
  if (HoldsReading(index)) return;
  if (Hold[index] == ReadHold::kResumed) {
    // Whole frames left over from before the hold come first.
    Hold[index] = ReadHold::kNone;
    const SlotWatch watch = Watch(player);
    ParseRecvBuffer(player);
    if (!watch.Alive() || Hold[index] == ReadHold::kHeld) return;
  }
  // Received straight onto the end of RecvBuf; kept there only once the call has succeeded.
  std::uint8_t* tail = player->RecvBuf.Reserve(IOChunkSize);
  const int received = Net.Recv(player->sock, tail, IOChunkSize, 0);
  if (received < 0) {
    const int error = Net.GetLastError();
    if (error == kWouldBlock) {
      AddDebugLog("Recv(" + Num(index) + ") Error:WSAEWOULDBLOCK");
      return;
    }
    AddDebugLog("Recv(" + Num(index) + ") ErrorCode:" + Num(error));
    SuperGoodBye(player);
    return;
  }
  player->RecvBuf.Commit(static_cast<std::size_t>(std::min(received, IOChunkSize)));
  ParseRecvBuffer(player);
}

void TVXNetworkSession::ParseRecvBuffer(TVXNetworkPlayer* player) {
  const SlotWatch watch = Watch(player);
  if (watch.index < 0) return;
  // The session's own slot is found once for all the frames cut out here: on a server it stays
  // as it is, and a client never becomes a server.
  TVXNetworkPlayer* const local = GetLocalPlayer();
  while (player->RecvLen >= 6) {
    const std::uint8_t* frame = player->RecvBuf.Front();
    const std::int32_t length = GetU16(frame);
    if (length < 6) return RefuseProtocol(player, "ヘッダエラー！(");
    if (length > player->RecvLen) return;  // the rest of the frame is still on its way
    if (frame[length - 2] != 0xFF || frame[length - 1] != 0xFF)
      return RefuseProtocol(player, "フッダエラー！(");
    DispatchFrame(player, watch.index, local, length);  // as ProcessPacket, with the slot known
    if (!watch.Alive()) return;                         // the frame's processing ended this slot
    player->RecvBuf.Consume(static_cast<std::size_t>(length));
    if (HoldsReading(watch.index)) return;  // the rest waits until the window has caught up
  }
}

bool TVXNetworkSession::HoldsReading(int index) {
  if (Hold[index] == ReadHold::kHeld) return true;
  if (Queues[index]->Bytes < MaxServerWaitingBytes || !IsServer()) return false;
  Hold[index] = ReadHold::kHeld;
  // While held, the socket reports only its end (and room to send): a player who goes is seen
  // going at once, not after the backlog it left unread has been worked through, which is
  // dropped with it.
  (void)Net.AsyncSelect(Players[index].sock, WindowHandle, kSocketMessage, kFdWrite | kFdClose);
  return true;
}

void TVXNetworkSession::ResumeReading(int index) {
  if (Hold[index] != ReadHold::kHeld || Queues[index]->Bytes >= MaxServerWaitingBytes) return;
  Hold[index] = ReadHold::kResumed;
  (void)Net.AsyncSelect(Players[index].sock, WindowHandle, kSocketMessage,
                        kFdRead | kFdWrite | kFdClose);
  Net.PostMessage(WindowHandle, kSocketMessage, static_cast<std::uintptr_t>(Players[index].sock),
                  MakeSelectLParam(kFdRead, 0));
}

// While a player's queue is over MaxWaitingBytes, what it sends is dropped and counted; the
// queue takes blocks again once the window has taken it down to half of that. One line is
// logged when dropping begins and one, with the count, when it ends.
void TVXNetworkSession::FileForWindow(int index, std::int32_t tag, const std::uint8_t* data,
                                      std::int32_t size) {
  if (!Dropping[index] && Queues[index]->Bytes < MaxWaitingBytes) {
    Queues[index]->PushBlock(tag, data, size);
    return;
  }
  if (!Dropping[index]) {
    Dropping[index] = true;
    AddDebugLog("【注意】受信待ちのデータが多すぎるので、届いたデータを捨てています！(" +
                Num(index) + ")");
  }
  ++Dropped[index];
}

void TVXNetworkSession::EndDropping(int index) {
  if (!Dropping[index]) return;
  AddDebugLog("【注意】受信待ちのデータが減ったので、受け取りを再開しました。捨てたデータ:" +
              Num(static_cast<long long>(Dropped[index])) + "個(" + Num(index) + ")");
  Dropping[index] = false;
  Dropped[index] = 0;
}

// ---------------------------------------------------------------------------------------------
// The protocol.
//
// A client's negotiation, answered by the server step by step:
//   npHello            -> ServerResponse 0, value = the client's new ID    (or 16: session full)
//   npVersion, value 1 -> ServerResponse 1                                 (or 17: other version)
//   npPlayerInfo       -> ServerResponse 2 per negotiated player (value = its ID), then value 0
//   npThankyou         -> JoinNotice(new ID) to every negotiated player, then ServerResponse 3
// After that data flows: ClientNotice (code = destination ID) from a client, relayed by the
// server as ServerNotice (code = source ID); data for the server's own ID stays on the server.
// The server announces departures with LeaveNotice (code = the departed ID).

void TVXNetworkSession::ProcessPacket(TVXNetworkPlayer* player, std::int32_t length) {
  const int index = Watch(player).index;
  if (index < 0 || length < 6 || length > player->RecvLen) return;
  DispatchFrame(player, index, GetLocalPlayer(), length);
}

void TVXNetworkSession::DispatchFrame(TVXNetworkPlayer* player, int index, TVXNetworkPlayer* local,
                                      std::int32_t length) {
  const bool server = local != nullptr && local->IsHost;  // IsServer()
  const std::uint8_t type = player->RecvBuf.Front()[2];
  const std::uint8_t code = player->RecvBuf.Front()[3];
  switch (type) {
    case ClientRequest:
      if (!server)
        return RefuseFrame(player, "【緊急】サーバーからクライアントリクエストが送られました！(");
      return AnswerRequest(player, code, length);
    case ServerResponse:
      if (server)
        return RefuseFrame(player, "【緊急】クライアントからサーバーレスポンスが送られました！(");
      return TakeResponse(player, code, length);
    case JoinNotice:
    case LeaveNotice:
      if (server)
        return RefuseFrame(player, "【緊急】クライアントからサーバー通知が送られました！(");
      return ApplyNotice(type, code);
    case ClientNotice:
      if (!server)
        return RefuseFrame(player, "【緊急】サーバーからクライアント通知が送られました！(");
      if (player->State != stNegotiated)
        return RefuseFrame(player,
                           "【緊急】未認証クライアントからクライアント通知が送られました！(");
      return FileOrRelayClientData(player, index, local, code, length);
    case ServerNotice:
      if (server)
        return RefuseFrame(player, "【緊急】クライアントからサーバー通知が送られました！(");
      return FileServerData(player, code, length);
    default:
      return;  // types outside the protocol are consumed and ignored
  }
}

VX_COLD void TVXNetworkSession::RefuseFrame(TVXNetworkPlayer* player, const std::string& text) {
  AddDebugLog(text + Num(Watch(player).index) + ")");
  if (!IsServer()) NoteEnd(kProtocolMessage);
  SuperGoodBye(player);
}

VX_COLD void TVXNetworkSession::RefuseFrame(TVXNetworkPlayer* player, const char* text) {
  RefuseFrame(player, std::string(text));
}

VX_COLD void TVXNetworkSession::RefuseProtocol(TVXNetworkPlayer* player, const char* what) {
  RefuseFrame(player, std::string(kProtocolError) + what);
}

VX_COLD void TVXNetworkSession::RefuseData(TVXNetworkPlayer* player, const char* type,
                                           std::uint8_t code) {
  RefuseFrame(player, kProtocolError + DataLabel(type, code));
}

// The server's answers to a client's requests, one step of the negotiation each.
void TVXNetworkSession::AnswerRequest(TVXNetworkPlayer* player, std::uint8_t code,
                                      std::int32_t length) {
  const SlotWatch watch = Watch(player);
  // The slot number as log lines show it, made only for a line that is written.
  auto index = [&watch] { return Num(watch.index); };
  auto protocol_error = [&] {
    RefuseFrame(player, kProtocolError + HexLabel(ClientRequest, code));
  };
  switch (code) {
    case npHello:
      if (player->State != stAccepted) return protocol_error();
      AddDebugLog("npHello:" + index());
      if (GetConnectedCount() < MaxPlayers) {
        if (SendValuePacket(player, ServerResponse, npHello, player->ID)) player->State = stHello;
      } else {
        if (SendShortPacket(player, ServerResponse, npPlayerMax)) StartDeathTimer(player);
      }
      return;
    case npVersion:
      if (player->State != stHello || length != 10) return protocol_error();
      AddDebugLog("npVersion:" + index());
      if (GetI32(player->RecvBuf.Front() + 4) == ProtocolVersion) {
        if (SendShortPacket(player, ServerResponse, npVersion)) player->State = stVersion;
      } else {
        if (SendShortPacket(player, ServerResponse, npVersionMismatch)) StartDeathTimer(player);
      }
      return;
    case npPlayerInfo:
      if (player->State != stVersion) return protocol_error();
      AddDebugLog("npPlayerInfo:" + index());
      for (int i = 0; i < std::min(MaxPlayers, kMaxSlots); ++i) {
        if (!IsNegotiated(&Players[i])) continue;
        if (!SendValuePacket(player, ServerResponse, npPlayerInfo, Players[i].ID)) return;
        TellJoined(watch.index, Players[i].ID);
      }
      if (SendValuePacket(player, ServerResponse, npPlayerInfo, 0)) player->State = stPlayerInfo;
      return;
    case npThankyou:
      if (player->State != stPlayerInfo) return protocol_error();
      return AdmitNewcomer(player);
    default:
      return;
  }
}

// The end of a client's negotiation: every negotiated player hears of the newcomer before the
// newcomer hears that it is in.
void TVXNetworkSession::AdmitNewcomer(TVXNetworkPlayer* player) {
  const SlotWatch watch = Watch(player);
  const std::uint8_t newcomer = player->ID;
  for (int i = 0; i < std::min(MaxPlayers, kMaxSlots); ++i) {
    if (!IsNegotiated(&Players[i])) continue;
    if (SendShortPacket(&Players[i], JoinNotice, newcomer)) TellJoined(i, newcomer);
  }
  if (!watch.Alive()) return;
  AddDebugLog("npThankyou:" + Num(watch.index));
  if (!SendShortPacket(player, ServerResponse, npThankyou)) return;
  player->State = stNegotiated;
  StopNegotiationTimer(watch.index);
  AddDebugLog("npNegotiated:" + Num(watch.index));
  CatchUpNewcomer(player);
}

// Players admitted while the newcomer sat between its player list and its npThankyou got no
// JoinNotice to it (it was not negotiated yet), nor did it hear of those who left meanwhile. It
// hears of them now, on its one connection and before any data from them can reach it.
void TVXNetworkSession::CatchUpNewcomer(TVXNetworkPlayer* player) {
  const SlotWatch watch = Watch(player);
  for (int i = 0; i < std::min(MaxPlayers, kMaxSlots); ++i) {
    const TVXNetworkPlayer& other = Players[i];
    if (i == watch.index || !IsNegotiated(&other) || other.ID >= kMaxSlots) continue;
    if ((ToldOf[watch.index] >> other.ID & 1u) != 0) continue;
    AddDebugLog("【注意】ネゴシエーション中に参加したプレイヤー" + Num(other.ID) +
                "を知らせました。(" + Num(watch.index) + ")");
    if (!SendShortPacket(player, JoinNotice, other.ID)) return;
    TellJoined(watch.index, other.ID);
  }
  for (int id = 0; id < kMaxSlots; ++id) {
    if ((ToldOf[watch.index] >> id & 1u) == 0 || IsNegotiated(GetPlayerByID(id))) continue;
    AddDebugLog("【注意】ネゴシエーション中に退出したプレイヤー" + Num(id) + "を知らせました。(" +
                Num(watch.index) + ")");
    TellLeft(watch.index, static_cast<std::uint8_t>(id));
    if (!SendShortPacket(player, LeaveNotice, static_cast<std::uint8_t>(id))) return;
  }
}

void TVXNetworkSession::TellJoined(int index, std::uint8_t id) {
  if (id >= kMaxSlots) return;
  EndInFlight(index, id);
  ToldOf[index] = static_cast<std::uint16_t>(ToldOf[index] | 1u << id);
}

void TVXNetworkSession::TellLeft(int index, std::uint8_t id) {
  if (id >= kMaxSlots || (ToldOf[index] >> id & 1u) == 0) return;
  ToldOf[index] = static_cast<std::uint16_t>(ToldOf[index] & ~(1u << id));
  InFlight[index] = static_cast<std::uint16_t>(InFlight[index] | 1u << id);
}

// One line when the first such frame is dropped, one with the count when the mark ends.
void TVXNetworkSession::DropInFlight(int index, std::uint8_t id) {
  if (InFlightDropped[index][id]++ == 0) {
    AddDebugLog("【注意】退出したプレイヤー" + Num(id) + "宛てに届いたデータを捨てています。(" +
                Num(index) + ")");
  }
}

void TVXNetworkSession::EndInFlight(int index, std::uint8_t id) {
  if ((InFlight[index] >> id & 1u) == 0) return;
  InFlight[index] = static_cast<std::uint16_t>(InFlight[index] & ~(1u << id));
  const std::uint64_t dropped = InFlightDropped[index][id];
  InFlightDropped[index][id] = 0;
  if (dropped == 0) return;
  AddDebugLog("【注意】退出したプレイヤー" + Num(id) + "宛てに届いて捨てたデータ:" +
              Num(static_cast<long long>(dropped)) + "個(" + Num(index) + ")");
}

// The client's steps on the server's responses: its own ID, the version, the player list, the
// end of the negotiation, or one of the two refusals.
void TVXNetworkSession::TakeResponse(TVXNetworkPlayer* player, std::uint8_t code,
                                     std::int32_t length) {
  auto protocol_error = [&] {
    RefuseFrame(player, kProtocolError + HexLabel(ServerResponse, code));
  };
  // The value of a value frame; read only where length == 10.
  auto value = [player] { return GetI32(player->RecvBuf.Front() + 4); };
  TVXNetworkPlayer* local = GetLocalPlayer();
  auto local_in = [local](std::uint8_t state) { return local != nullptr && local->State == state; };
  switch (code) {
    case npHello: {
      if (local != nullptr || length != 10) return protocol_error();
      const auto id = static_cast<std::uint8_t>(value() & 0xFF);
      TVXNetworkPlayer* own = AddPlayer();
      if (own == nullptr) return;
      own->ID = id;
      own->State = stHello;
      own->IsLocal = true;
      (void)SendValuePacket(player, ClientRequest, npVersion, ProtocolVersion);
      return;
    }
    case npVersion:
      if (!local_in(stHello)) return protocol_error();
      local->State = stVersion;
      (void)SendShortPacket(player, ClientRequest, npPlayerInfo);
      return;
    case npPlayerInfo:
      if (!local_in(stVersion) || length != 10) return protocol_error();
      return TakePlayerInfo(player, local, value());
    case npThankyou:
      if (!local_in(stPlayerInfo)) return protocol_error();
      local->State = stNegotiated;
      StopNegotiationTimer(Watch(player).index);
      return;
    case npPlayerMax:
      if (local != nullptr) return protocol_error();
      return TakeRefusal(player, "【警告】人数超過のため切断されました！(",
                         "#playermax:(#^ω^)もう満員だってお・・・ﾋﾞｷﾋﾞｷ");
    case npVersionMismatch:
      if (!local_in(stHello)) return protocol_error();
      return TakeRefusal(player, "【警告】VXWPのバージョンが違ったので切断されました！(",
                         "#version:(;^ω^)Vexloのバージョンが違うお");
    default:
      return;
  }
}

// One entry of the player list the server sends a client: a player already there (ID >= 1), or
// the end of the list (0), which the client answers with npThankyou.
void TVXNetworkSession::TakePlayerInfo(TVXNetworkPlayer* player, TVXNetworkPlayer* local,
                                       std::int32_t id) {
  AddDebugLog("PlayerInfo");
  if (id >= 1) {
    TVXNetworkPlayer* other = AddPlayer();
    if (other == nullptr) return;
    other->ID = static_cast<std::uint8_t>(id & 0xFF);
    other->State = stNegotiated;
  } else {
    local->State = stPlayerInfo;
    (void)SendShortPacket(player, ClientRequest, npThankyou);
  }
}

// A client refused by the server: one log line, the error text for the application, and the end
// of the session.
void TVXNetworkSession::TakeRefusal(TVXNetworkPlayer* player, const std::string& text,
                                    const std::string& error) {
  AddDebugLog(text + Num(Watch(player).index) + ")");
  ErrorMessage = error;
  SuperGoodBye(player);
}

// A client applies the server's notices: a player has joined (code = its ID) or left.
void TVXNetworkSession::ApplyNotice(std::uint8_t type, std::uint8_t code) {
  if (type == JoinNotice) {
    TVXNetworkPlayer* joined = AddPlayer();
    if (joined == nullptr) return;
    joined->ID = code;
    joined->State = stNegotiated;
    return;
  }
  TVXNetworkPlayer* departed = GetPlayerByID(code);
  // The server never announces its own departure or this client's: those slots stand for the
  // connection itself, which ends by being closed, never by a notice.
  if (departed != nullptr && (departed->IsHost || departed->IsLocal)) return;
  DeletePlayer(departed);
}

// The server files a negotiated client's data frame for its own ID in the sender's queue, and
// relays one for another player as a ServerNotice from the sender.
void TVXNetworkSession::FileOrRelayClientData(TVXNetworkPlayer* player, int index,
                                              TVXNetworkPlayer* local, std::uint8_t code,
                                              std::int32_t length) {
  std::uint8_t* frame = player->RecvBuf.Front();
  if (local != nullptr && code == local->ID) {
    if (length < 10) return RefuseData(player, "0A", code);
    if (CountOnly) {
      ++Counted[index];
    } else {
      Queues[index]->PushBlock(GetI32(frame + 4), frame + 8, length - 10);
    }
    return;
  }
  int to = -1;
  TVXNetworkPlayer* destination = GetServerPlayerByID(code, to);
  if (length >= 10 && !IsNegotiated(destination) && code < kMaxSlots &&
      (InFlight[index] >> code & 1u) != 0)
    return DropInFlight(index, code);
  if (length < 10 || !IsNegotiated(destination)) return RefuseData(player, "0A", code);
  // The relayed frame is the received one with its type and code rewritten: same length, tag,
  // payload and footer. It is rewritten where it lies at the front of RecvBuf, which drops it
  // right after this, and queued from there.
  frame[2] = ServerNotice;
  frame[3] = player->ID;
  (void)QueueFrameAt(destination, to, frame, static_cast<std::size_t>(length));
}

// A client files the data a player sent it through the server in that player's queue.
void TVXNetworkSession::FileServerData(TVXNetworkPlayer* player, std::uint8_t code,
                                       std::int32_t length) {
  const std::uint8_t* frame = player->RecvBuf.Front();
  TVXNetworkPlayer* source = GetPlayerByID(code);
  if (length < 10 || !IsNegotiated(source)) return RefuseData(player, "0B", code);
  FileForWindow(Watch(source).index, GetI32(frame + 4), frame + 8, length - 10);
}

// ---------------------------------------------------------------------------------------------
// Messages.

void TVXNetworkSession::WndProc(TMessage& Message) {
  if (Message.Msg == kWmTimer) {
    const std::uintptr_t id = Message.WParam;
    if (id >= kNegotiationTimerBase && id < kNegotiationTimerBase + kMaxSlots) {
      onNegotiationTimer(static_cast<int>(id - kNegotiationTimerBase));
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
  l_sock = CheckResult("l_sock:=socket", Net.CreateSocket(kAfInet, kSockStream, 0));
  if (l_sock < 0) return;
  auto close_listener = [this] { CheckResult("closesocket(l_sock)", Net.CloseSocket(l_sock)); };
  if (CheckResult("WSAASyncSelect(l_sock)",
                  Net.AsyncSelect(l_sock, WindowHandle, kSocketMessage, kFdAccept)) < 0)
    return close_listener();
  ListenAddr = SockAddrIn{kAfInet, Net.Htons(SessionPort), 0, {}};
  if (CheckResult("bind(l_sock)", Net.Bind(l_sock, ListenAddr, sizeof ListenAddr)) < 0)
    return close_listener();
  if (CheckResult("listen(l_sock)", Net.Listen(l_sock, kSoMaxConn)) < 0) return close_listener();
  TVXNetworkPlayer* own = AddPlayer();
  if (own == nullptr) return close_listener();
  own->ID = 0;
  own->State = stOwn;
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
  AddDebugLog("WriteDebug:=False;");
  WriteDebug = false;
  for (int i = 0; i < std::min(MaxPlayers, kMaxSlots); ++i) DeletePlayer(&Players[i]);
  WriteDebug = true;
  AddDebugLog("WriteDebug:=True;");
  AddDebugLog("DeletePlayer[0-" + Num(MaxPlayers - 1) + "]");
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
  player->State = stAccepted;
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
  if (Net.SetTimer(WindowHandle, kNegotiationTimerBase + static_cast<std::uintptr_t>(index),
                   NegotiationTimeout) == 0) {
    AddDebugLog("【注意】SetTimerに失敗しました！");
    SuperGoodBye(player);
    return false;
  }
  NegotiationTimer[index] = true;
  return true;
}

void TVXNetworkSession::StopNegotiationTimer(int index) {
  if (!NegotiationTimer[index]) return;
  NegotiationTimer[index] = false;
  Net.KillTimer(WindowHandle, kNegotiationTimerBase + static_cast<std::uintptr_t>(index));
}

void TVXNetworkSession::onNegotiationTimer(int index) {
  Net.KillTimer(WindowHandle, kNegotiationTimerBase + static_cast<std::uintptr_t>(index));
  if (!NegotiationTimer[index]) return;  // it outlived the connection it was started for
  NegotiationTimer[index] = false;
  TVXNetworkPlayer* player = &Players[index];
  if (!player->Used) return;
  if (player->IsHost) {
    // A client whose server has not let it in: the session ends as for a refusal.
    if (player->IsLocal || IsNegotiated(GetLocalPlayer())) return;
    AddDebugLog(std::string(kProtocolError) + "ネゴシエーションタイムアウト！(" + Num(index) + ")");
    NoteEnd(kTimeoutMessage);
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
    ErrorMessage = kAddressMessage;
    return;
  }
  TVXNetworkPlayer* host = AddPlayer();
  if (host == nullptr) return;
  host->ID = 0;
  host->IsHost = true;
  host->State = stOwn;
  host->Addr = SockAddrIn{kAfInet, Net.Htons(SessionPort), addr, {}};
  // A step that fails at once leaves the socket layer's error for the application, as a connect
  // error reported later does, so that the join shows as failed instead of waiting for ever.
  host->sock = CheckResult("sock:=socket", Net.CreateSocket(kAfInet, kSockStream, 0));
  if (host->sock < 0) {
    ErrorMessage = SocketErrorText(Net.GetLastError());
    return ReleaseJoinSlots();
  }
  auto give_up = [this, host](int error) {
    ReleaseJoinSlots();
    CheckResult("closesocket(sock)", Net.CloseSocket(host->sock));
    ErrorMessage = SocketErrorText(error);
  };
  if (CheckResult("WSAASyncSelect(sock)",
                  Net.AsyncSelect(host->sock, WindowHandle, kSocketMessage,
                                  kFdRead | kFdWrite | kFdConnect | kFdClose)) < 0)
    return give_up(Net.GetLastError());
  if (CheckResult("conncet(sock)", Net.Connect(host->sock, host->Addr, sizeof host->Addr)) < 0) {
    const int error = Net.GetLastError();
    if (error != kWouldBlock) {
      AddDebugLog("Connect ErrorCode:" + Num(error));
      return give_up(error);
    }
    AddDebugLog("Connect Error:WSAEWOULDBLOCK");
  }
  host->DeathTimer = true;
  Net.SetTimer(WindowHandle, static_cast<std::uintptr_t>(GetPlayerArrayNumber(host) + 1),
               DeathTimeout);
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
  const std::int32_t timer_id = GetPlayerArrayNumber(player) + 1;
  if (player == nullptr) {
    AddDebugLog("初期化した後でイベントが起きました。");
    AddDebugLog("->onFD_CONNECT");
    return;
  }
  const std::uint16_t error = SelectError(Message.LParam);
  if (error != 0) {
    AddDebugLog("FD_CONNECT ERROR:" + Num(error));
    SuperGoodBye(player);
    ErrorMessage = SocketErrorText(error);
    AddDebugLog("->onFD_CONNECT");
    return;
  }
  Net.KillTimer(WindowHandle, static_cast<std::uintptr_t>(timer_id));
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
    Net.KillTimer(WindowHandle, static_cast<std::uintptr_t>(n + 1));
  }
  SuperGoodBye(player);
  AddDebugLog("->onFD_CLOSE[" + Num(n) + "]");
}

void TVXNetworkSession::onWM_TIMER(std::uintptr_t TimerID) {
  const auto n = static_cast<long long>(TimerID) - 1;
  AddDebugLog("onWM_TIMER[" + Num(n) + "]");
  if (n < 0 || n >= kMaxSlots || !Players[n].DeathTimer) {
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
    ErrorMessage = kTimeoutMessage;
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
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(Size) + 10);
  PutU16(frame.data(), static_cast<std::uint16_t>(Size + 10));
  frame[2] = server ? ServerNotice : ClientNotice;
  frame[3] = server ? GetHostPlayer()->ID : destination->ID;
  PutI32(frame.data() + 4, Tag);
  if (Size > 0) std::memcpy(frame.data() + 8, Data, static_cast<std::size_t>(Size));
  PutU16(frame.data() + 8 + Size, FrameFooter);
  (void)QueueFrame(via, frame.data(), frame.size());
}

std::int32_t TVXNetworkSession::GetDataCount(std::int32_t ID) {
  const SlotWatch slot = Watch(GetPlayerByID(ID));
  if (slot.index < 0) return 0;
  const std::int64_t count = Queues[slot.index]->Count + Counted[slot.index];
  return static_cast<std::int32_t>(std::min<std::int64_t>(count, INT32_MAX));
}

void* TVXNetworkSession::ReceiveData(std::int32_t ID, std::int32_t& Tag, std::int32_t* Size) {
  TVXNetworkPlayer* player = GetPlayerByID(ID);
  const std::int32_t index = GetPlayerArrayNumber(player);
  if (GetLocalPlayer() == nullptr) return nullptr;
  if (player == nullptr) return nullptr;
  if (Queues[index]->Count == 0) {
    if (Counted[index] == 0) return nullptr;
    --Counted[index];  // a block that was only counted: handed out empty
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
  const std::int64_t counted = std::min<std::int64_t>(Counted[index], Count - dropped);
  Counted[index] -= counted;
  dropped += static_cast<std::int32_t>(counted);
  if (dropped > 0) BlocksTaken(index);
  return dropped;
}

void TVXNetworkSession::BlocksTaken(int index) {
  ResumeReading(index);
  if (Dropping[index] && Queues[index]->Bytes <= MaxWaitingBytes / 2) EndDropping(index);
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
void TVXNetworkSession::NoteEnd(const char* error) {
  if (Leaving || !ErrorMessage.empty()) return;
  ErrorMessage = error;
}

std::string TVXNetworkSession::GetErrorMessage() {
  std::string message;
  message.swap(ErrorMessage);
  return message;
}

}  // namespace vexlo
