#include "terminal/JoinFailure.h"

#include "terminal/TerminalText.h"

namespace vexlo::terminal {
namespace {

std::string Words(const std::string& address, const TVXFailure& failure) {
  switch (failure.Kind) {
    case TVXFailureKind::kSocket:
      return SocketErrorWords(failure.SocketError);
    case TVXFailureKind::kTimeout:
      return failure.Step == TVXSessionStep::kConnecting
                 ? "no answer within " + std::to_string(vexlo::DeathTimeout / 1000) + " s"
                 : "the server did not let it in within " +
                       std::to_string(vexlo::NegotiationTimeout / 1000) + " s";
    case TVXFailureKind::kPlayerMax:
      return "the session is full (8 players)";
    case TVXFailureKind::kVersion:
      return "the server speaks another protocol version";
    case TVXFailureKind::kAddress:
      return "'" + address + "' is not an address or a known host name";
    case TVXFailureKind::kDisconnect:
      return "the server closed the connection";
    case TVXFailureKind::kProtocol:
      return "the server does not speak the session's protocol";
    case TVXFailureKind::kNone:
      break;
  }
  return "the session ended";
}

}  // namespace

std::string JoinFailureMessage(const std::string& address, const TVXFailure& failure,
                               const std::string& session_text) {
  std::string message = "chatcli: cannot join " + address + ": " + Words(address, failure);
  if (!session_text.empty()) message += " [" + session_text + "]";
  return message;
}

}  // namespace vexlo::terminal
