/*
 * Both conversions go through one shared Recoder, built from the locale's character set; until
 * UseTerminalEncoding has run, they return text unchanged, as UTF-8.
 */
#include "terminal/TerminalText.h"

#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <memory>

#include "terminal/posix/Recoder.h"

namespace vexlo::terminal {
namespace {

std::unique_ptr<Recoder> recoder;

const Recoder& Current() {
  if (!recoder) recoder = std::make_unique<Recoder>("UTF-8");
  return *recoder;
}

}  // namespace

void UseTerminalEncoding() {
  // Must precede nl_langinfo, which reads the locale set here. LC_MESSAGES is left alone, so this
  // call does not translate strerror's texts.
  std::setlocale(LC_CTYPE, "");
  recoder = std::make_unique<Recoder>(nl_langinfo(CODESET));
}

std::string Utf8ToTerminal(const std::string& utf8) {
  return Current().FromUtf8(utf8);
}

std::string TerminalToUtf8(const std::string& text) {
  return Current().ToUtf8(text);
}

std::string SocketErrorWords(int error) {
  std::string words = std::strerror(error);
  // Only ASCII capitals change, whatever the locale.
  if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z')
    words[0] = static_cast<char>(words[0] - 'A' + 'a');
  if (error == ECONNREFUSED) words += " (is a server running there?)";
  return words;
}

}  // namespace vexlo::terminal
