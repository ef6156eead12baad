/*
 * Turns an error text of the session into a line of advice in two steps: the text is sorted into a
 * FailureKind, and the kind selects the words. KindOfFailure goes by the keyword at the start of
 * the text; for a socket error it also reads the number and lets KindOfSocketError sort that.
 * Nothing is stored between calls, so the functions can be called in any order.
 */
#include "FailureWords.h"

#include <cstdlib>

#include "VXNetworkLibrary.h"

namespace chatclient {
namespace {

bool Starts(const std::string& text, const char* keyword) {
  return text.starts_with(keyword);
}

}  // namespace

int SocketErrorNumber(const std::string& error_text) {
  if (!Starts(error_text, "#WSAERROR:")) return -1;
  const std::size_t at = error_text.find("WinSockError");
  if (at == std::string::npos) return -1;
  // 12 is the length of "WinSockError", so the number is read from just behind the word. strtol
  // skips blanks and stops at the first other character: "WinSockError 10061." gives 10061, while
  // "WinSockError=10061" leaves end at digits and gives -1.
  const char* digits = error_text.c_str() + at + 12;
  char* end = nullptr;
  const long number = std::strtol(digits, &end, 10);
  return end != digits && number >= 0 ? static_cast<int>(number) : -1;
}

FailureKind KindOfSocketError(int error) {
  switch (error) {
    case 10061:  // WSAECONNREFUSED
      return FailureKind::kRefused;
    case 10050:  // WSAENETDOWN
    case 10051:  // WSAENETUNREACH
    case 10064:  // WSAEHOSTDOWN
    case 10065:  // WSAEHOSTUNREACH
      return FailureKind::kUnreachable;
    case 10060:  // WSAETIMEDOUT
      return FailureKind::kNoAnswer;
    default:
      // The Winsock numbers are matched first; the operating system's part sees only what is left.
      return KindOfSystemSocketError(error);
  }
}

FailureKind KindOfFailure(const std::string& error_text, bool connection_stood) {
  if (Starts(error_text, "#WSAERROR:")) {
    const int error = SocketErrorNumber(error_text);
    // -1 means that no number could be read, so there is nothing to look up and the general kind
    // stands.
    return error < 0 ? FailureKind::kSocketError : KindOfSocketError(error);
  }
  if (Starts(error_text, "#timeout:"))
    return connection_stood ? FailureKind::kNotLetIn : FailureKind::kNoAnswer;
  if (Starts(error_text, "#playermax:")) return FailureKind::kFull;
  if (Starts(error_text, "#version:")) return FailureKind::kVersion;
  if (Starts(error_text, "#address:")) return FailureKind::kNameNotFound;
  if (Starts(error_text, "#disconnect:")) return FailureKind::kDisconnected;
  if (Starts(error_text, "#protocol:")) return FailureKind::kProtocol;
  return FailureKind::kOther;
}

std::string FailureWords(FailureKind kind) {
  const std::string port = std::to_string(vexlo::SessionPort);
  switch (kind) {
    case FailureKind::kRefused:
      return "そのアドレスではサーバーが動いてないみたいだお。サーバーを起動したか、アドレスが"
             "合ってるか確かめてちょ";
    case FailureKind::kUnreachable:
      return "そのアドレスまでネットワークが届かないお。アドレスと、LANにつながってるか確かめて"
             "ちょ";
    case FailureKind::kNoAnswer:
      return "サーバーから返事がなかったお。アドレスと、サーバーのファイアウォールがTCPポート" +
             port + "を通すか確かめてちょ";
    case FailureKind::kNotLetIn:
      // Whole seconds by integer division: 2500 would show as 2.
      return "つながったけど、" + std::to_string(vexlo::NegotiationTimeout / 1000) +
             "秒たってもサーバーが入れてくれなかったお。相手がVexloのサーバーか確かめてちょ";
    case FailureKind::kFull:
      return "サーバーはもう満員だお。誰かが抜けてからまた入ってちょ";
    case FailureKind::kVersion:
      return "サーバーとこのプログラムでVexloのバージョンが違うお。同じバージョンにそろえてちょ";
    case FailureKind::kNameNotFound:
      return "入力したのはIPv4アドレスでも、見つかるホスト名でもないお。打ち間違いがないか確かめて"
             "ちょ";
    case FailureKind::kDisconnected:
      return "サーバーが止まったか、ネットワークが切れたみたいだお。サーバーが動いてるか確かめて"
             "ちょ";
    case FailureKind::kProtocol:
      return "相手はVexloのサーバーじゃないみたいだお。アドレスを確かめてちょ";
    case FailureKind::kSocketError:
      return "ネットワークのエラーでつながらなかったお。LANにつながってるか確かめてちょ";
    // Leaves the switch for the general line below, which also catches a value outside the
    // enumeration.
    case FailureKind::kOther:
      break;
  }
  return "サーバーに入れなかったお";
}

}  // namespace chatclient
