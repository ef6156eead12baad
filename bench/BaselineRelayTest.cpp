// The epoll baseline is the yardstick of every relay figure: its memory must stay bounded when a
// receiver falls behind, and what it holds back it must still deliver, whole and in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/Processes.h"
#include "bench/Wire.h"

namespace vxbench {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::size_t kLongLine = 61440;

// The started relay, ended by its own pid.
class RelayProcess {
 public:
  RelayProcess() {
    int out = -1;
    child_ = Spawn({BENCH_RELAY_PATH, "--port", "0"}, {}, "", "/dev/null", &out);
    if (child_.pid <= 0 || out < 0) return;
    std::string text;
    for (int k = 0; k < 500 && text.find('\n') == std::string::npos; ++k) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buffer[64];
      const ssize_t got = read(out, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    close(out);
    if (text.rfind("port ", 0) == 0) port_ = std::atoi(text.c_str() + 5);
  }
  ~RelayProcess() { Stop(child_, SIGTERM, 5000); }
  int port() const { return port_; }
  pid_t pid() const { return child_.pid; }

 private:
  Child child_;
  int port_ = -1;
};

// A client socket, non-blocking after its negotiation.
struct Peer {
  int fd = -1;
  int id = -1;
  FrameReader frames;
  ~Peer() {
    if (fd >= 0) close(fd);
  }
};

bool SendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The next whole frame, waiting at most until the deadline (the negotiation).
bool NextFrame(Peer& p, std::vector<std::uint8_t>& frame, std::int64_t deadline) {
  for (;;) {
    const std::uint8_t* at = nullptr;
    std::size_t length = 0;
    const FrameReader::Step step = p.frames.Next(at, length);
    if (step == FrameReader::Step::kFrame) {
      frame.assign(at, at + length);
      return true;
    }
    if (step == FrameReader::Step::kBroken || NowNs() > deadline) return false;
    pollfd pfd{p.fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    std::uint8_t buffer[65536];
    const ssize_t got = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (got > 0) p.frames.Feed(buffer, static_cast<std::size_t>(got));
  }
}

bool Join(Peer& p, int port) {
  p.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(p.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  fcntl(p.fd, F_SETFL, fcntl(p.fd, F_GETFL) | O_NONBLOCK);
  const std::int64_t deadline = NowNs() + 5 * kSecond;
  std::vector<std::uint8_t> f;
  if (!SendAll(p.fd, ShortFrame(ClientRequest, npHello)) || !NextFrame(p, f, deadline))
    return false;
  p.id = FrameValue(f.data());
  if (!SendAll(p.fd, ValueFrame(ClientRequest, npVersion, ProtocolVersion)) ||
      !NextFrame(p, f, deadline) || !SendAll(p.fd, ShortFrame(ClientRequest, npPlayerInfo)))
    return false;
  for (int k = 0; k <= 16; ++k) {
    if (!NextFrame(p, f, deadline)) return false;
    if (FrameValue(f.data()) == 0) break;
  }
  return SendAll(p.fd, ShortFrame(ClientRequest, npThankyou)) && NextFrame(p, f, deadline) &&
         FrameType(f.data()) == ServerResponse && FrameCode(f.data()) == npThankyou;
}

// One sender floods the longest lines at a receiver that reads nothing. The relay must stop
// taking them once its buffers are full (so that TCP holds the sender) instead of growing; once
// the receiver reads, every line must arrive whole and in order.
TEST(BaselineRelay, HoldsASenderWhileItsReceiverDoesNotReadAndThenDeliversEverything) {
  RelayProcess relay;
  ASSERT_GT(relay.port(), 0);
  Peer sender, receiver;
  ASSERT_TRUE(Join(sender, relay.port()));
  ASSERT_TRUE(Join(receiver, relay.port()));

  auto line = [&](std::uint32_t seq) {
    std::string frame;
    AppendDataFrame(frame, ClientNotice, static_cast<std::uint8_t>(receiver.id), 0,
                    MakeLineText(LineStamp{1, 0, seq, 0}, kLongLine));
    return frame;
  };
  // Flood until the relay has taken nothing for half a second, for at most 5 s (a relay that
  // takes all it gets never stops: 5 s of it is gigabytes).
  std::uint32_t sent = 0;
  std::string pending = line(0);
  std::size_t head = 0;
  std::int64_t progress = NowNs();
  const std::int64_t give_up = progress + 5 * kSecond;
  bool held = false;
  while (!held && NowNs() < give_up) {
    const ssize_t n = send(sender.fd, pending.data() + head, pending.size() - head, MSG_NOSIGNAL);
    if (n > 0) {
      progress = NowNs();
      head += static_cast<std::size_t>(n);
      if (head == pending.size()) {
        pending = line(++sent);
        head = 0;
      }
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EINTR)) << "send failed";
    pollfd p{sender.fd, POLLOUT, 0};
    poll(&p, 1, 50);
    held = NowNs() - progress > kSecond / 2;
  }
  ASSERT_TRUE(held) << "the relay took " << sent << " lines without a stop";
  const long peak_kb = StatusKb(relay.pid(), "VmHWM");
  EXPECT_LT(peak_kb, 32 * 1024) << "after " << sent << " lines";

  // The receiver reads; the sender finishes the line it was in the middle of.
  const std::uint32_t total = sent + (head > 0 ? 1 : 0);
  std::uint32_t next = 0;
  const std::int64_t deadline = NowNs() + 20 * kSecond;
  std::vector<std::uint8_t> buffer(256 * 1024);
  while (next < total && NowNs() < deadline) {
    if (head > 0 && head < pending.size()) {
      const ssize_t n = send(sender.fd, pending.data() + head, pending.size() - head, MSG_NOSIGNAL);
      if (n > 0) head += static_cast<std::size_t>(n);
    }
    pollfd p{receiver.fd, POLLIN, 0};
    poll(&p, 1, 50);
    const ssize_t got = recv(receiver.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    ASSERT_NE(got, 0) << "the relay closed the receiver";
    if (got < 0) continue;
    receiver.frames.Feed(buffer.data(), static_cast<std::size_t>(got));
    const std::uint8_t* at = nullptr;
    std::size_t length = 0;
    FrameReader::Step step;
    while ((step = receiver.frames.Next(at, length)) == FrameReader::Step::kFrame) {
      ASSERT_EQ(FrameType(at), ServerNotice);
      ASSERT_EQ(FrameCode(at), sender.id);
      ASSERT_EQ(length, kLongLine + kFramePayloadAt + 4 + kFooterSize);
      LineStamp stamp;
      ASSERT_TRUE(ParseLineText(
          std::string_view(reinterpret_cast<const char*>(at + kFramePayloadAt + 4), kLongLine),
          stamp))
          << "line " << next;
      ASSERT_EQ(stamp.seq, next);
      ++next;
    }
    ASSERT_NE(step, FrameReader::Step::kBroken);
  }
  EXPECT_EQ(next, total);
  EXPECT_LT(StatusKb(relay.pid(), "VmHWM"), 32 * 1024);
}

}  // namespace
}  // namespace vxbench
