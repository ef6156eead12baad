// What the session's source files share and the session's users never see: the texts its log
// lines are made of, and finding a slot's index from its pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "VXNetworkLibrary.h"

namespace vexlo {
namespace {

// The index of the slot player points at in the table, or -1 when it points elsewhere (or is
// null). Found from the pointer itself, as every frame asks it several times.
inline int SlotOf(const TVXNetworkPlayer (&table)[kMaxSlots], const TVXNetworkPlayer* player) {
  const std::less<const TVXNetworkPlayer*> before;
  if (player == nullptr || before(player, table) || !before(player, table + kMaxSlots)) return -1;
  return static_cast<int>(player - table);
}

inline std::string Num(long long value) {
  return std::to_string(value);
}

constexpr const char* kProtocolError = "【警告】VXWPプロトコルエラー！";

// On the functions that only refusals and failures reach: kept out of line, so that the path of
// every frame they branch off from stays small.
#if defined(__GNUC__)
#define VX_COLD __attribute__((cold, noinline))
#else
#define VX_COLD
#endif
constexpr const char* kAlreadyReset = "切断対象は既に初期化されていました。";

// The fixed label of a request or response: "[$" type and code as two hex digits each "](".
inline std::string HexLabel(std::uint8_t type, std::uint8_t code) {
  static const char digits[] = "0123456789ABCDEF";
  std::string label = "[$";
  for (std::uint8_t v : {type, code}) {
    label += digits[v >> 4];
    label += digits[v & 0xF];
  }
  return label + "](";
}

// The application's text for a failed socket step, with the socket layer's error number.
inline std::string SocketErrorText(int error) {
  return "#WSAERROR:(#^ω^)WinSockError" + Num(error) + "だお・・・";
}

// The label of a data frame: "[$0A" or "[$0B", the code in decimal, "](".
inline std::string DataLabel(const char* type, std::uint8_t code) {
  return std::string("[$") + type + Num(code) + "](";
}

}  // namespace
}  // namespace vexlo
