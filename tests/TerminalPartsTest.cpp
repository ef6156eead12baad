// The pieces of the terminal programs that hold logic of their own: cutting standard input into
// lines, what of a received line may reach a terminal, the terminal's encoding, the state
// folder the debug log falls back to, and the logs of programs that share a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "PosixPlatform.h"
#include "VXNetworkLibrary.h"
#include "logfolder/LogFolder.h"
#include "logfolder/posix/StateFolder.h"
#include "terminal/JoinFailure.h"
#include "terminal/LineSplitter.h"
#include "terminal/Showable.h"
#include "terminal/posix/Recoder.h"

namespace {

using vexlo::terminal::InputLine;
using vexlo::terminal::LineSplitter;

// One input and the lines it must give, with a bound of 8 bytes per line in the test that uses it.
struct SplitCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;  // "!N" for a line too long, of N bytes
};
// GoogleTest finds this through the argument's namespace and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const SplitCase& c, std::ostream* out) {
  *out << c.name;
}

// Takes lines until Next has none left. A line that was too long becomes "!" and its length, so
// "123456789" under a bound of 8 reads "!9" and one comparison covers both kinds.
std::vector<std::string> Shown(LineSplitter& splitter) {
  std::vector<std::string> lines;
  InputLine line;
  while (splitter.Next(line))
    lines.push_back(line.too_long ? "!" + std::to_string(line.length) : line.text);
  return lines;
}

class LineSplitterTest : public ::testing::TestWithParam<SplitCase> {};

// Every split of the input into two feeds gives the same lines: a line end or a long line may
// come in pieces.
TEST_P(LineSplitterTest, CutsTheSameLinesWhereverTheInputIsSplit) {
  const SplitCase& c = GetParam();
  // The cut runs from 0 to the full size inclusive, so each input is also tried with an empty
  // first and an empty second feed, and a CR LF pair is split between its two bytes at one of the
  // cuts. The empty input still gets one round.
  for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
    LineSplitter splitter(8);
    splitter.Feed(c.input.data(), cut);
    splitter.Feed(c.input.data() + cut, c.input.size() - cut);
    // More input could still come, so the splitter is not done before End. End also releases a
    // last line that has no line end, such as the "b" of "a\nb". Done is checked again once the
    // lines have been taken out.
    EXPECT_FALSE(splitter.Done());
    splitter.End();
    EXPECT_EQ(Shown(splitter), c.lines) << "split at " << cut;
    EXPECT_TRUE(splitter.Done());
  }
}

// The rows around the bound show what is counted. "12345678\r\n" fits because its CR belongs to
// the line end, and the 15 of "123456789abcdef\r\n" leaves that CR out as well. A CR with no LF
// after it stays in the text. The lambda turns each name into part of the test's name, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Inputs, LineSplitterTest,
    ::testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"OneLine", "hello\n", {"hello"}},
                      SplitCase{"LastLineWithoutEnd", "a\nb", {"a", "b"}},
                      SplitCase{"EmptyLinesKept", "\n\na\n", {"", "", "a"}},
                      SplitCase{"CrLfEnds", "a\r\nb\r\n\r\n", {"a", "b", ""}},
                      SplitCase{"LoneCrStays", "a\rb\n", {"a\rb"}},
                      SplitCase{"LongestLine", "12345678\n", {"12345678"}},
                      SplitCase{"LongestLineWithCrLf", "12345678\r\n", {"12345678"}},
                      SplitCase{"TooLong", "123456789\nok\n", {"!9", "ok"}},
                      SplitCase{"FarTooLongWithCrLf", "123456789abcdef\r\nok", {"!15", "ok"}},
                      SplitCase{"TooLongAtTheEnd", "ok\n123456789abc", {"ok", "!12"}}),
    [](const ::testing::TestParamInfo<SplitCase>& row) { return std::string(row.param.name); });

