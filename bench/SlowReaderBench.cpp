// slow_reader_bench: a slow reader among flooders, against one chatserverd binary.
//
// For each reader rate (30 KB/s, 125 KB/s = 1 Mbit/s, full speed) the program starts the given
// chatserverd afresh (a copy in a temporary folder of its own, on the session's fixed port),
// joins seven clients and runs for --seconds (BENCH_SECONDS, default 15):
//
// - five flooders send 1000-byte lines as fast as the server takes them, each line to every
//   player ID present (their own included), and read everything they receive;
// - one reader, with a 64 KiB SO_RCVBUF, takes rate/10 bytes every 100 ms (at full speed it
//   reads everything);
// - one chatter sends a 100-byte line every 100 ms to everyone and reads everything.
//
// The session holds seven clients (IDs 1..7), so the flooders are five: with the reader and the
// chatter they fill it. Every line carries its sender, its sequence number and a CLOCK_MONOTONIC
// stamp; every client checks that each sender's lines arrive in order, intact and under the
// sender's ID. After the timed part every client reads at full speed until it holds every line
// meant for it (a client the server cut holds a prefix of each sender's lines). Any fault is
// printed and makes the exit status 1.
//
// One table row per rate: whether the reader was cut (a LeaveNotice for its ID at the others,
// or its connection closed), when, and when the reader itself saw its connection end; what the
// reader took (KB/s); the flood (lines a second that the flooders' sockets took, lines a second
// that reached the chatter, MB/s that reached the fast readers); the chatter's p99 and max
// latency at the readers that keep up (the flooders and the chatter itself); and the server's
// peak RSS (VmHWM). Rates are over the timed part only.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Clients.h"
#include "Processes.h"
#include "Wire.h"

namespace vxbench {
namespace {

namespace fs = std::filesystem;

constexpr int kFlooders = 5;
constexpr int kClients = kFlooders + 2;  // the flooders, the reader, the chatter
constexpr int kReaderAt = kFlooders;     // client indexes
constexpr int kChatterAt = kFlooders + 1;
constexpr std::size_t kFloodLine = 1000;  // text bytes of a line
constexpr std::size_t kChatLine = 100;
constexpr std::int64_t kChatPeriodNs = 100'000'000;
constexpr std::int64_t kReadPeriodNs = 100'000'000;  // the reader's pace
constexpr int kReaderBuffer = 64 * 1024;             // the reader's SO_RCVBUF
constexpr std::size_t kReadSize = 256 * 1024;
constexpr double kDrainSeconds = 60;  // for the lines still on their way after the timed part
constexpr int kStartTries = 1000;     // 10 ms each, for the server to listen

enum class Role { kFlooder, kReader, kChatter };

Role RoleOf(int index) {
  if (index == kReaderAt) return Role::kReader;
  if (index == kChatterAt) return Role::kChatter;
  return Role::kFlooder;
}

std::size_t LineLengthOf(int index) {
  return RoleOf(index) == Role::kChatter ? kChatLine : kFloodLine;
}

struct Options {
  std::string chatserverd;
  double seconds = 15;
  // Bytes a second the reader takes; 0 is full speed.
  std::vector<long> rates = {30'000, 125'000, 0};
};

// What one client did. Its own thread writes it; the atomics are read by the main thread
// during the run, the rest only after the thread has ended.
struct Peer {
  Client client;
  std::atomic<std::uint64_t> bytes_read{0};
  std::atomic<std::uint64_t> lines_sent{0};  // lines whose every byte the socket took
  std::atomic<bool> done_sending{false};
  std::atomic<bool> closed{false};                              // the server ended the connection
  std::array<std::atomic<std::uint64_t>, kClients> received{};  // per sender, intact, in order
  std::array<std::uint32_t, kClients> next_seq{};
  std::int64_t closed_ns = 0;
  // The counts when the timed part ended, as the client's own thread first saw its end (a
  // client that ended earlier left its final counts).
  struct Counts {
    std::uint64_t bytes_read = 0, lines_sent = 0;
    std::array<std::uint64_t, kClients> received{};
  };
  bool counted = false;
  Counts at_stop;
  void Count() {
    if (counted) return;
    counted = true;
    at_stop.bytes_read = bytes_read.load();
    at_stop.lines_sent = lines_sent.load();
    for (std::size_t s = 0; s < received.size(); ++s) at_stop.received[s] = received[s].load();
  }
  std::vector<std::int64_t> chat_latencies_ns;  // of the chatter's lines
  std::vector<std::string> faults;
};

struct Run {
  int phase = 1;
  long rate = 0;
  std::array<std::unique_ptr<Peer>, kClients> peers;
  std::array<int, kClients> ids{};  // the player ID of each client
  std::int64_t start_ns = 0, stop_ns = 0, give_up_ns = 0;
  std::atomic<bool> abort{false};
  // When any client first heard a LeaveNotice for client i (0: never).
  std::array<std::atomic<std::int64_t>, kClients> left_ns{};
  std::mutex mutex;

