// bench_relay: the least work a relay of the session's frames can do on this machine, as the
// yardstick for the chat server. One thread, one epoll set, large reads, and every
// connection's output of one round of events written with one call.
//
// It speaks just enough of the negotiation for the load generator: hello, version, player
// list, thank-you with join notices, leave notices; data frames for a negotiated player are
// relayed with their type and code rewritten, frames for the server's own ID 0 are dropped.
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
#include <string>
#include <vector>

#include "Wire.h"

namespace vxbench {
namespace {

constexpr int kMaxPlayers = 16;
constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::uint64_t kListenerTag = ~0ULL;

struct Conn {
  int fd = -1;
  std::uint8_t id = 0;
  int state = 0;  // 0 accepted, 1 hello, 2 version, 3 player list, 4 negotiated
  std::vector<std::uint8_t> in;
  std::size_t in_head = 0;
  std::string out;
  std::size_t out_head = 0;
  bool dirty = false;       // output added this round
  bool want_write = false;  // EPOLLOUT is armed
};

class Relay {
 public:
  Relay(int listener, bool nagle) : listener_(listener), nagle_(nagle) {}
  int Run();

 private:
  void Accept();
  void Read(Conn& c);
  void Frame(Conn& c, const std::uint8_t* frame, std::size_t length);
  void Queue(Conn& c, std::string_view bytes);
  void Flush(Conn& c);
  void Drop(Conn& c);
  void Watch(Conn& c, bool write);

  int listener_;
  bool nagle_;
  int epoll_ = -1;
  Conn conns_[kMaxPlayers];  // slot k holds player ID k; slot 0 (the relay itself) unused
  std::vector<Conn*> dirty_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kReadSize);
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
      if (c.fd >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) Read(c);
    }
    // One write per connection for everything this round produced for it.
    for (Conn* c : dirty_) {
      c->dirty = false;
      if (c->fd >= 0) Flush(*c);
    }
    dirty_.clear();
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
  c = Conn{};
  c.fd = fd;
  c.id = static_cast<std::uint8_t>(slot);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = c.id;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void Relay::Watch(Conn& c, bool write) {
  if (c.want_write == write) return;
  c.want_write = write;
  epoll_event ev{};
  ev.events = EPOLLIN | (write ? EPOLLOUT : 0u);
  ev.data.u64 = c.id;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

void Relay::Read(Conn& c) {
  const ssize_t got = recv(c.fd, buffer_.data(), buffer_.size(), 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) return Drop(c);
  if (c.in_head == c.in.size()) {
    c.in.clear();
    c.in_head = 0;
  }
  const std::uint8_t* data = buffer_.data();
  std::size_t size = static_cast<std::size_t>(got);
  // Frames that arrived whole are taken straight from the read buffer; only a frame cut by the
  // end of the read is kept.
  if (c.in.size() == c.in_head) {
    while (size >= 2) {
      const std::size_t length = GetU16(data);
      if (length < 6) return Drop(c);
      if (length > size) break;
      Frame(c, data, length);
      if (c.fd < 0) return;
      data += length;
      size -= length;
    }
    c.in.assign(data, data + size);
    c.in_head = 0;
    return;
  }
  c.in.insert(c.in.end(), data, data + size);
  while (c.in.size() - c.in_head >= 2) {
    const std::uint8_t* at = c.in.data() + c.in_head;
    const std::size_t length = GetU16(at);
    if (length < 6) return Drop(c);
    if (length > c.in.size() - c.in_head) break;
    Frame(c, at, length);
    if (c.fd < 0) return;
    c.in_head += length;
  }
}

void Relay::Frame(Conn& c, const std::uint8_t* frame, std::size_t length) {
  if (frame[length - 2] != 0xFF || frame[length - 1] != 0xFF) return Drop(c);
  const std::uint8_t type = FrameType(frame);
  const std::uint8_t code = FrameCode(frame);
  if (type == ClientNotice && c.state == 4) {
    if (code == 0) return;  // for the server itself: nothing to relay
    Conn* to = code < kMaxPlayers ? &conns_[code] : nullptr;
    if (to == nullptr || to->fd < 0 || to->state != 4 || length < 10) return Drop(c);
    const std::size_t at = to->out.size();
    to->out.append(reinterpret_cast<const char*>(frame), length);
    to->out[at + 2] = static_cast<char>(ServerNotice);
    to->out[at + 3] = static_cast<char>(c.id);
    if (!to->dirty) {
      to->dirty = true;
      dirty_.push_back(to);
    }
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

void Relay::Queue(Conn& c, std::string_view bytes) {
  c.out.append(bytes);
  if (!c.dirty) {
    c.dirty = true;
    dirty_.push_back(&c);
  }
}

void Relay::Flush(Conn& c) {
  while (c.out_head < c.out.size()) {
    const ssize_t sent =
        send(c.fd, c.out.data() + c.out_head, c.out.size() - c.out_head, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return Drop(c);
    }
    c.out_head += static_cast<std::size_t>(sent);
  }
  if (c.out_head == c.out.size()) {
    c.out.clear();
    c.out_head = 0;
  } else if (c.out_head >= 65536) {
    c.out.erase(0, c.out_head);
    c.out_head = 0;
  }
  Watch(c, c.out_head < c.out.size());
}

void Relay::Drop(Conn& c) {
  if (c.fd < 0) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  const bool was_negotiated = c.state == 4;
  const std::uint8_t id = c.id;
  c.fd = -1;
  c.state = 0;
  c.out.clear();
  c.out_head = 0;
  c.in.clear();
  c.in_head = 0;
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
