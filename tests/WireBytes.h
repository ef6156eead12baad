// Bytes as the session's peers put them on the wire, for tests that play a peer:
// every frame is u16 LE total length | u8 type | u8 code | body | FF FF.
#pragma once

#include <cstdint>
#include <string>

namespace vexlo::wire {

inline std::string Le16(int value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}
inline std::string Le32(std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  return Le16(static_cast<int>(v & 0xFFFF)) + Le16(static_cast<int>(v >> 16));
}
inline std::string Frame(int type, int code, const std::string& body) {
  return Le16(static_cast<int>(body.size()) + 6) + static_cast<char>(type) +
         static_cast<char>(code) + body + "\xFF\xFF";
}
// A chat line's payload: the "t" block of its code page 932 text.
inline std::string TextBlock(const std::string& cp932) {
  return Le32(static_cast<std::int32_t>(cp932.size())) + cp932;
}

}  // namespace vexlo::wire
