// The two programs without a window, as processes over loopback on the session port:
// chatserverd against clients that speak the protocol over plain sockets (its status lines,
// its stop by signal, a port already taken, where its log goes), chatcli against chatserverd
// and against servers played by the test (the join and each failure text, sending, receiving,
// the end of input, Japanese both ways), and both against the windowed chatserver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TextCodec.h"
#include "VXNetworkLibrary.h"
#include "tests/PlainSockets.h"
#include "tests/ProgramProcess.h"
#include "tests/RawProtocol.h"

namespace {

using namespace vexlo::raw;
using vexlo::testing::ProgramOptions;
using vexlo::testing::ProgramProcess;

constexpr milliseconds kPatience{10000};

Clock::time_point Soon() {
  return Clock::now() + kPatience;
}

// こんにちは and 日本語 in code page 932 and in UTF-8.
const std::string kHelloCp932 = "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD";
const std::string kHelloUtf8 = "こんにちは";
const std::string kJapaneseCp932 = "\x93\xFA\x96\x7B\x8C\xEA";
const std::string kJapaneseUtf8 = "日本語";

// chatcli in a UTF-8 terminal.
ProgramOptions CliOptions(const std::string& address = "127.0.0.1") {
  return ProgramOptions{{address}, {{"LC_ALL", "C.UTF-8"}}};
}

// Starts chatserverd and waits until it listens.
void StartDaemon(ProgramProcess& daemon, const ProgramOptions& options = {}) {
  ASSERT_TRUE(daemon.Start(options));
  ASSERT_TRUE(daemon.WaitForOutput("chatserverd: hosting a session of 8 players on TCP port 47624"))
      << daemon.Output() << daemon.Errors();
}

// The status lines the server printed for one player ID, in order.
std::vector<std::string> StatusOf(ProgramProcess& daemon, int id) {
  std::vector<std::string> lines;
  const std::string prefix = "ID " + std::to_string(id) + ": ";
  for (const std::string& line : daemon.OutputLines())
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  return lines;
}

// Waits until the latest status line of the ID shows the caption.
bool WaitForStatus(ProgramProcess& daemon, int id, const std::string& caption) {
  const auto deadline = Soon();
  for (;;) {
    const std::vector<std::string> lines = StatusOf(daemon, id);
    if (!lines.empty() && lines.back() == caption) return true;
    if (Clock::now() > deadline) return false;
    daemon.Collect(50);
  }
}

// Joins with a plain socket; the ID given, or -1.
int JoinRaw(RawClient& client, std::vector<int>* others = nullptr) {
  if (!client.Connect(Soon())) return -1;
  const Joined joined = Negotiate(client, Soon());
  if (others != nullptr) *others = joined.others;
  return joined.kind == Joined::kJoined ? joined.id : -1;
}

// The text of every chat line in the frames a raw client receives, until count have come.
std::vector<std::string> ReceiveLines(RawClient& client, int from, std::size_t count) {
  std::vector<std::string> texts;
  while (texts.size() < count) {
    const Read read = client.NextNonNotice(Soon());
    if (read.got != Got::kFrame) break;
    if (TypeOf(read.frame) != kServerNotice || CodeOf(read.frame) != from) continue;
    texts.push_back(read.frame.substr(12, read.frame.size() - 14));
  }
  return texts;
}

// ---------------------------------------------------------------------------------------------
// chatserverd

TEST(ServerDaemonTest, PrintsAStatusLineForEveryChangeAndRelaysLikeTheWindow) {
  ProgramProcess daemon(CHATSERVERD_BINARY);
  StartDaemon(daemon);

  RawClient first;
  ASSERT_EQ(JoinRaw(first), 1);
  ASSERT_TRUE(WaitForStatus(daemon, 1, "OnLine 0"));
  // Everyone is off line at the start: the ticks so far printed only the player that came, and
  // the server's own ID is never on line and has no line.
  EXPECT_EQ(daemon.OutputLines().back(), "ID 1: OnLine 0") << daemon.Output();
  for (int id : {0, 2, 3, 4, 5, 6, 7})
    EXPECT_EQ(StatusOf(daemon, id), std::vector<std::string>{}) << id;
  RawClient second;
  ASSERT_EQ(JoinRaw(second), 2);

  // Three lines of the first client to everyone; the server counts those to ID 0.
  std::string bytes;
  for (int k = 0; k < 3; ++k)
    for (int to : {0, 1, 2}) bytes += DataFrame(kClientNotice, to, 0, TextBlock(kHelloCp932));
  ASSERT_TRUE(first.Send(bytes, Soon()));
  EXPECT_EQ(ReceiveLines(second, 1, 3), std::vector<std::string>(3, kHelloCp932));
  ASSERT_TRUE(WaitForStatus(daemon, 1, "OnLine 3")) << daemon.Output();

  first.Close();
  ASSERT_TRUE(WaitForStatus(daemon, 1, "OffLine")) << daemon.Output();
  // One line per change, none repeated: the lines of ID 1 go up, then it is gone.
  const std::vector<std::string> lines = StatusOf(daemon, 1);
  ASSERT_GE(lines.size(), 3u) << daemon.Output();
  EXPECT_EQ(lines.front(), "OnLine 0");
  EXPECT_EQ(lines.back(), "OffLine");
  for (std::size_t k = 1; k < lines.size(); ++k) EXPECT_NE(lines[k], lines[k - 1]);
  EXPECT_EQ(lines[lines.size() - 2], "OnLine 3");
  EXPECT_EQ(StatusOf(daemon, 2), (std::vector<std::string>{"OnLine 0"}));
  EXPECT_EQ(StatusOf(daemon, 0), std::vector<std::string>{});

  // The stop closes the session, as the window's close does, and writes the log.
  EXPECT_EQ(daemon.StopWith(SIGTERM), "exit 0");
  EXPECT_EQ(second.WaitForEnd(Soon()), Got::kEnd);
  EXPECT_TRUE(daemon.WaitForOutput("chatserverd: stopping on SIGTERM\n"));
  EXPECT_TRUE(daemon.WaitForOutput("chatserverd: debug log written to " +
                                   (daemon.folder() / "Vexlo.txt").string()));
  const std::string log = vexlo::Cp932ToUtf8(daemon.LogBytes());
  EXPECT_NE(log.find("\t->CloseSession\r\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\tWSACleanup\r\n"));
  EXPECT_EQ(daemon.Errors(), "");
}

// The other signals that stop it (Ctrl+C, the terminal closed) do as SIGTERM does.
class DaemonStopTest : public ::testing::TestWithParam<int> {};

TEST_P(DaemonStopTest, StopsItLikeSigterm) {
  const std::string name = vexlo::testing::SignalName(GetParam());
  ProgramProcess daemon(CHATSERVERD_BINARY);
  StartDaemon(daemon);
  RawClient client;
  ASSERT_EQ(JoinRaw(client), 1);
  EXPECT_EQ(daemon.StopWith(GetParam()), "exit 0");
  EXPECT_EQ(client.WaitForEnd(Soon()), Got::kEnd);
  EXPECT_NE(daemon.Output().find("chatserverd: stopping on " + name + "\n"), std::string::npos)
      << daemon.Output();
  const std::string log = vexlo::Cp932ToUtf8(daemon.LogBytes());
  EXPECT_NE(log.find("\t->CloseSession\r\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\tWSACleanup\r\n")) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopTest, ::testing::Values(SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& row) {
                           return vexlo::testing::SignalName(row.param);
                         });

// Where the log could not be written when the server stopped, chatserverd says so and why, and
// never that it was written: a folder that filled up during the run (no empty or half log is
// left there) and one whose file system was made read-only (the log of an earlier run is left as
// it was). The folder is a small file system of the test's own, in a mount namespace of its
// own, so nothing outside sees it.
enum class LogFolderTrouble { kFull, kReadOnly };
struct LogTroubleCase {
  const char* name;
  LogFolderTrouble trouble;
  const char* why;  // the system's words for the failure
};
void PrintTo(const LogTroubleCase& c, std::ostream* out) {
  *out << c.name;
}

// Why this process cannot have a mount namespace of its own with mounts it makes, or empty once
// it has one.
std::string WhyNoPrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0)
    return std::string("no mount namespace of its own: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mounts cannot be made private: ") + std::strerror(errno);
  return {};
}

