// The server's once-a-second accounting, shared by the status window and the terminal server:
// for each player ID 0 to 7 whether it is on line and how many blocks it has addressed to the
// server since a tick last found it not ready. The blocks are dropped unread, and so are those
// of players with an ID of 8 or more, who have no status line.
//
// The blocks are taken from the queues more often than the status lines change (Drain, every
// kDrainInterval): a flood of lines to the server then never piles up in memory, nor holds its
// sender's reading back for the rest of a second. Tick gives what the status lines show, exactly
// what a tick that took every block waiting at that moment would give: blocks drained from a
// player count at the next tick only if that player is still the one in the same slot and ready
// then, as they would have been dropped with its slot otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vexlo {
class TVXNetworkSession;
}  // namespace vexlo

namespace chatserver {

constexpr int kShownPlayers = 8;  // IDs 0 .. 7, one status line each
constexpr std::chrono::milliseconds kDrainInterval{20};

class ServerTally {
 public:
  // Counts and drops the blocks waiting now; their count goes to the next Tick. No session
  // message may run during the call.
  void Drain(vexlo::TVXNetworkSession& session);

  // One tick. For each ID i from 0 to 7: when ready, the blocks drained from it since the last
  // tick and those waiting now are added to received[i] (and the waiting ones dropped), and
  // online[i] is set; otherwise received[i] goes back to 0.
  void Tick(vexlo::TVXNetworkSession& session, std::int32_t (&received)[kShownPlayers],
            bool (&online)[kShownPlayers]);

 private:
  // Drained from the player in slot index, as it was at epoch, since the last tick.
  struct Drained {
    int index = -1;
    std::uint64_t epoch = 0;
    std::int32_t count = 0;
  };
  Drained drained_[kShownPlayers];
};

// What a status line shows: "OnLine " and the count, or "OffLine".
std::string StatusCaption(bool online, std::int32_t received);

// What a status line says of itself when pointed at: the player ID it stands for (ID 0 is the
// server's own player). UTF-8.
std::string StatusLineTip(int id);

}  // namespace chatserver
