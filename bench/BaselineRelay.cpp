// bench_relay: the least work a relay of the session's frames can do on this machine, as the
// yardstick for the chat server. One thread, one epoll set, large reads, and every
// connection's output of one round of events written with one call.
//
// It speaks just enough of the negotiation for the load generator: hello, version, player
// list, thank-you with join notices, leave notices; data frames for a negotiated player are
// relayed with their type and code rewritten, frames for the server's own ID 0 are dropped.
//
// Its memory is fixed per connection. Input: a read lands behind the part of a frame the last
// one cut off; the whole frames are relayed from where they lie and only the cut-off rest is
// moved to the front. Output: one buffer per destination; before reading a sender the relay
// makes sure that every destination has room for all that one read can bring. Where one has
// not, the sender is held (no longer read, so that TCP slows it down) until every destination
// has drained to half its buffer; nothing is dropped and a reader that stops reading holds
// every sender until it reads again.
//
//   bench_relay [--port N] [--nagle]
// --port 0 (the default) takes any free port; the port is printed as "port N" on stdout.
// --nagle leaves Nagle's algorithm on (no TCP_NODELAY) on the connections.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/Wire.h"

namespace vxbench {
namespace {

constexpr int kMaxPlayers = 16;
constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::size_t kMaxFrame = 65535;
// A read lands behind the rest of a cut frame, which is shorter than the longest frame.
constexpr std::size_t kInCapacity = kMaxFrame + kReadSize;
// What one read can add to one destination: every frame of the buffer, all for it.
constexpr std::size_t kReadOutput = kInCapacity;
// Room for the short frames the relay makes itself (player list, join and leave notices),
// which are not waited for.
constexpr std::size_t kOutSlack = 4096;
constexpr std::size_t kOutCapacity = 2 * 1024 * 1024;
// Held senders are read again once every destination is down to this much.
constexpr std::size_t kOutLowWater = kOutCapacity / 2;
constexpr std::uint64_t kListenerTag = ~0ULL;

struct Conn {
  int fd = -1;
  std::uint8_t id = 0;
  int state = 0;  // 0 accepted, 1 hello, 2 version, 3 player list, 4 negotiated
  // Allocated with the slot's first connection and kept; pages are touched only as used.
  std::unique_ptr<std::uint8_t[]> in;
  std::size_t in_rest = 0;  // bytes of a frame cut by the end of the last read, at in[0]
  std::unique_ptr<std::uint8_t[]> out;
  std::size_t out_head = 0, out_tail = 0;  // out[out_head, out_tail) waits to be sent
  bool dirty = false;                      // output added this round
  bool want_write = false;                 // EPOLLOUT is armed
  bool held = false;                       // EPOLLIN is off until the destinations drain
  std::uint32_t events = 0;                // the interest set in epoll

  std::size_t Pending() const { return out_tail - out_head; }
  // Whether all that one read can bring still fits behind what is waiting.
  bool HasRoom() const { return kOutCapacity - kOutSlack - out_tail >= kReadOutput; }
};

class Relay {
 public:
  Relay(int listener, bool nagle) : listener_(listener), nagle_(nagle) {}
  int Run();

 private:
  void Accept();
  void Read(Conn& c);
  void Frame(Conn& c, const std::uint8_t* frame, std::size_t length);
  std::uint8_t* Append(Conn& c, std::size_t length);
  void Queue(Conn& c, std::string_view bytes);
  void Flush(Conn& c);
  void Drop(Conn& c);
  void Watch(Conn& c);
  bool EveryoneHasRoom() const;
  void ReleaseHeld();