// A tmpfs of the size given on a folder, unmounted at the end.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& folder, std::uintmax_t bytes) : folder_(folder) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = mount("vexlo-test", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool MakeReadOnly() {
    return mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // Fills it up to the last byte with a file of its own.
  bool Fill() {
    const int fd = open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    // Bounded: the file system is small, and each round writes a block or a byte.
    for (int round = 0; round < 1 << 20; ++round) {
      if (write(fd, block.data(), block.size()) > 0) continue;
      if (errno != ENOSPC) break;
      if (write(fd, block.data(), 1) > 0) continue;
      close(fd);
      return errno == ENOSPC;
    }
    close(fd);
    return false;
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string error_;
};

class LogTroubleTest : public ::testing::TestWithParam<LogTroubleCase> {};

TEST_P(LogTroubleTest, SaysTheLogCouldNotBeWrittenAndWhy) {
  const LogTroubleCase& c = GetParam();
  if (const std::string why = WhyNoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  ProgramProcess daemon(CHATSERVERD_BINARY);
  SmallFileSystem folder(daemon.folder(), fs::file_size(CHATSERVERD_BINARY) + (256 << 10));
  if (!folder.mounted()) GTEST_SKIP() << "no tmpfs can be mounted: " << folder.error();
  const fs::path log_file = daemon.folder() / "Vexlo.txt";
  const std::string older_log = "an earlier run's log\r\n";
  if (c.trouble == LogFolderTrouble::kReadOnly)
    std::ofstream(log_file, std::ios::binary) << older_log;
  StartDaemon(daemon);
  if (c.trouble == LogFolderTrouble::kFull) {
    ASSERT_TRUE(folder.Fill());
  } else {
    ASSERT_TRUE(folder.MakeReadOnly()) << std::strerror(errno);
  }

  EXPECT_EQ(daemon.StopWith(SIGTERM), "exit 0");
  EXPECT_EQ(daemon.Errors(), "chatserverd: the debug log could not be written to " +
                                 log_file.string() + ": " + c.why + "\n");
  EXPECT_EQ(daemon.Output().find("debug log written"), std::string::npos) << daemon.Output();
  if (c.trouble == LogFolderTrouble::kReadOnly)
    EXPECT_EQ(ProgramProcess::ReadFile(log_file), older_log);
  else
    EXPECT_FALSE(fs::exists(log_file)) << ProgramProcess::ReadFile(log_file).size() << " bytes";
  EXPECT_FALSE(fs::exists(log_file.string() + ".new"));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LogTroubleTest,
    ::testing::Values(LogTroubleCase{"FullDuringTheRun", LogFolderTrouble::kFull,
                                     "No space left on device"},
                      LogTroubleCase{"MadeReadOnlyDuringTheRun", LogFolderTrouble::kReadOnly,
                                     "Read-only file system"}),
    [](const ::testing::TestParamInfo<LogTroubleCase>& row) {
      return std::string(row.param.name);
    });

// The processor time a process has used so far (user and system), in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  long long ticks = 0;
  // After the name: state (3), ..., utime (14) and stime (15).
  for (int number = 3; number <= 15 && fields >> field; ++number)
    if (number >= 14) ticks += std::stoll(field);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// How many descriptors the process has open.
int OpenDescriptors(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++count;
  return count;
}

// Out of descriptors, the server does not spin on the connection it cannot take: it stops
// accepting until a descriptor is free, then takes the client that waited and answers it.
TEST(ServerDaemonTest, OutOfDescriptorsItWaitsWithoutSpinningAndAnswersTheWaitingClient) {
  ProgramProcess daemon(CHATSERVERD_BINARY);
  StartDaemon(daemon);
  ASSERT_TRUE(daemon.WaitForOutput("chatserverd: reachable"));
  // Room for three more descriptors, as `prlimit --nofile` would leave.
  const int open_now = OpenDescriptors(daemon.pid());
  ASSERT_GT(open_now, 0);
  const rlimit limit{static_cast<rlim_t>(open_now + 3), static_cast<rlim_t>(open_now + 3)};
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

  // Clients join until one is not let in: its connection waits, its hello unanswered.
  std::vector<std::unique_ptr<RawClient>> joined;
  std::unique_ptr<RawClient> waiting;
  for (int k = 0; k < 7 && !waiting; ++k) {
    auto client = std::make_unique<RawClient>();
    ASSERT_TRUE(client->Connect(Soon()));
    const Joined hello = SayHello(*client, Clock::now() + milliseconds(1000));
    if (hello.kind == Joined::kJoined)
      joined.push_back(std::move(client));
    else
      waiting = std::move(client);
  }
  ASSERT_TRUE(waiting) << "every client was let in: the descriptors never ran out";
  ASSERT_FALSE(joined.empty());

  // Meanwhile the server idles: a loop retrying the accept would use the whole 5 s.
  const double cpu_before = CpuSeconds(daemon.pid());
  std::this_thread::sleep_for(milliseconds(5000));
  const double cpu_used = CpuSeconds(daemon.pid()) - cpu_before;
  EXPECT_LT(cpu_used, 1.0) << "processor seconds used in 5 s while out of descriptors";

  // A descriptor comes free: the waiting client is taken and its hello answered.
  joined.front()->Close();
  const Read answer = waiting->NextFrame(Soon());
  ASSERT_EQ(answer.got, Got::kFrame) << Name(answer.got);
  EXPECT_EQ(answer.frame.size(), 10u) << Hex(answer.frame);
  EXPECT_EQ(TypeOf(answer.frame), kServerResponse);
  EXPECT_EQ(CodeOf(answer.frame), kHello);

  EXPECT_EQ(daemon.StopWith(SIGTERM), "exit 0");
  // The shortage is in the log once, not once per turn of a loop.
  const std::string log = vexlo::Cp932ToUtf8(daemon.LogBytes());
  std::size_t failed_accepts = 0;
  for (std::size_t at = log.find("accept ErrorCode:24\r\n"); at != std::string::npos;
       at = log.find("accept ErrorCode:24\r\n", at + 1))
    ++failed_accepts;
  EXPECT_GE(failed_accepts, 1u);
  EXPECT_LE(failed_accepts, 3u);
}

TEST(ServerDaemonTest, SaysSoAndFailsWhenThePortIsTaken) {
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  const int on = 1;  // past connections of the port may still wait out their close
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kSessionPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  ProgramProcess daemon(CHATSERVERD_BINARY);
  ASSERT_TRUE(daemon.Start());
  EXPECT_EQ(daemon.WaitForExit(), "exit 1");
  close(holder);
  EXPECT_NE(daemon.Errors().find("chatserverd: cannot host the session on TCP port 47624: "
                                 "bind(l_sock) ERROR!"),
            std::string::npos)
      << daemon.Errors();
  EXPECT_EQ(daemon.Output().find("hosting"), std::string::npos);
  const std::string log = vexlo::Cp932ToUtf8(daemon.LogBytes());
  EXPECT_NE(log.find("\tbind(l_sock) ERROR!\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("【強制退避】サーバーではないのにCloseSessionを呼び出しました！"),
            std::string::npos);
}

struct CommandLineCase {
  const char* name;
  const char* binary;
  std::vector<std::string> args;
  const char* status;
  const char* output_start;  // of standard output, or of standard error when it is empty
  bool on_error;
};
void PrintTo(const CommandLineCase& c, std::ostream* out) {
  *out << c.name;
}

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, AnswersHelpVersionAndWrongArguments) {
  const CommandLineCase& c = GetParam();
  ProgramProcess program(c.binary);
  // No display of any kind: a window program that went on to open its window could not start.
  ASSERT_TRUE(program.Start(
      ProgramOptions{c.args, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}}));
  EXPECT_EQ(program.WaitForExit(), c.status);
  const std::string& shown = c.on_error ? program.Errors() : program.Output();
  EXPECT_EQ(shown.rfind(c.output_start, 0), 0u) << shown;
  EXPECT_EQ(c.on_error ? program.Output() : program.Errors(), "");
  EXPECT_EQ(program.LogBytes(), "");  // no session was made
}

