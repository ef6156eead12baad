#include "forms/ChatBox.h"

#include <algorithm>

#include "TextCodec.h"

namespace chatclient {
namespace {

// The length of the line break at text[i], or 0 when none starts there.
std::size_t LineBreakAt(const std::string& text, std::size_t i) {
  const char c = text[i];
  if (c == '\n') return 1;
  if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  if (text.compare(i, 2, "\xC2\x85") == 0) return 2;  // NEL
  if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0)
    return 3;  // LS, PS
  return 0;
}

}  // namespace

std::string AsOneLine(const std::string& utf8) {
  std::string line;
  line.reserve(utf8.size());
  std::size_t breaks = 0;  // since the last text, each to become a space once text follows
  bool text_seen = false;
  for (std::size_t i = 0; i < utf8.size();) {
    if (const std::size_t n = LineBreakAt(utf8, i); n > 0) {
      if (text_seen) ++breaks;
      i += n;
      continue;
    }
    line.append(breaks, ' ');
    breaks = 0;
    text_seen = true;
    line += utf8[i++];
  }
  return line;
}

LineCheck CheckLine(const std::string& utf8) {
  LineCheck check;
  bool lossless = true;
  check.cp932 = vexlo::Utf8ToCp932(utf8, &lossless);
  check.fits = check.cp932.size() <= kMaxLineBytes;
  if (!lossless) {
    // Every character that has no form, and every stray byte, became one '?'.
    const auto replaced = std::count(check.cp932.begin(), check.cp932.end(), '?');
    const auto typed = std::count(utf8.begin(), utf8.end(), '?');
    check.unconvertible = static_cast<std::size_t>(replaced - typed);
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