TEST(LineSplitterTest, KeepsNoBytesOfALineBeyondTheBound) {
  LineSplitter splitter(8);
  const std::string chunk(1 << 20, 'x');
  // 64 feeds of 1 MiB without a line end make one line of 67108864 bytes, counted in full although
  // its text is not kept.
  for (int k = 0; k < 64; ++k) splitter.Feed(chunk.data(), chunk.size());
  splitter.Feed("\n", 1);
  InputLine line;
  ASSERT_TRUE(splitter.Next(line));
  EXPECT_TRUE(line.too_long);
  EXPECT_EQ(line.length, std::size_t{64} << 20);
  // Capacity is checked rather than size, because a buffer that had grown and was then emptied
  // would still show it here.
  EXPECT_EQ(line.text.capacity() <= 16, true);
  // The only line has been taken, but End was not called, so the splitter still waits for input.
  EXPECT_FALSE(splitter.Done());
}

// One "?" stands for each control character, not for each byte: the two bytes C2 9B give a single
// one. Of an escape sequence only the ESC goes, and "[31m" stays as plain text. The C1 literal is
// split before "2J" because a hex escape would otherwise swallow the 2. The NUL row gives its
// length, 8, because a string built from the bare literal would stop at the NUL.
TEST(ShowableTest, ReplacesEveryControlCharacterButTab) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, 日本語", "plain text, 日本語"},
      {"\x1B[31mred\x1B[0m", "?[31mred?[0m"},
      {"a\rb\nc\x07\x08\x7F", "a?b?c???"},
      {"tab\tstays", "tab\tstays"},
      {"c1 \xC2\x9B"
       "2J \xC2\x80 \xC2\xA0",
       "c1 ?2J ? \xC2\xA0"},  // CSI, U+0080; NBSP stays
      {std::string("nul\0byte", 8), "nul?byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(vexlo::terminal::Showable(c.in), c.out) << c.in;
}