// Every program tells the version of the newest entry of the package's changelog, the one place
// the version is written.
TEST(VersionTest, EveryProgramTellsTheChangelogsVersion) {
  std::ifstream changelog(std::string(VEXLO_SOURCE_DIR) + "/debian/changelog");
  std::string head;
  ASSERT_TRUE(std::getline(changelog, head));
  std::smatch version;
  ASSERT_TRUE(std::regex_search(head, version, std::regex(R"(^vexlo-chat \(([0-9.]+)\) )")))
      << head;
  for (const auto& [binary, name] :
       {std::pair{CHATSERVERD_BINARY, "chatserverd"}, std::pair{CHATCLI_BINARY, "chatcli"},
        std::pair{CHATSERVER_BINARY, "chatserver"}, std::pair{CHATCLIENT_BINARY, "chatclient"}}) {
    ProgramProcess program(binary);
    ASSERT_TRUE(program.Start(ProgramOptions{{"--version"}, {}}));
    EXPECT_EQ(program.WaitForExit(), "exit 0");
    EXPECT_EQ(program.Output(), std::string(name) + " (Vexlo Chat) " + version[1].str() + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        CommandLineCase{
            "DaemonHelp", CHATSERVERD_BINARY, {"--help"}, "exit 0", "Usage: chatserverd\n", false},
        CommandLineCase{"DaemonVersion",
                        CHATSERVERD_BINARY,
                        {"--version"},
                        "exit 0",
                        "chatserverd (Vexlo Chat) 1.",
                        false},
        CommandLineCase{"DaemonUnknownOption",
                        CHATSERVERD_BINARY,
                        {"--port=1"},
                        "exit 2",
                        "Usage: chatserverd\n",
                        true},
        CommandLineCase{
            "CliHelp", CHATCLI_BINARY, {"--help"}, "exit 0", "Usage: chatcli ADDRESS\n", false},
        CommandLineCase{"CliVersion",
                        CHATCLI_BINARY,
                        {"--version"},
                        "exit 0",
                        "chatcli (Vexlo Chat) 1.",
                        false},
        CommandLineCase{
            "CliNoAddress", CHATCLI_BINARY, {}, "exit 2", "Usage: chatcli ADDRESS\n", true},
        CommandLineCase{"CliTwoAddresses",
                        CHATCLI_BINARY,
                        {"127.0.0.1", "127.0.0.2"},
                        "exit 2",
                        "Usage: chatcli ADDRESS\n",
                        true},
        CommandLineCase{"ServerWindowHelp",
                        CHATSERVER_BINARY,
                        {"--help"},
                        "exit 0",
                        "Usage: chatserver\n",
                        false},
        CommandLineCase{"ServerWindowVersion",
                        CHATSERVER_BINARY,
                        {"--version"},
                        "exit 0",
                        "chatserver (Vexlo Chat) 1.",
                        false},
        CommandLineCase{"ClientWindowHelp",
                        CHATCLIENT_BINARY,
                        {"--help"},
                        "exit 0",
                        "Usage: chatclient [ADDRESS]\n",
                        false},
        CommandLineCase{"ClientWindowVersion",
                        CHATCLIENT_BINARY,
                        {"--version"},
                        "exit 0",
                        "chatclient (Vexlo Chat) 1.",
                        false}),
    [](const ::testing::TestParamInfo<CommandLineCase>& row) {
      return std::string(row.param.name);
    });

// Where the debug log goes when the executable's folder cannot be written: the user's state
// folder, for chatserverd and for the windows alike.
struct LogFolderCase {
  const char* name;
  const char* binary;
  bool xdg_set;            // XDG_STATE_HOME set, or only HOME
  const char* says_where;  // the line that names the log, or null for a window
};
void PrintTo(const LogFolderCase& c, std::ostream* out) {
  *out << c.name;
}

class LogFolderTest : public ::testing::TestWithParam<LogFolderCase> {};

// Empty when the programs a test starts can meet a folder they cannot write; otherwise why not.
// Root writes everywhere, so its programs run as nobody for that.
std::string WhyNoUnwritableFolder() {
  if (geteuid() != 0) return {};
  const std::string why = vexlo::testing::WhyNotAsNobody();
  return why.empty() ? why : "root's programs must run as nobody here, but " + why;
}

TEST_P(LogFolderTest, GoesToTheStateFolderWhenTheExecutablesFolderIsReadOnly) {
  const LogFolderCase& c = GetParam();
  if (const std::string why = WhyNoUnwritableFolder(); !why.empty()) GTEST_SKIP() << why;
  char pattern[] = "/tmp/vexlo-state-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  chmod(home.c_str(), 0777);  // the program may run as nobody
  // Each program has a folder of its own there.
  const std::string name = fs::path(c.binary).filename().string();
  const fs::path expected = c.xdg_set ? home / "state" / "vexlo" / name / "Vexlo.txt"
                                      : home / ".local" / "state" / "vexlo" / name / "Vexlo.txt";
  {
    ProgramProcess program(c.binary);
    ProgramOptions options;
    options.as_nobody = geteuid() == 0;  // root writes everywhere
    options.read_only_folder = true;
    options.env = {{"HOME", home.string()},
                   {"XDG_STATE_HOME", c.xdg_set ? (home / "state").string() : ""},
                   {"QT_QPA_PLATFORM", "offscreen"}};
    ASSERT_TRUE(program.Start(options));
    if (c.says_where != nullptr) {
      EXPECT_TRUE(program.WaitForOutput(std::string(c.says_where) + expected.string()))
          << program.Output() << program.Errors();
      ASSERT_TRUE(program.WaitForOutput("hosting a session")) << program.Errors();
    } else {
      ASSERT_TRUE(program.WaitUntilHoldingStopSignals());
    }
    EXPECT_EQ(program.StopWith(SIGTERM), "exit 0") << program.Errors();
    EXPECT_EQ(program.LogBytes(), "");
  }
  const std::string log = vexlo::Cp932ToUtf8(ProgramProcess::ReadFile(expected));
  EXPECT_TRUE(log.ends_with("\tWSACleanup\r\n")) << expected << ": " << log;
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

// Empty when the command runs here; otherwise why not, in the command's own words. A build root
// (a chroot, whose root is no mount point) or a container without CAP_SYS_ADMIN lacks some of
// what a test may ask of the kernel, and such a test then skips and says why.
std::string WhyItCannotRun(const std::string& command, const fs::path& scratch) {
  const fs::path errors = scratch / "probe-errors";
  const int status = std::system((command + " 2>'" + errors.string() + "'").c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string said = ProgramProcess::ReadFile(errors);
  while (!said.empty() && said.back() == '\n') said.pop_back();
  const std::string how = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                            : "status " + std::to_string(status);
  return "`" + command + "` fails here (" + how + ")" + (said.empty() ? "" : ": " + said);
}

// An installed program never writes beside itself, not even run by root, who could: in a mount
// namespace of its own, chatcli is put into /usr/local/bin (a fresh tmpfs there) and run as
// root; its log goes to root's state folder and /usr/local/bin holds nothing but the program.
TEST(InstalledLogFolderTest, ARootRunFromASystemFolderLeavesNoFileThere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  char pattern[] = "/tmp/vexlo-installed-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  auto clean_up = [&home] {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  };
  // Private propagation, so that the tmpfs is seen by nobody outside.
  const std::string unshare = "unshare -m --propagation private";
  if (const std::string why = WhyItCannotRun(unshare + " true", home); !why.empty()) {
    clean_up();
    GTEST_SKIP() << "no private mount namespace: " << why;
  }
  const std::string script =
      "mount -t tmpfs tmpfs /usr/local/bin || exit 90; cp '" + std::string(CHATCLI_BINARY) +
      "' /usr/local/bin/chatcli || exit 91; HOME='" + home.string() +
      "' XDG_STATE_HOME= timeout 20 /usr/local/bin/chatcli no-such-host.invalid </dev/null "
      ">/dev/null 2>'" +
      (home / "errors").string() + "'; ls -A /usr/local/bin > '" + (home / "listing").string() +
      "'";
  const int status = std::system(
      (unshare + " sh -c \"" + script + "\" 2>'" + (home / "setup-errors").string() + "'").c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) >= 90) {
    const std::string said = ProgramProcess::ReadFile(home / "setup-errors");
    clean_up();
    GTEST_SKIP() << "no tmpfs on /usr/local/bin in a private mount namespace (status " << status
                 << "): " << said;
  }
  ASSERT_EQ(status, 0) << ProgramProcess::ReadFile(home / "setup-errors");
  EXPECT_EQ(ProgramProcess::ReadFile(home / "listing"), "chatcli\n");
  const std::string log = vexlo::Cp932ToUtf8(
      ProgramProcess::ReadFile(home / ".local" / "state" / "vexlo" / "chatcli" / "Vexlo.txt"));
  EXPECT_TRUE(log.ends_with("\tWSACleanup\r\n"))
      << log << ProgramProcess::ReadFile(home / "errors");
  clean_up();
}

// Programs that share a state folder, as the installed ones of one user do, each keep their own
// log there: the server that stops last does not replace the client's.
TEST(StateFolderLogsTest, EachProgramKeepsItsOwnLog) {
  if (const std::string why = WhyNoUnwritableFolder(); !why.empty()) GTEST_SKIP() << why;
  char pattern[] = "/tmp/vexlo-state-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  chmod(home.c_str(), 0777);  // the programs may run as nobody
  ProgramOptions options;
  options.as_nobody = geteuid() == 0;  // root writes everywhere
  options.read_only_folder = true;
  options.env = {{"HOME", home.string()}, {"XDG_STATE_HOME", ""}, {"LC_ALL", "C.UTF-8"}};
  {
    ProgramProcess daemon(CHATSERVERD_BINARY);
    StartDaemon(daemon, options);
    ProgramProcess cli(CHATCLI_BINARY);
    ProgramOptions cli_options = options;
    cli_options.args = {"127.0.0.1"};
    ASSERT_TRUE(cli.Start(cli_options));
    ASSERT_TRUE(cli.WaitForError("chatcli: joined 127.0.0.1 as ID 1\n")) << cli.Errors();
    cli.CloseInput();
    EXPECT_EQ(cli.WaitForExit(), "exit 0") << cli.Errors();
    EXPECT_EQ(daemon.StopWith(SIGTERM), "exit 0") << daemon.Errors();
    EXPECT_EQ(daemon.Output().find("kept as"), std::string::npos) << daemon.Output();
  }
  const fs::path state = home / ".local" / "state" / "vexlo";
  const std::string server_log =
      vexlo::Cp932ToUtf8(ProgramProcess::ReadFile(state / "chatserverd" / "Vexlo.txt"));
  const std::string client_log =
      vexlo::Cp932ToUtf8(ProgramProcess::ReadFile(state / "chatcli" / "Vexlo.txt"));
  EXPECT_NE(server_log.find("\t->CloseSession\r\n"), std::string::npos) << server_log;
  EXPECT_NE(client_log.find("\t->LeaveSession\r\n"), std::string::npos) << client_log;
  for (const std::string* log : {&server_log, &client_log})
    EXPECT_TRUE(log->ends_with("\tWSACleanup\r\n")) << *log;
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

// Two instances of one program in one folder both write "Vexlo.txt" there: the one that ends
// last leaves its log under that name, and the other's, written while it ran, is kept as
// "Vexlo.1.txt". A log from before a run is replaced, as always.
TEST(SharedLogFolderTest, TwoInstancesAtOnceLoseNeitherLog) {
  ProgramProcess daemon(CHATSERVERD_BINARY);
  StartDaemon(daemon);
  ProgramProcess first(CHATCLI_BINARY);
  ProgramProcess second(CHATCLI_BINARY, first);
  auto join = [](ProgramProcess& cli, int id) {
    ASSERT_TRUE(cli.Start(CliOptions()));
    ASSERT_TRUE(cli.WaitForError("chatcli: joined 127.0.0.1 as ID " + std::to_string(id)))
        << cli.Errors();
  };
  auto leave = [](ProgramProcess& cli) {
    cli.CloseInput();
    EXPECT_EQ(cli.WaitForExit(), "exit 0") << cli.Errors();
  };
  const fs::path folder = first.folder();
  auto log = [&folder](const char* name) {
    return vexlo::Cp932ToUtf8(ProgramProcess::ReadFile(folder / name));
  };
  // The slot of the other client (slot 2 on both) let go: only the one that stayed saw it.
  const std::string saw_the_other_leave = "\tDeletePlayer[2]\r\n";

  join(first, 1);
  join(second, 2);
  leave(first);
  ASSERT_TRUE(second.WaitForOutput("-- 1 left\n")) << second.Output();
  leave(second);
  EXPECT_NE(log("Vexlo.txt").find(saw_the_other_leave), std::string::npos) << log("Vexlo.txt");
  EXPECT_EQ(log("Vexlo.1.txt").find(saw_the_other_leave), std::string::npos) << log("Vexlo.1.txt");
  for (const char* name : {"Vexlo.txt", "Vexlo.1.txt"}) {  // each whole
    EXPECT_NE(log(name).find("\t->LeaveSession\r\n"), std::string::npos) << name;
    EXPECT_TRUE(log(name).ends_with("\tWSACleanup\r\n")) << name << ": " << log(name);
  }

  // A later run alone replaces Vexlo.txt and keeps nothing more.
  const std::string latest = log("Vexlo.txt");
  const std::string kept = log("Vexlo.1.txt");
  ProgramProcess again(CHATCLI_BINARY, first);
  join(again, 1);
  leave(again);
  EXPECT_NE(log("Vexlo.txt"), latest);
  EXPECT_TRUE(log("Vexlo.txt").ends_with("\tWSACleanup\r\n"));
  EXPECT_EQ(log("Vexlo.1.txt"), kept);
  EXPECT_FALSE(fs::exists(folder / "Vexlo.2.txt"));
  EXPECT_EQ(daemon.StopWith(SIGTERM), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, LogFolderTest,
    ::testing::Values(
        LogFolderCase{"DaemonXdgStateHome", CHATSERVERD_BINARY, true, "chatserverd: debug log "},
        LogFolderCase{"DaemonHomeLocalState", CHATSERVERD_BINARY, false, "chatserverd: debug log "},
        LogFolderCase{"ServerWindow", CHATSERVER_BINARY, true, nullptr},
        LogFolderCase{"ClientWindow", CHATCLIENT_BINARY, false, nullptr}),
    [](const ::testing::TestParamInfo<LogFolderCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// chatcli against chatserverd and a client on a plain socket.

class ChatCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartDaemon(daemon_);
    ASSERT_TRUE(cli_.Start(CliOptions()));
    ASSERT_TRUE(cli_.WaitForError("chatcli: joined 127.0.0.1 as ID 1\n")) << cli_.Errors();
    ASSERT_EQ(JoinRaw(peer_, &others_), 2);
    // A line from the peer shows that chatcli knows it: lines typed from now on reach it.
    ASSERT_TRUE(peer_.Send(DataFrame(kClientNotice, 1, 0, TextBlock("ready")), Soon()));
    // The peer's coming is shown before anything it sends.
    ASSERT_TRUE(cli_.WaitForOutput("-- 2 joined\n[2] ready\n")) << cli_.Output();
  }

  ProgramProcess daemon_{CHATSERVERD_BINARY};
  ProgramProcess cli_{CHATCLI_BINARY};
  RawClient peer_;
  std::vector<int> others_;
};

TEST_F(ChatCliTest, SendsEachLineToEveryReadyPlayerAndPrintsWhatComesWithItsSender) {
  EXPECT_EQ(others_, std::vector<int>{1});
  ASSERT_TRUE(cli_.Write("hello\n" + kHelloUtf8 + "\n\n"));
  EXPECT_TRUE(cli_.WaitForOutput("[1] hello\n[1] " + kHelloUtf8 + "\n[1] \n")) << cli_.Output();
  // Sent as the window sends: "t" blocks in code page 932, tag 0, to IDs 0, 1 and 2.
  EXPECT_EQ(ReceiveLines(peer_, 1, 3), (std::vector<std::string>{"hello", kHelloCp932, ""}));
  ASSERT_TRUE(WaitForStatus(daemon_, 1, "OnLine 3")) << daemon_.Output();

  // What the peer sends is shown with its ID, in the terminal's encoding.
  std::string bytes;
  for (int to : {0, 1, 2})
    bytes += DataFrame(kClientNotice, to, 0, TextBlock(kJapaneseCp932 + " ok"));
  ASSERT_TRUE(peer_.Send(bytes, Soon()));
  EXPECT_TRUE(cli_.WaitForOutput("[2] " + kJapaneseUtf8 + " ok\n")) << cli_.Output();
  EXPECT_EQ(ReceiveLines(peer_, 2, 1), std::vector<std::string>{kJapaneseCp932 + " ok"});

  // Control characters from the network never reach the terminal as they are.
  ASSERT_TRUE(
      peer_.Send(DataFrame(kClientNotice, 1, 0, TextBlock("\x1B[2J\rbell\x07 tab\t\x7F")), Soon()));
  EXPECT_TRUE(cli_.WaitForOutput("[2] ?[2J?bell? tab\t?\n")) << cli_.Output();

  // Standard output holds the chat and nothing else: lines, and who came and went.
  const std::regex chat_line(R"(\[[0-7]\] .*|-- [0-9]+ (joined|left))");
  for (const std::string& line : cli_.OutputLines())
    EXPECT_TRUE(std::regex_match(line, chat_line)) << line;
}

TEST_F(ChatCliTest, EndOfInputLeavesCleanlyWithEveryLineSentDelivered) {
  // Many lines at once, then the end of input: every one reaches the peer, in order, before
  // chatcli leaves.
  constexpr int kLines = 300;
  std::string input;
  for (int k = 0; k < kLines; ++k) input += "line " + std::to_string(k) + " " + kHelloUtf8 + "\n";
  input += "last line without an end";
  // The server has shown chatcli on line, so that its leave shows as a change.
  ASSERT_TRUE(WaitForStatus(daemon_, 1, "OnLine 0")) << daemon_.Output();
  ASSERT_TRUE(cli_.Write(input));
  cli_.CloseInput();
  EXPECT_EQ(cli_.WaitForExit(), "exit 0") << cli_.Errors();

  const std::vector<std::string> got = ReceiveLines(peer_, 1, kLines + 1);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kLines + 1));
  for (int k = 0; k < kLines; ++k)
    ASSERT_EQ(got[k], "line " + std::to_string(k) + " " + kHelloCp932) << k;
  EXPECT_EQ(got.back(), "last line without an end");
  // Then the leave, announced to the peer; chatcli saw its own lines come back.
  const Read leave = peer_.NextFrame(Soon());
  EXPECT_EQ(leave.frame, ShortFrame(kLeaveNotice, 1));
  // And "-- 2 joined", "[2] ready".
  EXPECT_EQ(cli_.OutputLines().size(), static_cast<std::size_t>(kLines + 3));
  EXPECT_TRUE(WaitForStatus(daemon_, 1, "OffLine")) << daemon_.Output();
  const std::string log = vexlo::Cp932ToUtf8(cli_.LogBytes());
  EXPECT_NE(log.find("\t->LeaveSession\r\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with("\tWSACleanup\r\n"));
}

TEST_F(ChatCliTest, ALineTooLongForOneBlockIsReportedAndTheOthersGoOut) {
  const std::string longest(65521, 'a');  // a "t" block of 65525 bytes: one whole frame
  const std::string too_long(65522, 'b');
  const std::string far_too_long(300000, 'c');
  ASSERT_TRUE(
      cli_.Write("before\n" + too_long + "\n" + longest + "\n" + far_too_long + "\nafter\n"));
  cli_.CloseInput();
  EXPECT_EQ(cli_.WaitForExit(), "exit 1");
  EXPECT_NE(cli_.Errors().find("chatcli: line 2 is too long to send (65522 bytes in code page "
                               "932, at most 65521); it was not sent\n"),
            std::string::npos)
      << cli_.Errors();
  EXPECT_NE(cli_.Errors().find("chatcli: line 4 is too long to send (more than 65521 bytes"),
            std::string::npos)
      << cli_.Errors();
  EXPECT_EQ(ReceiveLines(peer_, 1, 3), (std::vector<std::string>{"before", longest, "after"}));
}

TEST_F(ChatCliTest, LosingTheServerEndsItWithAMessage) {
  const std::size_t shown_before = cli_.Output().size();
  EXPECT_EQ(daemon_.StopWith(SIGTERM), "exit 0");
  EXPECT_EQ(cli_.WaitForExit(), "exit 1");
  EXPECT_NE(cli_.Errors().find("chatcli: the connection to the server was lost "
                               "[#disconnect:(´・ω・｀)サーバーとの接続が切れたお]\n"),
            std::string::npos)
      << cli_.Errors();
  // The other player did not leave: only the server was lost.
  EXPECT_EQ(cli_.Output().substr(shown_before), "");
}

TEST_F(ChatCliTest, APlayerLeavingIsShownAndTheChatGoesOn) {
  peer_.Close();
  ASSERT_TRUE(cli_.WaitForOutput("-- 2 left\n")) << cli_.Output();
  RawClient next;
  ASSERT_EQ(JoinRaw(next), 2);
  ASSERT_TRUE(cli_.WaitForOutput("-- 2 left\n-- 2 joined\n")) << cli_.Output();
  ASSERT_TRUE(cli_.Write("still here\n"));
  EXPECT_EQ(ReceiveLines(next, 1, 1), std::vector<std::string>{"still here"});
}

// Each signal that stops chatcli (kill, Ctrl+C, the terminal closed) leaves the session.
class ChatCliStopTest : public ChatCliTest, public ::testing::WithParamInterface<int> {};

TEST_P(ChatCliStopTest, TheSignalLeavesTheSession) {
  EXPECT_EQ(cli_.StopWith(GetParam()), "exit 0");
  EXPECT_EQ(peer_.NextFrame(Soon()).frame, ShortFrame(kLeaveNotice, 1));
  EXPECT_NE(cli_.Errors().find("chatcli: leaving on " + vexlo::testing::SignalName(GetParam())),
            std::string::npos)
      << cli_.Errors();
  const std::string log = vexlo::Cp932ToUtf8(cli_.LogBytes());
  EXPECT_NE(log.find("\t->LeaveSession\r\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\tWSACleanup\r\n")) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, ChatCliStopTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& row) {
                           return vexlo::testing::SignalName(row.param);
                         });

// ---------------------------------------------------------------------------------------------
// chatcli's join failures: the four texts of the session, unchanged, on standard error.

// A server played by the test: listens on the session port and answers one client's hello.
class FakeServer {
 public:
  explicit FakeServer(int backlog = 4) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kSessionPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 listen(fd_, backlog) == 0;
  }
  ~FakeServer() {
    for (int fd : fillers_) close(fd);
    if (client_ >= 0) close(client_);
    close(fd_);
  }
  bool listening() const { return listening_; }

  // Fills the queue of connections waiting to be accepted, so that the next connect is not
  // answered at all.
  void FillBacklog() {
    for (int k = 0; k < 4; ++k) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kSessionPort);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(milliseconds(100));
  }

  // Accepts the client, reads one frame and answers it with the bytes given.
  bool Answer(const std::string& expected_request, const std::string& answer) {
    if (client_ < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(kPatience.count())) <= 0) return false;
      client_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client_ < 0) return false;
    }
    std::string request;
    while (request.size() < expected_request.size()) {
      pollfd p{client_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(kPatience.count())) <= 0) return false;
      char buffer[64];
      const ssize_t n = recv(client_, buffer,
                             std::min(sizeof buffer, expected_request.size() - request.size()), 0);
      if (n <= 0) return false;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    return request == expected_request && send(client_, answer.data(), answer.size(),
                                               MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
  }
  // Ends the connection to the client: an orderly close, or a reset.
  void Hang(bool reset) {
    if (reset) {
      const linger abort_close{1, 0};
      setsockopt(client_, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    }
    close(client_);
    client_ = -1;
  }

 private:
  int fd_ = -1;
  int client_ = -1;
  bool listening_ = false;
  std::vector<int> fillers_;
};

