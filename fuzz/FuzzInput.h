// The encoding of a fuzz input, read front to back: every choice a target makes takes the next
// one, two or four bytes (as few as its range needs), little-endian, and an input that is used
// up reads as zeros. FuzzOutput writes the same encoding, so the seed generator can spell out
// exact sessions that the targets replay choice for choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexlo::fuzz {

// Bytes a choice in [lo, hi] takes.
inline int RangeWidth(long long lo, long long hi) {
  const auto span = static_cast<unsigned long long>(hi - lo) + 1;
  if (span <= 0x100) return 1;
  if (span <= 0x10000) return 2;
  return 4;
}

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return offset_ >= size_; }
  std::size_t Remaining() const { return size_ - offset_; }

  std::uint32_t Word(int width) {
    std::uint32_t v = 0;
    for (int k = 0; k < width; ++k) v |= static_cast<std::uint32_t>(Next()) << (8 * k);
    return v;
  }
  std::uint8_t U8() { return static_cast<std::uint8_t>(Word(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Word(2)); }
  std::uint32_t U32() { return Word(4); }
  bool Flag() { return (U8() & 1) != 0; }

  // A number in [lo, hi] (hi - lo < 2^32).
  long long Range(long long lo, long long hi) {
    const auto span = static_cast<unsigned long long>(hi - lo) + 1;
    const unsigned long long raw = Word(RangeWidth(lo, hi));
    return lo + static_cast<long long>(raw % span);
  }
  int Int(int lo, int hi) { return static_cast<int>(Range(lo, hi)); }

  // Up to n bytes (fewer once the input runs out).
  std::string Bytes(std::size_t n) {
    const std::size_t take = n < Remaining() ? n : Remaining();
    std::string out(reinterpret_cast<const char*>(data_ + offset_), take);
    offset_ += take;
    return out;
  }

 private:
  std::uint8_t Next() { return offset_ < size_ ? data_[offset_++] : 0; }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

class FuzzOutput {
 public:
  void Word(std::uint32_t v, int width) {
    for (int k = 0; k < width; ++k) bytes.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  }
  void U8(std::uint8_t v) { Word(v, 1); }
  void U16(std::uint16_t v) { Word(v, 2); }
  void U32(std::uint32_t v) { Word(v, 4); }
  void Flag(bool v) { U8(v ? 1 : 0); }
  void Range(long long lo, long long hi, long long value) {
    Word(static_cast<std::uint32_t>(value - lo), RangeWidth(lo, hi));
  }
  void Bytes(const std::string& b) { bytes += b; }

  std::string bytes;
};

}  // namespace vexlo::fuzz
