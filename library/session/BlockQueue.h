// The queues of received data blocks that wait for the application, one per player slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexlo {

// What a queued block costs beyond its bytes (its node and the allocator's share of both
// allocations), as a queue's Bytes counts it.
constexpr std::size_t kNodeOverhead = 64;
// Emptied chunks a queue keeps for reuse; beyond them a chunk goes back to the allocator.
constexpr std::size_t kMaxSpareChunks = 4;

class TVXNode {
 public:
  TVXNode(const void* data, std::int32_t size);
  virtual ~TVXNode();
  TVXNode(const TVXNode&) = delete;
  TVXNode& operator=(const TVXNode&) = delete;

  std::uint8_t* Data = nullptr;  // own copy of the block; null when it was empty
  std::int32_t Size = 0;         // bytes in Data
  TVXNode* Newer = nullptr;      // the node pushed right after this one
  void* Home = nullptr;          // the queue's chunk that holds node and bytes; null: on its own

 protected:
  TVXNode() = default;
  friend class TVXQueue;
};

// First in, first out. The bytes Pop returns stay valid until the next Pop that takes a node
// out of the same queue (the node is kept as LastPopped), or until the queue is destroyed.
//
// Nodes of small blocks are laid out one after the other, with their bytes, in 64 KiB chunks
// that the queue allocates; a chunk whose last node is freed is kept for reuse (four of them per
// queue, then released, so that what a burst took goes back). A queue that is filled and emptied
// at a steady pace therefore costs no allocation, and taking the nodes out walks memory in
// order.
class TVXQueue {
 public:
  TVXQueue() = default;
  virtual ~TVXQueue();
  TVXQueue(const TVXQueue&) = delete;
  TVXQueue& operator=(const TVXQueue&) = delete;

  void Push(const void* data, std::int32_t size);
  const std::uint8_t* Pop(std::int32_t* size = nullptr);
  // Takes the oldest node out and frees it at once; false when the queue is empty.
  bool Drop();
  void Clear();
  // Emptied chunks kept for reuse (at most kMaxSpareChunks).
  std::size_t SpareChunks() const { return Spares.size(); }

  TVXNode* Oldest = nullptr;      // owned; next to pop
  TVXNode* Newest = nullptr;      // pushed last
  std::int32_t Count = 0;         // nodes waiting
  TVXNode* LastPopped = nullptr;  // owned; keeps the last popped bytes alive
  // What the waiting nodes hold: their bytes plus kNodeOverhead for each.
  std::size_t Bytes = 0;

 protected:
  // Appends a node for size bytes and returns where they go (null for 0 bytes).
  std::uint8_t* PushSpace(std::int32_t size);

 private:
  struct Chunk;
  TVXNode* NewNode(std::int32_t size);
  void FreeNode(TVXNode* node);
  void ReleaseChunk(Chunk* chunk);
  Chunk* Filling = nullptr;    // where the next small node goes
  std::vector<Chunk*> Spares;  // emptied chunks kept for reuse, up to kMaxSpareChunks
};

// Queue of data blocks, each held packed as "ib": tag, length, bytes.
class TVXNetworkBlockQueue : public TVXQueue {
 public:
  void PushBlock(std::int32_t tag, const void* data, std::int32_t size);
  // Takes the oldest block: writes its tag and returns a new copy of its data (null when the
  // data is empty), which the caller releases. size, when given, receives the data's length.
  // Returns null and writes nothing when the queue is empty.
  void* PopBlock(std::int32_t& tag, std::int32_t* size = nullptr);
};

}  // namespace vexlo
