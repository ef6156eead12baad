// The line in plain words that the chat window shows below the session's own error text when a
// join fails or the server goes away: what happened and what to try, the same for every toolkit
// the window is built with. The session's texts name the failure by their keyword ("#timeout:",
// "#WSAERROR:" with the socket layer's error number, ...); this tells the kinds apart.
#pragma once

#include <string>

namespace chatclient {

enum class FailureKind {
  kRefused,       // nothing listens at the address: no server runs there
  kUnreachable,   // the network has no way to the address
  kNoAnswer,      // no answer in time: the connection never stood
  kNotLetIn,      // the connection stood, but the server did not complete the join in time
  kFull,          // the session has no room left
  kVersion,       // the server speaks another protocol version
  kNameNotFound,  // the text typed is neither an IPv4 address nor a host name that resolves
  kDisconnected,  // the server closed the connection, or it broke
  kProtocol,      // the peer does not speak the session's protocol
  kSocketError,   // any other socket error
  kOther,         // a text without a known keyword
};

// The kind of failure an error text of the session stands for. connection_stood: the TCP
// connection was seen established before the join ended (the window's ticks look at the host
// slot), which tells a server that never answered from one that did not let the client in.
FailureKind KindOfFailure(const std::string& error_text, bool connection_stood);

// The socket layer's error number in a "#WSAERROR:" text, or -1.
int SocketErrorNumber(const std::string& error_text);

// The kind a socket error number stands for: the Winsock numbers, which the session's socket
// layer speaks, and the operating system's own (errno on POSIX systems, in posix/).
FailureKind KindOfSocketError(int error);
// The operating system's part of KindOfSocketError: kSocketError for a number it does not know.
FailureKind KindOfSystemSocketError(int error);

// The plain words for a kind, one line of UTF-8.
std::string FailureWords(FailureKind kind);

}  // namespace chatclient