enum class ServerPlays {
  kNothing,        // no server: the connection is refused
  kUnanswered,     // the connection is never answered
  kFull,           // the session is full
  kOtherVersion,   // another protocol version
  kClosesAtHello,  // closes the connection once it has read the hello
  kResetsAtHello,  // resets it
  kGarbage,        // answers the hello with bytes that are no frame
  kSilent,         // accepts, reads the hello and says nothing
};

struct JoinFailureCase {
  const char* name;
  const char* address;
  ServerPlays server;
  std::string text;  // how standard error begins
};
void PrintTo(const JoinFailureCase& c, std::ostream* out) {
  *out << c.name;
}

class JoinFailureTest : public ::testing::TestWithParam<JoinFailureCase> {};

TEST_P(JoinFailureTest, PrintsTheSessionsTextAndFails) {
  const JoinFailureCase& c = GetParam();
  if (std::string(c.address) == "localhost")
    if (const std::string why = vexlo::plain::WhyLocalhostIsUnknown(); !why.empty())
      GTEST_SKIP() << why;
  std::unique_ptr<FakeServer> server;
  if (c.server != ServerPlays::kNothing) {
    server = std::make_unique<FakeServer>(c.server == ServerPlays::kUnanswered ? 0 : 4);
    ASSERT_TRUE(server->listening());
    if (c.server == ServerPlays::kUnanswered) server->FillBacklog();
  }
  ProgramProcess cli(CHATCLI_BINARY);
  ASSERT_TRUE(cli.Start(CliOptions(c.address)));
  ASSERT_TRUE(cli.Write("never sent\n"));
  if (c.server == ServerPlays::kFull) {
    ASSERT_TRUE(server->Answer(ShortFrame(kClientRequest, kHello),
                               ShortFrame(kServerResponse, kPlayerMax)));
  }
  if (c.server == ServerPlays::kOtherVersion) {
    ASSERT_TRUE(
        server->Answer(ShortFrame(kClientRequest, kHello), ValueFrame(kServerResponse, kHello, 1)));
    ASSERT_TRUE(server->Answer(ValueFrame(kClientRequest, kVersion, 1),
                               ShortFrame(kServerResponse, kVersionMismatch)));
  }
  if (c.server == ServerPlays::kClosesAtHello || c.server == ServerPlays::kResetsAtHello ||
      c.server == ServerPlays::kSilent) {
    ASSERT_TRUE(server->Answer(ShortFrame(kClientRequest, kHello), ""));
    if (c.server != ServerPlays::kSilent) server->Hang(c.server == ServerPlays::kResetsAtHello);
  }
  if (c.server == ServerPlays::kGarbage) {
    ASSERT_TRUE(server->Answer(ShortFrame(kClientRequest, kHello), std::string("\x03\x00zzzz", 6)));
  }
  // A silent server keeps it for the whole negotiation deadline.
  EXPECT_EQ(cli.WaitForExit(milliseconds(vexlo::NegotiationTimeout) + kPatience), "exit 1");
  EXPECT_EQ(cli.Errors().rfind(c.text, 0), 0u) << cli.Errors();
  EXPECT_EQ(cli.Output(), "");
  EXPECT_TRUE(vexlo::Cp932ToUtf8(cli.LogBytes()).ends_with("\tWSACleanup\r\n"));
}

