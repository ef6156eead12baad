// One player floods another's chat client through the real chatserver. The victim is the chat
// client window on the real platform with the program's own start-up, in a process of its own
// (this test's executable, copied to a folder of its own and started with --victim, types the
// server's address into the window and presses the button, as a user would). While a raw
// protocol client sends it lines as fast as loopback allows, a third player sends a line now
// and then: the victim must stay in the session, show the third player's lines, keep its memory
// growth bounded, and exit cleanly on SIGTERM with a complete log.
//
// `make test` runs a 3 s flood; VEXLO_FAULT_LOAD_SCALE=N (N > 1) runs it for 20 s.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "TextCodec.h"
#include "qt/RunForm.h"
#include "qt/client/Unit1.h"
#include "tests/RawProtocol.h"

namespace {

using namespace vexlo::raw;

constexpr milliseconds kPatience{10000};

// The chat client window, joining 127.0.0.1 as soon as it runs; when it goes, it leaves what
// its memo shows in memo.txt beside the executable, for the test to read.
class VictimForm : public chatclient::TForm1 {
 public:
  explicit VictimForm(vexlo::Platform& platform) : TForm1(platform) {
    QTimer::singleShot(0, this, [this] {
      Edit1->setText(QStringLiteral("127.0.0.1"));
      Button1->click();
    });
  }
  ~VictimForm() override {
    char exe[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string folder(exe, n > 0 ? static_cast<std::size_t>(n) : 0);
    folder = folder.substr(0, folder.rfind('/') + 1);
    std::ofstream(folder + "memo.txt", std::ios::binary) << Memo1->toPlainText().toStdString();
  }
};

// A copy of this executable, run as the victim in a folder of its own and ended by its pid.
class Victim {
 public:
  Victim() {
    char pattern[] = "/tmp/vexlo-victim-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    const fs::path executable = folder_ / "chatclient-victim";
    std::error_code error;
    fs::copy_file(fs::read_symlink("/proc/self/exe"), executable, error);
    if (error) return;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      execl(executable.c_str(), executable.c_str(), "--victim", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Victim() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  Victim(const Victim&) = delete;
  Victim& operator=(const Victim&) = delete;

  bool Started() const { return pid_ > 0; }
  bool Running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exited_ = true;
    return false;
  }
  long RssKb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }
  std::string StopWith(int signal_number) {
    kill(pid_, signal_number);
    const auto deadline = Clock::now() + 3 * kPatience;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
        return "signal " + std::to_string(WTERMSIG(status));
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return "still running";
  }
  std::string File(const std::string& name) const {
    std::ifstream in(folder_ / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

std::vector<std::string> SplitLines(const std::string& text, const std::string& separator) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + separator.size();
  }
  return lines;
}

void Figure(const std::string& key, long long value) {
  std::cout << "[client-flood] " << key << " = " << value << std::endl;
  ::testing::Test::RecordProperty(key, std::to_string(value));
}

const char* ServerBinary() {
  const char* other = std::getenv("VEXLO_FAULT_LOAD_CHATSERVER");
  return other != nullptr && other[0] != '\0' ? other : CHATSERVER_BINARY;
}

TEST(ClientFloodTest, FloodedClientStaysShowsOthersAndKeepsItsMemoryBounded) {
  const char* scale_text = std::getenv("VEXLO_FAULT_LOAD_SCALE");
  const bool long_form = scale_text != nullptr && std::atoi(scale_text) > 1;
  const milliseconds flood_time(long_form ? 20000 : 3000);

  ServerProcess server(ServerBinary());
  ASSERT_EQ(server.Start(milliseconds(60000)), "");
  RawClient flooder;
  RawClient third;
  ASSERT_TRUE(flooder.Connect(Clock::now() + kPatience));
  const Joined f = Negotiate(flooder, Clock::now() + kPatience);
  ASSERT_EQ(f.kind, Joined::kJoined) << f.why;
  ASSERT_TRUE(third.Connect(Clock::now() + kPatience));
  const Joined t = Negotiate(third, Clock::now() + kPatience);
  ASSERT_EQ(t.kind, Joined::kJoined) << t.why;

  Victim victim;
  ASSERT_TRUE(victim.Started());
  // The victim is in once the others are told of it.
  int victim_id = -1;
  for (const auto deadline = Clock::now() + kPatience; victim_id < 0 && Clock::now() < deadline;) {
    const Read read = third.NextFrame(deadline);
    if (read.got != Got::kFrame) break;
    if (TypeOf(read.frame) == kJoinNotice && CodeOf(read.frame) != f.id)
      victim_id = CodeOf(read.frame);
  }
  ASSERT_GE(victim_id, 0) << "the chat client did not join";
  std::this_thread::sleep_for(milliseconds(1000));  // its window's tick sees it joined
  const long rss_start = victim.RssKb();

  // The flood: chat lines to the victim, in frames of about 64 KiB at a time.
  std::atomic<bool> stop{false};
  std::atomic<long long> flood_lines{0};
  std::atomic<long> rss_peak{rss_start};
  const auto flood_end = Clock::now() + flood_time;
  std::thread flood([&] {
    std::string chunk;
    long long k = 0;
    while (!stop && Clock::now() < flood_end) {
      chunk.clear();
      for (int n = 0; n < 1000; ++n)
        chunk +=
            DataFrame(kClientNotice, victim_id, 0, TextBlock("flood " + std::to_string(k + n)));
      if (!flooder.Send(chunk, flood_end + kPatience)) return;
      k += 1000;
      flood_lines = k;
    }
  });
  std::thread monitor([&] {
    while (!stop) {
      const long rss = victim.RssKb();
      if (rss > rss_peak) rss_peak = rss;
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  // The third player's lines, two a second.
  int third_lines = 0;
  while (Clock::now() < flood_end) {
    ASSERT_TRUE(third.Send(
        DataFrame(kClientNotice, victim_id, 0, TextBlock("third " + std::to_string(third_lines))),
        Clock::now() + kPatience));
    ++third_lines;
    std::this_thread::sleep_for(milliseconds(500));
  }
  flood.join();
  std::this_thread::sleep_for(milliseconds(2000));  // the last lines reach the memo
  stop = true;
  monitor.join();
  const long rss_after = victim.RssKb();
  ASSERT_TRUE(victim.Running()) << "the flooded chat client ended";

  // Still in the session: nobody was told it left.
  for (RawClient* other : {&flooder, &third}) {
    for (;;) {
      const Read read = other->NextFrame(Clock::now() + milliseconds(1));
      if (read.got != Got::kFrame) break;
      EXPECT_NE(read.frame, ShortFrame(kLeaveNotice, victim_id)) << "the victim was cut off";
    }
  }
  EXPECT_EQ(victim.StopWith(SIGTERM), "exit 0");

  // Every line of the third player is shown, in order.
  const std::vector<std::string> memo = SplitLines(victim.File("memo.txt"), "\n");
  int next_third = 0;
  long long flood_shown = 0;
  for (const std::string& line : memo) {
    if (line == "third " + std::to_string(next_third)) ++next_third;
    if (line.rfind("flood ", 0) == 0) ++flood_shown;
  }
  EXPECT_EQ(next_third, third_lines) << "lines of the third player shown";

  // The log is whole, and says how many lines were dropped.
  const std::vector<std::string> log =
      SplitLines(vexlo::Cp932ToUtf8(victim.File("Vexlo.txt")), "\r\n");
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log.front().ends_with("]\tWSAStartUp OK")) << log.front();
  EXPECT_TRUE(log.back().ends_with("]\tWSACleanup")) << log.back();
  long long dropped = 0;
  int drop_lines = 0;
  const std::string count_marker = "捨てたデータ:";
  for (const std::string& line : log) {
    if (line.find("届いたデータを捨てています") != std::string::npos) ++drop_lines;
    const std::size_t at = line.find(count_marker);
    if (at != std::string::npos) dropped += std::atoll(line.c_str() + at + count_marker.size());
  }

  Figure("flood_ms", flood_time.count());
  Figure("flood_lines_sent", flood_lines);
  Figure("third_player_lines", third_lines);
  Figure("third_player_lines_shown", next_third);
  Figure("flood_lines_shown", flood_shown);
  Figure("flood_lines_dropped", dropped);
  Figure("drop_notices", drop_lines);
  Figure("victim_vmrss_kb_at_start", rss_start);
  Figure("victim_vmrss_kb_peak", rss_peak);
  Figure("victim_vmrss_kb_after", rss_after);
  Figure("victim_vmrss_growth_kb", rss_peak - rss_start);
  EXPECT_LT(rss_peak - rss_start, 64 * 1024) << "the victim's resident memory growth";
  EXPECT_EQ(server.StopWith(SIGTERM, kPatience), "exit 0");
}

// A server played by the test floods the window with lines as long as a frame allows, from five
// players at once, as fast as the window reads them: the memo stays within its character bound,
// its memory with it, and the window keeps up, taking one line per player a tick: a line from a
// sixth player sent at the end is shown within two seconds.
// VEXLO_FLOOD_SECONDS sets the flood's length (3 s by default).
TEST(ClientFloodTest, LongLinesFromAServerKeepTheMemoBounded) {
  const char* seconds_text = std::getenv("VEXLO_FLOOD_SECONDS");
  const milliseconds flood_time(seconds_text != nullptr ? 1000LL * std::atoll(seconds_text) : 3000);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kSessionPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "port " << kSessionPort << " is taken";
  ASSERT_EQ(listen(listener, 4), 0);

  Victim victim;
  ASSERT_TRUE(victim.Started());
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, static_cast<int>(kPatience.count())), 1);
  const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(client, 0);
  auto send_all = [client](const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{client, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(kPatience.count())) != 1) return false;
      const ssize_t n = send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  // The client's requests are taken as they come; the answers are the usual ones, with players
  // 2 to 7 already there.
  std::string answers =
      ValueFrame(kServerResponse, kHello, 1) + ShortFrame(kServerResponse, kVersion);
  for (int id = 2; id <= 7; ++id) answers += ValueFrame(kServerResponse, kPlayerInfo, id);
  answers += ValueFrame(kServerResponse, kPlayerInfo, 0) + ShortFrame(kServerResponse, kThankyou);
  ASSERT_TRUE(send_all(answers));
  std::this_thread::sleep_for(milliseconds(1000));  // its window's tick sees it joined
  const long rss_start = victim.RssKb();

  std::atomic<bool> stop{false};
  std::atomic<long> rss_peak{rss_start};
  std::thread monitor([&] {
    while (!stop) {
      const long rss = victim.RssKb();
      if (rss > rss_peak) rss_peak = rss;
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  // What the window sends back (its own lines; none here) is read and dropped on the way.
  long long lines = 0;
  const auto flood_end = Clock::now() + flood_time;
  bool sending = true;
  while (sending && Clock::now() < flood_end) {
    char discard[4096];
    while (recv(client, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    std::string text = "long " + std::to_string(lines);
    text.resize(static_cast<std::size_t>(vexlo::kMaxPayload) - 4, 'x');
    sending =
        send_all(DataFrame(kServerNotice, 2 + static_cast<int>(lines % 5), 0, TextBlock(text)));
    ++lines;
  }
  EXPECT_TRUE(sending) << "the window stopped reading";
  // Player 7 has sent nothing: its line is shown at the next tick, however full the others are.
  ASSERT_TRUE(send_all(DataFrame(kServerNotice, 7, 0, TextBlock("the end"))));
  std::this_thread::sleep_for(milliseconds(2000));  // the last lines reach the memo
  stop = true;
  monitor.join();
  const long rss_after = victim.RssKb();
  ASSERT_TRUE(victim.Running()) << "the flooded chat client ended";
  EXPECT_EQ(victim.StopWith(SIGTERM), "exit 0");
  close(client);

  const std::string memo = victim.File("memo.txt");
  std::size_t memo_lines = 0;
  for (char c : memo) memo_lines += c == '\n' ? 1 : 0;
  Figure("long_flood_ms", flood_time.count());
  Figure("long_flood_lines_sent", lines);
  Figure("long_flood_memo_lines", static_cast<long long>(memo_lines) + 1);
  Figure("long_flood_memo_bytes", static_cast<long long>(memo.size()));
  Figure("long_flood_victim_vmrss_kb_at_start", rss_start);
  Figure("long_flood_victim_vmrss_kb_peak", rss_peak);
  Figure("long_flood_victim_vmrss_kb_after", rss_after);
  EXPECT_LE(QString::fromStdString(memo).size(), chatclient::kMemoMaxChars);
  EXPECT_TRUE(memo.find("the end") != std::string::npos) << "the last line was not shown";
  EXPECT_LT(rss_peak - rss_start, 128 * 1024) << "the victim's resident memory growth";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--victim") == 0) {
    int qt_argc = 1;
    return vexlo::RunForm<VictimForm>(qt_argc, argv, {"client_flood_test", ""});
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
