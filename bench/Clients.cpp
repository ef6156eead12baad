/*
 * Connects benchmark clients to a relay on the loopback address, then drives timed load through
 * them and sums up what came back. JoinAll opens and prepares the clients one after another on the
 * calling thread, and RunLoad then gives each client a thread running ClientLoop. Those threads
 * meet in one Shared object: each publishes how many lines it has sent, and the receivers'
 * checkers supply the counts that decide whether a burst sender may go on and when a receiver is
 * finished. The run ends early on a connection fault; totals are gathered only after all threads
 * have been joined.
 */
#include "bench/Clients.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "bench/Checker.h"

namespace vxbench {
namespace {

// This one size serves three purposes: the receive buffer of a run, the limit on queued output in
// a burst, and the sent prefix at which Flush compacts its queue.
constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::int64_t kJoinTimeoutNs = 5'000'000'000;

// Turns a deadline into a poll timeout. The added 1 rounds up, so 2,500,000 ns left gives 3 ms and
// 400,000 ns gives 1 ms instead of a 0 that would make the caller spin. The cap of 1000 ms is
// harmless because the callers loop and look at the deadline again.
int WaitMs(std::int64_t deadline) {
  const std::int64_t left = deadline - NowNs();
  return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left / 1000000 + 1, 1000));
}

// On failure the descriptor stays in c.fd, so the caller has to run CloseAll to release it.
bool ConnectTo(Client& c, int port, int receive_buffer) {
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return false;
  // Before connecting, so that the window the relay may fill stays that small.
  if (receive_buffer > 0)
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  int one = 1;
  // The chat client's sockets have it too.
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect is still blocking, which gives a plain success or failure. Were O_NONBLOCK set
  // first, connect could return with EINPROGRESS and count as a failure here.
  if (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  return fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK) == 0;
}

// Used while joining, where waiting is acceptable; a run queues its bytes in Client::out and uses
// Flush instead. The deadline is looked at only when the socket takes nothing, so a send that
// makes progress is not cut off.
bool SendAll(Client& c, std::string_view bytes, std::int64_t deadline) {
  while (!bytes.empty()) {
    const ssize_t sent = send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (NowNs() > deadline) return false;
    pollfd p{c.fd, POLLOUT, 0};
    poll(&p, 1, WaitMs(deadline));
  }
  return true;
}

// Reads until bytes are there or the deadline; false when the connection ended or failed.
bool ReadSome(Client& c, std::int64_t deadline, bool lines) {
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      if (lines) {
        c.lines.Feed(buffer, static_cast<std::size_t>(got));
      } else {
        c.frames.Feed(buffer, static_cast<std::size_t>(got));
      }
      return true;
    }
    // A result of 0 is the peer's orderly close and sets no errno, so it must be tested before
    // errno is read.
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    if (NowNs() > deadline) return false;
    pollfd p{c.fd, POLLIN, 0};
    poll(&p, 1, WaitMs(deadline));
  }
}

// Returns a copy of the next whole frame. Bytes received beyond it stay in c.frames for the next
// call, so one read may serve several calls.
bool ReadFrame(Client& c, std::int64_t deadline, std::vector<std::uint8_t>& frame) {
  for (;;) {
    const std::uint8_t* at = nullptr;
    std::size_t length = 0;
    switch (c.frames.Next(at, length)) {
      case FrameReader::Step::kFrame:
        frame.assign(at, at + length);
        return true;
      case FrameReader::Step::kBroken:
        return false;
      case FrameReader::Step::kNeedMore:
        if (!ReadSome(c, deadline, false)) return false;
        break;
    }
  }
}

// The size is compared first, so that the type and code are read only from a frame of the expected
// length.
bool IsShort(const std::vector<std::uint8_t>& f, std::uint8_t type, std::uint8_t code) {
  return f.size() == std::size_t{kShortFrameSize} && FrameType(f.data()) == type &&
         FrameCode(f.data()) == code;
}

