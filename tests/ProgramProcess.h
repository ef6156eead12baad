// One of the real programs as a child process of a test: copied into a folder of its own (its
// debug log "Vexlo.txt" lands beside it), with its standard input, output and error on pipes (or
// on a terminal of the test's own, which the test can close under it), and ended by its own pid.
// Every wait is bounded by a deadline.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace vexlo::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Whether the process pid has blocked SIGTERM and SIGINT, which each program's main does first:
// from then on the signals wait for its event loop instead of killing it.
inline bool HoldsStopSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return ((mask >> (SIGTERM - 1)) & 1) != 0 && ((mask >> (SIGINT - 1)) & 1) != 0;
  }
  return false;
}

// The name of a signal the programs stop on ("SIGHUP"), for test names and the programs' words.
inline std::string SignalName(int signal_number) {
  switch (signal_number) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

// Which of the masks of the process pid hold the signal, from /proc/PID/status: "SigBlk"
// (blocked), "SigIgn" (ignored), "SigCgt" (caught by a handler), space-separated, in that order.
inline std::string MasksHolding(pid_t pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string holding[3];
  const char* names[3] = {"SigBlk:", "SigIgn:", "SigCgt:"};
  while (std::getline(status, line)) {
    for (int k = 0; k < 3; ++k) {
      if (line.rfind(names[k], 0) != 0) continue;
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (((mask >> (signal_number - 1)) & 1) != 0) holding[k] = std::string(names[k], 6);
    }
  }
  std::string masks;
  for (const std::string& name : holding)
    if (!name.empty()) masks += (masks.empty() ? "" : " ") + name;
  return masks;
}

struct ProgramOptions {
  std::vector<std::string> args;
  // Environment changes: name and value; an empty value unsets the variable.
  std::vector<std::pair<std::string, std::string>> env;
  // Run as the unprivileged user "nobody" (for a root test that needs a folder it cannot write).
  bool as_nobody = false;
  // The copy's folder is made read-only before the start.
  bool read_only_folder = false;
  // Started with SIGHUP ignored, as nohup starts a program; otherwise with its default action,
  // whatever this process was started with.
  bool hang_ups_ignored = false;
  // Standard input, output and error on a pseudo-terminal of the test's own, the program's
  // controlling terminal, in a session of its own; HangUp closes it. Both of its output streams
  // then come in Output().
  bool on_terminal = false;
};

// Empty when a child of this process can become the user "nobody", as a root test's program
// does to meet a folder it cannot write; otherwise why not (no such user, or no right to change
// user: a container without CAP_SETUID, a user namespace that does not map nobody).
inline std::string WhyNotAsNobody() {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return "there is no user nobody";
  const pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
      _exit(errno == 0 ? 255 : errno & 0xFF);
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "the trial child was lost";
  if (WEXITSTATUS(status) == 0) return {};
  return std::string("cannot become nobody: ") + std::strerror(WEXITSTATUS(status));
}

// Empty when this process can open a pseudo-terminal for a program (on_terminal), otherwise why
// not: a build root or container without /dev/pts, or with no pseudo-terminal left.
inline std::string WhyNoTerminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::string("no pseudo-terminal can be opened: ") + std::strerror(errno);
  std::string why;
  const char* name = nullptr;
  if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
    why = std::string("the pseudo-terminal cannot be set up: ") + std::strerror(errno);
  } else if (const int terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC); terminal < 0) {
    why = std::string("the pseudo-terminal's other end ") + name +
          " cannot be opened: " + std::strerror(errno);
  } else {
    close(terminal);
  }
  close(master);
  return why;
}