  int IndexOf(int id) const {
    for (int i = 0; i < kClients; ++i)
      if (ids[static_cast<std::size_t>(i)] == id) return i;
    return -1;
  }
  Peer& peer(int i) { return *peers[static_cast<std::size_t>(i)]; }
  void Fault(int me, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& faults = peer(me).faults;
    if (faults.size() < 5)
      faults.push_back("client " + std::to_string(me) + " (ID " +
                       std::to_string(ids[static_cast<std::size_t>(me)]) + "): " + text);
    abort = true;
  }
  // Every sender has finished and every line meant for client me has come; a sender that was
  // cut counts as finished, with whatever of it came.
  bool HasAll(int me) {
    Peer& p = peer(me);
    for (int s = 0; s < kClients; ++s) {
      if (RoleOf(s) == Role::kReader) continue;
      Peer& sender = peer(s);
      if (sender.closed.load()) continue;
      if (!sender.done_sending.load()) return false;
      if (p.received[static_cast<std::size_t>(s)].load() < sender.lines_sent.load()) return false;
    }
    return true;
  }
};

std::string Fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// One frame that arrived at client me; false on a fault.
bool TakeFrame(Run& run, int me, const std::uint8_t* frame, std::size_t length,
               std::int64_t arrival, std::vector<int>& present) {
  Peer& p = run.peer(me);
  const std::uint8_t type = FrameType(frame);
  const std::uint8_t code = FrameCode(frame);
  if ((type == JoinNotice || type == LeaveNotice) && length == std::size_t{kShortFrameSize}) {
    const int who = run.IndexOf(code);
    if (who < 0) {
      run.Fault(
          me, "notice of type " + std::to_string(type) + " for unknown ID " + std::to_string(code));
      return false;
    }
    if (type == LeaveNotice) {
      std::int64_t none = 0;
      run.left_ns[static_cast<std::size_t>(who)].compare_exchange_strong(none, arrival);
      present.erase(std::remove(present.begin(), present.end(), int{code}), present.end());
    }
    return true;
  }
  if (type != ServerNotice || length < kFramePayloadAt + 4 + kFooterSize) {
    run.Fault(me, "unexpected frame of type " + std::to_string(type) + ", " +
                      std::to_string(length) + " bytes");
    return false;
  }
  const int s = run.IndexOf(code);
  if (s < 0 || RoleOf(s) == Role::kReader) {
    run.Fault(me, "a line under ID " + std::to_string(code) + ", which sends none");
    return false;
  }
  if (FrameTag(frame) != 0) {
    run.Fault(me, "tag altered");
    return false;
  }
  const std::size_t payload = length - kFramePayloadAt - kFooterSize;
  const std::int32_t text_length = GetI32(frame + kFramePayloadAt);
  if (text_length < 0 || static_cast<std::size_t>(text_length) != payload - 4) {
    run.Fault(me, "text block length altered");
    return false;
  }
  const std::string_view text(reinterpret_cast<const char*>(frame + kFramePayloadAt + 4),
                              static_cast<std::size_t>(text_length));
  LineStamp stamp;
  if (text.size() != LineLengthOf(s) || !ParseLineText(text, stamp) || stamp.phase != run.phase ||
      stamp.sender != s) {
    run.Fault(me, "a line of ID " + std::to_string(code) + " altered (" +
                      std::to_string(text.size()) + " bytes)");
    return false;
  }
  std::uint32_t& due = p.next_seq[static_cast<std::size_t>(s)];
  if (stamp.seq != due) {
    run.Fault(me, std::string(stamp.seq > due ? "lost" : "duplicated or reordered") + ": line " +
                      std::to_string(stamp.seq) + " of client " + std::to_string(s) +
                      " where line " + std::to_string(due) + " was due");
    return false;
  }
  ++due;
  p.received[static_cast<std::size_t>(s)].fetch_add(1, std::memory_order_acq_rel);
  if (RoleOf(s) == Role::kChatter && RoleOf(me) != Role::kReader)
    p.chat_latencies_ns.push_back(arrival - stamp.sent_ns);
  return true;
}

// Reads at most budget bytes (and at most 16 reads); false when the connection ended or a
// fault was found.
bool ReadSome(Run& run, int me, std::size_t budget, std::vector<std::uint8_t>& buffer,
              std::vector<int>& present) {
  Peer& p = run.peer(me);
  Client& c = p.client;
  std::size_t taken = 0;
  for (int k = 0; k < 16 && taken < budget; ++k) {
    const ssize_t got =
        recv(c.fd, buffer.data(), std::min(buffer.size(), budget - taken), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      p.closed_ns = NowNs();
      p.closed.store(true);
      return false;
    }
    if (got < 0) break;
    const std::int64_t arrival = NowNs();
    taken += static_cast<std::size_t>(got);
    p.bytes_read.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    c.frames.Feed(buffer.data(), static_cast<std::size_t>(got));
    const std::uint8_t* frame = nullptr;
    std::size_t length = 0;
    FrameReader::Step step;
    while ((step = c.frames.Next(frame, length)) == FrameReader::Step::kFrame) {
      if (!TakeFrame(run, me, frame, length, arrival, present)) return false;
    }
    if (step == FrameReader::Step::kBroken) {
      run.Fault(me, "stream broken: a bad frame length or footer");
      return false;
    }
    if (static_cast<std::size_t>(got) < buffer.size()) break;
  }
  return true;
}

// The client's thread: sends and reads in its role until the timed part ends, then finishes the
// line it is sending and reads everything until it holds every line meant for it (or the run
// gives up, or the server cuts it).
void PeerLoop(Run& run, int me) {
  Peer& p = run.peer(me);
  Client& c = p.client;
  const Role role = RoleOf(me);
  std::vector<int> present(run.ids.begin(), run.ids.end());
  std::sort(present.begin(), present.end());
  std::vector<std::uint8_t> buffer(kReadSize);
  std::string out;
  std::size_t out_head = 0;
  std::deque<std::size_t> line_ends;  // where each line not yet wholly taken ends in out
  std::uint32_t seq = 0;
  std::int64_t next_chat = run.start_ns;
  std::int64_t next_read = run.start_ns;
  bool sending = role != Role::kReader;
  if (!sending) p.done_sending = true;
  // Bounded by give_up_ns: every pass waits at most 5 ms.
  while (!run.abort.load(std::memory_order_relaxed)) {
    const std::int64_t now = NowNs();
    const bool timed = now < run.stop_ns;
    if (!timed) p.Count();
    if (sending) {
      const bool idle = out_head == out.size();
      if (!timed && idle) {
        sending = false;
        p.done_sending = true;
      }
      auto add_line = [&] {
        const std::string text =
            MakeLineText(LineStamp{run.phase, me, seq, NowNs()}, LineLengthOf(me));
        for (int id : present)
          AppendDataFrame(out, ClientNotice, static_cast<std::uint8_t>(id), 0, text);
        line_ends.push_back(out.size());
        ++seq;
      };
      // A flooder makes its next line once the last one is gone; the chatter's lines come on
      // time whether the socket takes them or not (their stamps say when they were typed).
      if (timed && role == Role::kFlooder && idle) add_line();
      while (timed && role == Role::kChatter && next_chat <= now) {
        add_line();
        next_chat += kChatPeriodNs;
      }
      while (out_head < out.size()) {
        const ssize_t n =
            send(c.fd, out.data() + out_head, out.size() - out_head, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          out_head += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        p.closed_ns = NowNs();
        p.closed = true;
        return;
      }
      while (!line_ends.empty() && line_ends.front() <= out_head) {
        line_ends.pop_front();
        p.lines_sent.fetch_add(1, std::memory_order_acq_rel);
      }
      if (out_head == out.size()) {
        out.clear();
        out_head = 0;
      } else if (out_head >= kReadSize) {
        out.erase(0, out_head);
        for (auto& end : line_ends) end -= out_head;
        out_head = 0;
      }
    }
    const bool paced = role == Role::kReader && run.rate > 0 && timed;
    if (paced) {
      if (now >= next_read) {
        if (!ReadSome(run, me, static_cast<std::size_t>(run.rate / 10), buffer, present)) return;
        next_read += kReadPeriodNs;
      }
    } else if (!ReadSome(run, me, kReadSize * 16, buffer, present)) {
      return;
    }
    if (!timed && !sending && run.HasAll(me)) return;
    if (now > run.give_up_ns) return;

    std::int64_t wait_ns = 5'000'000;
    if (paced) wait_ns = std::clamp<std::int64_t>(next_read - now, 0, wait_ns);
    if (sending && role == Role::kChatter && timed)
      wait_ns = std::clamp<std::int64_t>(next_chat - now, 0, wait_ns);
    short events = paced ? 0 : POLLIN;
    if (out_head < out.size()) events = static_cast<short>(events | POLLOUT);
    // A flooder with nothing waiting makes its next line at once.
    if (sending && role == Role::kFlooder && timed && out_head == out.size()) wait_ns = 0;
    pollfd poll_fd{c.fd, events, 0};
    const timespec timeout{0, static_cast<long>(wait_ns)};
    ppoll(&poll_fd, 1, &timeout, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// The server.

struct Server {
  Child child;
  std::string dir;
};

bool StartServer(const Options& o, Server& server, std::string& error) {
  char dir_template[] = "/tmp/vexlo-slow-reader-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    error = "cannot make a temporary folder";
    return false;
  }
  server.dir = dir_template;
  // A copy of its own: its log lands beside it, and a rebuild of the original does not touch
  // the run.
  const fs::path program = fs::path(server.dir) / "chatserverd";
  std::error_code ec;
  fs::copy_file(o.chatserverd, program, ec);
  if (ec) {
    error = "cannot copy " + o.chatserverd + ": " + ec.message();
    return false;
  }
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::add, ec);
  // The port is fixed; another run may hold it for a while (at most a minute here).
  bool said = false;
  for (int k = 0; k < 600 && !PortFree(SessionPort); ++k) {
    if (!said) std::cerr << "slow_reader_bench: port " << SessionPort << " is in use; waiting\n";
    said = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  server.child = Spawn({program.string()}, {}, server.dir, server.dir + "/output.txt");
  if (server.child.pid <= 0) {
    error = "cannot start " + program.string();
    return false;
  }
  for (int k = 0; k < kStartTries; ++k) {
    if (ListensOn(server.child.pid, SessionPort)) return true;
    if (Exited(server.child)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop(server.child, SIGTERM, 10000);
  error = "chatserverd did not listen on port " + std::to_string(SessionPort) + " (see " +
          server.dir + "/output.txt)";
  return false;
}

// ---------------------------------------------------------------------------------------------
// One rate.

struct Row {
  long rate = 0;
  std::string error;  // the run could not be made at all
  std::vector<std::string> faults;
  bool reader_cut = false;
  double reader_cut_s = -1;     // when the others first heard of it, or its connection closed
  double reader_closed_s = -1;  // when the reader itself found its connection ended
  std::vector<int> others_cut;  // IDs of the other clients that were cut
  double reader_kbps = 0;
  double flood_taken_lps = 0;
  double flood_relayed_lps = 0;
  double fast_mbps = 0;
  double chat_p99_ms = -1, chat_max_ms = -1;
  std::uint64_t chat_lines = 0;
  long peak_kb = -1;
  std::string server_end;
};

std::string RateName(long rate) {
  if (rate <= 0) return "full speed";
  return Fixed(static_cast<double>(rate) / 1000.0, 0) + " KB/s";
}

Row Measure(const Options& o, long rate, int phase) {
  Row row;
  row.rate = rate;
  std::cerr << "slow_reader_bench: reader at " << RateName(rate) << "..." << std::endl;
  Server server;
  if (!StartServer(o, server, row.error)) return row;
  std::vector<Client> clients;
  std::vector<int> buffers(kClients, 0);
  buffers[kReaderAt] = kReaderBuffer;
  Run run;
  run.phase = phase;
  run.rate = rate;
  if (JoinAll(clients, kClients, SessionPort, Carriage::kFrames, row.error, buffers)) {
    for (int i = 0; i < kClients; ++i) {
      auto& slot = run.peers[static_cast<std::size_t>(i)];
      slot = std::make_unique<Peer>();
      slot->client = std::move(clients[static_cast<std::size_t>(i)]);
      run.ids[static_cast<std::size_t>(i)] = slot->client.id;
    }
    run.start_ns = NowNs() + 50'000'000;
    run.stop_ns = run.start_ns + static_cast<std::int64_t>(o.seconds * 1e9);
    run.give_up_ns = run.stop_ns + static_cast<std::int64_t>(kDrainSeconds * 1e9);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&run, i] {
        while (NowNs() < run.start_ns) std::this_thread::sleep_for(std::chrono::microseconds(200));
        PeerLoop(run, i);
      });
    for (auto& t : threads) t.join();
    row.peak_kb = StatusKb(server.child.pid, "VmHWM");
    // The rates, from the counts at the end of the timed part.
    const double seconds = o.seconds;
    std::uint64_t fast_bytes = 0, taken = 0, relayed = 0;
    for (int i = 0; i < kClients; ++i) run.peer(i).Count();
    for (int i = 0; i < kClients; ++i) {
      const Peer::Counts& at = run.peer(i).at_stop;
      if (RoleOf(i) != Role::kReader) fast_bytes += at.bytes_read;
      if (RoleOf(i) == Role::kFlooder) {
        taken += at.lines_sent;
        relayed += run.peer(kChatterAt).at_stop.received[static_cast<std::size_t>(i)];
      }
    }
    const std::uint64_t reader_bytes = run.peer(kReaderAt).at_stop.bytes_read;
    row.reader_kbps = static_cast<double>(reader_bytes) / seconds / 1000.0;
    row.flood_taken_lps = static_cast<double>(taken) / seconds;
    row.flood_relayed_lps = static_cast<double>(relayed) / seconds;
    row.fast_mbps = static_cast<double>(fast_bytes) / seconds / 1e6;

    // The checks: faults seen on the way, then (when there were none: a fault ends the run at
    // once, so the counts mean nothing) every line meant for each client that stayed.
    for (int r = 0; r < kClients; ++r)
      for (const auto& f : run.peer(r).faults) row.faults.push_back(f);
    const bool aborted = !row.faults.empty();
    std::vector<std::int64_t> latencies;
    for (int r = 0; r < kClients; ++r) {
      Peer& p = run.peer(r);
      latencies.insert(latencies.end(), p.chat_latencies_ns.begin(), p.chat_latencies_ns.end());
      const bool cut = p.closed.load() || run.left_ns[static_cast<std::size_t>(r)].load() != 0;
      if (r != kReaderAt && cut) row.others_cut.push_back(run.ids[static_cast<std::size_t>(r)]);
      for (int s = 0; s < kClients && !aborted; ++s) {
        if (RoleOf(s) == Role::kReader) continue;
        Peer& sender = run.peer(s);
        const std::uint64_t got = p.received[static_cast<std::size_t>(s)].load();
        const std::uint64_t sent = sender.lines_sent.load();
        // A cut client holds a prefix of each sender's lines (the order check saw to it), and
        // so does every client of a sender that was cut.
        const bool prefix_only =
            cut || sender.closed.load() || run.left_ns[static_cast<std::size_t>(s)].load() != 0;
        if (got == sent || (prefix_only && got < sent)) continue;
        if (row.faults.size() < 10)
          row.faults.push_back("client " + std::to_string(r) + " got " + std::to_string(got) +
                               " of the " + std::to_string(sent) + " lines of client " +
                               std::to_string(s));
      }
    }
    Peer& reader = run.peer(kReaderAt);
    const std::int64_t heard = run.left_ns[kReaderAt].load();
    row.reader_cut = reader.closed.load() || heard != 0;
    if (row.reader_cut) {
      std::int64_t at = heard != 0 ? heard : reader.closed_ns;
      if (reader.closed.load() && reader.closed_ns < at) at = reader.closed_ns;
      row.reader_cut_s = static_cast<double>(at - run.start_ns) / 1e9;
      if (reader.closed.load())
        row.reader_closed_s = static_cast<double>(reader.closed_ns - run.start_ns) / 1e9;
    }
    std::sort(latencies.begin(), latencies.end());
    row.chat_lines = latencies.size();
    if (!latencies.empty()) {
      const std::size_t at99 = std::min(latencies.size() - 1, latencies.size() * 99 / 100);
      row.chat_p99_ms = static_cast<double>(latencies[at99]) / 1e6;
      row.chat_max_ms = static_cast<double>(latencies.back()) / 1e6;
    } else {
      row.faults.push_back("no line of the chatter reached a reader that keeps up");
    }
    for (int i = 0; i < kClients; ++i) {
      Client& c = run.peer(i).client;
      if (c.fd >= 0) close(c.fd);
      c.fd = -1;
    }
  }
  if (row.peak_kb < 0) row.peak_kb = StatusKb(server.child.pid, "VmHWM");
  int status = 0;
  const bool ended = Stop(server.child, SIGTERM, 10000, &status);
  if (!ended) {
    row.server_end = "did not end within 10 s of SIGTERM (killed)";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    row.server_end = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                         : "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (!row.server_end.empty()) row.faults.push_back("chatserverd " + row.server_end);
  if (row.error.empty() && row.faults.empty()) {
    std::error_code ec;
    fs::remove_all(server.dir, ec);
  } else {
    std::cerr << "slow_reader_bench: the server's folder is kept: " << server.dir << "\n";
  }
  std::cerr << "slow_reader_bench:   reader " << (row.reader_cut ? "cut" : "not cut") << ", "
            << Fixed(row.reader_kbps, 1) << " KB/s; flood " << Fixed(row.flood_taken_lps, 0)
            << " lines/s taken, " << Fixed(row.flood_relayed_lps, 0) << " relayed; "
            << row.chat_lines << " chatter lines timed\n";
  return row;
}

std::string CutText(const Row& row) {
  std::string text = "no";
  if (row.reader_cut) {
    text = "yes, at ";
    text += Fixed(row.reader_cut_s, 1);
    text += " s";
    // What the server had written before the cut still reaches the reader at its pace.
    if (row.reader_closed_s >= 0 && row.reader_closed_s - row.reader_cut_s >= 0.1) {
      text += ", its connection ended at ";
      text += Fixed(row.reader_closed_s, 1);
      text += " s";
    }
  }
  if (!row.others_cut.empty()) {
    text += "; also cut: ID";
    for (int id : row.others_cut) {
      text += ' ';
      text += std::to_string(id);
    }
  }
  return text;
}

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--chatserverd") {
      o.chatserverd = value();
    } else if (arg == "--seconds") {
      o.seconds = std::atof(value().c_str());
    } else if (arg == "--rates") {
      o.rates.clear();
      std::istringstream rates(value());
      std::string rate;
      while (std::getline(rates, rate, ','))
        o.rates.push_back(rate == "full" ? 0 : std::atol(rate.c_str()) * 1000);
    } else {
      o.chatserverd.clear();
      break;
    }
  }
  if (o.chatserverd.empty() || o.rates.empty()) {
    std::cerr << "usage: slow_reader_bench --chatserverd PATH [--seconds S] [--rates KB,KB,full]\n"
                 "  BENCH_SECONDS sets the seconds of each run too (default 15); the rates are\n"
                 "  the reader's, in KB/s (1000 bytes), \"full\" for full speed (default\n"
                 "  30,125,full).\n";
    return 2;
  }
  if (const char* s = std::getenv("BENCH_SECONDS"); s != nullptr && std::atof(s) > 0)
    o.seconds = std::atof(s);
  o.seconds = std::clamp(o.seconds, 1.0, 600.0);
  if (o.rates.size() > 9) o.rates.resize(9);  // a line names its phase with one digit
  signal(SIGPIPE, SIG_IGN);

  std::vector<Row> rows;
  for (std::size_t k = 0; k < o.rates.size(); ++k)
    rows.push_back(Measure(o, std::max(o.rates[k], 0L), static_cast<int>(k) + 1));

  std::cout << "\nslow readers: " << o.chatserverd << ", " << kFlooders
            << " flooders (1000-byte lines, as fast as taken), 1 reader (64 KiB SO_RCVBUF), "
               "1 chatter (100-byte lines every 100 ms), "
            << Fixed(o.seconds, 0) << " s a rate\n\n"
            << "| reader rate | reader cut | reader got KB/s | flood lines/s taken | "
               "flood lines/s relayed | fast readers MB/s | chatter p99 ms | chatter max ms | "
               "peak RSS MiB |\n"
            << "|---|---|---:|---:|---:|---:|---:|---:|---:|\n";
  bool failed = false;
  for (const Row& row : rows) {
    std::cout << "| " << RateName(row.rate) << " | ";
    if (!row.error.empty() || !row.faults.empty()) {
      failed = true;
      std::cout << (row.error.empty() ? "FAULTS" : "NOT RUN: " + row.error) << " | | | | | | | |\n";
      continue;
    }
    std::cout << CutText(row) << " | " << Fixed(row.reader_kbps, 1) << " | "
              << Fixed(row.flood_taken_lps, 0) << " | " << Fixed(row.flood_relayed_lps, 0) << " | "
              << Fixed(row.fast_mbps, 1) << " | " << Fixed(row.chat_p99_ms, 1) << " | "
              << Fixed(row.chat_max_ms, 1) << " | "
              << Fixed(static_cast<double>(row.peak_kb) / 1024.0, 1) << " |\n";
  }
  for (const Row& row : rows) {
    for (const auto& f : row.faults)
      std::cout << "fault, reader at " << RateName(row.rate) << ": " << f << "\n";
  }
  std::cout << std::flush;
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace vxbench

int main(int argc, char** argv) {
  return vxbench::Main(argc, argv);
}
