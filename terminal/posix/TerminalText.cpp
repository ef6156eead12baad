#include "TerminalText.h"

#include <langinfo.h>

#include <clocale>
#include <memory>

#include "Recoder.h"

namespace vexlo::terminal {
namespace {

std::unique_ptr<Recoder> recoder;

const Recoder& Current() {
  if (!recoder) recoder = std::make_unique<Recoder>("UTF-8");
  return *recoder;
}

}  // namespace

void UseTerminalEncoding() {
  std::setlocale(LC_CTYPE, "");
  recoder = std::make_unique<Recoder>(nl_langinfo(CODESET));
}

std::string Utf8ToTerminal(const std::string& utf8) {
  return Current().FromUtf8(utf8);
}

std::string TerminalToUtf8(const std::string& text) {
  return Current().ToUtf8(text);
}

}  // namespace vexlo::terminal
