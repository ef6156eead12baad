#include "BlockQueue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ByteOrder.h"
#include "Frame.h"
#include "ValuePacker.h"

namespace vexlo {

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

}  // namespace vexlo
