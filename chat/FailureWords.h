// The line in plain words that the chat window shows below the session's own error text when a
// join fails or the server goes away: what happened and what to try, the same for every toolkit
// the window is built with. The kind comes from the values the session leaves beside its text
// (GetFailure): what went wrong, the socket layer's error number, how far the join had come.
// KindOfFailure is the one reading of those values: chatcli words the same kinds in English
// (terminal/JoinFailure.h).
#pragma once

#include <string>

#include "VXNetworkLibrary.h"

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

// The kind of failure the session's values stand for. A timeout once the connection stood (the
// join had come to the negotiation) means the server did not let the client in.
FailureKind KindOfFailure(const vexlo::TVXFailure& failure);

// The kind a socket error number stands for: the Winsock numbers, which the session's socket
// layer speaks, and the operating system's own (errno on POSIX systems, in posix/).
FailureKind KindOfSocketError(int error);
// The operating system's part of KindOfSocketError: kSocketError for a number it does not know.
FailureKind KindOfSystemSocketError(int error);

// The plain words for a kind, one line of UTF-8.
std::string FailureWords(FailureKind kind);

}  // namespace chatclient
