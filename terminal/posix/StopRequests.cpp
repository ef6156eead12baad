#include "StopRequests.h"

#include <signal.h>

namespace vexlo::terminal {
namespace {

volatile sig_atomic_t stop_signal = 0;

void NoteStop(int signal_number) {
  stop_signal = signal_number;
}

}  // namespace

void WatchStopRequests() {
  // Without SA_RESTART, so that the wait for the session's events returns at the signal. (The
  // windows read the same signals from a signalfd, gui/RunForm.h, as Qt's loop needs a
  // descriptor; this loop's wait is the platform's, which the signal ends.)
  struct sigaction action {};
  action.sa_handler = NoteStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::string StopRequested() {
  switch (stop_signal) {
    case 0:
      return {};
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(stop_signal);
  }
}

}  // namespace vexlo::terminal
