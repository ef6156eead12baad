// chatclient: the chat client window on the real platform.
#include "qt/RunForm.h"
#include "qt/client/Unit1.h"

namespace {

// Adjacent literals join into one string, so each line needs its own \n or it runs into the next.
// The port is typed out here, not taken from a constant, so it must be changed by hand along with
// the session's.
const char kUsage[] =
    "Usage: chatclient [ADDRESS]\n"
    "Opens the Vexlo Chat client window. Type the server's IPv4 address or host name in the\n"
    "edit box and press Enter to join the session on TCP port 47624; then every line entered\n"
    "goes to everyone in the session, and every line received is added to the log above.\n"
    "Closing the window (or SIGINT, SIGTERM, SIGHUP) leaves the session and writes the\n"
    "debug log.\n"
    "\n"
    "The last address that joined stands in the box at start; ADDRESS stands there instead.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

}  // namespace

int main(int argc, char* argv[]) {
  // RunForm's return value becomes the process's exit status.
  return vexlo::RunForm<chatclient::TForm1>(argc, argv, {"chatclient", kUsage});
}
