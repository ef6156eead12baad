#include "terminal/StandardInput.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vexlo::terminal {
namespace {

// Windows has no way to ask a console, a pipe and a file alike whether a read would wait, so
// one thread of its own reads standard input ahead, a bounded amount, and the program takes
// what it has read. The thread touches nothing but this buffer.
class InputReader {
 public:
  static InputReader& Instance() {
    static InputReader* reader = new InputReader();  // outlives main: the thread may block
    return *reader;
  }

  // Moves at most max_bytes of what has been read into out; false once input has ended and
  // everything was taken.
  bool Take(std::string& out, std::size_t max_bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t n = std::min(max_bytes, buffer_.size());
    out.assign(buffer_, 0, n);
    buffer_.erase(0, n);
    room_.notify_one();
    return !(ended_ && buffer_.empty() && out.empty());
  }

 private:
  static constexpr std::size_t kReadAhead = 64 * 1024;

  InputReader() {
    std::thread([this] { Read(); }).detach();
  }

  void Read() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char chunk[4096];
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return buffer_.size() < kReadAhead; });
      }
      DWORD got = 0;
      const bool ok = input != nullptr && input != INVALID_HANDLE_VALUE &&
                      ReadFile(input, chunk, sizeof chunk, &got, nullptr);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ok || got == 0) {
        ended_ = true;
        return;
      }
      buffer_.append(chunk, got);
    }
  }

  std::mutex mutex_;
  std::condition_variable room_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace

std::size_t ReadStandardInput(LineSplitter& lines, std::size_t max_bytes) {
  if (lines.Ended()) return 0;
  std::string bytes;
  if (!InputReader::Instance().Take(bytes, max_bytes)) {
    lines.End();
    return 0;
  }
  if (!bytes.empty()) lines.Feed(bytes.data(), bytes.size());
  return bytes.size();
}

}  // namespace vexlo::terminal
