// The protocol spoken over plain loopback sockets against the real chatserver, and the server
// process itself: started from a folder of its own (it writes its log "Vexlo.txt" beside its
// executable), checked to be the one listening on the session port, and ended by its own pid.
// Every wait is bounded by a deadline.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/WireBytes.h"

namespace vexlo::raw {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------------
// Frames: the wire's numbers and builders (WireBytes.h).

using namespace vexlo::wire;

inline int TypeOf(const std::string& frame) {
  return static_cast<unsigned char>(frame[2]);
}
inline int CodeOf(const std::string& frame) {
  return static_cast<unsigned char>(frame[3]);
}
// A join or leave notice: the only frames the server sends unasked to a negotiated player,
// besides relayed data.
inline bool IsNotice(const std::string& frame) {
  return frame.size() == 6 && (TypeOf(frame) == kJoinNotice || TypeOf(frame) == kLeaveNotice);
}

inline std::string Hex(const std::string& bytes, std::size_t limit = 24) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    if (i != 0) text += ' ';
    text += digits[static_cast<unsigned char>(bytes[i]) >> 4];
    text += digits[static_cast<unsigned char>(bytes[i]) & 0xF];
  }
  if (bytes.size() > limit) text += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return text.empty() ? "(nothing)" : text;
}

// ---------------------------------------------------------------------------------------------
// One connection to the server.

enum class Got { kFrame, kTimeout, kEnd, kReset, kBadFrame };

inline const char* Name(Got got) {
  switch (got) {
    case Got::kFrame:
      return "a frame";
    case Got::kTimeout:
      return "nothing in time";
    case Got::kEnd:
      return "end of stream";
    case Got::kReset:
      return "a reset";
    case Got::kBadFrame:
      return "a frame with a length below 6";
  }
  return "?";
}

struct Read {
  Got got;
  std::string frame;  // when got == kFrame
};

class RawClient {
 public:
  RawClient() = default;
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Connects to the server on loopback; the socket is non-blocking from then on. A receive
  // buffer size (before connecting) keeps the window the server may fill small.
  bool Connect(Clock::time_point deadline, int receive_buffer = 0) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (receive_buffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kSessionPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS) return Fail();
    if (!WaitFor(POLLOUT, deadline)) return Fail();
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return Fail();
    return true;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    in_.clear();
  }

  // Closes with a reset instead of an orderly end: the server's next read or write fails.
  void Reset() {
    if (fd_ >= 0) {
      linger hard{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    Close();
  }

  bool Open() const { return fd_ >= 0; }
  // The socket, for a test that reads and writes at a pace of its own once joined.
  int fd() const { return fd_; }

  // Sends every byte, waiting for room while the server reads.
  bool Send(const std::string& bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t n = SendSome(bytes.data() + done, bytes.size() - done);
      if (n == kFailed) return false;
      done += n;
      if (done < bytes.size() && !WaitFor(POLLOUT, deadline)) return false;
    }
    return true;
  }

  // Sends what the socket takes now; kFailed when the connection is gone.
  static constexpr std::size_t kFailed = static_cast<std::size_t>(-1);
  std::size_t SendSome(const char* data, std::size_t size) {
    if (fd_ < 0) return kFailed;
    const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : kFailed;
  }

  // The next whole frame, or what stopped it. Bytes of a frame not yet complete stay buffered.
  Read NextFrame(Clock::time_point deadline) {
    for (;;) {
      if (in_.size() >= 2) {
        const std::size_t length = static_cast<std::size_t>(GetU16(in_, 0));
        if (length < 6) return {Got::kBadFrame, {}};
        if (in_.size() >= length) {
          std::string frame = in_.substr(0, length);
          in_.erase(0, length);
          return {Got::kFrame, std::move(frame)};
        }
      }
      const Got got = Receive(deadline);
      if (got != Got::kFrame) return {got, {}};
    }
  }

  // The next frame that is not a join or leave notice; the notices on the way are counted.
  Read NextNonNotice(Clock::time_point deadline, std::vector<std::string>* notices = nullptr) {
    for (;;) {
      Read read = NextFrame(deadline);
      if (read.got != Got::kFrame || !IsNotice(read.frame)) return read;
      if (notices != nullptr) notices->push_back(read.frame);
    }
  }

  // Receives and throws away everything until the connection ends; how it ended, or kTimeout.
  Got WaitForEnd(Clock::time_point deadline, std::size_t* discarded = nullptr) {
    if (discarded != nullptr) *discarded += in_.size();
    in_.clear();
    for (;;) {
      const std::size_t before = in_.size();
      const Got got = Receive(deadline);
      if (discarded != nullptr) *discarded += in_.size() - before;
      in_.clear();
      if (got != Got::kFrame) return got;
    }
  }

  // Bytes received and not yet taken as frames (a frame cut short when the connection ended).
  std::size_t Pending() const { return in_.size(); }

 private:
  bool Fail() {
    Close();
    return false;
  }

  bool WaitFor(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  // One receive into the buffer. kFrame stands for "some bytes came".
  Got Receive(Clock::time_point deadline) {
    if (fd_ < 0) return Got::kEnd;
    for (;;) {
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        in_.append(buffer, static_cast<std::size_t>(n));
        return Got::kFrame;
      }
      if (n == 0) return Got::kEnd;
      if (errno == ECONNRESET || errno == EPIPE) return Got::kReset;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Got::kEnd;
      if (!WaitFor(POLLIN, deadline)) return Got::kTimeout;
    }
  }

  int fd_ = -1;
  std::string in_;
};

