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
  static TVXNetworkPlayer* GetHostPlayer(TVXNetworkSession& s) { return s.GetHostPlayer(); }
  static TVXNetworkPlayer* GetLocalPlayer(TVXNetworkSession& s) { return s.GetLocalPlayer(); }
  static std::int32_t GetConnectedCount(TVXNetworkSession& s) { return s.GetConnectedCount(); }
  static TVXNetworkPlayer* GetPlayerBySocket(TVXNetworkSession& s, Socket sock) {
    return s.GetPlayerBySocket(sock);
  }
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
  // The session's fields, to read or (the bounds, the log's switch) to set. S is the session,
  // const or not; each returns a reference to the field itself.
  template <typename S>
  static auto& DebugLines(S& s) {
    return s.DebugLines;
  }
  template <typename S>
  static auto& WriteDebug(S& s) {
    return s.WriteDebug;
  }
  template <typename S>
  static auto& MaxPlayers(S& s) {
    return s.MaxPlayers;
  }
  template <typename S>
  static auto& l_sock(S& s) {
    return s.l_sock;
  }
  template <typename S>
  static auto& ListenAddr(S& s) {
    return s.ListenAddr;
  }
  template <typename S>
  static auto& Players(S& s) {
    return s.Players;
  }
  template <typename S>
  static auto& Queues(S& s) {
    return s.Queues;
  }
  template <typename S>
  static auto& WindowHandle(S& s) {
    return s.WindowHandle;
  }
  template <typename S>
  static auto& ErrorMessage(S& s) {
    return s.ErrorMessage;
  }
  template <typename S>
  static auto& MaxWaitingBytes(S& s) {
    return s.MaxWaitingBytes;
  }
  template <typename S>
  static auto& MaxServerWaitingBytes(S& s) {
    return s.MaxServerWaitingBytes;
  }
  template <typename S>
  static auto& RelayHighWater(S& s) {
    return s.RelayHighWater;
  }
  template <typename S>
  static auto& RelayLowWater(S& s) {
    return s.RelayLowWater;
  }
  template <typename S>
  static auto& StallTimeout(S& s) {
    return s.StallTimeout;
  }
  template <typename S>
  static auto& StallFloor(S& s) {
    return s.StallFloor;
  }
  template <typename S>
  static auto& RelaySenderShare(S& s) {
    return s.RelaySenderShare;
  }
  // The bytes of the player at slot from waiting in the SendBuf of the slot at index.
  template <typename S>
  static std::uint32_t WaitingFrom(S& s, int index, int from) {
    return s.Slots[index].WaitingFrom[from];
  }
  template <typename S>
  static auto& MaxRelayBacklog(S& s) {
    return s.MaxRelayBacklog;
  }
  template <typename S>
  static auto& LogHeadLines(S& s) {
    return s.LogHeadLines;
  }
  template <typename S>
  static auto& LogTailLines(S& s) {
    return s.LogTailLines;
  }

  // Puts a slot straight into a state, past the moves a session makes, for a test that sets up
  // a table by hand.
  static void PutInState(TVXNetworkPlayer* player, TVXPlayerState state) { player->State = state; }
};

}  // namespace vexlo::testing
