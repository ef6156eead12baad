// The two windows on a real X server that goes away under them, as it does when the user logs
// out: Qt ends the process ("The X11 connection broke"), and the session must still be ended and
// its debug log written, as a close or SIGTERM does. The X server is an Xvfb of the test's own, on
// a display number it picks itself, and it is ended by its pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "TextCodec.h"
#include "tests/ProgramProcess.h"

namespace {

using std::chrono::milliseconds;
using vexlo::testing::Clock;
using vexlo::testing::ProgramOptions;
using vexlo::testing::ProgramProcess;

constexpr milliseconds kPatience{10000};

// An Xvfb started by the test; Start says why it could not start, or returns an empty text.
class OwnXServer {
 public:
  ~OwnXServer() { Stop(); }

  std::string Start() {
    int display_pipe[2];
    if (pipe2(display_pipe, O_CLOEXEC) != 0) return "no pipe";
    pid_ = fork();
    if (pid_ < 0) return "no fork";
    if (pid_ == 0) {
      dup2(display_pipe[1], 3);  // -displayfd writes the display it chose there
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(display_pipe[1]);
    std::string number;
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      pollfd p{display_pipe[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(display_pipe[0], &c, 1) != 1) break;  // Xvfb ended before it said
      if (c == '\n') break;
      number += c;
    }
    close(display_pipe[0]);
    if (number.empty()) {
      Stop();
      return "Xvfb did not start (is it installed? tools/packages.txt has it)";
    }
    display_ = ":" + number;
    return {};
  }

  const std::string& display() const { return display_; }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + kPatience;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(20000);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Whether a window of another client is shown on the display (mapped, a child of the root: there
// is no window manager to reparent it), waiting until it is.
bool WaitForShownWindow(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> closer(connection,
                                                                              xcb_disconnect);
  if (xcb_connection_has_error(connection) != 0) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (tree == nullptr) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    bool shown = false;
    for (int k = 0; k < xcb_query_tree_children_length(tree) && !shown; ++k) {
      xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
          connection, xcb_get_window_attributes(connection, children[k]), nullptr);
      shown = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
    }
    std::free(tree);
    if (shown) return true;
    usleep(50000);
  }
  return false;
}

struct WindowCase {
  const char* name;
  const char* binary;
  const char* session_end;  // the log line of the step that ends the window's session
};
void PrintTo(const WindowCase& c, std::ostream* out) {
  *out << c.name;
}

class DisplayLossTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(DisplayLossTest, TheLogIsWrittenWhenTheXServerGoesAway) {
  const WindowCase& c = GetParam();
  OwnXServer x_server;
  if (const std::string why = x_server.Start(); !why.empty()) GTEST_SKIP() << why;
  ProgramProcess program(c.binary);
  ASSERT_TRUE(program.Start(ProgramOptions{
      {}, {{"DISPLAY", x_server.display()}, {"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", ""}}}));
  ASSERT_TRUE(WaitForShownWindow(x_server.display())) << program.Errors();

  x_server.Stop();
  EXPECT_EQ(program.WaitForExit(), "exit 1");  // Qt's own status for a lost display
  EXPECT_NE(program.Errors().find("The X11 connection broke"), std::string::npos)
      << program.Errors();
  const std::string log = vexlo::Cp932ToUtf8(program.LogBytes());
  EXPECT_NE(log.find(std::string("\t") + c.session_end + "\r\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\tWSACleanup\r\n")) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, DisplayLossTest,
    ::testing::Values(WindowCase{"ServerWindow", CHATSERVER_BINARY, "->CloseSession"},
                      WindowCase{"ClientWindow", CHATCLIENT_BINARY, "LeaveSession"}),
    [](const ::testing::TestParamInfo<WindowCase>& row) { return std::string(row.param.name); });

}  // namespace