// The negotiation of one client; known holds the IDs of the clients that joined before it.
bool Negotiate(Client& c, const std::set<int>& known, std::string& error) {
  // One deadline covers the whole negotiation, not each answer.
  const std::int64_t deadline = NowNs() + kJoinTimeoutNs;
  std::vector<std::uint8_t> f;
  auto fail = [&](const std::string& what) {
    error = "client " + std::to_string(c.index) + ": " + what;
    return false;
  };
  if (!SendAll(c, ShortFrame(ClientRequest, npHello), deadline) || !ReadFrame(c, deadline, f))
    return fail("no answer to hello");
  // A full session answers with a short frame. It has to be recognised before the size check
  // below, which would report it as an unexpected answer.
  if (IsShort(f, ServerResponse, npPlayerMax)) return fail("the session is full");
  if (f.size() != std::size_t{kValueFrameSize} || FrameType(f.data()) != ServerResponse ||
      FrameCode(f.data()) != npHello)
    return fail("unexpected answer to hello");
  c.id = FrameValue(f.data());
  if (!SendAll(c, ValueFrame(ClientRequest, npVersion, ProtocolVersion), deadline) ||
      !ReadFrame(c, deadline, f) || !IsShort(f, ServerResponse, npVersion))
    return fail("version not accepted");
  if (!SendAll(c, ShortFrame(ClientRequest, npPlayerInfo), deadline))
    return fail("player list request not sent");
  std::set<int> listed;
  // The list is a series of value frames closed by the value 0. The 17 passes leave room for 16
  // IDs and that closing 0.
  for (int k = 0; k <= 16; ++k) {
    if (!ReadFrame(c, deadline, f) || f.size() != std::size_t{kValueFrameSize} ||
        FrameType(f.data()) != ServerResponse || FrameCode(f.data()) != npPlayerInfo)
      return fail("bad player list");
    const std::int32_t id = FrameValue(f.data());
    if (id == 0) break;
    listed.insert(id);
  }
  // Clients join strictly one after another, so the list must match the earlier clients exactly.
  // This client's own ID is not in known, and a relay that listed it would fail here.
  if (listed != known) return fail("player list does not name the clients that joined before");
  if (!SendAll(c, ShortFrame(ClientRequest, npThankyou), deadline) || !ReadFrame(c, deadline, f) ||
      !IsShort(f, ServerResponse, npThankyou))
    return fail("thank-you not answered");
  return true;
}

// A byte relay has no negotiation: every client says hello until each has heard all others,
// so that no line is sent before the relay knows every receiver.
bool LinesBarrier(std::vector<Client>& clients, std::string& error) {
  const std::int64_t deadline = NowNs() + kJoinTimeoutNs;
  // heard[i] holds the indices whose hello reached client i. As a set it ignores the repeats that
  // come from saying hello in every round.
  std::vector<std::set<int>> heard(clients.size());
  // With the 20 ms sleep in each round, 250 rounds take at least 5 s, about as long as the
  // deadline allows.
  for (int round = 0; round < 250; ++round) {
    bool all = true;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      // A client does not hear itself, so with 3 clients each needs 2 entries. A single client
      // passes at once.
      if (heard[i].size() + 1 < clients.size()) all = false;
    }
    if (all) {
      // The last hello lines are read here, so that the runs see none.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (auto& c : clients) {
        std::uint8_t buffer[4096];
        for (int k = 0; k < 256 && recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++k) {
        }
        // A fresh reader also drops any unfinished line, which would otherwise be joined to the
        // first line of a run.
        c.lines = LineReader{};
      }
      return true;
    }
    if (NowNs() > deadline) break;
    // All clients speak before any is read, so one sleep serves the whole round.
    for (auto& c : clients) {
      if (!SendAll(c, "hi " + std::to_string(c.index) + "\n", deadline)) {
        error = "hello line not sent";
        return false;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      std::uint8_t buffer[4096];
      for (int k = 0; k < 64; ++k) {
        const ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Nothing to read and a closed connection are treated alike here; a lost connection shows
        // up as a failed send or as the timeout.
        if (got <= 0) break;
        c.lines.Feed(buffer, static_cast<std::size_t>(got));
      }
      // Only hello lines come before the first run; the runs skip the late ones.
      std::string_view line;
      while (c.lines.Next(line)) {
        if (line.substr(0, 3) == "hi ")
          heard[i].insert(std::atoi(std::string(line.substr(3)).c_str()));
      }
    }
  }
  error = "the relay did not connect every client with every other in time";
  return false;
}

