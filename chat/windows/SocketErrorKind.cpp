// Winsock's numbers are the socket layer's own, which KindOfSocketError knows already.
#include "chat/FailureWords.h"

namespace chatclient {

FailureKind KindOfSystemSocketError(int) {
  return FailureKind::kSocketError;
}

}  // namespace chatclient
