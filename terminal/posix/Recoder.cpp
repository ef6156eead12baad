#include "terminal/posix/Recoder.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

namespace vexlo::terminal {
namespace {

std::string Folded(std::string name) {
  std::string folded;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)))
      folded += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return folded;
}

// Converts from one set to another; a sequence that cannot be converted is skipped (one byte
// of it) and stands as replacement in the result.
std::string Convert(const std::string& text, const std::string& from, const std::string& to,
                    const std::string& replacement) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out;
  char* in = const_cast<char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    char buffer[256];
    char* dst = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t r = iconv(cd, &in, &left, &dst, &room);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out += replacement;
    // Skip the whole UTF-8 character that could not be converted, or one byte otherwise.
    std::size_t skip = 1;
    if (Folded(from) == "UTF8")
      while (skip < left && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80) ++skip;
    in += skip;
    left -= skip;
  }
  iconv_close(cd);
  return out;
}

}  // namespace

Recoder::Recoder(std::string codeset) : codeset_(std::move(codeset)) {
  const std::string folded = Folded(codeset_);
  utf8_ = folded.empty() || folded == "UTF8" || folded == "ANSIX341968" || folded == "ASCII" ||
          folded == "USASCII";
}

std::string Recoder::FromUtf8(const std::string& utf8) const {
  return utf8_ ? utf8 : Convert(utf8, "UTF-8", codeset_, "?");
}

std::string Recoder::ToUtf8(const std::string& text) const {
  return utf8_ ? text : Convert(text, codeset_, "UTF-8", "\xEF\xBF\xBD");
}

}  // namespace vexlo::terminal
