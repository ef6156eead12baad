#include "terminal/TerminalText.h"

// winsock2.h before windows.h, which would otherwise bring in the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>

#include "WideText.h"

namespace vexlo::terminal {
namespace {

// A console reads and shows its own code page; redirected input and output are taken to be
// UTF-8, as on a Linux system.
UINT input_code_page = CP_UTF8;
UINT output_code_page = CP_UTF8;

UINT CodePageOf(DWORD which, UINT (*console_code_page)()) {
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(which), &mode)) return CP_UTF8;
  const UINT code_page = console_code_page();
  return code_page != 0 ? code_page : CP_UTF8;
}

std::wstring ToWide(UINT code_page, const std::string& text) {
  std::wstring wide;
  vexlo::CodePageToWide(code_page, 0, text.data(), text.size(), wide);
  return wide;
}

std::string FromWide(UINT code_page, const std::wstring& wide) {
  // UTF-8 takes no default character; every other code page shows '?' for what it lacks.
  std::string text;
  vexlo::WideToCodePage(code_page, 0, wide, code_page == CP_UTF8 ? nullptr : "?", false, text);
  return text;
}

}  // namespace

void UseTerminalEncoding() {
  input_code_page = CodePageOf(STD_INPUT_HANDLE, GetConsoleCP);
  output_code_page = CodePageOf(STD_OUTPUT_HANDLE, GetConsoleOutputCP);
}

std::string Utf8ToTerminal(const std::string& utf8) {
  if (output_code_page == CP_UTF8) return utf8;
  return FromWide(output_code_page, ToWide(CP_UTF8, utf8));
}

std::string TerminalToUtf8(const std::string& text) {
  if (input_code_page == CP_UTF8) return text;
  return FromWide(CP_UTF8, ToWide(input_code_page, text));
}

std::string SocketErrorWords(int error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L'.' ||
                           wide.back() == L' '))
    wide.pop_back();
  std::string words = FromWide(CP_UTF8, wide);
  if (words.empty()) words = "socket error " + std::to_string(error);
  if (words[0] >= 'A' && words[0] <= 'Z') words[0] = static_cast<char>(words[0] - 'A' + 'a');
  if (error == WSAECONNREFUSED) words += " (is a server running there?)";
  return words;
}

}  // namespace vexlo::terminal