// Reads lines until one contains what; false at the deadline or the end of the connection.
bool ReadIrcUntil(Client& c, std::int64_t deadline, std::string_view what) {
  // Lines before the match are dropped, while lines after it stay in c.lines for the next call.
  for (;;) {
    std::string_view line;
    while (c.lines.Next(line)) {
      if (line.find(what) != std::string_view::npos) return true;
    }
    if (!ReadSome(c, deadline, true)) return false;
  }
}

// Registers the client under the nick cN and joins the channel.
bool IrcJoin(Client& c, std::string& error) {
  const std::int64_t deadline = NowNs() + kJoinTimeoutNs;
  const std::string nick = "c" + std::to_string(c.index);
  auto fail = [&](const std::string& what) {
    error = "client " + std::to_string(c.index) + ": " + what;
    return false;
  };
  // Numeric 001 is the server's welcome and 366 ends the channel's name list, so waiting for them
  // in this order means that registration is complete before JOIN is sent and the join before the
  // function returns. The spaces keep the digits from matching inside a longer word.
  if (!SendAll(c, "NICK " + nick + "\r\nUSER " + nick + " 0 * :" + nick + "\r\n", deadline) ||
      !ReadIrcUntil(c, deadline, " 001 "))
    return fail("not registered");
  if (!SendAll(c, std::string("JOIN ") + kIrcChannel + "\r\n", deadline) ||
      !ReadIrcUntil(c, deadline, " 366 "))
    return fail("channel not joined");
  return true;
}

}  // namespace

bool JoinAll(std::vector<Client>& clients, int count, int port, Carriage carriage,
             std::string& error, const std::vector<int>& receive_buffers) {
  // Clearing does not close descriptors, since Client has no destructor that would do so. Clients
  // of an earlier join must go through CloseAll first.
  clients.clear();
  // All entries exist from the start with fd -1, so CloseAll can be called after a failure at any
  // point and skips those not yet opened.
  clients.resize(static_cast<std::size_t>(count));
  std::set<int> known;
  for (int i = 0; i < count; ++i) {
    Client& c = clients[static_cast<std::size_t>(i)];
    c.index = i;
    const int receive_buffer = static_cast<std::size_t>(i) < receive_buffers.size()
                                   ? receive_buffers[static_cast<std::size_t>(i)]
                                   : 0;
    if (!ConnectTo(c, port, receive_buffer)) {
      error = "client " + std::to_string(i) + ": cannot connect to port " + std::to_string(port);
      CloseAll(clients);
      return false;
    }
    if (carriage == Carriage::kFrames) {
      if (!Negotiate(c, known, error)) {
        CloseAll(clients);
        return false;
      }
      // Added only after its own negotiation, so that the set names just the clients before the
      // next one.
      known.insert(c.id);
    }
    if (carriage == Carriage::kIrc && !IrcJoin(c, error)) {
      CloseAll(clients);
      return false;
    }
  }
  if (carriage == Carriage::kIrc) {
    // The later clients' joins are announced to the earlier ones: read and forget them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& c : clients) {
      std::uint8_t buffer[4096];
      for (int k = 0; k < 256 && recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++k) {
      }
      c.lines = LineReader{};
    }
  }
  if (carriage == Carriage::kLines && !LinesBarrier(clients, error)) {
    CloseAll(clients);
    return false;
  }
  return true;
}

void CloseAll(std::vector<Client>& clients) {
  for (auto& c : clients) {
    if (c.fd >= 0) close(c.fd);
    // Resetting the descriptor makes a second call harmless and prevents closing a number the
    // system has since given to something else.
    c.fd = -1;
  }
}

