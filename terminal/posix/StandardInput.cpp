#include "terminal/StandardInput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vexlo::terminal {

// The descriptor stays blocking: it is shared with the shell, which must find it as it was.
// poll says when a read will not wait.
std::size_t ReadStandardInput(LineSplitter& lines, std::size_t max_bytes) {
  std::vector<char> buffer(max_bytes);
  std::size_t total = 0;
  while (!lines.Ended() && total < max_bytes) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, 0);
    if (ready < 0 && errno == EINTR) return total;
    if (ready <= 0) {
      if (ready < 0) lines.End();
      return total;
    }
    const ssize_t n = read(STDIN_FILENO, buffer.data(), max_bytes - total);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return total;
    if (n <= 0) {
      lines.End();
      return total;
    }
    lines.Feed(buffer.data(), static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
  return total;
}

}  // namespace vexlo::terminal
