// The real programs, offscreen: chatserver hosts a session on port 47624 for two clients that the
// test speaks the protocol for over plain sockets, and both programs are stopped by a signal
// like a terminal or a session manager would stop them. Each program runs from a folder of its
// own, because it writes its log "Vexlo.txt" beside its executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TextCodec.h"
#include "tests/ProgramProcess.h"  // HoldsStopSignals
#include "tests/RawProtocol.h"
#include "tests/WireBytes.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPatience{10000};  // for anything that has to happen at all

using namespace vexlo::wire;

// A copy of one program in a folder of its own, started offscreen and ended by its pid.
class Program {
 public:
  Program(const fs::path& binary, const std::string& label) {
    char pattern[] = "/tmp/vexlo-e2e-XXXXXX";
    folder_ = mkdtemp(pattern);
    executable_ = folder_ / binary.filename();
    fs::copy_file(binary, executable_);
    log_ = folder_ / "Vexlo.txt";
    pid_ = fork();
    if (pid_ == 0) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      signal(SIGHUP, SIG_DFL);  // even when this test was started under nohup
      execl(executable_.c_str(), executable_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    label_ = label;
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return pid_ > 0; }

  // Whether the program has blocked SIGTERM, which its main does first: from then on the signal
  // waits for the window instead of killing the process.
  bool HoldsStopSignals() const { return vexlo::testing::HoldsStopSignals(pid_); }

  // Sends the signal and waits for the program to end. Returns its exit status text.
  std::string StopWith(int signal_number) {
    kill(pid_, signal_number);
    const auto deadline = Clock::now() + kPatience;
    int status = 0;
    while (Clock::now() < deadline) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
        return "signal " + std::to_string(WTERMSIG(status));
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return "still running";
  }

  // The log as UTF-8 lines, each without its CR LF; empty when there is no file.
  // every_line_ends_in_crlf tells whether each line ended in CR LF.
  std::vector<std::string> LogLines(bool* every_line_ends_in_crlf) const {
    std::ifstream in(log_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    bool crlf = !bytes.empty();
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t end = bytes.find("\r\n", start);
      if (end == std::string::npos) {
        crlf = false;
        end = bytes.size();
      }
      lines.push_back(vexlo::Cp932ToUtf8(bytes.substr(start, end - start)));
      start = end + 2;
    }
    *every_line_ends_in_crlf = crlf;
    return lines;
  }

  const std::string& label() const { return label_; }

 private:
  fs::path folder_;
  fs::path executable_;
  fs::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string label_;
};

// Checks the shape of a complete log: "<n>[ms]\t<text>" lines, valid code page 932, from the
// start-up line to the clean-up line.
void ExpectCompleteLog(const Program& program) {
  bool crlf = false;
  const std::vector<std::string> lines = program.LogLines(&crlf);
  ASSERT_GE(lines.size(), 2u) << program.label() << ": no log beside the executable";
  EXPECT_TRUE(crlf) << program.label();
  const std::regex shape(R"(\d+\[ms\]\t.*)");
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, shape)) << program.label() << ": " << line;
    EXPECT_EQ(line.find("\xEF\xBF\xBD"), std::string::npos) << program.label() << ": " << line;
  }
  EXPECT_TRUE(lines.front().ends_with("]\tWSAStartUp OK")) << lines.front();
  EXPECT_TRUE(lines.back().ends_with("]\tWSACleanup")) << lines.back();
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines)
    if (line.ends_with("\t" + text)) return true;
  return false;
}

// The protocol over a plain socket, as a chat client speaks it (RawProtocol.h), with this
// file's patience for every wait.
using vexlo::raw::RawClient;

