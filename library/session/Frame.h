// The frame: the one unit of the session's protocol on a connection, and the one place that
// knows its layout and the protocol's fixed numbers.
//
//   offset 0          u16 total length, little-endian (length field and footer included)
//          2          u8 type
//          3          u8 code
//          4          the body: nothing (a short frame, 6 bytes), an i32 value (a value frame,
//                     10 bytes), or an i32 tag followed by the payload (a data frame, payload
//                     + 10 bytes)
//          length - 2 u16 footer, FF FF
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ByteOrder.h"

namespace vexlo {

// The server's TCP port, and the version a client and its server must share.
constexpr std::uint16_t SessionPort = 47624;
constexpr std::int32_t ProtocolVersion = 1;

constexpr std::uint16_t FrameFooter = 0xFFFF;

// Where the fields are.
constexpr std::size_t kFrameTypeAt = 2;
constexpr std::size_t kFrameCodeAt = 3;
constexpr std::size_t kFrameValueAt = 4;    // value frames
constexpr std::size_t kFrameTagAt = 4;      // data frames
constexpr std::size_t kFramePayloadAt = 8;  // data frames
constexpr std::size_t kFooterSize = 2;

// The sizes of the three kinds.
constexpr std::int32_t kShortFrameSize = 6;
constexpr std::int32_t kValueFrameSize = 10;
constexpr std::int32_t kDataFrameOverhead = 10;  // a data frame's bytes besides its payload
constexpr std::int32_t kMaxPayload = 65535 - kDataFrameOverhead;

// Frame types.
constexpr std::uint8_t ClientRequest = 0;
constexpr std::uint8_t ServerResponse = 1;
constexpr std::uint8_t JoinNotice = 2;
constexpr std::uint8_t LeaveNotice = 3;
constexpr std::uint8_t ClientNotice = 10;
constexpr std::uint8_t ServerNotice = 11;

// Request and response codes.
constexpr std::uint8_t npHello = 0;
constexpr std::uint8_t npVersion = 1;
constexpr std::uint8_t npPlayerInfo = 2;
constexpr std::uint8_t npThankyou = 3;
constexpr std::uint8_t npPlayerMax = 16;
constexpr std::uint8_t npVersionMismatch = 17;

// Reading a frame whose length bytes are at hand.
inline std::uint16_t FrameLength(const std::uint8_t* frame) {
  return GetU16(frame);
}
inline std::uint8_t FrameType(const std::uint8_t* frame) {
  return frame[kFrameTypeAt];
}
inline std::uint8_t FrameCode(const std::uint8_t* frame) {
  return frame[kFrameCodeAt];
}
inline std::int32_t FrameValue(const std::uint8_t* frame) {
  return GetI32(frame + kFrameValueAt);
}
inline std::int32_t FrameTag(const std::uint8_t* frame) {
  return GetI32(frame + kFrameTagAt);
}
inline const std::uint8_t* FramePayload(const std::uint8_t* frame) {
  return frame + kFramePayloadAt;
}
inline std::int32_t FramePayloadSize(std::int32_t length) {
  return length - kDataFrameOverhead;
}
inline bool FrameHasFooter(const std::uint8_t* frame, std::size_t length) {
  return frame[length - 2] == 0xFF && frame[length - 1] == 0xFF;
}

// Writing one: the length, type, code and footer of a frame of length bytes; the body is the
// caller's (PutI32 at kFrameValueAt or kFrameTagAt, the payload at kFramePayloadAt).
inline void WriteFrameEnds(std::uint8_t* frame, std::size_t length, std::uint8_t type,
                           std::uint8_t code) {
  PutU16(frame, static_cast<std::uint16_t>(length));
  frame[kFrameTypeAt] = type;
  frame[kFrameCodeAt] = code;
  PutU16(frame + length - kFooterSize, FrameFooter);
}
// Gives a frame a new type and code where it lies (the server's relay of a data frame).
inline void SetFrameTypeAndCode(std::uint8_t* frame, std::uint8_t type, std::uint8_t code) {
  frame[kFrameTypeAt] = type;
  frame[kFrameCodeAt] = code;
}

// The three kinds as byte strings, for those who speak the protocol from outside a session (the
// benchmark's clients, the fuzzers' inputs).
inline std::string ShortFrameBytes(std::uint8_t type, std::uint8_t code) {
  std::string frame(kShortFrameSize, '\0');
  WriteFrameEnds(reinterpret_cast<std::uint8_t*>(frame.data()), frame.size(), type, code);
  return frame;
}
inline std::string ValueFrameBytes(std::uint8_t type, std::uint8_t code, std::int32_t value) {
  std::string frame(kValueFrameSize, '\0');
  auto* at = reinterpret_cast<std::uint8_t*>(frame.data());
  WriteFrameEnds(at, frame.size(), type, code);
  PutI32(at + kFrameValueAt, value);
  return frame;
}
// Appends a data frame; the payload must be at most kMaxPayload bytes.
inline void AppendDataFrameBytes(std::string& out, std::uint8_t type, std::uint8_t code,
                                 std::int32_t tag, std::string_view payload) {
  const std::size_t length = payload.size() + kDataFrameOverhead;
  const std::size_t start = out.size();
  out.resize(start + length);
  auto* at = reinterpret_cast<std::uint8_t*>(out.data() + start);
  WriteFrameEnds(at, length, type, code);
  PutI32(at + kFrameTagAt, tag);
  if (!payload.empty()) std::memcpy(at + kFramePayloadAt, payload.data(), payload.size());
}

}  // namespace vexlo
