/*
 * Builds the frames and chat lines the benchmark sends, and takes apart what comes back.
 * MakeLineText and ParseLineText share the field offsets and the filler letters, so a line is
 * accepted only when its filler fits its fields. In both readers Feed appends to a buffer and Next
 * moves head_ past each unit it hands out, which points into that buffer and must be used before
 * the next Feed.
 */
#include "bench/Wire.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace vxbench {

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string ShortFrame(std::uint8_t type, std::uint8_t code) {
  return ShortFrameBytes(type, code);
}

std::string ValueFrame(std::uint8_t type, std::uint8_t code, std::int32_t value) {
  return ValueFrameBytes(type, code, value);
}

void AppendDataFrame(std::string& out, std::uint8_t type, std::uint8_t code, std::int32_t tag,
                     std::string_view text) {
  // The payload is a text block: its length, then the text, written in place.
  const std::size_t length = kDataFrameOverhead + 4 + text.size();
  // An offset, not a pointer: resize may move the buffer, so the address is taken only afterwards.
  const std::size_t start = out.size();
  out.resize(start + length);
  auto* at = reinterpret_cast<std::uint8_t*>(out.data() + start);
  WriteFrameEnds(at, length, type, code);
  PutI32(at + kFrameTagAt, tag);
  PutI32(at + kFramePayloadAt, static_cast<std::int32_t>(text.size()));
  std::memcpy(at + kFramePayloadAt + 4, text.data(), text.size());
}

