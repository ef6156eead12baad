// chatcli: a chat client in a terminal. Joins the session at ADDRESS (an IPv4 address or a host
// name) as the chat window does, then sends every line of standard input to every ready player
// ID 0 to 7 and prints every line that comes in, with its sender's ID in front ("[2] hello").
// Standard output carries the chat: those lines, and "-- 3 joined" / "-- 3 left" when a player
// comes or goes; what chatcli has to say goes to standard error.
//
// "chatcli --list" prints the sessions announced on the LAN (DNS-SD, through avahi-daemon) and
// "chatcli -" joins the only one.
//
// Exit status: 0 after joining and then leaving cleanly at the end of input (also input that had
// ended before the join completed) or on SIGINT/SIGTERM/SIGHUP once joined; 1 when the join
// fails, the connection is lost, a line could not be sent, lines sent had not come back from
// the server when leaving, or lines received were dropped (they came in faster than this
// client could take them, which the session's queues bound); 2 for a wrong command line. --list: 0
// when it found sessions, 1 when none, 2 when it cannot look (no avahi-daemon); "-" as --list when
// there is not exactly one to join.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "TextCodec.h"
#include "VXNetworkLibrary.h"
#include "chat/ChatLines.h"
#include "terminal/JoinFailure.h"
#include "terminal/LanSessions.h"
#include "terminal/LineSplitter.h"
#include "terminal/SessionPlatform.h"
#include "terminal/Showable.h"
#include "terminal/StandardInput.h"
#include "terminal/StopRequests.h"
#include "terminal/TerminalText.h"

