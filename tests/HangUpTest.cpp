// Hang-ups of the four programs. The terminal a program runs on goes away under it, as when the
// terminal emulator's window is closed or the user logs out: each program gets a pseudo-terminal
// of the test's own as its controlling terminal, the test closes the other side, and the kernel
// sends SIGHUP to the program, the leader of the terminal's session. The program must close its
// session and write its log as on SIGTERM. And a program started with SIGHUP ignored, as nohup
// starts it, keeps the signal ignored: it works on through a SIGHUP and still stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "TextCodec.h"
#include "tests/ProgramProcess.h"
#include "tests/RawProtocol.h"

namespace {

using namespace vexlo::raw;
using vexlo::testing::ProgramOptions;
using vexlo::testing::ProgramProcess;

constexpr milliseconds kPatience{10000};

enum class Kind { kDaemon, kCli, kServerWindow, kClientWindow };

struct HangUpCase {
  const char* name;
  const char* binary;
  Kind kind;
  const char* session_end;  // the log line of the step that ends the program's session
};
void PrintTo(const HangUpCase& c, std::ostream* out) {
  *out << c.name;
}

// Whether the process listens on the session port, waiting until it does.
bool WaitUntilListening(pid_t pid) {
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    const std::set<unsigned long> own = SocketInodesOf(pid);
    for (unsigned long inode : ListenerInodes(kSessionPort))
      if (own.count(inode) != 0) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// Joins with a plain socket; the ID given, or -1.
int JoinRaw(RawClient& client) {
  if (!client.Connect(Clock::now() + kPatience)) return -1;
  const Joined joined = Negotiate(client, Clock::now() + kPatience);
  return joined.kind == Joined::kJoined ? joined.id : -1;
}

class HangUpTest : public ::testing::TestWithParam<HangUpCase> {
 protected:
  // Starts the program and waits until it is at work: chatserverd hosting, chatcli joined to a
  // chatserverd of the test's, a window holding its stop signals (the server's also listening).
  void Start(ProgramOptions options) {
    const HangUpCase& c = GetParam();
    options.env = {{"QT_QPA_PLATFORM", "offscreen"}, {"LC_ALL", "C.UTF-8"}};
    if (c.kind == Kind::kCli) {
      daemon_ = std::make_unique<ProgramProcess>(CHATSERVERD_BINARY);
      ASSERT_TRUE(daemon_->Start());
      ASSERT_TRUE(daemon_->WaitForOutput("chatserverd: hosting a session"))
          << daemon_->Output() << daemon_->Errors();
      options.args = {"127.0.0.1"};
    }
    ASSERT_TRUE(program_.Start(options));
    switch (c.kind) {
      case Kind::kDaemon:
        ASSERT_TRUE(program_.WaitForWords("chatserverd: hosting a session"))
            << program_.Output() << program_.Errors();
        break;
      case Kind::kCli:
        // (A terminal ends its lines in CR LF.)
        ASSERT_TRUE(program_.WaitForWords("chatcli: joined 127.0.0.1 as ID 1"))
            << program_.Output() << program_.Errors();
        break;
      case Kind::kServerWindow:
        ASSERT_TRUE(program_.WaitUntilHoldingStopSignals()) << program_.Errors();
        ASSERT_TRUE(WaitUntilListening(program_.pid())) << program_.Errors();
        break;
      case Kind::kClientWindow:
        ASSERT_TRUE(program_.WaitUntilHoldingStopSignals()) << program_.Errors();
        break;
    }
  }

  bool IsServer() const {
    return GetParam().kind == Kind::kDaemon || GetParam().kind == Kind::kServerWindow;
  }

  // The program's log holds the end of its session and is whole.
  void ExpectSessionEndInLog() {
    const std::string log = vexlo::Cp932ToUtf8(program_.LogBytes());
    EXPECT_NE(log.find(std::string("\t") + GetParam().session_end + "\r\n"), std::string::npos)
        << log;
    EXPECT_TRUE(log.ends_with("\tWSACleanup\r\n")) << log;
  }

  void TearDown() override {
    if (daemon_ != nullptr) {
      EXPECT_EQ(daemon_->StopWith(SIGTERM), "exit 0") << daemon_->Errors();
    }
  }

  ProgramProcess program_{GetParam().binary};
  std::unique_ptr<ProgramProcess> daemon_;  // chatcli's server
};

TEST_P(HangUpTest, ClosingItsTerminalClosesTheSessionAndWritesTheLog) {
  if (const std::string why = vexlo::testing::WhyNoTerminal(); !why.empty()) GTEST_SKIP() << why;
  ProgramOptions options;
  options.on_terminal = true;
  Start(options);
  if (HasFatalFailure()) return;
  // A player in a server's session sees the session end.
  RawClient player;
  if (IsServer()) {
    ASSERT_EQ(JoinRaw(player), 1);
  }

  program_.HangUp();
  EXPECT_EQ(program_.WaitForExit(), "exit 0") << program_.Output();
  if (IsServer()) {
    EXPECT_EQ(player.WaitForEnd(Clock::now() + kPatience), Got::kEnd);
  }
  ExpectSessionEndInLog();
}

TEST_P(HangUpTest, StartedUnderNohupItWorksOnThroughAHangUp) {
  ProgramOptions options;
  options.hang_ups_ignored = true;
  Start(options);
  if (HasFatalFailure()) return;
  // Still ignored, and neither blocked (a blocked signal waits for the program, ignored or not)
  // nor caught: a hang-up cannot reach the program.
  EXPECT_EQ(vexlo::testing::MasksHolding(program_.pid(), SIGHUP), "SigIgn");

  program_.Signal(SIGHUP);
  // At work after it: a server lets a player in, chatcli's line comes back through its server.
  // (The client window has nothing to show without a user; the masks above are its part.)
  RawClient player;
  if (IsServer()) {
    EXPECT_EQ(JoinRaw(player), 1);
  }
  if (GetParam().kind == Kind::kCli) {
    ASSERT_TRUE(program_.Write("still here\n"));
    EXPECT_TRUE(program_.WaitForOutput("[1] still here\n")) << program_.Output();
  }
  EXPECT_EQ(program_.StopWith(SIGTERM), "exit 0") << program_.Errors();
  ExpectSessionEndInLog();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, HangUpTest,
    ::testing::Values(
        HangUpCase{"Chatserverd", CHATSERVERD_BINARY, Kind::kDaemon, "->CloseSession"},
        HangUpCase{"Chatcli", CHATCLI_BINARY, Kind::kCli, "->LeaveSession"},
        HangUpCase{"ServerWindow", CHATSERVER_BINARY, Kind::kServerWindow, "->CloseSession"},
        // Closed before joining: its LeaveSession is refused, and the session freed.
        HangUpCase{
            "ClientWindow", CHATCLIENT_BINARY, Kind::kClientWindow,
            "【強制退避】クライアントとして接続中ではないのにLeaveSessionを呼び出しました！"}),
    [](const ::testing::TestParamInfo<HangUpCase>& row) { return std::string(row.param.name); });

}  // namespace
