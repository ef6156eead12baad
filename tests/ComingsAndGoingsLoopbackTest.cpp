// Players coming and going beside others who chat, against the real chatserver over loopback,
// with clients on plain sockets: lines that cross a leave notice, a join that overlaps another's
// negotiation, and a short churn of players beside two steady chatters.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/RawProtocol.h"

namespace {

using namespace vexlo::raw;

constexpr milliseconds kPatience{10000};
Clock::time_point Soon() {
  return Clock::now() + kPatience;
}

std::string Line(const std::string& text) {
  return TextBlock(text);
}

class ComingsAndGoingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = server.Start(milliseconds(30000));
    ASSERT_EQ(problem, "") << problem;
  }
  // Connects and negotiates; the ID, or -1.
  int Join(RawClient& client, std::vector<int>* others = nullptr) {
    if (!client.Connect(Soon())) return -1;
    const Joined joined = Negotiate(client, Soon());
    if (others != nullptr) *others = joined.others;
    return joined.kind == Joined::kJoined ? joined.id : -1;
  }
  // Reads frames until one that is not a notice; the notices on the way are kept.
  Read NextData(RawClient& client, std::vector<std::string>& notices) {
    return client.NextNonNotice(Soon(), &notices);
  }

  ServerProcess server{CHATSERVER_BINARY};
};

TEST_F(ComingsAndGoingsTest, LinesInFlightToAPlayerWhoVanishedCostTheSenderNothing) {
  RawClient a, b, c;
  const int ida = Join(a), idb = Join(b), idc = Join(c);
  ASSERT_EQ(std::vector<int>({ida, idb, idc}), std::vector<int>({1, 2, 3}));
  // a chats with c while c vanishes (a reset, as kill -9 does); a goes on sending to c until
  // the leave notice reaches it, and some more that were already on their way.
  std::string burst;
  for (int k = 0; k < 200; ++k)
    burst += DataFrame(kClientNotice, idc, 0, Line("to c " + std::to_string(k)));
  ASSERT_TRUE(a.Send(burst, Soon()));
  c.Reset();
  ASSERT_TRUE(a.Send(burst, Soon()));
  bool left = false;
  for (int k = 0; k < 1000 && !left; ++k) {
    const Read read = a.NextFrame(Soon());
    ASSERT_EQ(read.got, Got::kFrame) << "a was cut off: " << Name(read.got);
    left = read.frame == ShortFrame(kLeaveNotice, idc);
  }
  ASSERT_TRUE(left);
  ASSERT_TRUE(a.Send(burst + DataFrame(kClientNotice, idb, 0, Line("still here")) +
                         DataFrame(kClientNotice, ida, 0, Line("echo")),
                     Soon()));
  std::vector<std::string> notices;
  const Read to_b = NextData(b, notices);
  EXPECT_EQ(to_b.frame, DataFrame(kServerNotice, ida, 0, Line("still here")));
  const Read echo = NextData(a, notices);
  EXPECT_EQ(echo.frame, DataFrame(kServerNotice, ida, 0, Line("echo")));
  EXPECT_EQ(server.StopWith(SIGTERM, kPatience), "exit 0");
  EXPECT_NE(server.LogBytes().find("\x81\x79"), std::string::npos);  // the drop was logged
}

TEST_F(ComingsAndGoingsTest, APlayerAdmittedDuringAnothersNegotiationIsAnnouncedToIt) {
  RawClient a;
  ASSERT_TRUE(a.Connect(Soon()));
  const Joined hello = SayHello(a, Soon());
  ASSERT_EQ(hello.kind, Joined::kJoined);
  ASSERT_TRUE(a.Send(
      ValueFrame(kClientRequest, kVersion, 1) + ShortFrame(kClientRequest, kPlayerInfo), Soon()));
  EXPECT_EQ(a.NextFrame(Soon()).frame, ShortFrame(kServerResponse, kVersion));
  EXPECT_EQ(a.NextFrame(Soon()).frame, ValueFrame(kServerResponse, kPlayerInfo, 0));  // nobody yet
  // b joins completely while a holds its (empty) list.
  RawClient b;
  const int idb = Join(b);
  ASSERT_EQ(idb, 2);
  ASSERT_TRUE(a.Send(ShortFrame(kClientRequest, kThankyou), Soon()));
  EXPECT_EQ(a.NextFrame(Soon()).frame, ShortFrame(kServerResponse, kThankyou));
  EXPECT_EQ(a.NextFrame(Soon()).frame, ShortFrame(kJoinNotice, idb));
  // b heard of a, and its line reaches a after a heard of b.
  EXPECT_EQ(b.NextFrame(Soon()).frame, ShortFrame(kJoinNotice, hello.id));
  ASSERT_TRUE(b.Send(DataFrame(kClientNotice, hello.id, 0, Line("hi")), Soon()));
  EXPECT_EQ(a.NextFrame(Soon()).frame, DataFrame(kServerNotice, idb, 0, Line("hi")));
}

