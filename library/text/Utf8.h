// The length of a UTF-8 sequence, for the code page 932 conversions of either platform.
#pragma once

#include <cstddef>

namespace vexlo {

// Length of the well-formed UTF-8 sequence at in (at most left bytes), or 1 when the bytes there
// do not form one: an unconvertible character is skipped whole, a stray byte alone.
inline std::size_t Utf8SequenceLength(const char* in, std::size_t left) {
  const auto lead = static_cast<unsigned char>(in[0]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  if (length > left) return 1;
  for (std::size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(in[k]) & 0xC0) != 0x80) return 1;
  return length;
}

}  // namespace vexlo
