// The server's accounting: blocks drained from the queues between two ticks change nothing that
// a tick shows. Each arrival pattern is played twice on the fake platform, once with a drain
// after every step and once without, and the ticks must agree; the drains must also keep the
// queues empty, so that a flood to the server never piles up.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chat/ServerTally.h"
#include "tests/ProtocolFixture.h"

namespace vexlo::testing {
namespace {

using chatserver::kShownPlayers;
using chatserver::ServerTally;

// One step of a pattern, on a server session, for the players (sockets) joined so far.
struct Step {
  enum Kind { kJoin, kLines, kLeave, kTick } kind;
  int player = 0;  // the n-th joined player (kLines, kLeave)
  int lines = 0;   // kLines
};

struct Pattern {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Pattern& p, std::ostream* out) {
  *out << p.name;
}

class ServerTallyTest : public ServerTest, public ::testing::WithParamInterface<Pattern> {
 protected:
  // The status lines at each tick of the pattern.
  std::vector<std::string> Play(bool drain_between) {
    ServerTally tally;
    std::int32_t received[kShownPlayers] = {};
    std::vector<Socket> players;
    std::vector<std::string> ticks;
    for (const Step& step : GetParam().steps) {
      switch (step.kind) {
        case Step::kJoin:
          players.push_back(Join());
          break;
        case Step::kLines: {
          std::string frames;
          for (int k = 0; k < step.lines; ++k)
            frames += DataFrame(kClientNotice, 0, 0, TextBlock("line " + std::to_string(k)));
          fake.Deliver(players.at(static_cast<std::size_t>(step.player)), frames);
          break;
        }
        case Step::kLeave: {
          const Socket s = players.at(static_cast<std::size_t>(step.player));
          fake.SetPeerClosed(s);
          fake.PostSocketEvent(s, kFdClose);
          fake.DispatchAll();
          break;
        }
        case Step::kTick: {
          bool online[kShownPlayers];
          tally.Tick(*session, received, online);
          std::string shown;
          for (int i = 0; i < kShownPlayers; ++i)
            shown += chatserver::StatusCaption(online[i], received[i]) + ";";
          ticks.push_back(shown);
          break;
        }
      }
      if (drain_between) {
        tally.Drain(*session);
        for (int id = 0; id < kMaxSlots; ++id) EXPECT_EQ(session->GetDataCount(id), 0) << id;
      }
    }
    return ticks;
  }
};

TEST_P(ServerTallyTest, DrainsBetweenTicksChangeNothingATickShows) {
  const std::vector<std::string> plain = Play(false);
  // Drained between the ticks; then also with the lines only counted, as the programs run.
  for (bool count_only : {false, true}) {
    SCOPED_TRACE(count_only ? "counted" : "kept");
    session = std::make_unique<TVXNetworkSession>(fake);
    session->CountServerData(count_only);
    session->OpenSession(8);
    EXPECT_EQ(Play(true), plain);
  }
}

constexpr Step Joins() {
  return {Step::kJoin};
}
constexpr Step Sends(int player, int n) {
  return {Step::kLines, player, n};
}
constexpr Step Leaves(int player) {
  return {Step::kLeave, player};
}
constexpr Step Ticks() {
  return {Step::kTick};
}

INSTANTIATE_TEST_SUITE_P(ArrivalPatterns, ServerTallyTest,
                         ::testing::Values(Pattern{"LinesBeforeAndAfterATick",
                                                   {Joins(), Sends(0, 3), Ticks(), Sends(0, 2),
                                                    Sends(0, 1), Ticks(), Ticks()}},
                                           Pattern{"TwoPlayersInterleaved",
                                                   {Joins(), Joins(), Sends(0, 1), Sends(1, 4),
                                                    Ticks(), Sends(1, 1), Sends(0, 2), Ticks()}},
                                           Pattern{"APlayerLeavingBeforeTheTick",
                                                   {Joins(), Joins(), Sends(0, 3), Ticks(),
                                                    Sends(0, 5), Sends(1, 2), Leaves(0), Ticks()}},
                                           Pattern{"AnIdTakenAgainBeforeTheTick",
                                                   {Joins(), Sends(0, 3), Ticks(), Sends(0, 4),
                                                    Leaves(0), Joins(), Sends(1, 2), Ticks()}},
                                           Pattern{"AnIdTakenAgainWithNothingSent",
                                                   {Joins(), Sends(0, 3), Ticks(), Sends(0, 4),
                                                    Leaves(0), Joins(), Ticks(), Ticks()}}),
                         [](const ::testing::TestParamInfo<Pattern>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace vexlo::testing