namespace {

// Writes from the last digit back, padding with zeros: 42 at width 9 becomes 000000042. Digits
// beyond the width are dropped, so a sequence number must stay below 1000000000 to read back.
void PutDigits(char* at, std::uint64_t value, int width) {
  for (int k = width - 1; k >= 0; --k) {
    at[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The caller must have checked that the field lies inside text. Nineteen digits stay below 2^64,
// so value cannot overflow.
bool GetDigits(std::string_view text, std::size_t at, int width, std::uint64_t& value) {
  value = 0;
  for (int k = 0; k < width; ++k) {
    const char c = text[at + static_cast<std::size_t>(k)];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// "vx P S QQQQQQQQQ TTTTTTTTTTTTTTTTTTT " then filler; a short line ends its fields after the
// sequence number: "vx P S QQQQQQQQQ" then filler.
constexpr std::size_t kPhaseAt = 3, kSenderAt = 5, kSeqAt = 7, kStampAt = 17;
constexpr int kSeqWidth = 9, kStampWidth = 19;
constexpr std::size_t kSpacesAt[] = {2, 4, 6, 16, 36};

constexpr std::size_t kAlphabet = 26;

// The filler's byte k is 'a' + (seq * 7 + sender * 3 + k) % 26: a stretch of the alphabet over
// and over, so that it is copied and compared as a whole, from the right place in this.
const char* Letters() {
  static const std::string letters = [] {
    // The extra 26 letters cover a start offset of up to 25, so even the longest filler stays
    // inside the string.
    std::string text(kMaxLineLength + kAlphabet, 'a');
    for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>('a' + k % kAlphabet);
    return text;
  }();
  return letters.data();
}

std::size_t FieldsLength(std::size_t length) {
  return length >= kStampedLineLength ? kStampedLineLength : kMinLineLength;
}

const char* FillerFor(const LineStamp& stamp, std::size_t start) {
  // start is the filler's position in the line: seq 2, sender 1 and start 37 give 14 + 3 + 37 =
  // 54, and 54 % 26 = 2, so the filler begins at 'c'.
  const std::uint64_t mix = stamp.seq * 7u + static_cast<std::uint64_t>(stamp.sender) * 3u + start;
  return Letters() + mix % kAlphabet;
}

}  // namespace

std::string MakeLineText(const LineStamp& stamp, std::size_t length) {
  length = std::clamp(length, kMinLineLength, kMaxLineLength);
  const std::size_t fields = FieldsLength(length);
  std::string text(length, ' ');
  text[0] = 'v';
  text[1] = 'x';
  PutDigits(&text[kPhaseAt], static_cast<std::uint64_t>(stamp.phase), 1);
  PutDigits(&text[kSenderAt], static_cast<std::uint64_t>(stamp.sender), 1);
  PutDigits(&text[kSeqAt], stamp.seq, kSeqWidth);
  if (fields == kStampedLineLength)
    PutDigits(&text[kStampAt], static_cast<std::uint64_t>(stamp.sent_ns), kStampWidth);
  std::memcpy(&text[fields], FillerFor(stamp, fields), length - fields);
  return text;
}

bool ParseLineText(std::string_view text, LineStamp& stamp) {
  if (text.size() < kMinLineLength || text.size() > kMaxLineLength || text[0] != 'v' ||
      text[1] != 'x')
    return false;
  const std::size_t fields = FieldsLength(text.size());
  for (std::size_t at : kSpacesAt)
    if (at < fields && text[at] != ' ') return false;
  std::uint64_t phase = 0, sender = 0, seq = 0, sent = 0;
  if (!GetDigits(text, kPhaseAt, 1, phase) || !GetDigits(text, kSenderAt, 1, sender) ||
      !GetDigits(text, kSeqAt, kSeqWidth, seq))
    return false;
  if (fields == kStampedLineLength && !GetDigits(text, kStampAt, kStampWidth, sent)) return false;
  LineStamp read;
  read.phase = static_cast<int>(phase);
  read.sender = static_cast<int>(sender);
  read.seq = static_cast<std::uint32_t>(seq);
  read.sent_ns = static_cast<std::int64_t>(sent);
  // The filler is worked out anew from the fields just read: a sequence number changed from 1 to 2
  // moves the expected letters by 7.
  if (std::memcmp(text.data() + fields, FillerFor(read, fields), text.size() - fields) != 0)
    return false;
  // Set only on success, so a rejected line leaves the caller's stamp as it was.
  stamp = read;
  return true;
}

void FrameReader::Feed(const std::uint8_t* data, std::size_t size) {
  // Used bytes go when nothing is left over, or once 65536 have piled up; erasing after every
  // frame would move the remainder each time.
  if (head_ > 0 && head_ == bytes_.size()) {
    bytes_.clear();
    head_ = 0;
  } else if (head_ >= 65536) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  bytes_.insert(bytes_.end(), data, data + size);
}

FrameReader::Step FrameReader::Next(const std::uint8_t*& frame, std::size_t& length) {
  const std::size_t left = bytes_.size() - head_;
  if (left < 2) return Step::kNeedMore;
  const std::uint8_t* at = bytes_.data() + head_;
  const std::size_t size = GetU16(at);
  // Checked before waiting for the rest, since no further bytes can mend a bad length. head_ stays
  // put, so later calls report kBroken again.
  if (size < 6) return Step::kBroken;
  if (left < size) return Step::kNeedMore;
  if (at[size - 2] != 0xFF || at[size - 1] != 0xFF) return Step::kBroken;
  frame = at;
  length = size;
  head_ += size;
  return Step::kFrame;
}

void LineReader::Feed(const std::uint8_t* data, std::size_t size) {
  if (head_ > 0 && head_ == bytes_.size()) {
    bytes_.clear();
    head_ = 0;
  } else if (head_ >= 65536) {
    bytes_.erase(0, head_);
    head_ = 0;
  }
  bytes_.append(reinterpret_cast<const char*>(data), size);
}

bool LineReader::Next(std::string_view& line) {
  // With "ab\ncd" buffered, the first call gives "ab" and sets head_ to 3; the second returns
  // false and keeps "cd" for the next Feed.
  const std::size_t end = bytes_.find('\n', head_);
  if (end == std::string::npos) return false;
  line = std::string_view(bytes_).substr(head_, end - head_);
  head_ = end + 1;
  return true;
}

}  // namespace vxbench
