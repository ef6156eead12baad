#include "terminal/JoinFailure.h"

#include "chat/FailureWords.h"
#include "terminal/TerminalText.h"

namespace vexlo::terminal {
namespace {

// The kind of failure is the one both chat windows word (KindOfFailure); chatcli says it in
// English, and a failed socket call in the system's own words for its error number.
std::string Words(const std::string& address, const TVXFailure& failure) {
  using chatclient::FailureKind;
  if (failure.Kind == TVXFailureKind::kSocket) return SocketErrorWords(failure.SocketError);
  switch (chatclient::KindOfFailure(failure)) {
    case FailureKind::kNoAnswer:
      return "no answer within " + std::to_string(vexlo::DeathTimeout / 1000) + " s";
    case FailureKind::kNotLetIn:
      return "the server did not let it in within " +
             std::to_string(vexlo::NegotiationTimeout / 1000) + " s";
    case FailureKind::kFull:
      return "the session is full (8 players)";
    case FailureKind::kVersion:
      return "the server speaks another protocol version";
    case FailureKind::kNameNotFound:
      return "'" + address + "' is not an address or a known host name";
    case FailureKind::kDisconnected:
      return "the server closed the connection";
    case FailureKind::kProtocol:
      return "the server does not speak the session's protocol";
    case FailureKind::kRefused:
    case FailureKind::kUnreachable:
    case FailureKind::kSocketError:  // a socket call's, worded above
    case FailureKind::kOther:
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
