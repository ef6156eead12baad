// The session protocol as the tests speak it, for every test that plays a peer or checks what
// was sent: the numbers of the wire, written down here once and apart from the library so that
// a changed number in the library shows, and builders for the frames.
//
// Every frame is: u16 LE total length | u8 type | u8 code | body | FF FF. A short frame has no
// body, a value frame a 32-bit value, a data frame a 32-bit tag and then the payload; a chat
// line's payload is its text as a "t" block.
#pragma once

#include <cstdint>
#include <string>

namespace vexlo::wire {

constexpr std::uint16_t kSessionPort = 47624;
constexpr std::int32_t kProtocolVersion = 1;

// Frame types.
constexpr int kClientRequest = 0;
constexpr int kServerResponse = 1;
constexpr int kJoinNotice = 2;     // code = the ID that joined
constexpr int kLeaveNotice = 3;    // code = the ID that left
constexpr int kClientNotice = 10;  // data from a client, code = the destination ID
constexpr int kServerNotice = 11;  // data relayed by the server, code = the source ID

// Request and response codes.
constexpr int kHello = 0;
constexpr int kVersion = 1;
constexpr int kPlayerInfo = 2;
constexpr int kThankyou = 3;
constexpr int kPlayerMax = 16;
constexpr int kVersionMismatch = 17;

inline std::string Le16(int value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}
inline std::string Le32(std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  return Le16(static_cast<int>(v & 0xFFFF)) + Le16(static_cast<int>(v >> 16));
}
inline int GetU16(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8);
}
inline std::int32_t GetI32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
  return static_cast<std::int32_t>(v);
}

inline std::string Frame(int type, int code, const std::string& body) {
  return Le16(static_cast<int>(body.size()) + 6) + static_cast<char>(type) +
         static_cast<char>(code) + body + "\xFF\xFF";
}
inline std::string ShortFrame(int type, int code) {
  return Frame(type, code, "");
}
inline std::string ValueFrame(int type, int code, std::int32_t value) {
  return Frame(type, code, Le32(value));
}
inline std::string DataFrame(int type, int code, std::int32_t tag, const std::string& payload) {
  return Frame(type, code, Le32(tag) + payload);
}
// A chat line's payload: the "t" block of its code page 932 text.
inline std::string TextBlock(const std::string& cp932) {
  return Le32(static_cast<std::int32_t>(cp932.size())) + cp932;
}

}  // namespace vexlo::wire
