/*
 * Copies a UTF-8 string with '?' in place of each control character, so the result is never longer
 * than the input.
 */
#include "terminal/Showable.h"

namespace vexlo::terminal {

std::string Showable(const std::string& utf8) {
  std::string shown;
  shown.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      shown += '?';
    } else if (byte == 0xC2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      shown += '?';  // U+0080 .. U+009F
      // The second byte belongs to the character just replaced: C2 85 gives a single '?', while C2
      // A9 is copied unchanged.
      ++i;
    } else {
      shown += utf8[i];
    }
  }
  return shown;
}

}  // namespace vexlo::terminal
