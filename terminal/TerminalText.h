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

// What the system calls a socket error number, in UTF-8, starting in lower case and without a
// full stop ("connection refused"); a refused connection also asks whether a server runs there.
std::string SocketErrorWords(int error);

}  // namespace vexlo::terminal