TEST(RecoderTest, ConvertsBetweenUtf8AndTheTerminalsEncoding) {
  // An encoding other than UTF-8, so that both directions have to convert.
  const vexlo::terminal::Recoder euc("EUC-JP");
  EXPECT_FALSE(euc.IsUtf8());
  const std::string hello_euc = "\xA4\xB3\xA4\xF3\xA4\xCB\xA4\xC1\xA4\xCF";  // こんにちは
  EXPECT_EQ(euc.FromUtf8("こんにちは ok"), hello_euc + " ok");
  EXPECT_EQ(euc.ToUtf8(hello_euc + " ok"), "こんにちは ok");
  // What the set has no form for, or what is not valid in it, is replaced, and the rest kept.
  EXPECT_EQ(euc.FromUtf8("a😀b"), "a?b");
  // Going to UTF-8, the replacement is U+FFFD (EF BF BD) and not "?". The literals are split
  // before the "b" because it is a hex digit and would join the escape.
  EXPECT_EQ(euc.ToUtf8("a\xA4"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");

  // Names that must lead to no conversion. ANSI_X3.4-1968 is a name for ASCII; under it Japanese
  // text still passes through unchanged instead of turning into question marks.
  for (const char* utf8 : {"UTF-8", "utf8", "ANSI_X3.4-1968", ""}) {
    const vexlo::terminal::Recoder same(utf8);
    EXPECT_TRUE(same.IsUtf8()) << utf8;
    EXPECT_EQ(same.FromUtf8("日本語"), "日本語");
    EXPECT_EQ(same.ToUtf8("日本語"), "日本語");
  }
}

// The result ends in a slash, and a slash already at the end of the variable is not doubled. An
// XDG path gets "vexlo/" added, a home folder ".local/state/vexlo/". An unset, empty or relative
// XDG value falls through to the home folder, and when that is unset or relative too, the result
// is empty: there is no folder to use.
TEST(StateFolderTest, FollowsXdgStateHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string folder;
  } cases[] = {
      {"/var/lib", "/home/u", "/var/lib/vexlo/"},
      {"/var/lib/", "/home/u", "/var/lib/vexlo/"},
      {nullptr, "/home/u", "/home/u/.local/state/vexlo/"},
      {"", "/home/u/", "/home/u/.local/state/vexlo/"},
      {"relative/state", "/home/u", "/home/u/.local/state/vexlo/"},  // only absolute paths count
      {nullptr, nullptr, ""},
      {nullptr, "relative", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vexlo::StateFolderFrom(c.xdg, c.home), c.folder)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
}

namespace fs = std::filesystem;

// A missing file reads as "(none)", so a test can tell it from a file that exists but is empty.
std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "(none)";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Programs whose logs go to one folder, each started (SetLogFolder) and ended (the session's
// write) when the test says, as the session's destructor writes.
class SharedLogFolderTest : public ::testing::Test {
 protected:
  using Program = vexlo::LogFolderPlatform<vexlo::PosixPlatform>;

  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vexlo-logs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure instead of throwing, so a failed cleanup
    // does not fail the test.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The moment of this call matters: a log written to the folder after it counts as written while
  // the program ran and is kept, while one already there is replaced. The slash is added because
  // End joins folder and file name without one.
  std::unique_ptr<Program> Start() {
    auto program = std::make_unique<Program>();
    program->SetLogFolder(folder_.string() + "/");
    return program;
  }
  // Once SetLogFolder has been called, ExecutableFolder names the log folder, so the write lands
  // beside the other programs' logs.
  void End(Program& program, const std::string& log) {
    ASSERT_TRUE(program.WriteWholeFile(program.ExecutableFolder() + vexlo::kLogFileName, log));
  }
  std::string Log(const char* name) const { return Contents(folder_ / name); }

  fs::path folder_;
};

TEST_F(SharedLogFolderTest, ALogWrittenWhileAProgramRanIsKeptAndOnlyThat) {
  { std::ofstream(folder_ / "Vexlo.txt") << "before"; }
  // Both start before either ends, which is what makes the first one's log new to the second.
  auto first = Start();
  auto second = Start();
  End(*first, "first");  // what was there when it started is replaced
  // Nothing was set aside: "before" was already there when this program started.
  EXPECT_EQ(first->KeptLog(), "");
  EXPECT_EQ(Log("Vexlo.txt"), "first");
  EXPECT_EQ(Log("Vexlo.1.txt"), "(none)");
  End(*second, "second");  // the first one's came while it ran
  EXPECT_EQ(second->KeptLog(), (folder_ / "Vexlo.1.txt").string());
  EXPECT_EQ(Log("Vexlo.txt"), "second");
  EXPECT_EQ(Log("Vexlo.1.txt"), "first");
  EXPECT_EQ(Log("Vexlo.txt.new"), "(none)");
}

TEST_F(SharedLogFolderTest, KeepsTheNewestNineOthers) {
  { std::ofstream(folder_ / "Vexlo.1.txt") << "older"; }
  std::vector<std::unique_ptr<Program>> programs;
  // All ten start before any of them ends, so from the second End on, each finds a log written
  // during its own run and has to keep it.
  for (int k = 0; k < 10; ++k) programs.push_back(Start());
  for (int k = 0; k < 10; ++k) End(*programs[k], "run " + std::to_string(k));
  EXPECT_EQ(Log("Vexlo.txt"), "run 9");
  // The newest kept log has the lowest number: Vexlo.1.txt holds "run 8" and Vexlo.9.txt holds
  // "run 0". The nine moves push "older" from place 1 to place 10, which is past the limit.
  for (int n = 1; n <= vexlo::kKeptLogs; ++n) {
    const std::string name = "Vexlo." + std::to_string(n) + ".txt";
    EXPECT_EQ(Log(name.c_str()), "run " + std::to_string(9 - n)) << name;
  }
  EXPECT_EQ(Log("Vexlo.10.txt"), "(none)");  // "older" went, as the tenth
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// chatcli's words for a join that failed.

namespace {

// A failed join as the session reports it, in parts (failure) and in its own words (text), and the
// line chatcli must make of the two.
struct FailureCase {
  const char* name;
  std::string address;
  vexlo::TVXFailure failure;
  std::string text;
  std::string message;
};
void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

class JoinFailureMessageTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(JoinFailureMessageTest, SaysWhatHappenedAndKeepsTheSessionsText) {
  const FailureCase& c = GetParam();
  EXPECT_EQ(vexlo::terminal::JoinFailureMessage(c.address, c.failure, c.text), c.message);
}

// Strings rather than literals, so that the table below can join them into the expected messages
// with +.
const std::string kRefused = "#WSAERROR:(#^ω^)WinSockError111だお・・・";
const std::string kUnreachable = "#WSAERROR:(#^ω^)WinSockError101だお・・・";
const std::string kTimeout = "#timeout:( ^ω^)接続タイムアウトだお";

using vexlo::TVXFailure;
using Kind = vexlo::TVXFailureKind;
using Step = vexlo::TVXSessionStep;
// 111 and 101 are Linux's error numbers for a refused connection and an unreachable network. Both
// failures share kind and step, so the message cannot be chosen from those two alone.
const TVXFailure kRefusedAt{Kind::kSocket, 111, Step::kConnecting, "FD_CONNECT"};
const TVXFailure kUnreachableAt{Kind::kSocket, 101, Step::kConnecting, "conncet(sock)"};

// NoAnswer and NotLetIn have the same kind and the same session text; only the step differs, and
// with it the message: no answer while connecting, not let in while negotiating. The second limit
// is computed from NegotiationTimeout, divided by 1000 to give whole seconds, so that row follows
// a change of the constant, while the 3 s of the first is written out. Each row ends with the
// session's own text, unchanged, in brackets.
INSTANTIATE_TEST_SUITE_P(
    Texts, JoinFailureMessageTest,
    ::testing::Values(
        FailureCase{"Refused", "127.0.0.1", kRefusedAt, kRefused,
                    "chatcli: cannot join 127.0.0.1: connection refused (is a server running "
                    "there?) [" +
                        kRefused + "]"},
        FailureCase{
            "Unreachable", "10.255.255.1", kUnreachableAt, kUnreachable,
            "chatcli: cannot join 10.255.255.1: network is unreachable [" + kUnreachable + "]"},
        FailureCase{"NoAnswer",
                    "192.168.1.9",
                    {Kind::kTimeout, 0, Step::kConnecting, ""},
                    kTimeout,
                    "chatcli: cannot join 192.168.1.9: no answer within 3 s [" + kTimeout + "]"},
        FailureCase{"NotLetIn",
                    "192.168.1.9",
                    {Kind::kTimeout, 0, Step::kNegotiating, ""},
                    kTimeout,
                    "chatcli: cannot join 192.168.1.9: the server did not let it in within " +
                        std::to_string(vexlo::NegotiationTimeout / 1000) + " s [" + kTimeout + "]"},
        FailureCase{"Full",
                    "pi.local",
                    {Kind::kPlayerMax, 0, Step::kNegotiating, ""},
                    "#playermax:(#^ω^)もう満員だってお・・・ﾋﾞｷﾋﾞｷ",
                    "chatcli: cannot join pi.local: the session is full (8 players) "
                    "[#playermax:(#^ω^)もう満員だってお・・・ﾋﾞｷﾋﾞｷ]"},
        FailureCase{"Version",
                    "pi.local",
                    {Kind::kVersion, 0, Step::kNegotiating, ""},
                    "#version:(;^ω^)Vexloのバージョンが違うお",
                    "chatcli: cannot join pi.local: the server speaks another protocol version "
                    "[#version:(;^ω^)Vexloのバージョンが違うお]"},
        FailureCase{"Address",
                    "foo",
                    {Kind::kAddress, 0, Step::kResolving, ""},
                    "#address:(´・ω・｀)そのアドレスもホスト名もわからないお",
                    "chatcli: cannot join foo: 'foo' is not an address or a known host name "
                    "[#address:(´・ω・｀)そのアドレスもホスト名もわからないお]"},
        FailureCase{"Closed",
                    "pi.local",
                    {Kind::kDisconnect, 0, Step::kNegotiating, ""},
                    "#disconnect:(´・ω・｀)サーバーとの接続が切れたお",
                    "chatcli: cannot join pi.local: the server closed the connection "
                    "[#disconnect:(´・ω・｀)サーバーとの接続が切れたお]"},
        FailureCase{"Garbage",
                    "pi.local",
                    {Kind::kProtocol, 0, Step::kNegotiating, ""},
                    "#protocol:(#^ω^)サーバーの言葉が通じないお",
                    "chatcli: cannot join pi.local: the server does not speak the session's "
                    "protocol [#protocol:(#^ω^)サーバーの言葉が通じないお]"}),
    [](const ::testing::TestParamInfo<FailureCase>& row) { return std::string(row.param.name); });

}  // namespace
