// A request to stop from outside (SIGINT, SIGTERM or SIGHUP on POSIX: Ctrl+C, kill, a service
// manager, the terminal closed), turned into a flag the program's loop looks at between two
// waits. A wait in progress ends early when the request comes. The operating system's part:
// posix/StopRequests.cpp.
#pragma once

#include <string>

namespace vexlo::terminal {

// Starts watching. A hang-up that the program was started to ignore (nohup) stays ignored. Also
// makes a closed output pipe an error of the write instead of the end of the process, so that a
// program can still leave its session cleanly.
void WatchStopRequests();

// The name of the signal that asked to stop ("SIGTERM"), or empty while none has.
std::string StopRequested();

}  // namespace vexlo::terminal
