// The relay under floods, against the real chatserverd over loopback: players that send long
// lines as fast as the server takes them, readers that read at their own pace, a reader that
// stops, and a player who chats beside it all. Each player is a raw protocol client on a thread
// of its own; every line carries its sender's sequence number and a time stamp, so every reader
// checks that it gets every line, intact and in order, and how late.
//
// `make test` runs each flood for 3 s; VEXLO_FAULT_LOAD_SCALE=N (N > 1) runs them for 20 s.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>

#include "VXNetworkLibrary.h"
#include "tests/ProgramProcess.h"
#include "tests/RawProtocol.h"

namespace {

using namespace vexlo::raw;
using vexlo::testing::ProgramOptions;
using vexlo::testing::ProgramProcess;

constexpr int kPlayers = 8;  // IDs 1..7 are clients; index 0 unused

int FloodSeconds() {
  const char* scale = std::getenv("VEXLO_FAULT_LOAD_SCALE");
  return scale != nullptr && std::atoi(scale) > 1 ? 20 : 3;
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

enum class Reading { kAll, kSlow, kNever };

struct Plan {
  std::vector<int> to;    // the IDs each line goes to, one frame each
  std::size_t line = 0;   // payload bytes; 0 sends nothing
  milliseconds every{0};  // 0: as fast as the socket takes them
  Reading reading = Reading::kAll;
  std::size_t read_rate = 640 * 1024;  // kSlow: bytes a second, taken every 100 ms
};

// What a reader saw of one sender's lines.
struct FromSender {
  std::int64_t next = 0;            // the sequence number expected next
  std::int64_t worst_delay_ns = 0;  // the latest line's delay
};

class Player {
 public:
  Player(int id, Plan plan) : id_(id), plan_(std::move(plan)) {}

  int id() const { return id_; }
  const Plan& plan() const { return plan_; }
  RawClient& client() { return client_; }

  // The player's run: sending and reading until flood_end, then the rest of its current line,
  // then reading until it has what every sender says it sent (or the deadline).
  void Run(Clock::time_point flood_end, Clock::time_point deadline,
           const std::array<std::atomic<std::int64_t>, kPlayers>& sent_lines,
           const std::atomic<int>& senders_done) {
    const int fd = client_.fd();
    auto next_line = Clock::now();
    auto next_read = Clock::now();
    bool flooding = true;
    while (fault_.empty() && Clock::now() < deadline) {
      const auto now = Clock::now();
      if (flooding && now >= flood_end) flooding = false;
      // Sending: a new line only while flooding, the rest of one always.
      if (out_done_ == out_.size() && flooding && plan_.line > 0 &&
          (plan_.every.count() == 0 || now >= next_line)) {
        NextLine();
        next_line = now + plan_.every;
      }
      if (out_done_ < out_.size()) {
        const ssize_t n =
            send(fd, out_.data() + out_done_, out_.size() - out_done_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) out_done_ += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          Fail("send failed");
          return;
        }
        if (out_done_ == out_.size()) sent_.store(seq_);
      }
      if (!flooding && out_done_ == out_.size() && !published_) {
        published_ = true;
        ++finished_;
      }
      // Reading: everything, 64 KiB every 100 ms, or nothing.
      if (plan_.reading == Reading::kAll || (plan_.reading == Reading::kSlow && !flooding)) {
        if (!ReadSome(fd, 1 << 20)) return;
      } else if (plan_.reading == Reading::kSlow && now >= next_read) {
        if (!ReadSome(fd, plan_.read_rate / 10)) return;
        next_read += milliseconds(100);
      }
      if (published_ && senders_done.load() == Senders() &&
          (plan_.reading == Reading::kNever || HasAll(sent_lines)))
        return;
      pollfd p{fd, static_cast<short>(out_done_ < out_.size() ? POLLOUT : 0), 0};
      if (plan_.reading == Reading::kAll || !flooding) p.events |= POLLIN;
      poll(&p, 1, flooding && plan_.every.count() == 0 && out_done_ < out_.size() ? 5 : 2);
    }
    if (fault_.empty() && plan_.reading != Reading::kNever && !HasAll(sent_lines))
      Fail("lines missing at the end");
  }

  // Lines whose last byte has left this player.
  std::int64_t Sent() const { return sent_.load(); }
  bool Finished() const { return finished_.load() != 0; }
  const std::string& fault() const { return fault_; }
  const std::vector<int>& left() const { return left_; }
  Clock::time_point first_left() const { return first_left_; }
  const FromSender& from(int sender) const { return from_[static_cast<std::size_t>(sender)]; }
  long long bytes_read() const { return bytes_read_; }

  // The player counts as a sender of lines to reader.
  static int senders_;
  static int Senders() { return senders_; }

  // Every line each sender has sent this player has come, once all have said how many.
  bool HasAll(const std::array<std::atomic<std::int64_t>, kPlayers>& sent_lines) const {
    for (int s = 1; s < kPlayers; ++s) {
      if (!to_me_[static_cast<std::size_t>(s)]) continue;
      if (from_[static_cast<std::size_t>(s)].next < sent_lines[static_cast<std::size_t>(s)])
        return false;
    }
    return true;
  }
  void ExpectFrom(int sender) { to_me_[static_cast<std::size_t>(sender)] = true; }

 private:
  // The bytes of a line of size from sender, after its time stamp; made once per size.
  const std::string& Pattern(int sender, std::size_t size) {
    std::string& bytes = patterns_[{sender, size}];
    if (bytes.size() != size) {
      bytes.assign(size, '\0');
      for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((static_cast<std::size_t>(sender) * 31 + i * 7) & 0xFF);
    }
    return bytes;
  }

  void NextLine() {
    std::string payload = Pattern(id_, plan_.line);
    const std::int64_t stamp = NowNs();
    std::memcpy(payload.data(), &stamp, std::min<std::size_t>(8, payload.size()));
    out_.clear();
    out_done_ = 0;
    for (int to : plan_.to)
      out_ += DataFrame(kClientNotice, to, static_cast<std::int32_t>(seq_), payload);
    ++seq_;
  }

  bool ReadSome(int fd, std::size_t most) {
    std::size_t taken = 0;
    char buffer[65536];
    while (taken < most) {
      const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, most - taken), MSG_DONTWAIT);
      if (n == 0) return Fail("the server ended the connection");
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        return Fail("the connection broke");
      }
      in_.append(buffer, static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
      bytes_read_ += n;
    }
    std::size_t at = 0;
    while (in_.size() - at >= 6) {
      const auto length = static_cast<std::size_t>(GetU16(in_, at));
      if (length < 6 || in_.size() - at < length) break;
      if (!Take(in_.substr(at, length))) return false;
      at += length;
    }
    in_.erase(0, at);
    return true;
  }

  bool Take(const std::string& frame) {
    if (IsNotice(frame)) {
      if (TypeOf(frame) == kLeaveNotice) {
        if (left_.empty()) first_left_ = Clock::now();
        left_.push_back(CodeOf(frame));
      }
      return true;
    }
    if (TypeOf(frame) != kServerNotice || frame.size() < 18) return Fail("odd frame " + Hex(frame));
    const int sender = CodeOf(frame);
    if (sender < 1 || sender >= kPlayers) return Fail("line from ID " + std::to_string(sender));
    FromSender& from = from_[static_cast<std::size_t>(sender)];
    const std::int32_t seq = GetI32(frame, 4);
    if (seq != from.next)
      return Fail("line " + std::to_string(seq) + " of " + std::to_string(sender) + " where line " +
                  std::to_string(from.next) + " was due");
    std::string payload = frame.substr(8, frame.size() - 10);
    std::int64_t stamp = 0;
    std::memcpy(&stamp, payload.data(), 8);
    const std::string& expected = Pattern(sender, payload.size());
    if (std::memcmp(payload.data() + 8, expected.data() + 8, payload.size() - 8) != 0)
      return Fail("line " + std::to_string(seq) + " of " + std::to_string(sender) + " altered");
    from.worst_delay_ns = std::max(from.worst_delay_ns, NowNs() - stamp);
    ++from.next;
    return true;
  }

  bool Fail(const std::string& why) {
    if (fault_.empty()) fault_ = "player " + std::to_string(id_) + ": " + why;
    return false;
  }

  const int id_;
  const Plan plan_;
  RawClient client_;
  std::string out_;
  std::size_t out_done_ = 0;
  std::int64_t seq_ = 0;
  std::atomic<std::int64_t> sent_{0};
  std::atomic<int> finished_{0};
  bool published_ = false;
  std::string in_;
  std::array<FromSender, kPlayers> from_{};
  std::array<bool, kPlayers> to_me_{};
  std::vector<int> left_;
  Clock::time_point first_left_{};
  long long bytes_read_ = 0;
  std::string fault_;
  std::map<std::pair<int, std::size_t>, std::string> patterns_;
};
int Player::senders_ = 0;

class RelayFairnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(server_.WaitForOutput("hosting a session")) << server_.Errors();
  }
  void TearDown() override { EXPECT_EQ(server_.StopWith(SIGTERM), "exit 0"); }

  // Joins one player per plan (IDs 1, 2, ... in order), floods for the given time, lets every
  // reader catch up, and returns the players. A fault of any player fails the test.
  std::vector<std::unique_ptr<Player>> Play(const std::vector<Plan>& plans,
                                            std::chrono::seconds flood) {
    std::vector<std::unique_ptr<Player>> players;
    const auto join_deadline = Clock::now() + milliseconds(10000);
    for (std::size_t k = 0; k < plans.size(); ++k) {
      players.push_back(std::make_unique<Player>(static_cast<int>(k) + 1, plans[k]));
      Player& p = *players.back();
      const int buffer = plans[k].reading == Reading::kAll ? 0 : 64 * 1024;
      EXPECT_TRUE(p.client().Connect(join_deadline, buffer));
      const Joined joined = Negotiate(p.client(), join_deadline);
      EXPECT_EQ(joined.kind, Joined::kJoined) << joined.why;
      EXPECT_EQ(joined.id, p.id());
    }
    // The join notices of later players reach the earlier ones before the flood starts.
    Player::senders_ = 0;
    for (auto& p : players) {
      if (p->plan().line > 0) ++Player::senders_;
      for (int to : p->plan().to) {
        Player* reader = to >= 1 && to <= static_cast<int>(players.size())
                             ? players[static_cast<std::size_t>(to - 1)].get()
                             : nullptr;
        if (reader != nullptr) reader->ExpectFrom(p->id());
      }
    }
    std::array<std::atomic<std::int64_t>, kPlayers> sent_lines{};
    std::atomic<int> senders_done{0};
    const auto start = Clock::now();
    flood_start_ = start;
    const auto flood_end = start + flood;
    const auto deadline = flood_end + milliseconds(60000);
    std::vector<std::thread> threads;
    for (auto& p : players)
      threads.emplace_back(
          [&, q = p.get()] { q->Run(flood_end, deadline, sent_lines, senders_done); });
    // Publishes each sender's count once its last line has left it.
    std::array<bool, kPlayers> published{};
    for (;;) {
      bool all = true;
      for (auto& p : players) {
        if (p->plan().line == 0) continue;
        const auto i = static_cast<std::size_t>(p->id());
        if (!published[i] && p->Finished()) {
          sent_lines[i] = p->Sent();
          published[i] = true;
          ++senders_done;
        }
        all = all && published[i];
      }
      server_.Collect(0);
      peak_kb_ = std::max(peak_kb_, StatusKb("VmHWM"));
      if (all || Clock::now() > deadline) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    for (auto& t : threads) t.join();
    for (auto& p : players) {
      EXPECT_EQ(p->fault(), "");
      std::cout << "[ figures  ] player " << p->id() << ": " << p->Sent() << " lines sent, "
                << p->bytes_read() << " bytes read";
      if (!p->left().empty())
        std::cout << ", heard of player " << p->left().front() << "'s end after "
                  << std::chrono::duration_cast<milliseconds>(p->first_left() - start).count()
                  << " ms";
      std::cout << "\n";
    }
    std::cout << "[ figures  ] chatserverd peak RSS " << static_cast<double>(peak_kb_) / 1024.0
              << " MiB\n";
    return players;
  }

  long StatusKb(const char* field) {
    std::ifstream status("/proc/" + std::to_string(server_.pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
    return 0;
  }

  ProgramProcess server_{CHATSERVERD_BINARY};
  Clock::time_point flood_start_{};
  long peak_kb_ = 0;
};

TEST_F(RelayFairnessTest, SevenFloodersAndASlowReaderAreAllServedInOrderAndNoneIsCut) {
  const std::vector<int> all{1, 2, 3, 4, 5, 6, 7};
  std::vector<Plan> plans(7, Plan{all, 60 * 1024, milliseconds(0), Reading::kAll});
  plans[6].reading = Reading::kSlow;  // 640 KB/s, a slow Wi-Fi laptop
  auto players = Play(plans, std::chrono::seconds(FloodSeconds()));
  for (auto& p : players) {
    EXPECT_EQ(p->left(), std::vector<int>{}) << "player " << p->id() << " heard of a departure";
    EXPECT_GT(p->Sent(), 0);
  }
}

TEST_F(RelayFairnessTest, AReaderThatStopsIsCutWithinTheStallTimeAndTheOthersGoOn) {
  std::vector<Plan> plans{
      {{2, 3}, 60 * 1024, milliseconds(0), Reading::kAll},  // floods both
      {{}, 0, milliseconds(0), Reading::kAll},              // reads everything
      {{}, 0, milliseconds(0), Reading::kNever},            // stops
  };
  // Long enough for the stall time to pass, and a few seconds of flood after the cut.
  auto players = Play(plans, std::chrono::seconds(std::max(FloodSeconds(), 9)));
  for (int k : {0, 1}) {
    const Player& p = *players[static_cast<std::size_t>(k)];
    ASSERT_EQ(p.left(), std::vector<int>{3}) << "player " << p.id();
    const auto after = std::chrono::duration_cast<milliseconds>(p.first_left() - flood_start_);
    std::cout << "[ figures  ] player " << p.id() << " heard of the cut after " << after.count()
              << " ms\n";
    // The stall time, plus the time the flood takes to fill the buffers before the backlog.
    EXPECT_LT(after.count(), vexlo::kStallTimeout + 3000);
  }
  // The flood to the reader that stayed went on after the cut, and all of it arrived.
  EXPECT_GT(players[1]->from(1).next, 0);
}

// A reader that keeps taking, however slowly, is not a stopped one: at 30 KB/s, beside six
// flooders, for 20 s, it is never cut and gets every line in order (Run checks), and the flood
// runs at its pace.
TEST_F(RelayFairnessTest, ASteadyReaderAtThirtyKBaSecondIsNeverCut) {
  const std::vector<int> all{1, 2, 3, 4, 5, 6, 7};
  std::vector<Plan> plans(6, Plan{all, 1000, milliseconds(0), Reading::kAll});
  plans.push_back(Plan{{}, 0, milliseconds(0), Reading::kSlow, 30 * 1000});
  auto players = Play(plans, std::chrono::seconds(20));
  for (auto& p : players)
    EXPECT_EQ(p->left(), std::vector<int>{}) << "player " << p->id() << " heard of a departure";
  std::cout << "[ figures  ] the reader at 30 KB/s read " << players[6]->bytes_read() << " bytes\n";
  EXPECT_GT(players[6]->from(1).next, 0);
}

// A stopped reader beside a flood is cut within 10 s, and a player who chats to everyone, the
// stopped reader included, is not held for it: its lines reach the readers that keep up at
// once all the time.
TEST_F(RelayFairnessTest, AChatterBesideAStoppedReaderKeepsItsLatency) {
  std::vector<Plan> plans{
      {{2, 3}, 60 * 1024, milliseconds(0), Reading::kAll},    // floods both
      {{}, 0, milliseconds(0), Reading::kAll},                // reads everything
      {{}, 0, milliseconds(0), Reading::kNever},              // stops
      {{1, 2, 3, 4}, 100, milliseconds(200), Reading::kAll},  // chats
  };
  auto players = Play(plans, std::chrono::seconds(12));
  for (int k : {0, 1, 3}) {
    const Player& p = *players[static_cast<std::size_t>(k)];
    ASSERT_EQ(p.left(), std::vector<int>{3}) << "player " << p.id();
    const auto after = std::chrono::duration_cast<milliseconds>(p.first_left() - flood_start_);
    EXPECT_LT(after.count(), 10000) << "player " << p.id() << " heard of the cut too late";
    const double worst_ms = static_cast<double>(p.from(4).worst_delay_ns) / 1e6;
    std::cout << "[ figures  ] player " << p.id() << ": the cut after " << after.count()
              << " ms, the chatter's latest line after " << worst_ms << " ms\n";
    EXPECT_GT(p.from(4).next, 40);  // it chatted all along
    EXPECT_LT(worst_ms, 1000.0) << "player " << p.id();
  }
}

TEST_F(RelayFairnessTest, AChattersLinesGoThroughAFloodAtOnce) {
  const std::vector<int> all{1, 2, 3, 4, 5};
  std::vector<Plan> plans(4, Plan{all, 60 * 1024, milliseconds(0), Reading::kAll});
  plans.push_back(Plan{all, 20, milliseconds(50), Reading::kAll});  // ID 5 chats
  auto players = Play(plans, std::chrono::seconds(FloodSeconds()));
  std::int64_t worst = 0;
  for (auto& p : players) worst = std::max(worst, p->from(5).worst_delay_ns);
  std::cout << "[ figures  ] the chatter's latest line took " << static_cast<double>(worst) / 1e6
            << " ms\n";
  EXPECT_GT(players[0]->from(5).next, 10);
  // Paced, a chatter's line waits for a backlog to drain, never for a stall: well below it.
  EXPECT_LT(worst / 1000000, vexlo::kStallTimeout / 2);
}

// chatcli takes the lines as they come, not only at its tick: flooded by six others, as fast
// as the server relays, it prints every line of each, in order, and drops none.
TEST_F(RelayFairnessTest, ChatcliUnderAFloodFromSixOthersLosesNoLine) {
  constexpr int kFlooders = 6;
  constexpr int kLines = 300;
  constexpr std::size_t kLineBytes = 30000;
  const auto deadline = Clock::now() + milliseconds(90000);
  std::vector<std::unique_ptr<RawClient>> flooders;
  for (int k = 0; k < kFlooders; ++k) {
    flooders.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(flooders.back()->Connect(deadline));
    const Joined joined = Negotiate(*flooders.back(), deadline);
    ASSERT_EQ(joined.kind, Joined::kJoined) << joined.why;
    ASSERT_EQ(joined.id, k + 1);
  }
  ProgramProcess cli{CHATCLI_BINARY};
  ProgramOptions options;
  options.args = {"127.0.0.1"};
  ASSERT_TRUE(cli.Start(options));
  ASSERT_TRUE(cli.WaitForError("as ID 7")) << cli.Errors();
  // The line a flooder sends as its seq-th, to everyone: a "t" block of kLineBytes, of which
  // the bound on what waits for the program (4 MiB a player) holds some 140.
  auto text = [](int id, int seq) {
    std::string t = "n" + std::to_string(id) + ":" + std::to_string(seq) + " ";
    t.resize(kLineBytes, static_cast<char>('a' + id));
    return t;
  };
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int k = 0; k < kFlooders; ++k) {
    threads.emplace_back([&, k] {
      const int fd = flooders[static_cast<std::size_t>(k)]->fd();
      std::string out;
      for (int seq = 0; seq < kLines && Clock::now() < deadline; ++seq) {
        const std::string t = text(k + 1, seq);
        std::string block(4, '\0');
        const auto size = static_cast<std::uint32_t>(t.size());
        for (int b = 0; b < 4; ++b)
          block[static_cast<std::size_t>(b)] = static_cast<char>(size >> (8 * b));
        block += t;
        out.clear();
        for (int to = 1; to <= 7; ++to) out += DataFrame(kClientNotice, to, 0, block);
        std::size_t sent = 0;
        while (sent < out.size() && Clock::now() < deadline) {
          char discard[65536];
          while (recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
          }
          const ssize_t n =
              send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) sent += static_cast<std::size_t>(n);
          if (n < 0 && errno != EAGAIN && errno != EINTR) return;
          if (sent < out.size()) {
            pollfd p{fd, POLLIN | POLLOUT, 0};
            poll(&p, 1, 5);
          }
        }
      }
      ++done;
      // Goes on reading, so that the others' lines to it do not hold them.
      while (Clock::now() < deadline && done.load() >= 0) {
        char discard[65536];
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && recv(fd, discard, sizeof discard, MSG_DONTWAIT) == 0) return;
        if (done.load() > kFlooders) return;
      }
    });
  }
  // chatcli's output is taken all along, as a terminal would.
  auto lines_shown = [&] {
    const std::string& out = cli.Output();
    return std::count(out.begin(), out.end(), '\n');
  };
  while (Clock::now() < deadline &&
         !(done.load() == kFlooders && lines_shown() >= std::ptrdiff_t{kFlooders} * kLines))
    cli.Collect(20);
  done = kFlooders + 1;  // the flooders stop reading
  for (auto& t : threads) t.join();
  cli.CloseInput();
  EXPECT_EQ(cli.StopWith(SIGTERM, milliseconds(20000)), "exit 0") << cli.Errors();
  EXPECT_EQ(cli.Errors().find("dropped"), std::string::npos) << cli.Errors();
  std::array<int, kPlayers> next{};
  std::size_t shown = 0;
  for (const std::string& line : cli.OutputLines()) {
    if (line.rfind("-- ", 0) == 0) continue;  // comings and goings
    ++shown;
    const int id = line.size() > 1 ? line[1] - '0' : 0;
    ASSERT_TRUE(id >= 1 && id <= kFlooders) << line.substr(0, 40);
    const int seq = next[static_cast<std::size_t>(id)]++;
    ASSERT_TRUE(line == "[" + std::to_string(id) + "] " + text(id, seq))
        << "line " << seq << " of " << id << " is not the one due: " << line.substr(0, 40);
  }
  EXPECT_EQ(shown, static_cast<std::size_t>(kFlooders) * kLines);
  for (int id = 1; id <= kFlooders; ++id) EXPECT_EQ(next[static_cast<std::size_t>(id)], kLines);
}

}  // namespace
