// The few pieces of the session protocol the benchmark speaks, and the chat lines it sends.
//
// A chat line travels as a data frame whose payload is a text block: a little-endian i32 length
// L, then L bytes of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ByteOrder.h"
#include "Frame.h"

namespace vxbench {

// The protocol's numbers, the frame's layout and the little-endian fields are the session
// library's (Frame.h, ByteOrder.h: the only library headers the benchmark includes).
using namespace vexlo;

std::int64_t NowNs();  // CLOCK_MONOTONIC

std::string ShortFrame(std::uint8_t type, std::uint8_t code);
std::string ValueFrame(std::uint8_t type, std::uint8_t code, std::int32_t value);
// Appends a data frame of the given type: code, tag, then the text as a text block.
void AppendDataFrame(std::string& out, std::uint8_t type, std::uint8_t code, std::int32_t tag,
                     std::string_view text);

// What a benchmark chat line says about itself. Its text is fixed-width and printable, with no
// line break, so that the same text can also travel as one line through a byte relay.
struct LineStamp {
  int phase = 0;          // 0 .. 9
  int sender = 0;         // the sending client's index, 0 .. 9
  std::uint32_t seq = 0;  // per sender and phase, from 0
  std::int64_t sent_ns = 0;
};

// A line of at least kStampedLineLength bytes carries all the fields; a shorter one (at least
// kMinLineLength) carries no send time (sent_ns reads back as 0), so it serves the bursts, which
// measure no latency.
constexpr std::size_t kStampedLineLength = 37;
constexpr std::size_t kMinLineLength = 16;
// The longest text a data frame holds as a text block.
constexpr std::size_t kMaxLineLength = kMaxPayload - 4;

// The text of a line, exactly length bytes (kMinLineLength .. kMaxLineLength): the fields, then
// filler that depends on sender and sequence number, so that a changed byte anywhere is noticed.
std::string MakeLineText(const LineStamp& stamp, std::size_t length);
// Reads the fields back; true only when the text is exactly what MakeLineText makes of them.
bool ParseLineText(std::string_view text, LineStamp& stamp);

// Cuts a byte stream into frames.
class FrameReader {
 public:
  void Feed(const std::uint8_t* data, std::size_t size);
  enum class Step { kFrame, kNeedMore, kBroken };
  // On kFrame, frame and length describe the next whole frame (valid until the next Feed or
  // Next). kBroken: a length below 6 or a frame without its footer; the stream is lost.
  Step Next(const std::uint8_t*& frame, std::size_t& length);
  std::size_t Buffered() const { return bytes_.size() - head_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;
};

// Cuts a byte stream into lines ended by '\n' (the '\n' is not part of the line).
class LineReader {
 public:
  void Feed(const std::uint8_t* data, std::size_t size);
  bool Next(std::string_view& line);
  std::size_t Buffered() const { return bytes_.size() - head_; }

 private:
  std::string bytes_;
  std::size_t head_ = 0;
};

}  // namespace vxbench