// Input that has ended before the join (chatcli ADDRESS </dev/null, a check run from cron) does
// not end the join: the exit status tells whether a server let it in, 0 only when it did.
enum class EndedInputServer { kNone, kFull, kDaemon };
struct EndedInputCase {
  const char* name;
  EndedInputServer server;
  const char* status;
  std::string errors;  // how standard error begins
};
void PrintTo(const EndedInputCase& c, std::ostream* out) {
  *out << c.name;
}

class EndedInputTest : public ::testing::TestWithParam<EndedInputCase> {};

TEST_P(EndedInputTest, StillJoinsAndTheStatusSaysWhetherItDid) {
  const EndedInputCase& c = GetParam();
  std::unique_ptr<FakeServer> fake;
  ProgramProcess daemon(CHATSERVERD_BINARY);
  if (c.server == EndedInputServer::kFull) {
    fake = std::make_unique<FakeServer>();
    ASSERT_TRUE(fake->listening());
  }
  if (c.server == EndedInputServer::kDaemon) StartDaemon(daemon);
  ProgramProcess cli(CHATCLI_BINARY);
  ASSERT_TRUE(cli.Start(CliOptions()));
  cli.CloseInput();
  if (fake) {
    ASSERT_TRUE(
        fake->Answer(ShortFrame(kClientRequest, kHello), ShortFrame(kServerResponse, kPlayerMax)));
  }
  EXPECT_EQ(cli.WaitForExit(), c.status) << cli.Errors();
  EXPECT_EQ(cli.Errors().rfind(c.errors, 0), 0u) << cli.Errors();
  EXPECT_EQ(cli.Output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, EndedInputTest,
    ::testing::Values(EndedInputCase{"NoServer", EndedInputServer::kNone, "exit 1",
                                     "chatcli: cannot join 127.0.0.1: connection refused"},
                      EndedInputCase{
                          "SessionFull", EndedInputServer::kFull, "exit 1",
                          "chatcli: cannot join 127.0.0.1: the session is full (8 players)"},
                      EndedInputCase{"Joined", EndedInputServer::kDaemon, "exit 0",
                                     "chatcli: joined 127.0.0.1 as ID 1\n"}),
    [](const ::testing::TestParamInfo<EndedInputCase>& row) {
      return std::string(row.param.name);
    });

INSTANTIATE_TEST_SUITE_P(
    Texts, JoinFailureTest,
    ::testing::Values(
        JoinFailureCase{"Refused", "127.0.0.1", ServerPlays::kNothing,
                        "chatcli: cannot join 127.0.0.1: connection refused (is a server running "
                        "there?) [#WSAERROR:(#^ω^)WinSockError111だお・・・]\n"},
        JoinFailureCase{"Timeout", "127.0.0.1", ServerPlays::kUnanswered,
                        "chatcli: cannot join 127.0.0.1: no answer within 3 s "
                        "[#timeout:( ^ω^)接続タイムアウトだお]\n"},
        JoinFailureCase{"SessionFull", "localhost", ServerPlays::kFull,
                        "chatcli: cannot join localhost: the session is full (8 players) "
                        "[#playermax:(#^ω^)もう満員だってお・・・ﾋﾞｷﾋﾞｷ]\n"},
        JoinFailureCase{"OtherVersion", "127.0.0.1", ServerPlays::kOtherVersion,
                        "chatcli: cannot join 127.0.0.1: the server speaks another protocol "
                        "version [#version:(;^ω^)Vexloのバージョンが違うお]\n"},
        JoinFailureCase{"ClosedDuringTheJoin", "127.0.0.1", ServerPlays::kClosesAtHello,
                        "chatcli: cannot join 127.0.0.1: the server closed the connection "
                        "[#disconnect:(´・ω・｀)サーバーとの接続が切れたお]\n"},
        JoinFailureCase{"ResetDuringTheJoin", "127.0.0.1", ServerPlays::kResetsAtHello,
                        "chatcli: cannot join 127.0.0.1: the server closed the connection "
                        "[#disconnect:(´・ω・｀)サーバーとの接続が切れたお]\n"},
        JoinFailureCase{"GarbageForAnAnswer", "127.0.0.1", ServerPlays::kGarbage,
                        "chatcli: cannot join 127.0.0.1: the server does not speak the session's "
                        "protocol [#protocol:(#^ω^)サーバーの言葉が通じないお]\n"},
        JoinFailureCase{"ServerSaysNothing", "127.0.0.1", ServerPlays::kSilent,
                        "chatcli: cannot join 127.0.0.1: the server did not let it in within 10 s "
                        "[#timeout:( ^ω^)接続タイムアウトだお]\n"},
        JoinFailureCase{
            "NotAnAddress", "chat.invalid", ServerPlays::kNothing,
            "chatcli: cannot join chat.invalid: 'chat.invalid' is not an address or "
            "a known host name [#address:(´・ω・｀)そのアドレスもホスト名もわからないお]\n"}),
    [](const ::testing::TestParamInfo<JoinFailureCase>& row) {
      return std::string(row.param.name);
    });

// ---------------------------------------------------------------------------------------------
// Both terminal programs with each other and with the windowed server.

struct PairCase {
  const char* name;
  const char* server;
  const char* started;  // what the server says once it listens, or null for the window
};
void PrintTo(const PairCase& c, std::ostream* out) {
  *out << c.name;
}

class TwoClientsTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(TwoClientsTest, TwoChatClisExchangeJapaneseLines) {
  const PairCase& c = GetParam();
  ProgramProcess server(c.server);
  ASSERT_TRUE(server.Start(ProgramOptions{{}, {{"QT_QPA_PLATFORM", "offscreen"}}}));
  if (c.started != nullptr) {
    ASSERT_TRUE(server.WaitForOutput(c.started));
  }
  ProgramProcess alice(CHATCLI_BINARY);
  ProgramProcess bob(CHATCLI_BINARY);
  // The window has no line to say that it listens: the kernel's tables tell.
  const auto deadline = Soon();
  auto listening = [&server] {
    const std::set<unsigned long> own = SocketInodesOf(server.pid());
    for (unsigned long inode : ListenerInodes(kSessionPort))
      if (own.count(inode) != 0) return true;
    return false;
  };
  while (!listening() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(listening());
  ASSERT_TRUE(alice.Start(CliOptions()));
  ASSERT_TRUE(alice.WaitForError("as ID 1\n")) << alice.Errors();
  ASSERT_TRUE(bob.Start(CliOptions()));
  ASSERT_TRUE(bob.WaitForError("as ID 2\n")) << bob.Errors();

  ASSERT_TRUE(bob.Write(kHelloUtf8 + "\n"));
  EXPECT_TRUE(alice.WaitForOutput("[2] " + kHelloUtf8 + "\n")) << alice.Output();
  EXPECT_TRUE(bob.WaitForOutput("[2] " + kHelloUtf8 + "\n")) << bob.Output();
  ASSERT_TRUE(alice.Write(kJapaneseUtf8 + "\n"));
  alice.CloseInput();
  EXPECT_EQ(alice.WaitForExit(), "exit 0") << alice.Errors();
  EXPECT_TRUE(bob.WaitForOutput("[1] " + kJapaneseUtf8 + "\n")) << bob.Output();
  bob.CloseInput();
  EXPECT_EQ(bob.WaitForExit(), "exit 0") << bob.Errors();
  EXPECT_EQ(alice.Output(), "-- 2 joined\n[2] " + kHelloUtf8 + "\n[1] " + kJapaneseUtf8 + "\n");
  EXPECT_EQ(server.StopWith(SIGTERM), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TwoClientsTest,
    ::testing::Values(PairCase{"ThroughChatserverd", CHATSERVERD_BINARY, "hosting a session"},
                      PairCase{"ThroughTheServerWindow", CHATSERVER_BINARY, nullptr}),
    [](const ::testing::TestParamInfo<PairCase>& row) { return std::string(row.param.name); });

}  // namespace
