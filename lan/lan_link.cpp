// lan_link: a network cable between two network namespaces, in user space, that can delay,
// jitter, drop and cut. It creates one TAP device in each namespace and carries every Ethernet
// frame from one to the other:
//
//   lan_link NETNS_A IFNAME_A NETNS_B IFNAME_B [--delay MS] [--jitter MS] [--loss PERCENT]
//
// Each frame is held for DELAY +- JITTER milliseconds (uniform; frames of one direction never
// overtake each other) and dropped with the probability given. SIGUSR1 cuts the cable (every
// frame is dropped, as when a laptop closes its lid or leaves the Wi-Fi), SIGUSR2 mends it;
// SIGTERM and SIGINT end it, with what it carried on standard error. It prints "ready" on
// standard output once both devices exist. Needs CAP_NET_ADMIN (root); NETNS_x is a name from
// `ip netns add` (or a path to a network namespace file).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t cut = 0;
volatile sig_atomic_t stopping = 0;

void OnSignal(int number) {
  if (number == SIGUSR1) cut = 1;
  if (number == SIGUSR2) cut = 0;
  if (number == SIGTERM || number == SIGINT) stopping = 1;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "lan_link: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// A TAP device named name inside the network namespace netns; the descriptor stays valid
// whichever namespace the process is in afterwards.
int OpenTap(const std::string& netns, const std::string& name) {
  const std::string path = netns.find('/') == std::string::npos ? "/run/netns/" + netns : netns;
  const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0 || target < 0) Die("cannot open the namespace " + path);
  if (setns(target, CLONE_NEWNET) != 0) Die("cannot enter " + path);
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Die("cannot open /dev/net/tun");
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &request) != 0) Die("cannot create " + name + " in " + netns);
  if (setns(own, CLONE_NEWNET) != 0) Die("cannot go back to the own namespace");
  close(own);
  close(target);
  return fd;
}

struct Frame {
  Clock::time_point due;
  std::vector<unsigned char> bytes;
};

struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Frame> held;
  Clock::time_point last_due{};
  long carried = 0;
  long lost = 0;  // to the loss rate
  long cut_off = 0;  // while the cable was cut
  long overflow = 0;  // beyond what the cable holds
};

constexpr std::size_t kMostHeld = 20000;  // frames in flight per direction

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: lan_link NETNS_A IFNAME_A NETNS_B IFNAME_B [--delay MS] [--jitter MS] "
                 "[--loss PERCENT]\n");
    return 2;
  }
  double delay_ms = 0, jitter_ms = 0, loss = 0;
  for (int k = 5; k + 1 < argc; k += 2) {
    const std::string option = argv[k];
    const double value = std::atof(argv[k + 1]);
    if (option == "--delay") {
      delay_ms = value;
    } else if (option == "--jitter") {
      jitter_ms = value;
    } else if (option == "--loss") {
      loss = value / 100.0;
    } else {
      std::fprintf(stderr, "lan_link: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  for (int number : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) sigaction(number, &action, nullptr);

  const int a = OpenTap(argv[1], argv[2]);
  const int b = OpenTap(argv[3], argv[4]);
  std::printf("ready\n");
  std::fflush(stdout);

  std::mt19937_64 random(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Direction directions[2];
  directions[0].from = a;
  directions[0].to = b;
  directions[1].from = b;
  directions[1].to = a;
  std::vector<unsigned char> buffer(65536);

  while (!stopping) {
    // Deliver what is due; find when the next frame is.
    const auto now = Clock::now();
    int wait_ms = 100;
    for (Direction& d : directions) {
      while (!d.held.empty() && d.held.front().due <= now) {
        const Frame& frame = d.held.front();
        if (write(d.to, frame.bytes.data(), frame.bytes.size()) > 0) ++d.carried;
        d.held.pop_front();
      }
      if (!d.held.empty()) {
        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
                               d.held.front().due - now)
                               .count();
        wait_ms = std::min(wait_ms, static_cast<int>(std::max<long long>(until, 0)));
      }
    }
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) Die("poll");
    for (int k = 0; k < 2; ++k) {
      if ((fds[k].revents & POLLIN) == 0) continue;
      Direction& d = directions[k];
      for (int n = 0; n < 1000; ++n) {
        const ssize_t got = read(d.from, buffer.data(), buffer.size());
        if (got <= 0) break;
        if (cut) {
          ++d.cut_off;
          continue;
        }
        if (unit(random) < loss) {
          ++d.lost;
          continue;
        }
        if (d.held.size() >= kMostHeld) {
          ++d.overflow;
          continue;
        }
        const double hold = std::max(0.0, delay_ms + (unit(random) * 2.0 - 1.0) * jitter_ms);
        auto due = Clock::now() + std::chrono::microseconds(static_cast<long long>(hold * 1000));
        if (due < d.last_due) due = d.last_due;  // no overtaking
        d.last_due = due;
        d.held.push_back(Frame{due, std::vector<unsigned char>(buffer.begin(), buffer.begin() + got)});
      }
    }
  }
  for (int k = 0; k < 2; ++k) {
    const Direction& d = directions[k];
    std::fprintf(stderr, "lan_link: %s -> %s: %ld carried, %ld lost, %ld cut off, %ld overflow\n",
                 k == 0 ? argv[2] : argv[4], k == 0 ? argv[4] : argv[2], d.carried, d.lost,
                 d.cut_off, d.overflow);
  }
  return 0;
}
