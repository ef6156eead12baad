#include "ByteBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vexlo {

TVXByteBuffer::~TVXByteBuffer() {
  std::free(Bytes);
}

std::uint8_t* TVXByteBuffer::Grow(std::size_t n) {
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
  UpdateSizeField();
}

void TVXByteBuffer::Clear() {
  Head = Tail = 0;
  UpdateSizeField();
}

}  // namespace vexlo
