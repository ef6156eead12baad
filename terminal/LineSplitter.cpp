/*
 * Gathers bytes in partial_ across Feed calls and moves each finished line to the queue lines_,
 * which Next empties from the front. After End, further bytes are ignored.
 */
#include "terminal/LineSplitter.h"

#include <utility>

namespace vexlo::terminal {

void LineSplitter::Feed(const char* bytes, std::size_t size) {
  if (ended_) return;
  std::size_t start = 0;
  while (start < size) {
    std::size_t end = start;
    while (end < size && bytes[end] != '\n') ++end;
    const std::size_t piece = end - start;
    partial_.length += piece;
    // An empty piece leaves the flag alone, so a "\r" that ended one Feed still counts when the
    // next begins with "\n".
    if (piece > 0) last_was_cr_ = bytes[end - 1] == '\r';
    if (!partial_.too_long) {
      // With max_line_ 5, "hello\r" (6 bytes) is kept, since Finish can cut it to 5; a seventh
      // byte drops the text, while length goes on counting.
      if (partial_.length > max_line_ + 1) {  // + 1: room for a "\r" of the line end
        partial_.too_long = true;
        partial_.text.clear();
        partial_.text.shrink_to_fit();
      } else {
        partial_.text.append(bytes + start, piece);
      }
    }
    if (end == size) break;
    Finish();
    start = end + 1;
  }
}

void LineSplitter::End() {
  if (ended_) return;
  if (partial_.length > 0) Finish();
  ended_ = true;
}

void LineSplitter::Finish() {
  if (last_was_cr_) {  // the "\r" of a "\r\n" line end
    if (!partial_.too_long) partial_.text.pop_back();
    --partial_.length;
  }
  last_was_cr_ = false;
  if (!partial_.too_long && partial_.length > max_line_) {
    partial_.too_long = true;
    partial_.text.clear();
  }
  lines_.push_back(std::move(partial_));
  partial_ = InputLine{};
}

bool LineSplitter::Next(InputLine& line) {
  if (lines_.empty()) return false;
  line = std::move(lines_.front());
  lines_.pop_front();
  return true;
}

}  // namespace vexlo::terminal
