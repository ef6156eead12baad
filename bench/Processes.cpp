/*
 * Starts child processes with fork and execve, ends them with signals, and reads /proc and test
 * sockets to learn what they are doing. The pid in a Child is the shared state: Spawn sets it, and
 * Exited and Stop reset it to -1 once the process is reaped, after which both return true at once
 * without touching the status. The /proc readers take a bare pid and keep nothing between calls,
 * so they have to run before the child is reaped.
 */
#include "bench/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace vxbench {

// A pid of -1 comes back when the pipe or the fork fails. A failed chdir or execve shows only
// later, as exit status 126 or 127.
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& cwd, const std::string& log, int* stdout_pipe) {
  Child child;
  child.log = log;
  int pipe_fds[2] = {-1, -1};
  if (stdout_pipe != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) return child;
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const auto& entry : env) environment.push_back(entry);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The pointers are taken only once environment has stopped growing, since a reallocation could
  // move the strings they point into.
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // This comes after the log is placed on 1 and 2, so the pipe replaces the log for standard
    // output only. dup2 clears close-on-exec on the new descriptor, so it survives execve.
    if (stdout_pipe != nullptr) dup2(pipe_fds[1], 1);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (stdout_pipe != nullptr) {
    // While the parent held this end open, the reader would never see end of file.
    close(pipe_fds[1]);
    if (pid > 0) {
      *stdout_pipe = pipe_fds[0];
    } else {
      close(pipe_fds[0]);
    }
  }
  child.pid = pid;
  return child;
}

bool Exited(Child& child, int* status) {
  if (child.pid <= 0) return true;
  int st = 0;
  const pid_t r = waitpid(child.pid, &st, WNOHANG);
  // ECHILD means there is no such child left to wait for; it counts as ended, with st still 0.
  if (r == child.pid || (r < 0 && errno == ECHILD)) {
    child.pid = -1;
    if (status != nullptr) *status = st;
    return true;
  }
  return false;
}

bool Stop(Child& child, int sig, int timeout_ms, int* status) {
  // Passing -1 to kill would signal every process the caller may signal.
  if (child.pid <= 0) return true;
  kill(child.pid, sig);
  // Polls every 10 ms, so a timeout_ms of 10000 gives up to 1000 checks; 0 goes straight to
  // SIGKILL.
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (Exited(child, status)) return true;
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(child.pid, SIGKILL);
  int st = 0;
  waitpid(child.pid, &st, 0);
  if (status != nullptr) *status = st;
  child.pid = -1;
  return false;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last one. An unreadable file gives an empty string and so -1.
  const std::size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int k = 3; k <= 15 && fields >> field; ++k) {
    if (k == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (k == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // Both counts are in clock ticks: 250 + 50 at 100 ticks a second gives 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon makes the whole name match, so "Vm" does not find "VmHWM:".
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0)
      return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// The socket tables name no pid, so the inodes of listeners on the port are gathered first, then
// looked for among the process's open descriptors.
bool ListensOn(pid_t pid, int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream cols(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      cols >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const std::size_t colon = local.rfind(':');
      // 0A is the listening state. The port is the hexadecimal part after the colon:
      // "0100007F:1F90" is port 8080.
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
  }
  if (inodes.empty()) return false;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    char target[128] = {};
    const std::string path = fd_dir + "/" + entry->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    // Entries that are not links, such as "." and "..", fail readlink and are passed over.
    if (n <= 0) continue;
    const std::string link(target, static_cast<std::size_t>(n));
    // For "socket:[12345]", 14 characters long, this takes 5 characters from position 8: "12345".
    if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9)) != 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool PortFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Lets the bind succeed despite old connections in TIME_WAIT; on Linux a socket listening on the
  // port still makes it fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return free;
}

int PickFreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays 0, so bind lets the kernel choose one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace vxbench