// Connects to the server, trying again while it is still starting.
bool Connect(RawClient& client) {
  const auto deadline = Clock::now() + kPatience;
  while (!client.Connect(deadline)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

bool Send(RawClient& client, const std::string& bytes) {
  return client.Send(bytes, Clock::now() + kPatience);
}

// The next whole frame, or empty text when none came in time or the connection ended.
std::string NextFrame(RawClient& client) {
  return client.NextFrame(Clock::now() + kPatience).frame;
}

// The whole negotiation; the player ID the server gave, or -1 when it failed or the server
// listed other players than expected_others.
int Join(RawClient& client, const std::vector<int>& expected_others) {
  const vexlo::raw::Joined joined = vexlo::raw::Negotiate(client, Clock::now() + kPatience);
  if (joined.kind != vexlo::raw::Joined::kJoined || joined.others != expected_others) return -1;
  return joined.id;
}

// Whether the server ends the connection (end of stream or reset) in time.
bool SeesEndOfStream(RawClient& client) {
  return client.WaitForEnd(Clock::now() + kPatience) != vexlo::raw::Got::kTimeout;
}

TEST(EndToEndTest, ServerRelaysLinesBetweenTwoClientsAndWritesItsLogWhenTerminated) {
  Program server(CHATSERVER_BINARY, "chatserver");
  ASSERT_TRUE(server.Started());

  RawClient first;
  ASSERT_TRUE(Connect(first));
  const int first_id = Join(first, {});
  ASSERT_EQ(first_id, 1);

  RawClient second;
  ASSERT_TRUE(Connect(second));
  const int second_id = Join(second, {first_id});
  ASSERT_EQ(second_id, 2);
  EXPECT_EQ(NextFrame(first), ShortFrame(kJoinNotice, second_id));  // the newcomer is announced

  // Each client sends its line to every ready ID 0 .. 2, as the chat window does; the server
  // keeps the copy for ID 0 and relays the others with the sender's ID in the code byte.
  const std::string greeting = "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD";  // こんにちは
  for (int to : {0, 1, 2})
    ASSERT_TRUE(Send(first, DataFrame(kClientNotice, to, 0, TextBlock(greeting))));
  const std::string from_first = DataFrame(kServerNotice, first_id, 0, TextBlock(greeting));
  EXPECT_EQ(NextFrame(first), from_first);  // the sender's own line comes back
  EXPECT_EQ(NextFrame(second), from_first);

  for (int to : {0, 1, 2})
    ASSERT_TRUE(Send(second, DataFrame(kClientNotice, to, 0, TextBlock("hi"))));
  const std::string from_second = DataFrame(kServerNotice, second_id, 0, TextBlock("hi"));
  EXPECT_EQ(NextFrame(first), from_second);
  EXPECT_EQ(NextFrame(second), from_second);

  second.Close();
  EXPECT_EQ(NextFrame(first), ShortFrame(kLeaveNotice, second_id));  // the leaver is announced

  ASSERT_TRUE(server.HoldsStopSignals());
  EXPECT_EQ(server.StopWith(SIGTERM), "exit 0");
  EXPECT_TRUE(SeesEndOfStream(first));  // closing the window closed the session

  ExpectCompleteLog(server);
  bool crlf = false;
  const std::vector<std::string> lines = server.LogLines(&crlf);
  EXPECT_TRUE(Contains(lines, "->OpenSession"));
  EXPECT_TRUE(Contains(lines, "->CloseSession"));
}

// Either window alone, stopped by each signal that closes it.
struct StopCase {
  const char* window;  // "ClientWindow"
  const char* binary;
  int signal_number;
  const char* session_end;  // the log line of the step that ends the window's session
};
void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.window << " " << vexlo::testing::SignalName(c.signal_number);
}

class WindowStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(WindowStopTest, TheWindowClosesAndWritesItsLogOnTheSignal) {
  const StopCase& c = GetParam();
  Program program(c.binary, c.window);
  ASSERT_TRUE(program.Started());
  const auto deadline = Clock::now() + kPatience;
  while (!program.HoldsStopSignals() && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(program.HoldsStopSignals());

  EXPECT_EQ(program.StopWith(c.signal_number), "exit 0");
  ExpectCompleteLog(program);
  bool crlf = false;
  EXPECT_TRUE(Contains(program.LogLines(&crlf), c.session_end));
}

// Closed before joining, the client window's LeaveSession is refused, and the session freed.
constexpr const char* kRefusedLeave =
    "【強制退避】クライアントとして接続中ではないのにLeaveSessionを呼び出しました！";

INSTANTIATE_TEST_SUITE_P(
    Signals, WindowStopTest,
    ::testing::Values(StopCase{"ClientWindow", CHATCLIENT_BINARY, SIGTERM, kRefusedLeave},
                      StopCase{"ClientWindow", CHATCLIENT_BINARY, SIGINT, kRefusedLeave},
                      StopCase{"ClientWindow", CHATCLIENT_BINARY, SIGHUP, kRefusedLeave},
                      StopCase{"ServerWindow", CHATSERVER_BINARY, SIGINT, "->CloseSession"},
                      StopCase{"ServerWindow", CHATSERVER_BINARY, SIGHUP, "->CloseSession"}),
    [](const ::testing::TestParamInfo<StopCase>& row) {
      return std::string(row.param.window) + "_" +
             vexlo::testing::SignalName(row.param.signal_number);
    });

}  // namespace
