// chatserver: the server status window on the real platform.
#include "qt/RunForm.h"
#include "qt/server/Unit1.h"

namespace {

// The eight players, the IDs 0 to 7 and the port are plain words here, while the window builds its
// labels from kShownPlayers; a change there must be repeated in this text.
const char kUsage[] =
    "Usage: chatserver\n"
    "Opens the Vexlo Chat server status window and hosts a session of eight players on TCP\n"
    "port 47624. For each player ID 0 to 7 the window shows OffLine, or OnLine with the number\n"
    "of chat lines the player has sent since it came on line. Closing the window (or SIGINT,\n"
    "SIGTERM, SIGHUP) closes the session and writes the debug log.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

}  // namespace

int main(int argc, char* argv[]) {
  // RunForm's result becomes the process's exit status.
  return vexlo::RunForm<chatserver::TForm1>(argc, argv, {"chatserver", kUsage});
}
