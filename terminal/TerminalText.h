// The terminal's text encoding: what the user types and reads, as against the UTF-8 the
// programs hold their texts in. The operating system's part: posix/TerminalText.cpp.
#pragma once

#include <string>

namespace vexlo::terminal {

// Takes the encoding from the user's environment (the locale on POSIX). Call once, first.
void UseTerminalEncoding();

// UTF-8 to the terminal's encoding; a character it cannot show becomes '?'.
std::string Utf8ToTerminal(const std::string& utf8);

// The terminal's encoding to UTF-8; a byte sequence that is not valid there becomes U+FFFD.
std::string TerminalToUtf8(const std::string& text);

}  // namespace vexlo::terminal
