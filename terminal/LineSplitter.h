// Cuts the bytes of an input stream into lines. A line ends at "\n" (a "\r" before it is part of
// the line end); the last line needs none. A line longer than the bound is not kept whole: only
// its length is, so that a stream without line ends cannot fill the memory.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace vexlo::terminal {

struct InputLine {
  std::string text;        // without its line end; empty when too_long
  std::size_t length = 0;  // bytes in the line (without the line end)
  bool too_long = false;   // longer than the bound: text was dropped
};

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  void Feed(const char* bytes, std::size_t size);
  // The end of the stream: a line without its line end is complete now.
  void End();

  // Takes the oldest complete line; false when none is waiting.
  bool Next(InputLine& line);
  // A complete line is waiting to be taken.
  bool HasLine() const { return !lines_.empty(); }
  // The stream has ended and every line has been taken.
  bool Done() const { return ended_ && lines_.empty(); }
  bool Ended() const { return ended_; }

 private:
  void Finish();

  std::size_t max_line_;
  InputLine partial_;
  bool last_was_cr_ = false;  // the line so far ends in "\r"
  std::deque<InputLine> lines_;
  bool ended_ = false;
};

}  // namespace vexlo::terminal
