// A session on the fake platform, driven by a fuzz input: the input plays the peers on the other
// ends of the connections (bytes, cut into receives as it likes), the operating system (send and
// call outcomes, socket events, timers, incoming connections) and the application (data, queries,
// the session's lifecycle). After every step, and at every socket call the session makes, the
// harness checks what must always hold and aborts when it does not.
//
// The input is a role-specific start followed by steps until it is used up. The layout of each
// step is given below, field by field, in FuzzInput's encoding; the Encode* helpers write it, for
// the seed generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"

namespace vexlo::fuzz {

enum class Role { kServer, kClient };

// Start, server: OpenSession(Range(-1, 17)), then the clock base U32.
// Start, client: the clock base U32, JoinSession("127.0.0.1"), then Flag "connects": when set,
// FD_CONNECT on its socket with the error word U16.
void RunSession(Role role, const std::uint8_t* data, std::size_t size);

// A socket is chosen by one byte: with the top bit set, the low seven bits index every socket
// the platform ever handed out (in creation order, the first is 100); without it, they index
// the ones still open.
inline std::uint8_t AnySocket(int s) {
  return static_cast<std::uint8_t>(0x80 | (s - 100));
}

enum Op : int {
  // sock, type U8, code U8, shape Range(0, 3):
  //   0 short frame; 1 value frame, value U32; 2 data frame, tag U32, payload length
  //   Range(0, 1200) and the payload; 3 anything: length field U16, body length Range(0, 64),
  //   the body, footer U16;
  // then pieces Range(1, 4), each cut but the last at Range(0, bytes left). Each piece is fed
  // and read with as many FD_READs as it needs.
  kFrame,
  // sock, length Range(0, 1500), the bytes, FD_READs Range(0, 3).
  kRaw,
  // sock, event Range(0, 5) (FD_READ, FD_WRITE, FD_CLOSE, FD_ACCEPT on the listener,
  // FD_CONNECT, FD_CLOSE), with an error word: Flag, then U16 when set. Events a socket was not
  // registered for are not reported.
  kEvent,
  // Flag "any socket", else sock; outcome Range(0, 3): 0 takes all, 1 takes Range(0, 1100),
  // 2 would block, 3 fails with error Range(0, 4) (4: U16); repeated Range(1, 3) times.
  kSendScript,
  // call Range(0, 9) (see kScriptedCalls; "recv#" then takes sock), Flag fails, error
  // Range(0, 4) when it fails.
  kCallScript,
  // connections Range(1, 3), each address U32 and port U16; FD_ACCEPTs Range(1, 3).
  kAccept,
  // milliseconds Range(0, 7000).
  kAdvance,
  // sock: the peer closes; once fed bytes are read, recv returns 0; then one FD_READ.
  kPeerClosed,
  // id Range(-2, 17) (-2: 255), tag U32, size Range(0, 3): 0 a payload of Range(0, 300) bytes
  // and the bytes, 1 negative, 2 the largest, 3 one byte more.
  kSendData,
  // id, Flag "with a size".
  kReceiveData,
  // id: GetDataCount, IsPlayerReady, GetErrorMessage.
  kQuery,
  // Range(0, 3): OpenSession(Range(-1, 17)), CloseSession, JoinSession(address Range(0, 3)),
  // LeaveSession.
  kLifecycle,
  // Range(0, 2): 0 WM_TIMER with id Range(0, 18); 1 a message of another kind, number U16,
  // wParam U16, lParam U32; 2 WM_TIMER with id U32.
  kMessage,
  // Server: sock, steps Range(1, 4) of hello, version 1, player list, thank-you.
  // Client, on the host connection: ID Range(0, 15), players Range(0, 3) each Range(1, 15),
  // steps Range(1, 5) of hello answer, version answer, the list, its end, thank-you.
  kNegotiate,
  // sock, Flag: set, the peer stops taking bytes (every send on it would block); clear, it takes
  // them again and the socket reports FD_WRITE.
  kStall,
  // The session's bounds, made small enough to reach: what a queue holds for the application
  // Range(0, 8191) bytes; then Flag "log": the log's head Range(1, 64) and tail Range(1, 256)
  // lines (taken only while no log line has been left out yet).
  kBounds,
  kOpCount
};

inline void EncodeOp(FuzzOutput& out, Op op) {
  out.Range(0, kOpCount - 1, op);
}

// One whole frame, fed in one piece.
inline void EncodeFrame(FuzzOutput& out, int sock, int type, int code, int shape,
                        std::uint32_t value = 0, const std::string& payload = {}) {
  EncodeOp(out, kFrame);
  out.U8(AnySocket(sock));
  out.U8(static_cast<std::uint8_t>(type));
  out.U8(static_cast<std::uint8_t>(code));
  out.Range(0, 3, shape);
  if (shape == 1) out.U32(value);
  if (shape == 2) {
    out.U32(value);
    out.Range(0, 1200, static_cast<long long>(payload.size()));
    out.Bytes(payload);
  }
  out.Range(1, 4, 1);
}

inline void EncodeAccept(FuzzOutput& out, int connections) {
  EncodeOp(out, kAccept);
  out.Range(1, 3, connections);
  for (int k = 0; k < connections; ++k) {
    out.U32(0x0100007F);
    out.U16(static_cast<std::uint16_t>(0x4000 + k));
  }
  out.Range(1, 3, connections);
}

inline void EncodeServerNegotiate(FuzzOutput& out, int sock) {
  EncodeOp(out, kNegotiate);
  out.U8(AnySocket(sock));
  out.Range(1, 4, 4);
}

inline void EncodeClientNegotiate(FuzzOutput& out, int id, const std::vector<int>& players) {
  EncodeOp(out, kNegotiate);
  out.Range(0, 15, id);
  out.Range(0, 3, static_cast<long long>(players.size()));
  for (int p : players) out.Range(1, 15, p);
  out.Range(1, 5, 5);
}

inline void EncodeSendData(FuzzOutput& out, int id, std::uint32_t tag, const std::string& payload) {
  EncodeOp(out, kSendData);
  out.Range(-2, 17, id);
  out.U32(tag);
  out.Range(0, 3, 0);
  out.Range(0, 300, static_cast<long long>(payload.size()));
  out.Bytes(payload);
}

inline void EncodeReceiveData(FuzzOutput& out, int id) {
  EncodeOp(out, kReceiveData);
  out.Range(-2, 17, id);
  out.Flag(true);
}

inline void EncodeEvent(FuzzOutput& out, int sock, int event, std::uint16_t error = 0) {
  EncodeOp(out, kEvent);
  out.U8(AnySocket(sock));
  out.Range(0, 5, event);
  out.Flag(error != 0);
  if (error != 0) out.U16(error);
}

inline void EncodeSendFailure(FuzzOutput& out, int sock) {
  EncodeOp(out, kSendScript);
  out.Flag(false);
  out.U8(AnySocket(sock));
  out.Range(0, 3, 3);
  out.Range(0, 4, 0);
  out.Range(1, 3, 1);
}

inline void EncodeSendLargest(FuzzOutput& out, int id) {
  EncodeOp(out, kSendData);
  out.Range(-2, 17, id);
  out.U32(0);
  out.Range(0, 3, 2);
}

inline void EncodeStall(FuzzOutput& out, int sock, bool stalled) {
  EncodeOp(out, kStall);
  out.U8(AnySocket(sock));
  out.Flag(stalled);
}

inline void EncodeBounds(FuzzOutput& out, int waiting, int head = 0, int tail = 0) {
  EncodeOp(out, kBounds);
  out.Range(0, 8191, waiting);
  out.Flag(head > 0);
  if (head > 0) {
    out.Range(1, 64, head);
    out.Range(1, 256, tail);
  }
}

inline void EncodeAdvance(FuzzOutput& out, int ms) {
  EncodeOp(out, kAdvance);
  out.Range(0, 7000, ms);
}

inline void EncodeLifecycle(FuzzOutput& out, int which, int arg = 0) {
  EncodeOp(out, kLifecycle);
  out.Range(0, 3, which);
  if (which == 0) out.Range(-1, 17, arg);
  if (which == 2) out.Range(0, 3, arg);
}

}  // namespace vexlo::fuzz
