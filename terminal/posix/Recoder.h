// Conversion between UTF-8 and one character set named as iconv names it.
#pragma once

#include <string>

namespace vexlo::terminal {

class Recoder {
 public:
  // codeset as nl_langinfo(CODESET) gives it. "UTF-8" and plain ASCII ("ANSI_X3.4-1968", the C
  // and POSIX locales) both mean UTF-8: a terminal without a locale set is taken to be UTF-8.
  explicit Recoder(std::string codeset);

  bool IsUtf8() const { return utf8_; }
  std::string FromUtf8(const std::string& utf8) const;
  std::string ToUtf8(const std::string& text) const;

 private:
  std::string codeset_;
  bool utf8_;
};

}  // namespace vexlo::terminal
