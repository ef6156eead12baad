// The code page 932 conversion on Windows, through the system's own code page tables
// (MultiByteToWideChar, WideCharToMultiByte), from UTF-16 (WideCp932.h) and from UTF-8 by way of
// it. Same rules as the iconv form for Linux: an unconvertible character or a malformed UTF-8
// sequence becomes '?', a malformed code page 932 sequence becomes U+FFFD with only its lead byte
// dropped.
#include <windows.h>

#include <cstddef>
#include <string>

#include "TextCodec.h"
#include "Utf8.h"
#include "WideCp932.h"
#include "WideText.h"

namespace vexlo {
namespace {

constexpr UINT kCodePage932 = 932;

// The bytes in code page from as UTF-16, or false when they are not valid in it.
bool ToWide(UINT from, const char* in, std::size_t size, std::wstring* wide) {
  return CodePageToWide(from, MB_ERR_INVALID_CHARS, in, size, *wide);
}

// UTF-16 to code page 932, or false when a character has no form there.
bool WideTo932(const std::wstring& wide, std::string* out) {
  return WideToCodePage(kCodePage932, WC_NO_BEST_FIT_CHARS, wide, nullptr, true, *out);
}

}  // namespace

std::string WideToCp932(const std::wstring& wide, bool* lossless) {
  if (lossless) *lossless = true;
  std::string out;
  // Usually the whole text converts in one go; only a text with a fault goes piece by piece,
  // a character (a surrogate pair whole) at a time.
  if (WideTo932(wide, &out)) return out;
  out.clear();
  std::string piece;
  for (std::size_t at = 0; at < wide.size();) {
    const bool pair =
        IS_HIGH_SURROGATE(wide[at]) && at + 1 < wide.size() && IS_LOW_SURROGATE(wide[at + 1]);
    const std::size_t length = pair ? 2 : 1;
    if (WideTo932(wide.substr(at, length), &piece)) {
      out += piece;
    } else {
      if (lossless) *lossless = false;
      out.push_back('?');
    }
    at += length;
  }
  return out;
}

std::string Utf8ToCp932(const std::string& utf8, bool* lossless) {
  if (lossless) *lossless = true;
  std::wstring wide;
  // Well-formed UTF-8 is one text of UTF-16; only a text with a malformed sequence goes piece by
  // piece here.
  if (ToWide(CP_UTF8, utf8.data(), utf8.size(), &wide)) return WideToCp932(wide, lossless);
  std::string out;
  for (std::size_t at = 0; at < utf8.size();) {
    const std::size_t length = Utf8SequenceLength(utf8.data() + at, utf8.size() - at);
    bool converted = ToWide(CP_UTF8, utf8.data() + at, length, &wide);
    if (converted)
      out += WideToCp932(wide, &converted);
    else
      out.push_back('?');
    if (!converted && lossless) *lossless = false;
    at += length;
  }
  return out;
}

std::wstring Cp932ToWide(const std::string& cp932) {
  std::wstring wide;
  if (ToWide(kCodePage932, cp932.data(), cp932.size(), &wide)) return wide;
  std::wstring out;
  for (std::size_t at = 0; at < cp932.size();) {
    const bool lead = IsDBCSLeadByteEx(kCodePage932, static_cast<BYTE>(cp932[at])) != 0;
    const std::size_t length = lead && at + 1 < cp932.size() ? 2 : 1;
    if (ToWide(kCodePage932, cp932.data() + at, length, &wide)) {
      out += wide;
      at += length;
    } else {
      // A lead byte whose trail is missing or wrong: drop the lead byte only, so the next byte
      // gets its own chance.
      out += L'\xFFFD';
      ++at;
    }
  }
  return out;
}

std::string Cp932ToUtf8(const std::string& cp932) {
  return WideToUtf8(Cp932ToWide(cp932));
}

}  // namespace vexlo
