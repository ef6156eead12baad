/*
 * Turns what a session reports about a failure into one kind, and a kind into a line of advice in
 * Japanese. KindOfFailure passes socket errors to KindOfSocketError, which tries the Winsock
 * numbers first and leaves the rest to the platform's KindOfSystemSocketError. FailureWords sees
 * only the kind, so any detail that should change the advice needs a kind of its own.
 */
#include "chat/FailureWords.h"

#include "VXNetworkLibrary.h"

namespace chatclient {

FailureKind KindOfSocketError(int error) {
  // Written as plain numbers so that this builds without the Winsock headers. On Linux a refused
  // connection is 111, which matches no case here and goes on to the platform's function.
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
      return KindOfSystemSocketError(error);
  }
}

FailureKind KindOfFailure(const vexlo::TVXFailure& failure) {
  using vexlo::TVXFailureKind;
  switch (failure.Kind) {
    case TVXFailureKind::kSocket:
      // Zero or a negative number names no particular error, so it is not looked up.
      return failure.SocketError > 0 ? KindOfSocketError(failure.SocketError)
                                     : FailureKind::kSocketError;
    case TVXFailureKind::kTimeout:
      return failure.Step == vexlo::TVXSessionStep::kNegotiating ? FailureKind::kNotLetIn
                                                                 : FailureKind::kNoAnswer;
    case TVXFailureKind::kPlayerMax:
      return FailureKind::kFull;
    case TVXFailureKind::kVersion:
      return FailureKind::kVersion;
    case TVXFailureKind::kAddress:
      return FailureKind::kNameNotFound;
    case TVXFailureKind::kDisconnect:
      return FailureKind::kDisconnected;
    case TVXFailureKind::kProtocol:
      return FailureKind::kProtocol;
    case TVXFailureKind::kNone:
      break;
  }
  return FailureKind::kOther;
}

std::string FailureWords(FailureKind kind) {
  const std::string port = std::to_string(vexlo::SessionPort);
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new kind without words.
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
      // The timeout is in milliseconds; the whole-number division drops a part second, so 1500
      // would read as 1.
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
    case FailureKind::kOther:
      break;
  }
  return "サーバーに入れなかったお";
}

}  // namespace chatclient
