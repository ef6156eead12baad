// What chatcli says when its join fails: the session's error text in plain words, with the
// address as the user typed it, and the session's own text kept in brackets behind them.
#pragma once

#include <string>

#include "VXNetworkLibrary.h"

namespace vexlo::terminal {

// failure: the session's values behind session_text (a timeout after the connection stood
// means the server did not let the client in, not that nobody answered).
std::string JoinFailureMessage(const std::string& address, const TVXFailure& failure,
                               const std::string& session_text);

}  // namespace vexlo::terminal