  int listener_;
  bool nagle_;
  int epoll_ = -1;
  Conn conns_[kMaxPlayers];  // slot k holds player ID k; slot 0 (the relay itself) unused
  std::vector<Conn*> dirty_;
  std::vector<Conn*> held_;
};

int Relay::Run() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return 1;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev);
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(epoll_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kListenerTag) {
        Accept();
        continue;
      }
      Conn& c = conns_[events[i].data.u64 % kMaxPlayers];
      if (c.fd < 0) continue;
      if ((events[i].events & EPOLLOUT) != 0) Flush(c);
      if (c.fd < 0) continue;
      if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0 && c.held) {
        // Reported even while held: the peer is gone, and what it sent last goes with it.
        Drop(c);
      } else if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        Read(c);
      }
    }
    // One write per connection for everything this round produced for it.
    for (Conn* c : dirty_) {
      c->dirty = false;
      if (c->fd >= 0) Flush(*c);
    }
    dirty_.clear();
    if (!held_.empty()) ReleaseHeld();
  }
}

void Relay::Accept() {
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  int slot = 1;
  while (slot < kMaxPlayers && conns_[slot].fd >= 0) ++slot;
  if (slot == kMaxPlayers) {
    close(fd);
    return;
  }
  if (!nagle_) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  Conn& c = conns_[slot];
  if (c.in == nullptr) {
    c.in = std::make_unique_for_overwrite<std::uint8_t[]>(kInCapacity);
    c.out = std::make_unique_for_overwrite<std::uint8_t[]>(kOutCapacity);
  }
  c.fd = fd;
  c.id = static_cast<std::uint8_t>(slot);
  c.state = 0;
  c.in_rest = 0;
  c.out_head = c.out_tail = 0;
  c.dirty = c.want_write = c.held = false;
  c.events = EPOLLIN;
  epoll_event ev{};
  ev.events = c.events;
  ev.data.u64 = c.id;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void Relay::Watch(Conn& c) {
  const std::uint32_t events = (c.held ? 0u : EPOLLIN) | (c.want_write ? EPOLLOUT : 0u);
  if (events == c.events) return;
  c.events = events;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

bool Relay::EveryoneHasRoom() const {
  for (const Conn& to : conns_)
    if (to.fd >= 0 && !to.HasRoom()) return false;
  return true;
}

// At the end of a round, once every destination is down to the low-water mark, the held senders
// are read again, in the order in which epoll reports them.
void Relay::ReleaseHeld() {
  for (const Conn& to : conns_)
    if (to.fd >= 0 && (to.Pending() > kOutLowWater || !to.HasRoom())) return;
  for (Conn* c : held_) {
    if (c->fd < 0 || !c->held) continue;
    c->held = false;
    Watch(*c);
  }
  held_.clear();
}

void Relay::Read(Conn& c) {
  if (!EveryoneHasRoom()) {
    if (!c.held) {
      c.held = true;
      held_.push_back(&c);
      Watch(c);
    }
    return;
  }
  const ssize_t got = recv(c.fd, c.in.get() + c.in_rest, kReadSize, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) return Drop(c);
  // The frames are relayed from where they lie; only a frame cut by the end of the read is
  // moved, to the front, for the next read to complete.
  const std::uint8_t* data = c.in.get();
  std::size_t size = c.in_rest + static_cast<std::size_t>(got);
  while (size >= 2) {
    const std::size_t length = GetU16(data);
    if (length < 6) return Drop(c);
    if (length > size) break;
    Frame(c, data, length);
    if (c.fd < 0) return;
    data += length;
    size -= length;
  }
  if (size > 0 && data != c.in.get()) std::memmove(c.in.get(), data, size);
  c.in_rest = size;
}

void Relay::Frame(Conn& c, const std::uint8_t* frame, std::size_t length) {
  if (frame[length - 2] != 0xFF || frame[length - 1] != 0xFF) return Drop(c);
  const std::uint8_t type = FrameType(frame);
  const std::uint8_t code = FrameCode(frame);
  if (type == ClientNotice && c.state == 4) {
    if (code == 0) return;  // for the server itself: nothing to relay
    Conn* to = code < kMaxPlayers ? &conns_[code] : nullptr;
    if (to == nullptr || to->fd < 0 || to->state != 4 || length < 10) return Drop(c);
    std::uint8_t* at = Append(*to, length);
    if (at == nullptr) return;
    std::memcpy(at, frame, length);
    at[2] = ServerNotice;
    at[3] = c.id;
    return;
  }
  if (type != ClientRequest) return Drop(c);
  switch (code) {
    case npHello:
      if (c.state != 0) return Drop(c);
      c.state = 1;
      return Queue(c, ValueFrame(ServerResponse, npHello, c.id));
    case npVersion:
      if (c.state != 1 || length != 10) return Drop(c);
      if (FrameValue(frame) != ProtocolVersion)
        return Queue(c, ShortFrame(ServerResponse, npVersionMismatch));
      c.state = 2;
      return Queue(c, ShortFrame(ServerResponse, npVersion));
    case npPlayerInfo:
      if (c.state != 2) return Drop(c);
      for (const Conn& other : conns_)
        if (other.fd >= 0 && other.state == 4)
          Queue(c, ValueFrame(ServerResponse, npPlayerInfo, other.id));
      c.state = 3;
      return Queue(c, ValueFrame(ServerResponse, npPlayerInfo, 0));
    case npThankyou:
      if (c.state != 3) return Drop(c);
      for (Conn& other : conns_)
        if (other.fd >= 0 && other.state == 4) Queue(other, ShortFrame(JoinNotice, c.id));
      c.state = 4;
      return Queue(c, ShortFrame(ServerResponse, npThankyou));
    default:
      return;
  }
}

// Room for length bytes at the end of the destination's output, to be written before the end of
// the round. The room was made sure of before the read; a destination that has none all the same
// is dropped rather than written past its buffer.
std::uint8_t* Relay::Append(Conn& c, std::size_t length) {
  if (kOutCapacity - c.out_tail < length) {
    Drop(c);
    return nullptr;
  }
  std::uint8_t* at = c.out.get() + c.out_tail;
  c.out_tail += length;
  if (!c.dirty) {
    c.dirty = true;
    dirty_.push_back(&c);
  }
  return at;
}

void Relay::Queue(Conn& c, std::string_view bytes) {
  std::uint8_t* at = Append(c, bytes.size());
  if (at != nullptr) std::memcpy(at, bytes.data(), bytes.size());
}

void Relay::Flush(Conn& c) {
  while (c.out_head < c.out_tail) {
    const ssize_t sent = send(c.fd, c.out.get() + c.out_head, c.Pending(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return Drop(c);
    }
    c.out_head += static_cast<std::size_t>(sent);
  }
  if (c.out_head == c.out_tail) {
    c.out_head = c.out_tail = 0;
  } else if (!c.HasRoom()) {
    // What the socket did not take moves to the front, so that the next read finds room.
    std::memmove(c.out.get(), c.out.get() + c.out_head, c.Pending());
    c.out_tail = c.Pending();
    c.out_head = 0;
  }
  c.want_write = c.out_head < c.out_tail;
  Watch(c);
}

void Relay::Drop(Conn& c) {
  if (c.fd < 0) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  const bool was_negotiated = c.state == 4;
  const std::uint8_t id = c.id;
  c.fd = -1;
  c.state = 0;
  c.out_head = c.out_tail = 0;
  c.in_rest = 0;
  c.held = false;
  if (!was_negotiated) return;
  for (Conn& other : conns_)
    if (other.fd >= 0 && other.state == 4) Queue(other, ShortFrame(LeaveNotice, id));
}

}  // namespace
}  // namespace vxbench

int main(int argc, char** argv) {
  int port = 0;
  bool nagle = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--nagle") {
      nagle = true;
    } else {
      std::fprintf(stderr, "usage: bench_relay [--port N] [--nagle]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0) {
    std::perror("bench_relay: bind/listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  vxbench::Relay relay(listener, nagle);
  return relay.Run();
}
