// What a chat client does with its session, shared by the chat window and the terminal client:
// waiting for the join to complete, sending a line to every ready player, and taking the lines
// that have come in. Texts here are code page 932, as on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VXNetworkLibrary.h"

namespace chatclient {

// Player IDs a client sends to and shows lines from.
constexpr int kFirstPlayer = 0;
constexpr int kLastPlayer = 7;

// The longest text one "t" block can carry: the block's 4-byte length field and the text must
// fit one data frame.
constexpr std::size_t kMaxLineBytes = static_cast<std::size_t>(vexlo::kMaxPayload) - 4;

// The text a received chat block shows. A well-formed "t" block shows its text. A block that
// is not one shows the bytes it holds after its 4-byte length field, up to its end: nothing
// for a null block or one shorter than 4 bytes, everything after the length field when the
// length is negative or larger than what follows. Bytes past the end are never read.
std::string ChatLineOf(const void* block, std::int32_t size);

enum class JoinProgress {
  kWaiting,  // neither an error text nor the server's player ready yet
  kJoined,   // the server's player (ID 0) is ready: the own negotiation is complete
  kFailed,   // an error text came; the join is over for good
};

// One poll of a join under way. On kFailed, error receives the session's error text.
JoinProgress PollJoin(vexlo::TVXNetworkSession& session, std::string& error);

// Sends the line, packed "t" with tag 0, to every player ID 0 to 7 that is ready, in ascending
// order. A send can lose the connection; asking IsPlayerReady afresh for every ID stops the
// loop then. Returns the IDs sent to, one bit each (bit i for ID i).
unsigned SendChatLine(vexlo::TVXNetworkSession& session, const std::string& line);

struct ReceivedLine {
  int id;            // the sender's player ID
  std::string text;  // code page 932
};

// Takes the oldest block of every player ID 0 to 7 that has one waiting, in ascending ID, and
// gives their texts: one line per player at most. Repeated calls give further lines of a player
// in the order sent.
std::vector<ReceivedLine> TakeLineRound(vexlo::TVXNetworkSession& session);

// Takes rounds of TakeLineRound until no line waits, or the lines taken have reached max_lines
// or their texts max_bytes: the first round always, and only whole rounds, so that every
// player's lines come in the order sent and each round's in ascending ID.
std::vector<ReceivedLine> TakeWaitingLines(vexlo::TVXNetworkSession& session, std::size_t max_lines,
                                           std::size_t max_bytes);

}  // namespace chatclient