// A player that floods the server with lines for it, and then goes (closing or resetting),
// is seen leaving: the server takes lines for itself many times a second, so a flood never holds
// its reading back for long, and the close behind the flood is reached.
TEST_F(ComingsAndGoingsTest, APlayerWhoFloodsTheServerAndGoesIsSeenLeaving) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    RawClient watcher, flooder;
    const int idw = Join(watcher), idf = Join(flooder);
    ASSERT_GT(idw, 0);
    ASSERT_GT(idf, 0);
    std::string chunk;
    for (int k = 0; k < 20000; ++k) chunk += DataFrame(kClientNotice, 0, k, Line("for the server"));
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(flooder.Send(chunk, Soon()));  // some 15 MB
    const auto gone_at = Clock::now();
    if (reset) {
      flooder.Reset();
    } else {
      flooder.Close();
    }
    bool left = false;
    for (int k = 0; k < 100 && !left; ++k) {
      const Read read = watcher.NextFrame(Soon());
      ASSERT_EQ(read.got, Got::kFrame) << Name(read.got);
      left = read.frame == ShortFrame(kLeaveNotice, idf);
    }
    EXPECT_TRUE(left);
    std::cout << "[hold] leave noticed after "
              << std::chrono::duration_cast<milliseconds>(Clock::now() - gone_at).count()
              << " ms\n";
    watcher.Close();
    std::this_thread::sleep_for(milliseconds(200));
  }
}

// Two steady chatters send numbered lines to every player they know of, as the chat programs
// do, while other players join, say something and leave (closing or resetting) in a loop.
TEST_F(ComingsAndGoingsTest, ChurnBesideTwoSteadyChattersCutsNeitherAndLosesNoLine) {
  struct Steady {
    RawClient client;
    int id = -1;
    std::set<int> known;
    int sent = 0;      // lines to the other steady chatter
    int received = 0;  // lines from it, in order
    bool cut = false;
    std::string problem;
  };
  Steady steady[2];
  for (Steady& s : steady) {
    std::vector<int> others;
    s.id = Join(s.client, &others);
    ASSERT_GT(s.id, 0);
    s.known.insert(others.begin(), others.end());
  }
  steady[0].known.insert(steady[1].id);

  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::thread churn([&] {
    for (int k = 0; k < 10000 && !stop; ++k) {
      RawClient passer;
      if (!passer.Connect(Soon())) continue;
      const Joined joined = Negotiate(passer, Soon());
      if (joined.kind != Joined::kJoined) continue;
      std::string hello;
      for (int to : joined.others) hello += DataFrame(kClientNotice, to, 0, Line("passing by"));
      passer.Send(hello, Soon());
      if (k % 2 == 0) {
        passer.Reset();
      } else {
        passer.Close();
      }
      ++cycles;
    }
  });

  const auto end = Clock::now() + milliseconds(3000);
  while (Clock::now() < end) {
    for (int i = 0; i < 2; ++i) {
      Steady& s = steady[i];
      const Steady& other = steady[1 - i];
      if (s.cut) continue;
      // One line to everyone known, numbered for the other steady chatter.
      std::string bytes;
      for (int to : s.known) {
        const std::string text = to == other.id ? "n" + std::to_string(s.sent) : "to passer";
        bytes += DataFrame(kClientNotice, to, 0, Line(text));
      }
      ++s.sent;
      if (!s.client.Send(bytes, Soon())) s.cut = true;
      // Whatever has come in by now.
      for (;;) {
        const Read read = s.client.NextFrame(Clock::now() + milliseconds(1));
        if (read.got == Got::kTimeout) break;
        if (read.got != Got::kFrame) {
          s.cut = true;
          s.problem = Name(read.got);
          break;
        }
        if (TypeOf(read.frame) == kJoinNotice) s.known.insert(CodeOf(read.frame));
        if (TypeOf(read.frame) == kLeaveNotice) s.known.erase(CodeOf(read.frame));
        if (TypeOf(read.frame) == kServerNotice && CodeOf(read.frame) == other.id) {
          if (read.frame !=
              DataFrame(kServerNotice, other.id, 0, Line("n" + std::to_string(s.received)))) {
            s.problem = "line " + std::to_string(s.received) + " came as " + Hex(read.frame);
            s.cut = true;
            break;
          }
          ++s.received;
        }
      }
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  stop = true;
  churn.join();
  // The lines still on their way.
  for (int i = 0; i < 2; ++i) {
    Steady& s = steady[i];
    const Steady& other = steady[1 - i];
    while (!s.cut && s.received < other.sent) {
      const Read read = s.client.NextFrame(Soon());
      if (read.got != Got::kFrame) {
        s.cut = true;
        s.problem = Name(read.got);
        break;
      }
      if (TypeOf(read.frame) == kServerNotice && CodeOf(read.frame) == other.id) ++s.received;
    }
  }
  std::cout << "[churn] cycles " << cycles << ", lines " << steady[0].sent << " and "
            << steady[1].sent << "\n";
  EXPECT_GT(cycles, 10);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("steady chatter " + std::to_string(steady[i].id));
    EXPECT_FALSE(steady[i].cut) << steady[i].problem;
    EXPECT_EQ(steady[i].received, steady[1 - i].sent);
  }
  EXPECT_EQ(server.StopWith(SIGTERM, kPatience), "exit 0");
}

}  // namespace
