// The POSIX platform's socket layer reports errno values.
#include <cerrno>

#include "chat/FailureWords.h"

namespace chatclient {

FailureKind KindOfSystemSocketError(int error) {
  switch (error) {
    case ECONNREFUSED:
      return FailureKind::kRefused;
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return FailureKind::kUnreachable;
    case ETIMEDOUT:
      return FailureKind::kNoAnswer;
    default:
      return FailureKind::kSocketError;
  }
}

}  // namespace chatclient