namespace {

// State of one run, shared by all client threads. The carriage, spec, destinations and times are
// set before the threads start and only read afterwards. Each checker is fed by its own receiver's
// thread, while other threads read its counts to work out their windows.
struct Shared {
  Carriage carriage;
  RunSpec spec;
  std::vector<int> destinations;  // every player ID, ascending: 0 and each client's
  std::vector<std::unique_ptr<ReceiverCheck>> checks;
  // Entry i is written only by client i's thread and read by the others. It counts lines, not
  // frames, so a line copied to several player IDs adds 1.
  std::atomic<std::uint64_t> sent[kMaxClients] = {};
  std::atomic<bool> done_sending[kMaxClients] = {};
  std::atomic<std::int64_t> last_arrival{0};
  std::atomic<bool> abort{false};
  std::int64_t start_ns = 0, stop_ns = 0, give_up_ns = 0;
  std::mutex mutex;
  std::vector<std::string> io_faults;

  // Records the fault and raises abort, which every client loop tests at the start of a pass, so
  // one failed connection ends the run for all.
  void IoFault(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    io_faults.push_back(text);
    abort = true;
  }
  // Lines of this sender still on their way to some receiver. A byte relay does not keep
  // every line whole, so there a receiver's backlog of lines of any shape is shared out among
  // the senders.
  std::uint64_t InFlight(int sender) const {
    // The slowest receiver decides: with 100 lines sent and receivers at 100, 90 and 97, the
    // result is 10. Since least starts at mine, a receiver count that has already moved past this
    // snapshot cannot make the subtraction wrap.
    const std::uint64_t mine = sent[sender].load();
    if (carriage != Carriage::kLines) {
      std::uint64_t least = mine;
      for (const auto& r : checks)
        if (r->Expects(sender)) least = std::min(least, r->ReceivedFrom(sender));
      return mine - least;
    }
    std::uint64_t most = 0;
    for (std::size_t r = 0; r < checks.size(); ++r) {
      if (static_cast<int>(r) != sender) most = std::max(most, Missing(r));
    }
    // The largest backlog is divided by the number of senders feeding a receiver. With 3 clients
    // and 10 lines missing at the worst receiver, each sender is charged 5. The lower bound of 1
    // avoids dividing by zero when there is one client.
    return most / std::max<std::size_t>(checks.size() - 1, 1);
  }
  // Byte relay: lines meant for receiver r that have not arrived in any shape.
  std::uint64_t Missing(std::size_t r) const {
    std::uint64_t meant = 0;
    for (std::size_t s = 0; s < checks.size(); ++s)
      if (checks[r]->Expects(static_cast<int>(s))) meant += sent[s].load();
    const std::uint64_t arrived = checks[r]->Arrived();
    // Arrived is read after the sent counts and may include newer lines or repeated ones, so it
    // can exceed meant; the unsigned difference is then held at 0.
    return meant > arrived ? meant - arrived : 0;
  }
  bool AllReceived(int receiver) const {
    const auto r = static_cast<std::size_t>(receiver);
    // The sent counts are final only once every sender is done. Comparing earlier could let a
    // receiver leave during a lull while lines are still to come.
    for (std::size_t s = 0; s < checks.size(); ++s)
      if (!done_sending[s].load()) return false;
    if (carriage == Carriage::kLines) return Missing(r) == 0;
    for (std::size_t s = 0; s < checks.size(); ++s) {
      if (checks[r]->Expects(static_cast<int>(s)) &&
          checks[r]->ReceivedFrom(static_cast<int>(s)) < sent[s].load())
        return false;
    }
    return true;
  }
};

void AppendLine(const Shared& shared, std::string& out, const std::string& text) {
  if (shared.carriage == Carriage::kLines) {
    out += text;
    out += '\n';
    return;
  }
  if (shared.carriage == Carriage::kIrc) {
    out += "PRIVMSG ";
    out += kIrcChannel;
    out += " :";
    out += text;
    out += "\r\n";
    return;
  }
  // One text becomes a separate frame for each destination, so the queue grows by the frame size
  // times the number of destinations.
  for (int id : shared.destinations)
    AppendDataFrame(out, ClientNotice, static_cast<std::uint8_t>(id), 0, text);
}

// Sends what the socket takes; false when the connection failed.
bool Flush(Client& c) {
  // Whatever the socket refuses stays queued from out_head on, so a frame cut by a partial send
  // continues exactly where it stopped. A full socket is therefore success, not failure.
  while (c.out_head < c.out.size()) {
    const ssize_t sent =
        send(c.fd, c.out.data() + c.out_head, c.out.size() - c.out_head, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return false;
    }
    c.out_head += static_cast<std::size_t>(sent);
  }
  if (c.out_head == c.out.size()) {
    c.out.clear();
    // Moving the tail after every partial send would be costly, so the sent prefix is erased only
    // once it reaches 256 KiB or, above, when the queue is empty.
    c.out_head = 0;
  } else if (c.out_head >= kReadSize) {
    c.out.erase(0, c.out_head);
    c.out_head = 0;
  }
  return true;
}

// Each pass queues the lines that are due, flushes, tests for the end, waits on the socket and
// reads. The thread leaves when all senders are done and its own lines are in, when give_up_ns has
// passed, or on a fault.
void ClientLoop(Shared& shared, Client& c) {
  const RunSpec& spec = shared.spec;
  const int me = c.index;
  ReceiverCheck& check = *shared.checks[static_cast<std::size_t>(me)];
  std::vector<std::uint8_t> buffer(kReadSize);
  std::uint32_t seq = 0;
  // A rate of 500 gives 2,000,000 ns between lines. A rate of 0 or below is treated as 1, which
  // avoids dividing by zero.
  const std::int64_t period = 1000000000LL / std::max(spec.rate, 1);
  // Independent people do not type in step: the clients' ticks are spread over one period
  // (unless the run asks for the worst case, every client sending at the same instant).
  std::int64_t next_send =
      shared.start_ns +
      (spec.lockstep ? 0 : period * me / static_cast<std::int64_t>(shared.checks.size()));
  bool sending = true;
  // Bounded by give_up_ns: every pass waits at most until the next send or 1 ms.
  while (!shared.abort.load(std::memory_order_relaxed)) {
    std::int64_t now = NowNs();
    if (sending && now >= shared.stop_ns) {
      sending = false;
      // The final count goes out before the flag, because AllReceived trusts sent as soon as it
      // sees done_sending.
      shared.sent[me].store(seq);
      shared.done_sending[me].store(true);
    }
    if (sending && spec.load == Load::kSteady) {
      // Overdue ticks are made up at once: a thread 5 ms behind with a 2 ms period sends 3 lines.
      // As next_send moves by whole periods and not from now, delays do not lower the average
      // rate.
      while (next_send <= now && next_send < shared.stop_ns) {
        // The time stamp is taken once, before the first copy is sent, so the latency of a later
        // destination includes the sends ahead of it.
        const std::string text =
            MakeLineText(LineStamp{spec.phase, me, seq, NowNs()}, spec.text_length);
        if (shared.carriage != Carriage::kFrames) {
          AppendLine(shared, c.out, text);
        } else {
          // As the chat client does: one send per player ID, in ascending order.
          for (int id : shared.destinations) {
            AppendDataFrame(c.out, ClientNotice, static_cast<std::uint8_t>(id), 0, text);
            if (!Flush(c)) return shared.IoFault("client " + std::to_string(me) + ": send failed");
          }
        }
        ++seq;
        shared.sent[me].store(seq);
        next_send += period;
      }
    } else if (sending) {
      const std::uint64_t window = static_cast<std::uint64_t>(spec.window);
      // Two limits apply: unsent bytes below 256 KiB, and fewer lines on their way than the
      // window. The second is worked out anew for every line from the receivers' progress, so the
      // slowest one holds the sender back.
      while (c.out.size() - c.out_head < kReadSize && shared.InFlight(me) < window) {
        AppendLine(shared, c.out,
                   MakeLineText(LineStamp{spec.phase, me, seq, NowNs()}, spec.text_length));
        ++seq;
        shared.sent[me].store(seq);
      }
    }
    // Runs on every pass, also after sending has ended, since bytes may still be queued then.
    if (!Flush(c)) return shared.IoFault("client " + std::to_string(me) + ": send failed");
    if (!sending && shared.AllReceived(me)) return;
    // Time is up for lines that never came; the receiver leaves and the comparison with the sent
    // counts is left to VerifyRun.
    if (now > shared.give_up_ns) return;

    // While draining, the last sender finishing does not wake this socket, so the wait is kept to
    // 1 ms. A burst sender whose window is full has the same problem, as it is other threads'
    // progress that opens the window, and looks again after 200 µs.
    std::int64_t wait_ns = 1000000;
    if (sending && spec.load == Load::kSteady) wait_ns = std::max<std::int64_t>(next_send - now, 0);
    if (sending && spec.load == Load::kBurst)
      wait_ns = shared.InFlight(me) < static_cast<std::uint64_t>(spec.window) &&
                        c.out_head == c.out.size()
                    ? 0
                    : 200000;
    // POLLOUT is asked for only with bytes queued. An idle socket is nearly always writable and
    // would otherwise end every wait at once.
    pollfd p{c.fd, static_cast<short>(POLLIN | (c.out_head < c.out.size() ? POLLOUT : 0)), 0};
    const timespec timeout{static_cast<time_t>(wait_ns / 1000000000LL),
                           static_cast<long>(wait_ns % 1000000000LL)};
    if (ppoll(&p, 1, &timeout, nullptr) <= 0) continue;
    // Readable data is taken before errors are considered, so lines that arrived ahead of a
    // hang-up are still checked. A wake for POLLOUT alone goes back to the Flush at the top of the
    // next round.
    if ((p.revents & POLLIN) == 0) {
      if ((p.revents & (POLLERR | POLLHUP)) != 0)
        return shared.IoFault("client " + std::to_string(me) + ": connection failed");
      continue;
    }
    // At most 8 reads of 256 KiB, or 2 MiB, are taken per wake, so that a fast relay cannot keep
    // this client from sending on time.
    for (int k = 0; k < 8; ++k) {
      const ssize_t got = recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got == 0) return shared.IoFault("client " + std::to_string(me) + ": relay closed");
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        return shared.IoFault("client " + std::to_string(me) + ": receive failed");
      }
      // Taken before parsing, so the checker's own work on this block is not counted as latency.
      // All lines of one read share this time.
      const std::int64_t arrival = NowNs();
      const auto size = static_cast<std::size_t>(got);
      if (shared.carriage == Carriage::kLines) {
        c.lines.Feed(buffer.data(), size);
        std::string_view line;
        while (c.lines.Next(line)) check.OnLine(line, arrival);
      } else if (shared.carriage == Carriage::kIrc) {
        // ":nick!user@host PRIVMSG #bench :text"; anything else the server says is not a line.
        c.lines.Feed(buffer.data(), size);
        std::string_view line;
        const std::string marker = std::string(" PRIVMSG ") + kIrcChannel + " :";
        while (c.lines.Next(line)) {
          // IRC ends lines with CR LF; a CR left at the end would make the text one byte longer
          // than what was sent.
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          const std::size_t at = line.find(marker);
          if (at != std::string_view::npos) check.OnLine(line.substr(at + marker.size()), arrival);
        }
      } else {
        c.frames.Feed(buffer.data(), size);
        const std::uint8_t* frame = nullptr;
        std::size_t length = 0;
        FrameReader::Step step;
        while ((step = c.frames.Next(frame, length)) == FrameReader::Step::kFrame)
          check.OnFrame(frame, length, arrival);
        // Once a frame boundary is wrong, the start of the next frame is unknown, so the reading
        // stops instead of searching for it.
        if (step == FrameReader::Step::kBroken) {
          check.OnBrokenStream("bad frame length or footer");
          return shared.IoFault("client " + std::to_string(me) + ": stream broken");
        }
      }
      // Raises the shared time to the maximum over all threads. A failed exchange reloads last,
      // and the loop ends as soon as another thread has stored a later time.
      std::int64_t last = shared.last_arrival.load();
      while (last < arrival && !shared.last_arrival.compare_exchange_weak(last, arrival)) {
      }
      // A read that did not fill the buffer has most likely emptied the socket, which saves a
      // further call.
      if (static_cast<std::size_t>(got) < buffer.size()) break;
    }
  }
}

}  // namespace

