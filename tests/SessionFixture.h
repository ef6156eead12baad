// Shared pieces of the session tests: a session on the fake platform, the texts of its log
// lines, and builders for the frames peers send.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "VXNetworkLibrary.h"

namespace vexlo::testing {

// The text of a log line, without its "<clock>[ms]\t" stamp.
inline std::string LogText(const std::string& line) {
  auto tab = line.find("[ms]\t");
  return tab == std::string::npos ? line : line.substr(tab + 5);
}

inline std::string Le16(int v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
inline std::string Le32(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  std::string s;
  for (int k = 0; k < 4; ++k) s += static_cast<char>((u >> (8 * k)) & 0xFF);
  return s;
}
inline std::string Short(int type, int code) {
  return Le16(6) + static_cast<char>(type) + static_cast<char>(code) + "\xFF\xFF";
}
inline std::string Value(int type, int code, std::int32_t value) {
  return Le16(10) + static_cast<char>(type) + static_cast<char>(code) + Le32(value) + "\xFF\xFF";
}
inline std::string Data(int type, int code, std::int32_t tag, const std::string& payload) {
  return Le16(static_cast<int>(payload.size()) + 10) + static_cast<char>(type) +
         static_cast<char>(code) + Le32(tag) + payload + "\xFF\xFF";
}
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
    for (const auto& line : session->DebugLines) texts.push_back(LogText(line));
    return texts;
  }
  // The log texts written since the mark (a line count taken with Mark()).
  std::vector<std::string> LogSince(std::size_t mark) const {
    auto all = Log();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  }
  std::size_t Mark() const { return session->DebugLines.size(); }
  bool Logged(const std::string& text) const {
    for (const auto& t : Log())
      if (t == text) return true;
    return false;
  }
  int Index(const TVXNetworkPlayer* p) const { return static_cast<int>(p - session->Players); }

  FakePlatform fake;
  std::unique_ptr<TVXNetworkSession> session;
};

}  // namespace vexlo::testing