class ProgramProcess {
 public:
  explicit ProgramProcess(const fs::path& binary) : binary_(binary) {
    char pattern[] = "/tmp/vexlo-prog-XXXXXX";
    if (mkdtemp(pattern) != nullptr) folder_ = pattern;
  }
  // Another instance in the folder of a program already there (two instances of one program,
  // or two programs, from one folder); the folder stays the other's.
  ProgramProcess(const fs::path& binary, const ProgramProcess& beside)
      : binary_(binary), folder_(beside.folder_), owns_folder_(false) {}
  ~ProgramProcess() {
    Kill();
    CloseFd(in_);
    CloseFd(out_);
    CloseFd(err_);
    std::error_code ignored;
    if (!folder_.empty() && owns_folder_) {
      fs::permissions(folder_, fs::perms::owner_all, ignored);
      fs::remove_all(folder_, ignored);
    }
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  const fs::path& folder() const { return folder_; }

  bool Start(const ProgramOptions& options = {}) {
    if (folder_.empty()) return false;
    signal(SIGPIPE, SIG_IGN);  // a write to the input of a program that has ended fails instead
    const fs::path executable = folder_ / binary_.filename();
    std::error_code error;
    if (!owns_folder_ && fs::exists(executable, error)) {
      // Already copied for the other instance, which may be running it.
    } else {
      fs::copy_file(binary_, executable, fs::copy_options::overwrite_existing, error);
      if (error) return false;
    }
    if (options.read_only_folder || options.as_nobody) chmod(folder_.c_str(), 0555);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      return false;
    int terminal = -1;
    std::string terminal_name;
    if (options.on_terminal) {
      terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (terminal < 0) return false;
      if (grantpt(terminal) != 0 || unlockpt(terminal) != 0 || ptsname(terminal) == nullptr) {
        close(terminal);
        return false;
      }
      terminal_name = ptsname(terminal);
    }
    const passwd* nobody = options.as_nobody ? getpwnam("nobody") : nullptr;
    if (options.as_nobody && nobody == nullptr) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      if (options.on_terminal) {
        // The session's leader opens the terminal first: it becomes the controlling terminal,
        // and its hang-up is sent to this process.
        const int own_terminal = setsid() < 0 ? -1 : open(terminal_name.c_str(), O_RDWR);
        if (own_terminal < 0) _exit(125);
        dup2(own_terminal, STDIN_FILENO);
        dup2(own_terminal, STDOUT_FILENO);
        dup2(own_terminal, STDERR_FILENO);
        if (own_terminal > STDERR_FILENO) close(own_terminal);
      } else {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
      }
      signal(SIGHUP, options.hang_ups_ignored ? SIG_IGN : SIG_DFL);
      for (const auto& [name, value] : options.env) {
        if (value.empty())
          unsetenv(name.c_str());
        else
          setenv(name.c_str(), value.c_str(), 1);
      }
      if (nobody != nullptr && (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
                                setuid(nobody->pw_uid) != 0))
        _exit(126);
      std::vector<char*> argv{const_cast<char*>(executable.c_str())};
      for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(executable.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (options.on_terminal) {
      close(in_);
      close(out_);
      close(err_);
      in_ = fcntl(terminal, F_DUPFD_CLOEXEC, 0);
      out_ = terminal;
      err_ = -1;
    }
    fcntl(in_, F_SETFL, O_NONBLOCK);
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
    exited_ = false;
    return true;
  }

  pid_t pid() const { return pid_; }

  bool Write(const std::string& bytes) {
    std::size_t done = 0;
    const auto deadline = Clock::now() + milliseconds(10000);
    while (done < bytes.size() && in_ >= 0 && Clock::now() < deadline) {
      pollfd p{in_, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) {
        Collect(0);
        continue;
      }
      const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    return done == bytes.size();
  }
  void CloseInput() { CloseFd(in_); }

  // Closes the program's terminal (on_terminal), as closing a terminal emulator's window does:
  // the kernel hangs the terminal up and sends SIGHUP to the program, its session's leader. What
  // the program wrote until then stays in Output().
  void HangUp() {
    Collect(0);
    CloseFd(in_);
    CloseFd(out_);
  }

  // Reads what has come on both pipes, waiting up to wait_ms for something.
  void Collect(int wait_ms) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(p, 2, wait_ms) <= 0) return;
    Drain(out_, out_text_);
    Drain(err_, err_text_);
  }

  // Waits until standard output (or error) holds the text; false when it did not come in time.
  bool WaitForOutput(const std::string& text, milliseconds patience = milliseconds(10000)) {
    return WaitFor([&] { return out_text_.find(text) != std::string::npos; }, patience);
  }
  bool WaitForError(const std::string& text, milliseconds patience = milliseconds(10000)) {
    return WaitFor([&] { return err_text_.find(text) != std::string::npos; }, patience);
  }
  // On either stream (a program on a terminal writes both to it).
  bool WaitForWords(const std::string& text, milliseconds patience = milliseconds(10000)) {
    return WaitFor(
        [&] {
          return out_text_.find(text) != std::string::npos ||
                 err_text_.find(text) != std::string::npos;
        },
        patience);
  }

  const std::string& Output() {
    Collect(0);
    return out_text_;
  }
  const std::string& Errors() {
    Collect(0);
    return err_text_;
  }

  // Standard output's lines so far.
  std::vector<std::string> OutputLines() {
    std::vector<std::string> lines;
    const std::string& text = Output();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  // Waits until the program has blocked SIGINT and SIGTERM, which the windows' start-up does
  // first: from then on the signals wait for the event loop instead of killing the process.
  bool WaitUntilHoldingStopSignals(milliseconds patience = milliseconds(10000)) {
    return WaitFor([this] { return HoldsStopSignals(pid_); }, patience);
  }

  void Signal(int signal_number) {
    if (pid_ > 0 && !exited_) kill(pid_, signal_number);
  }

  // Waits for the end. Returns "exit N", "signal N" or "still running"; the pipes are read
  // meanwhile, so a program that writes a lot cannot block on them.
  std::string WaitForExit(milliseconds patience = milliseconds(10000)) {
    const auto deadline = Clock::now() + patience;
    while (!exited_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status)     ? "exit " + std::to_string(WEXITSTATUS(status))
                  : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                        : "ended";
        break;
      }
      if (Clock::now() > deadline) return "still running";
      Collect(20);
    }
    Collect(0);
    return status_;
  }

  std::string StopWith(int signal_number, milliseconds patience = milliseconds(10000)) {
    Signal(signal_number);
    return WaitForExit(patience);
  }

  // The debug log beside the executable, as bytes; empty when there is none.
  std::string LogBytes() const { return ReadFile(folder_ / "Vexlo.txt"); }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  template <typename Pred>
  bool WaitFor(Pred done, milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
      Collect(0);
      if (done()) return true;
      if (Clock::now() > deadline) return false;
      Collect(20);
    }
  }

  static void Drain(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      into.append(buffer, static_cast<std::size_t>(n));
    }
  }
  static void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  void Kill() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
  }

  fs::path binary_;
  fs::path folder_;
  bool owns_folder_ = true;
  pid_t pid_ = -1;
  bool exited_ = true;
  std::string status_;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
};

}  // namespace vexlo::testing
