#include "terminal/StopRequests.h"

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
  // windows read the same signals from a signalfd, qt/RunForm.h, as Qt's loop needs a
  // descriptor; this loop's wait is the platform's, which the signal ends.)
  struct sigaction action {};
  action.sa_handler = NoteStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A hang-up (the terminal closed, the user logged out) stops the program as SIGTERM does,
  // unless it was started to ignore hang-ups (nohup): then they stay ignored.
  struct sigaction hang_up {};
  if (sigaction(SIGHUP, nullptr, &hang_up) == 0 && hang_up.sa_handler != SIG_IGN)
    sigaction(SIGHUP, &action, nullptr);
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
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(stop_signal);
  }
}

}  // namespace vexlo::terminal