// ---------------------------------------------------------------------------------------------
// The whole negotiation of one client.

struct Joined {
  enum Kind { kJoined, kFull, kFailed } kind = kFailed;
  int id = -1;
  std::vector<int> others;  // the player list the server gave, in its order
  std::string why;          // for kFailed
};

inline Joined SayHello(RawClient& client, Clock::time_point deadline) {
  Joined result;
  if (!client.Send(ShortFrame(kClientRequest, kHello), deadline)) {
    result.why = "hello not sent";
    return result;
  }
  const Read hello = client.NextFrame(deadline);
  if (hello.got == Got::kFrame && hello.frame == ShortFrame(kServerResponse, kPlayerMax)) {
    result.kind = Joined::kFull;
    return result;
  }
  if (hello.got != Got::kFrame || hello.frame.size() != 10 ||
      hello.frame.compare(0, 4, "\x0A\x00\x01\x00", 4) != 0) {
    result.why = std::string("hello answered with ") + Name(hello.got) + " " + Hex(hello.frame);
    return result;
  }
  result.kind = Joined::kJoined;
  result.id = GetI32(hello.frame, 4);
  return result;
}

// Hello, version 1, the player list and the thank-you, checked byte for byte.
inline Joined Negotiate(RawClient& client, Clock::time_point deadline) {
  Joined result = SayHello(client, deadline);
  if (result.kind != Joined::kJoined) return result;
  auto failed = [&result](const std::string& why, const Read& read) {
    result.kind = Joined::kFailed;
    result.why = why + ": " + Name(read.got) + " " + Hex(read.frame);
    return result;
  };
  if (!client.Send(ValueFrame(kClientRequest, kVersion, 1), deadline)) return failed("version", {});
  const Read version = client.NextFrame(deadline);
  if (version.frame != ShortFrame(kServerResponse, kVersion))
    return failed("version answer", version);
  if (!client.Send(ShortFrame(kClientRequest, kPlayerInfo), deadline)) return failed("list", {});
  for (int entry = 0;; ++entry) {
    const Read value = client.NextFrame(deadline);
    if (value.got != Got::kFrame || value.frame.size() != 10 ||
        value.frame.compare(0, 4, "\x0A\x00\x01\x02", 4) != 0 || entry > 16)
      return failed("player list", value);
    const int id = GetI32(value.frame, 4);
    if (id == 0) break;
    result.others.push_back(id);
  }
  if (!client.Send(ShortFrame(kClientRequest, kThankyou), deadline)) return failed("thank-you", {});
  const Read thanks = client.NextFrame(deadline);
  if (thanks.frame != ShortFrame(kServerResponse, kThankyou))
    return failed("thank-you answer", thanks);
  return result;
}

