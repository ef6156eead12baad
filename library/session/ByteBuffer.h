// The byte buffer of a slot's received and unsent bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexlo {

// A byte string that gives up bytes from its front at constant cost per byte.

class TVXByteBuffer {
 public:
  TVXByteBuffer() = default;
  // A buffer that keeps size_field equal to its size through every change (a slot's RecvLen and
  // SendLen), so that the field and the buffer cannot drift apart.
  explicit TVXByteBuffer(std::int32_t& size_field) : SizeField(&size_field) {}
  ~TVXByteBuffer();
  TVXByteBuffer(const TVXByteBuffer&) = delete;
  TVXByteBuffer& operator=(const TVXByteBuffer&) = delete;

  void Append(const void* data, std::size_t size);
  // Room for n more bytes at the end, to be filled and then kept with Commit. (The two calls of
  // every received piece and frame are kept in this header, where the callers can inline them.)
  std::uint8_t* Reserve(std::size_t n) { return Capacity - Tail >= n ? Bytes + Tail : Grow(n); }
  void Commit(std::size_t n) {
    Tail += n;
    UpdateSizeField();
  }
  // Drops the first n bytes (n <= Size()).
  void Consume(std::size_t n) {
    Head += n < Size() ? n : Size();
    if (Head == Tail) Head = Tail = 0;
    UpdateSizeField();
  }
  void Clear();
  const std::uint8_t* Front() const { return Bytes + Head; }
  std::uint8_t* Front() { return Bytes + Head; }
  std::size_t Size() const { return Tail - Head; }
  bool Empty() const { return Size() == 0; }

 private:
  // Reserve's slow way: moves the rest to the front, or allocates a larger block.
  std::uint8_t* Grow(std::size_t n);
  void UpdateSizeField() {
    if (SizeField != nullptr) *SizeField = static_cast<std::int32_t>(Size());
  }

  std::int32_t* SizeField = nullptr;
  std::uint8_t* Bytes = nullptr;  // Capacity bytes from malloc
  std::size_t Capacity = 0;
  std::size_t Head = 0;  // offset of the first live byte
  std::size_t Tail = 0;  // offset just past the last live byte
};

}  // namespace vexlo