namespace {

using namespace vexlo::terminal;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTick{100};  // the chat window polls its session as often
// At the end of input the lines sent are given this long to come back from the server.
constexpr milliseconds kLeavePatience{10000};
// Input is read only while the session has less than this waiting to be sent, so that a fast
// producer is held back by the pipe instead of filling the session's send buffer.
constexpr std::int32_t kMaxBacklog = 64 * 1024;
// Input is read in pieces of this size, as long as the backlog allows, up to kMostReadPerTick in
// one tick so that a flood on standard input still lets the session's events run.
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kMostReadPerTick = std::size_t{8} << 20;
// A line whose bytes pass this cannot fit one block in any encoding (a UTF-8 character takes at
// most four bytes and becomes at least one byte of code page 932).
constexpr std::size_t kMaxInputLine = 4 * chatclient::kMaxLineBytes;

void Say(std::FILE* to, const std::string& utf8) {
  const std::string text = Utf8ToTerminal(utf8 + "\n");
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

void Note(const std::string& utf8) {
  Say(stderr, "chatcli: " + utf8);
}

const char kUsage[] =
    "Usage: chatcli ADDRESS\n"
    "       chatcli -\n"
    "       chatcli --list\n"
    "Joins the Vexlo Chat session of the server at ADDRESS (an IPv4 address or a host name) on\n"
    "TCP port 47624, sends every line of standard input to everyone in the session and prints\n"
    "every line received as \"[ID] text\", and \"-- ID joined\" or \"-- ID left\" when a player\n"
    "comes or goes. The end of input leaves the session. With - it joins the one session\n"
    "announced on the LAN (DNS-SD, through avahi-daemon).\n"
    "\n"
    "  --list     print the sessions announced on the LAN within 2 s, one a line: name, address,\n"
    "             port, players and any other addresses (tab-separated); exit 1 when none, 2\n"
    "             when it cannot look\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

class ChatCli {
 public:
  explicit ChatCli(std::string address) : address_(std::move(address)) {
    const vexlo::LogFolder log = vexlo::ChooseLogFolder(net_.RealExecutableFolder());
    net_.SetLogFolder(log.folder);
    if (!log.problem.empty()) Note("the debug log cannot be written: " + log.problem);
  }

  int Run() {
    session_ = std::make_unique<vexlo::TVXNetworkSession>(net_);
    const int status = JoinAndChat();
    session_.reset();  // writes the debug log
    return status;
  }

 private:
  int JoinAndChat() {
    session_->JoinSession(vexlo::Utf8ToCp932(TerminalToUtf8(address_)));
    for (;;) {
      std::string error;
      const chatclient::JoinProgress progress = chatclient::PollJoin(*session_, error);
      if (progress == chatclient::JoinProgress::kFailed) {
        // The session's texts are UTF-8 in memory.
        Say(stderr, JoinFailureMessage(address_, session_->GetFailure(), error));
        return 1;
      }
      if (progress == chatclient::JoinProgress::kJoined) break;
      if (session_->GetSessionStep() == vexlo::TVXSessionStep::kNone) {
        // no slot to join with, and no text
        Note("cannot join " + address_);
        return 1;
      }
      if (!StopRequested().empty()) {
        Note("stopped by " + StopRequested() + " before the join completed");
        session_->LeaveSession();
        return 1;
      }
      // Input is read ahead by a line at most while joining. Input that has ended already (as
      // from /dev/null) does not end the join: its outcome is the exit status, and a script
      // that runs chatcli as a check of the server learns from it whether the server is there.
      if (!input_.HasLine() && !input_.Ended()) ReadStandardInput(input_, kReadPiece);
      Wait(kTick);
    }
    own_id_ = session_->GetLocalPlayerID();
    Note("joined " + address_ + " as ID " + std::to_string(own_id_));
    present_ = PlayersPresent();
    return Chat();
  }

  int Chat() {
    Clock::time_point leave_by{};
    bool leaving = false;
    for (;;) {
      WaitTakingLines(kTick);
      // A lost server resets the whole session: every other player then looks gone, but none
      // of them left, and the loss is all there is to say.
      if (!session_->IsPlayerReady(0)) {
        const std::string error = session_->GetErrorMessage();
        Note("the connection to the server was lost" + (error.empty() ? "" : " [" + error + "]"));
        return 1;
      }
      ShowWhatCame();
      if (!StopRequested().empty()) {
        Note("leaving on " + StopRequested());
        break;
      }
      if (!leaving) {
        SendInput();
        if (input_.Done()) {
          leaving = true;
          leave_by = Clock::now() + kLeavePatience;
        }
      }
      if (leaving) {
        if (AllSentCameBack()) break;
        if (Clock::now() > leave_by) {
          const long never = echoes_expected_ - echoes_seen_ - dropped_own_;
          if (never > 0)
            Note(std::to_string(never) + " lines sent had not come back from the server after " +
                 std::to_string(kLeavePatience.count() / 1000) + " s");
          failed_ = true;
          break;
        }
      }
    }
    if (dropped_ > 0) {
      Note(std::to_string(dropped_) + " lines received were dropped here, " +
           std::to_string(dropped_own_) +
           " of them this client's own: they came in faster than they could be taken");
      failed_ = true;
    }
    session_->LeaveSession();
    return failed_ ? 1 : 0;
  }

  // Runs the session's events for the time given, or until a stop is requested.
  void Wait(milliseconds limit) {
    net_.RunFor(limit, [] { return !StopRequested().empty(); });
  }

  // Wait, taking the lines as they arrive rather than at the end of the time only: the
  // session's queues are bounded, and a flood can fill them within one tick.
  void WaitTakingLines(milliseconds limit) {
    const Clock::time_point until = Clock::now() + limit;
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= until || !StopRequested().empty()) return;
      net_.RunFor(std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(until - now)),
                  [this] { return !StopRequested().empty() || LinesWaiting(); });
      if (!session_->IsPlayerReady(0)) return;
      if (LinesWaiting()) ShowWhatCame();
    }
  }

  bool LinesWaiting() {
    for (int id = chatclient::kFirstPlayer; id <= chatclient::kLastPlayer; ++id)
      if (session_->GetDataCount(id) > 0) return true;
    return false;
  }

  // The players who came, the lines received, the players who went, in that order; and the
  // first lines dropped, once.
  void ShowWhatCame() {
    const std::vector<bool> present = PlayersPresent();
    ShowComingsAndGoings(present, true);
    PrintReceived();
    ShowComingsAndGoings(present, false);
    present_ = present;
    CountDropped();
  }

  // Adds what the session dropped since the last look; a player's count starts again with a new
  // slot.
  void CountDropped() {
    for (int id = chatclient::kFirstPlayer; id <= chatclient::kLastPlayer; ++id) {
      const long count = static_cast<long>(session_->GetDroppedCount(id));
      long& last = dropped_seen_[static_cast<std::size_t>(id)];
      const long more = count >= last ? count - last : count;
      last = count;
      dropped_ += more;
      if (id == own_id_) dropped_own_ += more;
    }
    if (dropped_ > 0 && !drop_noted_) {
      drop_noted_ = true;
      Note("lines are coming in faster than they can be taken: " + std::to_string(dropped_) +
           " dropped so far");
    }
  }

  // Which player IDs other than the server's and this client's own are in the session now.
  std::vector<bool> PlayersPresent() {
    std::vector<bool> present(256, false);
    for (int id = 1; id < 256; ++id)
      present[static_cast<std::size_t>(id)] = id != own_id_ && session_->IsPlayerReady(id);
    return present;
  }

  // "-- 3 joined" for the players that have come since the last look (joined true), or
  // "-- 3 left" for those gone.
  void ShowComingsAndGoings(const std::vector<bool>& present, bool joined) {
    std::string text;
    for (std::size_t id = 1; id < present.size(); ++id) {
      if (present[id] == present_[id] || present[id] != joined) continue;
      text += "-- " + std::to_string(id) + (joined ? " joined\n" : " left\n");
    }
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  void PrintReceived() {
    for (;;) {
      const std::vector<chatclient::ReceivedLine> round = chatclient::TakeLineRound(*session_);
      if (round.empty()) return;
      std::string text;
      for (const chatclient::ReceivedLine& line : round) {
        if (line.id == own_id_) ++echoes_seen_;
        text +=
            "[" + std::to_string(line.id) + "] " + Showable(vexlo::Cp932ToUtf8(line.text)) + "\n";
      }
      text = Utf8ToTerminal(text);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  }

  // Sends the lines waiting, then reads more and sends those, for as long as the session takes
  // them without a backlog.
  void SendInput() {
    std::size_t read = 0;
    for (;;) {
      if (!SendWaitingLines()) return;
      if (input_.Ended() || read >= kMostReadPerTick ||
          session_->GetSessionStep() == vexlo::TVXSessionStep::kNone ||
          session_->GetSendBacklog() >= kMaxBacklog)
        return;
      const std::size_t n = ReadStandardInput(input_, kReadPiece);
      if (n == 0 && !input_.HasLine()) return;  // nothing more for now
      read += n;
    }
  }

  // False when the connection was lost on the way.
  bool SendWaitingLines() {
    vexlo::terminal::InputLine line;
    while (input_.Next(line)) {
      ++line_number_;
      const std::string where = "line " + std::to_string(line_number_);
      bool lossless = true;
      const std::string cp932 =
          line.too_long ? std::string() : vexlo::Utf8ToCp932(TerminalToUtf8(line.text), &lossless);
      if (line.too_long || cp932.size() > chatclient::kMaxLineBytes) {
        Note(where + " is too long to send (" +
             (line.too_long ? "more than " + std::to_string(chatclient::kMaxLineBytes)
                            : std::to_string(cp932.size())) +
             " bytes in code page 932, at most " + std::to_string(chatclient::kMaxLineBytes) +
             "); it was not sent");
        failed_ = true;
        continue;
      }
      if (!lossless) Note(where + ": characters without a code page 932 form were sent as '?'");
      const unsigned sent = chatclient::SendChatLine(*session_, cp932);
      if (own_id_ <= chatclient::kLastPlayer && (sent >> own_id_ & 1u) != 0) ++echoes_expected_;
      if (!session_->IsPlayerReady(0)) return false;
    }
    return true;
  }

  // Every line sent has left the session's buffer and, where it went to this client's own ID,
  // come back through the server: then the server has them, and leaving loses none.
  // (A line dropped here on its way back did come back.)
  bool AllSentCameBack() const {
    return session_->GetSessionStep() != vexlo::TVXSessionStep::kNone &&
           session_->GetSendBacklog() == 0 && echoes_seen_ + dropped_own_ >= echoes_expected_;
  }

  std::string address_;
  SessionPlatform net_;
  std::unique_ptr<vexlo::TVXNetworkSession> session_;
  LineSplitter input_{kMaxInputLine};
  int own_id_ = -1;
  std::vector<bool> present_ = std::vector<bool>(256, false);  // as last shown
  long line_number_ = 0;
  long echoes_expected_ = 0;  // lines sent to this client's own ID
  long echoes_seen_ = 0;      // lines received from it
  long dropped_ = 0;          // lines the session dropped, its queues being full
  long dropped_own_ = 0;      // of them, lines from this client's own ID
  long dropped_seen_[chatclient::kLastPlayer + 1] = {};  // each ID's count at the last look
  bool drop_noted_ = false;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
  UseTerminalEncoding();
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && first == "--version") {
    std::fputs("chatcli (Vexlo Chat) " VEXLO_VERSION "\n", stdout);
    return 0;
  }
  const bool list = argc == 2 && first == "--list";
  const bool pick = argc == 2 && first == "-";
  if (argc != 2 || first.empty() || (first[0] == '-' && !list && !pick)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  WatchStopRequests();
  std::string address = first;
  if (list || pick) {
    const std::unique_ptr<vexlo::discovery::Discovery> lan =
        vexlo::discovery::MakeSystemDiscovery();
    const LanLook look = LookForSessions(*lan, kLookTime, [] { return !StopRequested().empty(); });
    if (list) {
      const ListOutcome outcome = ListOutcomeOf(look);
      const std::string out = Utf8ToTerminal(outcome.out);
      std::fwrite(out.data(), 1, out.size(), stdout);
      const std::string err = Utf8ToTerminal(outcome.err);
      std::fwrite(err.data(), 1, err.size(), stderr);
      return outcome.status;
    }
    const PickOutcome picked = PickOnlySession(look);
    if (picked.address.empty()) {
      const std::string err = Utf8ToTerminal(picked.err);
      std::fwrite(err.data(), 1, err.size(), stderr);
      return picked.status;
    }
    Note("found \"" + picked.name + "\" at " + picked.address + " on the LAN");
    address = picked.address;
  }
  ChatCli cli(address);
  return cli.Run();
}
