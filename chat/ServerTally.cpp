#include "chat/ServerTally.h"

#include "VXNetworkLibrary.h"
#include "chat/FreeMemory.h"

namespace chatserver {
namespace {

// Drops every block waiting from the player; how many there were.
std::int32_t DropAll(vexlo::TVXNetworkSession& session, int id) {
  const std::int32_t n = session.GetDataCount(id);
  return n > 0 ? session.DropData(id, n) : 0;
}

// A player with an ID of 8 or more has no status line, but what it sends to the server must not
// pile up for as long as it stays: its blocks are dropped uncounted.
void DropUnshown(vexlo::TVXNetworkSession& session) {
  for (int id = kShownPlayers; id < vexlo::kMaxSlots; ++id) DropAll(session, id);
}

}  // namespace

void ServerTally::Drain(vexlo::TVXNetworkSession& session) {
  for (int id = 0; id < kShownPlayers; ++id) {
    if (!session.IsPlayerReady(id)) continue;
    const std::int32_t n = DropAll(session, id);
    if (n == 0) continue;
    const vexlo::TVXNetworkSession::SlotWatch slot = session.Watch(session.GetPlayerByID(id));
    Drained& d = drained_[id];
    if (d.index != slot.index || d.epoch != slot.epoch) d = Drained{slot.index, slot.epoch, 0};
    d.count += n;
  }
  DropUnshown(session);
}

void ServerTally::Tick(vexlo::TVXNetworkSession& session, std::int32_t (&received)[kShownPlayers],
                       bool (&online)[kShownPlayers]) {
  for (int id = 0; id < kShownPlayers; ++id) {
    const Drained d = drained_[id];
    drained_[id] = Drained{};
    online[id] = session.IsPlayerReady(id);
    if (!online[id]) {
      received[id] = 0;
      continue;
    }
    const vexlo::TVXNetworkSession::SlotWatch slot = session.Watch(session.GetPlayerByID(id));
    const std::int32_t early = d.index == slot.index && d.epoch == slot.epoch ? d.count : 0;
    received[id] += early + DropAll(session, id);
  }
  DropUnshown(session);
  // What a burst took comes back once the queues are empty again.
  vexlo::ReturnFreeMemory();
}

std::string StatusCaption(bool online, std::int32_t received) {
  return online ? "OnLine " + std::to_string(received) : std::string("OffLine");
}

std::string StatusLineTip(int id) {
  const std::string tip = "ID " + std::to_string(id);
  return id == 0 ? tip + "（このサーバー自身）" : tip;
}

}  // namespace chatserver
