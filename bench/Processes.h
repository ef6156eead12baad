// Starting and ending the relays under test, and what /proc says about them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vxbench {

struct Child {
  pid_t pid = -1;
  std::string log;  // where its standard output and error went
};

// Starts argv[0] (a path) with extra environment entries ("NAME=value"), in cwd, with standard
// input from /dev/null and standard output and error into log. When stdout_pipe is given, the
// standard output goes to a pipe whose reading end is stored there instead.
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& cwd, const std::string& log, int* stdout_pipe = nullptr);
// Whether the child has ended (reaped here); its status is stored when it has.
bool Exited(Child& child, int* status = nullptr);
// Sends sig to the child's pid and waits for it to end, at most timeout_ms; past that it is
// killed (SIGKILL, the same pid). Returns whether it ended by itself.
bool Stop(Child& child, int sig, int timeout_ms, int* status = nullptr);

// CPU time (user + system) of the process so far, in seconds, from /proc/<pid>/stat.
double CpuSeconds(pid_t pid);
// A "VmHWM"-style line of /proc/<pid>/status in kB; -1 when unreadable.
long StatusKb(pid_t pid, const char* field);
// Whether the process holds a TCP socket listening on the port (any local address).
bool ListensOn(pid_t pid, int port);
// Whether a new listener could bind the port on every address right now.
bool PortFree(int port);
// A port that was free a moment ago, for relays whose port can be chosen.
int PickFreePort();

}  // namespace vxbench