// The clients must be as JoinAll left them, with index equal to position, since the index selects
// both the checker and the sent counter.
RunResult RunLoad(std::vector<Client>& clients, Carriage carriage, const RunSpec& spec) {
  Shared shared;
  shared.carriage = carriage;
  shared.spec = spec;
  CheckSetup setup;
  setup.phase = spec.phase;
  setup.clients = static_cast<int>(clients.size());
  setup.self_delivery = carriage == Carriage::kFrames;  // a byte relay does not echo
  setup.byte_relay = carriage == Carriage::kLines;
  setup.text_length = spec.text_length;
  if (carriage == Carriage::kFrames) {
    shared.destinations.push_back(0);
    for (const auto& c : clients) {
      // sender_ids keeps the order of the clients, so that a sender's index finds its ID; only
      // destinations is sorted.
      setup.sender_ids.push_back(c.id);
      shared.destinations.push_back(c.id);
    }
    std::sort(shared.destinations.begin(), shared.destinations.end());
  }
  for (const auto& c : clients) {
    shared.checks.push_back(std::make_unique<ReceiverCheck>(setup, c.index));
    shared.checks.back()->KeepLatencies(spec.load == Load::kSteady);
  }
  // The start lies 20 ms ahead so that the threads can be created first and begin together.
  shared.start_ns = NowNs() + 20'000'000;
  shared.stop_ns = shared.start_ns + static_cast<std::int64_t>(spec.seconds * 1e9);
  shared.give_up_ns = shared.stop_ns + static_cast<std::int64_t>(spec.drain_seconds * 1e9);
  // Starting from start_ns makes the measured duration 0 if nothing arrives.
  shared.last_arrival = shared.start_ns;
  std::vector<std::thread> threads;
  for (auto& c : clients)
    threads.emplace_back([&shared, &c] {
      while (NowNs() < shared.start_ns) std::this_thread::yield();
      ClientLoop(shared, c);
    });
  // The checkers, latencies and io_faults are read without a lock below, which is sound only after
  // every thread has ended.
  for (auto& t : threads) t.join();

  RunResult result;
  std::vector<std::uint64_t> sent;
  for (std::size_t s = 0; s < clients.size(); ++s) {
    sent.push_back(shared.sent[s].load());
    result.lines_sent += sent.back();
  }
  result.faults = VerifyRun(shared.checks, sent, &result.fault_count);
  for (const auto& text : shared.io_faults) {
    ++result.fault_count;
    // Only the list stops at 8 entries; fault_count goes on counting, and ok depends on the count.
    if (result.faults.size() < 8) result.faults.push_back(text);
  }
  result.ok = result.fault_count == 0;
  for (const auto& r : shared.checks) {
    result.expected += r->Expected(sent);
    result.broken += r->Broken();
    result.reordered += r->Reordered();
    result.duplicated += r->Duplicated();
    result.delivered += r->Total();
    // Only a byte relay can deliver lines in pieces, so for the other carriages the intact lines
    // stand for the arrived ones.
    result.arrived += r->byte_relay() ? r->Arrived() : r->Total();
    result.latencies_ns.insert(result.latencies_ns.end(), r->latencies().begin(),
                               r->latencies().end());
  }
  result.seconds = static_cast<double>(shared.last_arrival.load() - shared.start_ns) / 1e9;
  return result;
}

}  // namespace vxbench
