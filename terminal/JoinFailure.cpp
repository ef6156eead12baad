#include "JoinFailure.h"

#include <cstdlib>

#include "TerminalText.h"
#include "VXNetworkLibrary.h"

namespace vexlo::terminal {
namespace {

bool Starts(const std::string& text, const std::string& keyword) {
  return text.rfind(keyword, 0) == 0;
}

std::string Words(const std::string& address, const std::string& text, bool connection_stood) {
  if (Starts(text, "#WSAERROR:")) {
    const std::size_t number = text.find("WinSockError");
    if (number != std::string::npos) {
      const char* digits = text.c_str() + number + 12;
      char* end = nullptr;
      const long error = std::strtol(digits, &end, 10);
      if (end != digits) return SocketErrorWords(static_cast<int>(error));
    }
    return "a socket error";
  }
  if (Starts(text, "#timeout:")) {
    return connection_stood
               ? "the server did not let it in within " +
                     std::to_string(vexlo::NegotiationTimeout / 1000) + " s"
               : "no answer within " + std::to_string(vexlo::DeathTimeout / 1000) + " s";
  }
  if (Starts(text, "#playermax:")) return "the session is full (8 players)";
  if (Starts(text, "#version:")) return "the server speaks another protocol version";
  if (Starts(text, "#address:")) return "'" + address + "' is not an address or a known host name";
  if (Starts(text, "#disconnect:")) return "the server closed the connection";
  if (Starts(text, "#protocol:")) return "the server does not speak the session's protocol";
  return "the session ended";
}

}  // namespace

std::string JoinFailureMessage(const std::string& address, const std::string& session_text,
                               bool connection_stood) {
  std::string message =
      "chatcli: cannot join " + address + ": " + Words(address, session_text, connection_stood);
  if (!session_text.empty()) message += " [" + session_text + "]";
  return message;
}

}  // namespace vexlo::terminal