// ---------------------------------------------------------------------------------------------
// The server process.

// The inodes of the sockets listening on the port, from the kernel's tables.
inline std::set<unsigned long> ListenerInodes(std::uint16_t port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// The socket inodes a process holds open.
inline std::set<unsigned long> SocketInodesOf(pid_t pid) {
  std::set<unsigned long> inodes;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return inodes;
  while (dirent* entry = readdir(dir)) {
    char target[128];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  closedir(dir);
  return inodes;
}

class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& binary) : binary_(binary) {
    char pattern[] = "/tmp/vexlo-fault-XXXXXX";
    if (mkdtemp(pattern) != nullptr) folder_ = pattern;
  }
  ~ServerProcess() {
    Kill();
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server once the port is free and waits until it is the one listening on it.
  // Another process may hold the port (a benchmark, say): then this waits, up to port_wait.
  // Returns an empty text on success, otherwise what went wrong.
  std::string Start(milliseconds port_wait) {
    if (folder_.empty()) return "no temporary folder";
    const fs::path executable = folder_ / binary_.filename();
    std::error_code error;
    fs::copy_file(binary_, executable, fs::copy_options::overwrite_existing, error);
    if (error) return "cannot copy " + binary_.string() + ": " + error.message();
    const auto give_up = Clock::now() + port_wait;
    for (int attempt = 0; attempt < 100; ++attempt) {
      while (!ListenerInodes(kSessionPort).empty()) {
        if (Clock::now() > give_up)
          return "port " + std::to_string(kSessionPort) +
                 " is still taken by another process after " +
                 std::to_string(port_wait.count() / 1000) +
                 " s (a benchmark or a stray chatserver?)";
        std::this_thread::sleep_for(milliseconds(250));
      }
      pid_ = fork();
      if (pid_ < 0) return "fork failed";
      if (pid_ == 0) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDERR_FILENO);  // Qt's notes about the offscreen session
        execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      exited_ = false;
      const auto deadline = Clock::now() + milliseconds(10000);
      while (Clock::now() < deadline) {
        if (!Running()) return "chatserver ended during start-up: " + status_;
        const std::set<unsigned long> listening = ListenerInodes(kSessionPort);
        const std::set<unsigned long> own = SocketInodesOf(pid_);
        bool ours = false;
        for (unsigned long inode : listening) ours = ours || own.count(inode) != 0;
        if (ours) return {};
        // Someone else took the port between the check and the server's bind: try again.
        if (!listening.empty()) break;
        std::this_thread::sleep_for(milliseconds(20));
      }
      Kill();
      if (Clock::now() > give_up) break;
    }
    return "chatserver did not come to listen on port " + std::to_string(kSessionPort);
  }

  pid_t pid() const { return pid_; }

  bool Running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exited_ = true;
    status_ = Describe(status);
    return false;
  }

  // A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or -1.
  long StatusKb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }

  // The processor time the server has used, user and system, in milliseconds.
  long CpuMs() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return -1;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    long user = 0, system = 0;
    for (int k = 3; k <= 15 && fields >> field; ++k) {
      if (k == 14) user = std::stol(field);
      if (k == 15) system = std::stol(field);
    }
    return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
  }

  // The sockets the server holds: its listener and one per connection it has not closed.
  std::size_t SocketCount() const { return SocketInodesOf(pid_).size(); }

  // Sends the signal and waits for the end. Returns "exit N", "signal N" or "still running".
  std::string StopWith(int signal_number, milliseconds patience) {
    if (!Running()) return status_;
    kill(pid_, signal_number);
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
      if (!Running()) return status_;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return "still running";
  }

  std::string LogBytes() const {
    std::ifstream in(folder_ / "Vexlo.txt", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  static std::string Describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "ended";
  }
  void Kill() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
      status_ = "killed";
    }
  }

  fs::path binary_;
  fs::path folder_;
  pid_t pid_ = -1;
  bool exited_ = true;
  std::string status_;
};

}  // namespace vexlo::raw
