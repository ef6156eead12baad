// The tests' one way into what is private to a session: each operation a test needs to drive or
// watch from inside, by name, and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "VXNetworkLibrary.h"

namespace vexlo::testing {

struct SessionAccess {
  // The design's operations that only the session itself calls, by their names.
  template <typename... A>
  static decltype(auto) AddDebugLog(TVXNetworkSession& s, A&&... a) {
    return s.AddDebugLog(std::forward<A>(a)...);
  }
  template <typename... A>
  static decltype(auto) CheckResult(TVXNetworkSession& s, A&&... a) {
    return s.CheckResult(std::forward<A>(a)...);
  }
  static void InitServSet(TVXNetworkSession& s) { s.InitServSet(); }
  static void InitPlayer(TVXNetworkSession& s, TVXNetworkPlayer* p) { s.InitPlayer(p); }
  static TVXNetworkPlayer* AddPlayer(TVXNetworkSession& s) { return s.AddPlayer(); }
  static void DeletePlayer(TVXNetworkSession& s, TVXNetworkPlayer* p) { s.DeletePlayer(p); }
  static std::int32_t GetPlayerArrayNumber(TVXNetworkSession& s, const TVXNetworkPlayer* p) {
    return s.GetPlayerArrayNumber(p);
  }
  static std::uint8_t GetNewPlayerID(TVXNetworkSession& s) { return s.GetNewPlayerID(); }
  static bool SendShortPacket(TVXNetworkSession& s, TVXNetworkPlayer* p, std::uint8_t type,
                              std::uint8_t code) {
    return s.SendShortPacket(p, type, code);
  }
  static bool SendValuePacket(TVXNetworkSession& s, TVXNetworkPlayer* p, std::uint8_t type,
                              std::uint8_t code, std::int32_t value) {
    return s.SendValuePacket(p, type, code, value);
  }
  static void ForceClose(TVXNetworkSession& s, TVXNetworkPlayer* p) { s.ForceClose(p); }
  static void SuperGoodBye(TVXNetworkSession& s, TVXNetworkPlayer* p) { s.SuperGoodBye(p); }
  static void StartDeathTimer(TVXNetworkSession& s, TVXNetworkPlayer* p) { s.StartDeathTimer(p); }
  static void ProcessPacket(TVXNetworkSession& s, TVXNetworkPlayer* p, std::int32_t length) {
    s.ProcessPacket(p, length);
  }
  static void WndProc(TVXNetworkSession& s, TMessage& message) { s.WndProc(message); }
  static void onWM_TIMER(TVXNetworkSession& s, std::uintptr_t id) { s.onWM_TIMER(id); }
  static void onFD_READ(TVXNetworkSession& s, Socket sock) { s.onFD_READ(sock); }
  static void onFD_WRITE(TVXNetworkSession& s, Socket sock) { s.onFD_WRITE(sock); }
  static void onFD_ACCEPT(TVXNetworkSession& s) { s.onFD_ACCEPT(); }
  static void onFD_CONNECT(TVXNetworkSession& s, const TMessage& message) {
    s.onFD_CONNECT(message);
  }
  static void onFD_CLOSE(TVXNetworkSession& s, Socket sock) { s.onFD_CLOSE(sock); }

  // Queues a frame on a slot as the session's own senders do.
  static bool QueueFrame(TVXNetworkSession& session, TVXNetworkPlayer* player,
                         const std::uint8_t* frame, std::size_t size) {
    return session.QueueFrame(player, frame, size);
  }
  // Puts a slot straight into a state, past the moves a session makes, for a test that sets up
  // a table by hand.
  static void PutInState(TVXNetworkPlayer* player, TVXPlayerState state) { player->State = state; }
};

}  // namespace vexlo::testing
