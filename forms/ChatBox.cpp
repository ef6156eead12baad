#include "forms/ChatBox.h"

#include <algorithm>
#include <utility>

#include "TextCodec.h"

namespace chatclient {
namespace {

// The length of the line break at text[i], or 0 when none starts there: in UTF-8, and in UTF-16,
// where each of them is one code unit but CR LF.
std::size_t LineBreakAt(const std::string& text, std::size_t i) {
  const char c = text[i];
  if (c == '\n') return 1;
  if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  if (text.compare(i, 2, "\xC2\x85") == 0) return 2;  // NEL
  if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0)
    return 3;  // LS, PS
  return 0;
}

std::size_t LineBreakAt(const std::u16string& text, std::size_t i) {
  const char16_t c = text[i];
  if (c == u'\r') return i + 1 < text.size() && text[i + 1] == u'\n' ? 2 : 1;
  return c == u'\n' || c == u'\x85' || c == u'\u2028' || c == u'\u2029' ? 1 : 0;
}

template <typename Text>
Text OneLineOf(const Text& text) {
  Text line;
  line.reserve(text.size());
  std::size_t breaks = 0;  // since the last text, each to become a space once text follows
  bool text_seen = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = LineBreakAt(text, i); n > 0) {
      if (text_seen) ++breaks;
      i += n;
      continue;
    }
    line.append(breaks, ' ');
    breaks = 0;
    text_seen = true;
    line += text[i++];
  }
  return line;
}

}  // namespace

std::string AsOneLine(const std::string& utf8) {
  return OneLineOf(utf8);
}

std::u16string AsOneLine(const std::u16string& utf16) {
  return OneLineOf(utf16);
}

LineCheck CheckLine(const std::string& utf8) {
  bool lossless = true;
  std::string cp932 = vexlo::Utf8ToCp932(utf8, &lossless);
  const auto typed = lossless ? 0 : std::count(utf8.begin(), utf8.end(), '?');
  return CheckedLine(std::move(cp932), lossless, static_cast<std::size_t>(typed));
}

LineCheck CheckedLine(std::string cp932, bool lossless, std::size_t typed_marks) {
  LineCheck check;
  check.cp932 = std::move(cp932);
  check.fits = check.cp932.size() <= kMaxLineBytes;
  if (!lossless) {
    // Every character that has no form, and every stray byte, became one '?'.
    const auto replaced = std::count(check.cp932.begin(), check.cp932.end(), '?');
    check.unconvertible = static_cast<std::size_t>(replaced) - typed_marks;
  }
  return check;
}

std::string TooLongNote(std::size_t cp932_bytes) {
  return "長すぎて送れないお（" + std::to_string(cp932_bytes) + "バイト、1行は" +
         std::to_string(kMaxLineBytes) + "バイトまで）。短くしてちょ";
}

std::string UnconvertibleNote(std::size_t count) {
  return "使えない字が" + std::to_string(count) + "つあったから「?」にして送ったお（絵文字など）";
}

}  // namespace chatclient
