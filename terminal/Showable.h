// A received line as it may go to a terminal: control characters (C0 but TAB, DEL, C1) would
// move the cursor, clear the screen or start escape sequences there, and a line end inside a
// line would break the one-line-per-message output; each becomes '?'.
#pragma once

#include <string>

namespace vexlo::terminal {

std::string Showable(const std::string& utf8);

}  // namespace vexlo::terminal
