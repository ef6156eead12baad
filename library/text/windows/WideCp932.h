// Code page 932 and UTF-16 straight, for the Windows files whose text is UTF-16 already (the
// Win32 windows' controls): the rules of TextCodec.h, without a way through UTF-8. Windows only.
#pragma once

#include <string>

namespace vexlo {

// UTF-16 to code page 932. A character without a code page 932 form, or a surrogate without its
// other half, becomes '?'; lossless (when given) tells whether that happened.
std::string WideToCp932(const std::wstring& wide, bool* lossless = nullptr);

// Code page 932 to UTF-16. A byte sequence that is not valid code page 932 becomes U+FFFD.
std::wstring Cp932ToWide(const std::string& cp932);

}  // namespace vexlo
