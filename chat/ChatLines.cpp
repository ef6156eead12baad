/*
 * Carries chat lines between a session and its client. SendChatLine packs one block and sends it
 * to each ready player; TakeWaitingLines repeats TakeLineRound, which turns received blocks into
 * text through ChatLineOf. Blocks packed or received here are also released here.
 */
#include "chat/ChatLines.h"

namespace chatclient {

std::string ChatLineOf(const void* block, std::int32_t size) {
  std::string text;
  if (vexlo::UnpackValues(block, size, "t", {&text})) return text;
  // A size of exactly 4 holds no text either; past this check the range below has at least one
  // byte, three for a size of 7.
  if (block == nullptr || size <= 4) return {};
  const auto* bytes = static_cast<const char*>(block);
  return std::string(bytes + 4, bytes + size);
}

JoinProgress PollJoin(vexlo::TVXNetworkSession& session, std::string& error) {
  error = session.GetErrorMessage();
  if (!error.empty()) return JoinProgress::kFailed;
  return session.IsPlayerReady(0) ? JoinProgress::kJoined : JoinProgress::kWaiting;
}

unsigned SendChatLine(vexlo::TVXNetworkSession& session, const std::string& line) {
  unsigned sent = 0;
  void* block = nullptr;  // packed once, for the first player ready; SendData copies it
  std::int32_t size = 0;
  for (int id = kFirstPlayer; id <= kLastPlayer; ++id) {
    if (!session.IsPlayerReady(id)) continue;
    if (block == nullptr) size = vexlo::PackValues(block, "t", {&line});
    session.SendData(id, 0, block, size);
    // Sending to IDs 0 and 3 gives 1 | 8 = 9; with nobody ready the result is 0.
    sent |= 1u << id;
  }
  vexlo::ReleaseBlock(block);
  return sent;
}

std::vector<ReceivedLine> TakeLineRound(vexlo::TVXNetworkSession& session) {
  std::vector<ReceivedLine> lines;
  for (int id = kFirstPlayer; id <= kLastPlayer; ++id) {
    if (session.GetDataCount(id) <= 0) continue;
    std::int32_t tag = 0;
    std::int32_t size = 0;
    void* block = session.ReceiveData(id, tag, &size);
    lines.push_back({id, ChatLineOf(block, size)});
    vexlo::ReleaseBlock(block);
  }
  return lines;
}

std::vector<ReceivedLine> TakeWaitingLines(vexlo::TVXNetworkSession& session, std::size_t max_lines,
                                           std::size_t max_bytes) {
  std::vector<ReceivedLine> lines;
  std::size_t bytes = 0;
  // The limits are tested between rounds, so they can be passed: with max_lines 10 and eight busy
  // players, two rounds give 16 lines.
  while (lines.size() < max_lines && bytes < max_bytes) {
    std::vector<ReceivedLine> round = TakeLineRound(session);
    if (round.empty()) break;
    for (ReceivedLine& line : round) {
      bytes += line.text.size();
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace chatclient
