// chatserverd: the chat server without a window. Hosts the same session as the status window,
// with the same once-a-second accounting, and prints a line to standard output whenever a
// player's status line would change at a tick ("ID 3: OnLine 5", "ID 3: OffLine"). The server's
// own ID 0 is never on line, so it has no line. SIGINT, SIGTERM and SIGHUP close the session, as
// closing the window does, and the debug log is written.
//
// After the hosting line it says where it can be reached (its IPv4 addresses and, when the
// session is announced on the LAN by DNS-SD, its .local name), and one line on the announcement:
// announced under which name, or why not. Without an Avahi daemon it works on as before.
//
// Exit status: 0 after a stop by signal; 1 when the session cannot be opened (the port is
// taken); 2 for a wrong command line.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "VXNetworkLibrary.h"
#include "chat/ServerTally.h"
#include "discovery/LocalAddresses.h"
#include "discovery/SessionAnnouncement.h"
#include "terminal/SessionPlatform.h"
#include "terminal/StopRequests.h"

namespace {

using namespace vexlo::terminal;
namespace discovery = vexlo::discovery;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::int32_t kSessionSize = 8;
constexpr milliseconds kTickInterval{1000};  // as the status window's timer
// The longest wait between two looks at a stop request that may have come just before a wait.
constexpr milliseconds kLongestWait{200};

const char kUsage[] =
    "Usage: chatserverd\n"
    "Hosts a Vexlo Chat session of eight players (the server and seven clients) on TCP port\n"
    "47624. Once a second it looks at the players with IDs 1 to 7 and prints a line for each\n"
    "whose status changed since the last look: \"ID 3: OnLine 5\" (on line, 5 lines sent to the\n"
    "server since it came) or \"ID 3: OffLine\". It prints \"chatserverd: hosting ...\" once it\n"
    "listens, then the addresses it can be reached at. It announces the session on the LAN\n"
    "(DNS-SD, _vexlo-chat._tcp) through avahi-daemon when one runs. SIGINT, SIGTERM or SIGHUP\n"
    "(the terminal closed) stops it; started under nohup it keeps ignoring SIGHUP.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

void Line(std::FILE* to, const std::string& text) {
  std::fputs((text + "\n").c_str(), to);
  std::fflush(to);
}

// The step of the session's opening that failed, as its log line names it.
std::string FailedStep(const vexlo::TVXFailure& failure) {
  if (failure.Kind != vexlo::TVXFailureKind::kSocket) return "no socket call failed";
  return failure.Call + " ERROR!";
}

int Serve() {
  SessionPlatform net;
  const vexlo::LogFolder log = vexlo::ChooseLogFolder(net.RealExecutableFolder());
  net.SetLogFolder(log.folder);
  const std::string log_file = log.folder + "Vexlo.txt";
  Line(stdout, "chatserverd: debug log " + log_file + " (written when the server stops)");
  if (!log.problem.empty())
    Line(stderr, "chatserverd: the debug log cannot be written: " + log.problem);

  auto session = std::make_unique<vexlo::TVXNetworkSession>(net);
  session->CountServerData(true);  // the lines for the server are only counted
  session->OpenSession(kSessionSize);
  if (!session->IsServer()) {
    const vexlo::TVXFailure failure = session->GetFailure();
    Line(stderr,
         "chatserverd: cannot host the session on TCP port " + std::to_string(vexlo::SessionPort) +
             ": " + FailedStep(failure) + ", error " +
             std::to_string(failure.Kind == vexlo::TVXFailureKind::kSocket ? failure.SocketError
                                                                           : net.GetLastError()) +
             " (is another server already using the port?)");
    session->CloseSession();  // refused, as the window's close is; then the log is written
    session.reset();
    return 1;
  }
  Line(stdout, "chatserverd: hosting a session of " + std::to_string(kSessionSize) +
                   " players on TCP port " + std::to_string(vexlo::SessionPort));

  // The announcement's first word waits until the addresses are out; later ones go at once.
  std::vector<std::string> early_lines;
  bool addresses_said = false;
  const auto say = [&](const std::string& text) {
    if (addresses_said)
      Line(stdout, "chatserverd: " + text);
    else
      early_lines.push_back(text);
  };
  const std::unique_ptr<discovery::Discovery> lan = discovery::MakeSystemDiscovery();
  const std::unique_ptr<discovery::Announcer> announcer = lan->MakeAnnouncer();
  discovery::SessionAnnouncement announcement(announcer.get(), say);
  announcement.Start(vexlo::SessionPort, kSessionSize, Clock::now());
  Line(stdout,
       "chatserverd: " + discovery::WhereText(vexlo::LocalIPv4Addresses(), announcement.Host()));
  addresses_said = true;
  for (const std::string& text : early_lines) Line(stdout, "chatserverd: " + text);

  // What each status line shows. Before the server listened nobody could be on line, so every
  // line starts as OffLine and the first tick prints only the players that have come since.
  std::string shown[chatserver::kShownPlayers];
  for (int i = 0; i < chatserver::kShownPlayers; ++i)
    shown[i] = chatserver::StatusCaption(false, 0);
  std::int32_t received[chatserver::kShownPlayers] = {};

  chatserver::ServerTally tally;
  auto next_tick = Clock::now() + kTickInterval;
  auto next_drain = Clock::now() + chatserver::kDrainInterval;
  while (StopRequested().empty()) {
    const auto now = Clock::now();
    lan->DispatchEvents();
    if (now >= next_drain) {
      tally.Drain(*session);
      announcement.SetPlayers(discovery::NegotiatedPlayers(*session), now);
      next_drain = now + chatserver::kDrainInterval;
    }
    if (now >= next_tick) {
      bool online[chatserver::kShownPlayers];
      tally.Tick(*session, received, online);
      // ID 0 is the server itself, never on line: its line could only ever say OffLine.
      for (int i = 1; i < chatserver::kShownPlayers; ++i) {
        const std::string caption = chatserver::StatusCaption(online[i], received[i]);
        if (caption == shown[i]) continue;
        shown[i] = caption;
        Line(stdout, "ID " + std::to_string(i) + ": " + caption);
      }
      // Ticks that came late are not made up for: the next one is a whole interval away.
      next_tick += kTickInterval;
      if (next_tick <= now) next_tick = now + kTickInterval;
      continue;
    }
    const auto wait =
        std::chrono::duration_cast<milliseconds>(std::min(next_tick, next_drain) - now) +
        milliseconds(1);
    net.RunFor(std::min(wait, kLongestWait), [] { return !StopRequested().empty(); });
  }

  Line(stdout, "chatserverd: stopping on " + StopRequested());
  announcement.Withdraw();
  session->CloseSession();
  session.reset();  // writes the debug log
  // Said only of a write that succeeded: a log left from an earlier run, or an empty file from
  // a full disk, is not this run's log.
  if (net.LogWritten())
    Line(stdout, "chatserverd: debug log written to " + log_file);
  else
    Line(stderr, "chatserverd: the debug log could not be written to " + log_file + ": " +
                     net.LogProblem());
  if (!net.KeptLog().empty())
    Line(stdout,
         "chatserverd: the log another program wrote there meanwhile was kept as " + net.KeptLog());
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && first == "--version") {
    std::fputs("chatserverd (Vexlo Chat) " VEXLO_VERSION "\n", stdout);
    return 0;
  }
  if (argc != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  WatchStopRequests();
  return Serve();
}
