// Shared pieces of the session tests: a session on the fake platform, the texts of its log
// lines, and the wire as the tests speak it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "SessionAccess.h"
#include "VXNetworkLibrary.h"
#include "tests/WireBytes.h"

namespace vexlo::testing {

// The text of a log line, without its "<clock>[ms]\t" stamp.
inline std::string LogText(const std::string& line) {
  auto tab = line.find("[ms]\t");
  return tab == std::string::npos ? line : line.substr(tab + 5);
}

// The wire's numbers and frame builders (WireBytes.h).
using namespace wire;

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : session(std::make_unique<TVXNetworkSession>(fake)) {}

  std::vector<std::string> Log() const {
    std::vector<std::string> texts;
    for (const auto& line : SessionAccess::DebugLines(*session)) texts.push_back(LogText(line));
    return texts;
  }
  // The log texts written since the mark (a line count taken with Mark()).
  std::vector<std::string> LogSince(std::size_t mark) const {
    auto all = Log();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  }
  std::size_t Mark() const { return SessionAccess::DebugLines(*session).size(); }
  bool Logged(const std::string& text) const {
    for (const auto& t : Log())
      if (t == text) return true;
    return false;
  }
  int Index(const TVXNetworkPlayer* p) const {
    return static_cast<int>(p - SessionAccess::Players(*session));
  }

  FakePlatform fake;
  std::unique_ptr<TVXNetworkSession> session;
};

}  // namespace vexlo::testing
