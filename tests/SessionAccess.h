// The tests' one way into what is private to a session: each operation a test needs to drive or
// watch from inside, by name, and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VXNetworkLibrary.h"

namespace vexlo::testing {

struct SessionAccess {
  // Queues a frame on a slot as the session's own senders do.
  static bool QueueFrame(TVXNetworkSession& session, TVXNetworkPlayer* player,
                         const std::uint8_t* frame, std::size_t size) {
    return session.QueueFrame(player, frame, size);
  }
  // Puts a slot straight into a state, past the moves a session makes, for a test that sets up
  // a table by hand.
  static void PutInState(TVXNetworkPlayer* player, TVXPlayerState state) { player->State = state; }
};

}  // namespace vexlo::testing
