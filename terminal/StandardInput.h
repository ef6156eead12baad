// Standard input, read without waiting: the operating system's part of chatcli's input
// (posix/StandardInput.cpp).
#pragma once

#include <cstddef>

#include "terminal/LineSplitter.h"

namespace vexlo::terminal {

// Feeds lines whatever standard input holds now, at most max_bytes, and never waits for more;
// at the end of input (or a read error) it ends lines. Returns the bytes fed.
std::size_t ReadStandardInput(LineSplitter& lines, std::size_t max_bytes);

}  // namespace vexlo::terminal
