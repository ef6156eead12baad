// The server's once-a-second accounting, shared by the status window and the terminal server:
// for each player ID 0 to 7 whether it is on line and how many blocks it has addressed to the
// server since a tick last found it not ready. The blocks are taken and dropped unread, and so
// are those of players with an ID of 8 or more, who have no status line.
#pragma once

#include <cstdint>
#include <string>

namespace vexlo {
class TVXNetworkSession;
}  // namespace vexlo

namespace chatserver {

constexpr int kShownPlayers = 8;  // IDs 0 .. 7, one status line each

// One tick against the session. For each ID i from 0 to 7: when ready, the blocks waiting from
// it are added to received[i] and dropped, and online[i] is set; otherwise received[i] goes
// back to 0. No session message may run during the call (the counts read are all still there).
void TallyTick(vexlo::TVXNetworkSession& session, std::int32_t (&received)[kShownPlayers],
               bool (&online)[kShownPlayers]);

// What a status line shows: "OnLine " and the count, or "OffLine".
std::string StatusCaption(bool online, std::int32_t received);

}  // namespace chatserver
