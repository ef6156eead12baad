// What chatcli says when its join fails: the session's error text in plain words, with the
// address as the user typed it, and the session's own text kept in brackets behind them.
#pragma once

#include <string>

namespace vexlo::terminal {

// connection_stood: the TCP connection was established before the join ended (a timeout then
// means the server did not let the client in, not that nobody answered).
std::string JoinFailureMessage(const std::string& address, const std::string& session_text,
                               bool connection_stood);

}  // namespace vexlo::terminal
