// Conversion between the UTF-8 texts the programs hold in memory and code page 932 (Shift_JIS
// with the Windows extensions), the encoding of every text on the wire and in the log file.
#pragma once

#include <string>

namespace vexlo {

// UTF-8 to code page 932. A character without a code page 932 form, or a byte that is not valid
// UTF-8, becomes '?'; lossless (when given) tells whether that happened.
std::string Utf8ToCp932(const std::string& utf8, bool* lossless = nullptr);

// Code page 932 to UTF-8. A byte sequence that is not valid code page 932 becomes U+FFFD.
std::string Cp932ToUtf8(const std::string& cp932);

}  // namespace vexlo
