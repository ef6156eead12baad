// Text between a code page's bytes and UTF-16, as the Windows files need it: the Windows API
// takes and gives UTF-16, the programs and the session hold UTF-8 and code page 932. Windows
// only.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace vexlo {

// The size bytes at in, in code_page, as UTF-16 (flags as MultiByteToWideChar takes them:
// MB_ERR_INVALID_CHARS makes bytes that are not valid there a failure). False on failure, with
// wide empty.
inline bool CodePageToWide(UINT code_page, DWORD flags, const char* in, std::size_t size,
                           std::wstring& wide) {
  wide.clear();
  if (size == 0) return true;
  const int n = MultiByteToWideChar(code_page, flags, in, static_cast<int>(size), nullptr, 0);
  if (n <= 0) return false;
  wide.resize(static_cast<std::size_t>(n));
  if (MultiByteToWideChar(code_page, flags, in, static_cast<int>(size), wide.data(), n) == n)
    return true;
  wide.clear();
  return false;
}

// UTF-16 in code_page (flags as WideCharToMultiByte takes them; fallback the character that
// stands in for one the code page lacks, null for the code page's own). With fail_on_fallback,
// a character that needed the fallback is a failure. False on failure, with out empty.
inline bool WideToCodePage(UINT code_page, DWORD flags, const std::wstring& wide,
                           const char* fallback, bool fail_on_fallback, std::string& out) {
  out.clear();
  if (wide.empty()) return true;
  BOOL used = FALSE;
  BOOL* used_at = fail_on_fallback ? &used : nullptr;
  const int n = WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, fallback, used_at);
  if (n <= 0 || used) return false;
  out.resize(static_cast<std::size_t>(n));
  if (WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()), out.data(),
                          n, fallback, used_at) == n &&
      !used)
    return true;
  out.clear();
  return false;
}

inline std::wstring Utf8ToWide(const std::string& utf8) {
  std::wstring wide;
  CodePageToWide(CP_UTF8, 0, utf8.data(), utf8.size(), wide);
  return wide;
}

inline std::string WideToUtf8(const std::wstring& wide) {
  std::string utf8;
  WideToCodePage(CP_UTF8, 0, wide, nullptr, false, utf8);
  return utf8;
}

}  // namespace vexlo
