#include "ServerTally.h"

#include "VXNetworkLibrary.h"

namespace chatserver {

void TallyTick(vexlo::TVXNetworkSession& session, std::int32_t (&received)[kShownPlayers],
               bool (&online)[kShownPlayers]) {
  for (int i = 0; i < kShownPlayers; ++i) {
    online[i] = session.IsPlayerReady(i);
    if (!online[i]) {
      received[i] = 0;
      continue;
    }
    const std::int32_t n = session.GetDataCount(i);
    if (n <= 0) continue;
    received[i] += n;
    for (std::int32_t k = 0; k < n; ++k) {
      std::int32_t tag = 0;
      vexlo::ReleaseBlock(session.ReceiveData(i, tag));
    }
  }
  // A player with an ID of 8 or more has no status line, but what it sends to the server must
  // not pile up for as long as it stays: its blocks are taken and dropped uncounted.
  for (int i = kShownPlayers; i < vexlo::kMaxSlots; ++i) {
    for (std::int32_t n = session.GetDataCount(i); n > 0; --n) {
      std::int32_t tag = 0;
      vexlo::ReleaseBlock(session.ReceiveData(i, tag));
    }
  }
}

std::string StatusCaption(bool online, std::int32_t received) {
  return online ? "OnLine " + std::to_string(received) : std::string("OffLine");
}

}  // namespace chatserver
