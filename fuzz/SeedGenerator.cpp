// Writes the seed corpus: whole sessions spelled out in the targets' input encoding (negotiations,
// relayed data, refusals, departures, failing sends) and a few packer inputs, so that fuzzing
// starts from deep inside the protocol. Usage: seed_generator <corpus directory>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VXNetworkLibrary.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/SessionHarness.h"

namespace vexlo::fuzz {
namespace {

namespace fs = std::filesystem;

bool Write(const fs::path& dir, const std::string& target, const std::string& name,
           const FuzzOutput& out) {
  fs::create_directories(dir / target);
  std::ofstream file(dir / target / name, std::ios::binary | std::ios::trunc);
  file.write(out.bytes.data(), static_cast<std::streamsize>(out.bytes.size()));
  return static_cast<bool>(file);
}

// The server's listener is socket 100; the clients it accepts are 101, 102, ... with IDs 1, 2, ...
FuzzOutput ServerStart(int size) {
  FuzzOutput out;
  out.Range(-1, 17, size);
  out.U32(0);
  return out;
}

FuzzOutput ServerThreeClientsChat() {
  FuzzOutput out = ServerStart(8);
  EncodeAccept(out, 3);
  for (int s : {101, 102, 103}) EncodeServerNegotiate(out, s);
  EncodeFrame(out, 101, ClientNotice, 2, 2, 7, "hello two");
  EncodeFrame(out, 102, ClientNotice, 0, 2, 8, "for the server");
  EncodeFrame(out, 103, ClientNotice, 1, 2, 9, "");
  EncodeSendData(out, 1, 5, "from the server");
  EncodeReceiveData(out, 2);
  EncodeEvent(out, 103, 2);  // FD_CLOSE: the others hear that 3 left
  EncodeLifecycle(out, 1);
  return out;
}

FuzzOutput ServerRefusals() {
  FuzzOutput out = ServerStart(2);
  EncodeAccept(out, 2);
  EncodeServerNegotiate(out, 101);
  EncodeFrame(out, 102, ClientRequest, npHello, 0);  // full: refused with 16
  EncodeAdvance(out, 3000);
  EncodeEvent(out, 101, 2);
  EncodeAccept(out, 1);
  EncodeFrame(out, 103, ClientRequest, npHello, 0);
  EncodeFrame(out, 103, ClientRequest, npVersion, 1, 2);  // another version: refused with 17
  EncodeFrame(out, 103, ClientRequest, npThankyou, 0);    // out of turn
  EncodeAdvance(out, 3000);
  return out;
}

FuzzOutput ServerFailingSends() {
  FuzzOutput out = ServerStart(8);
  EncodeAccept(out, 3);
  for (int s : {101, 102, 103}) EncodeServerNegotiate(out, s);
  EncodeSendFailure(out, 102);
  EncodeSendFailure(out, 103);
  EncodeEvent(out, 101, 2);  // the leave notices fail in turn
  EncodeAccept(out, 2);
  EncodeServerNegotiate(out, 104);
  return out;
}

FuzzOutput ServerBadFrames() {
  FuzzOutput out = ServerStart(4);
  EncodeAccept(out, 3);
  EncodeServerNegotiate(out, 101);
  EncodeFrame(out, 101, JoinNotice, 1, 0);       // a server's frame from a client
  EncodeFrame(out, 102, ClientNotice, 1, 2, 0);  // data before the negotiation
  EncodeOp(out, kFrame);                         // a broken footer
  out.U8(AnySocket(103));
  out.U8(0);
  out.U8(0);
  out.Range(0, 3, 3);
  out.U16(6);
  out.Range(0, 64, 0);
  out.U16(0x1234);
  out.Range(1, 4, 2);
  out.Range(0, 6, 3);
  return out;
}

// A client that stops reading while the server sends it more than it may hold back.
FuzzOutput ServerStalledPeer() {
  FuzzOutput out = ServerStart(8);
  EncodeAccept(out, 2);
  for (int s : {101, 102}) EncodeServerNegotiate(out, s);
  EncodeStall(out, 101, true);
  for (int k = 0; k < 17; ++k) EncodeSendLargest(out, 1);
  EncodeStall(out, 102, true);
  EncodeSendData(out, 2, 1, "waits");
  EncodeStall(out, 102, false);
  return out;
}

// Small bounds: a client whose lines for the server fill its queue is no longer read until the
// server's application takes them; the log runs past its bound; one connection never negotiates.
FuzzOutput ServerBounds() {
  FuzzOutput out = ServerStart(8);
  EncodeBounds(out, 600, 8, 16);
  EncodeAccept(out, 3);
  for (int s : {101, 102}) EncodeServerNegotiate(out, s);
  for (int k = 0; k < 8; ++k) EncodeFrame(out, 101, ClientNotice, 0, 2, 1, std::string(200, 'x'));
  EncodeFrame(out, 102, ClientNotice, 1, 2, 2, "still relayed");
  for (int k = 0; k < 8; ++k) EncodeReceiveData(out, 1);
  EncodeFrame(out, 101, ClientNotice, 2, 2, 3, "after the hold");
  EncodeAdvance(out, 5000);  // 103 never said hello
  return out;
}

// The client's connection to the server is socket 100.
FuzzOutput ClientStart(bool connects = true, std::uint16_t error = 0) {
  FuzzOutput out;
  out.U32(0);
  out.Flag(connects);
  if (connects) out.U16(error);
  return out;
}

FuzzOutput ClientChat() {
  FuzzOutput out = ClientStart();
  EncodeClientNegotiate(out, 1, {2, 3});
  EncodeFrame(out, 100, ServerNotice, 2, 2, 11, "hello one");
  EncodeFrame(out, 100, ServerNotice, 3, 2, 12, "from three");
  EncodeFrame(out, 100, JoinNotice, 4, 0);
  EncodeFrame(out, 100, LeaveNotice, 3, 0);
  EncodeSendData(out, 2, 3, "to two");
  EncodeSendData(out, 0, 4, "to the server");
  EncodeReceiveData(out, 2);
  EncodeReceiveData(out, 0);
  EncodeLifecycle(out, 3);
  return out;
}

FuzzOutput ClientRefused(int code) {
  FuzzOutput out = ClientStart();
  if (code == npVersionMismatch) EncodeFrame(out, 100, ServerResponse, npHello, 1, 1);
  EncodeFrame(out, 100, ServerResponse, code, 0);
  EncodeLifecycle(out, 2, 0);
  EncodeEvent(out, 101, 4);
  EncodeClientNegotiate(out, 2, {});
  return out;
}

FuzzOutput ClientTimeout() {
  FuzzOutput out = ClientStart(false);
  EncodeAdvance(out, 3000);
  EncodeLifecycle(out, 2, 0);
  EncodeEvent(out, 101, 4, 10061);
  return out;
}

FuzzOutput ClientFailingSend() {
  FuzzOutput out = ClientStart();
  EncodeClientNegotiate(out, 3, {1});
  EncodeSendFailure(out, 100);
  EncodeSendData(out, 1, 1, "lost");
  EncodeLifecycle(out, 2, 0);
  return out;
}

FuzzOutput ClientStalledServer() {
  FuzzOutput out = ClientStart();
  EncodeClientNegotiate(out, 1, {2});
  EncodeStall(out, 100, true);
  for (int k = 0; k < 17; ++k) EncodeSendLargest(out, 2);
  return out;
}

// Small bounds: a flood from player 2 is dropped once its queue is full, player 3 still arrives,
// and 2's queue takes lines again once the window has taken it down.
FuzzOutput ClientFlood() {
  FuzzOutput out = ClientStart();
  EncodeBounds(out, 500, 8, 16);
  EncodeClientNegotiate(out, 1, {2, 3});
  for (int k = 0; k < 12; ++k) EncodeFrame(out, 100, ServerNotice, 2, 2, 1, std::string(100, 'f'));
  EncodeFrame(out, 100, ServerNotice, 3, 2, 2, "from three");
  for (int k = 0; k < 6; ++k) EncodeReceiveData(out, 2);
  EncodeFrame(out, 100, ServerNotice, 2, 2, 3, "again");
  EncodeLifecycle(out, 3);
  return out;
}

FuzzOutput PackUnpackBlock() {
  FuzzOutput out;
  out.Range(0, 3, 0);
  out.Range(0, 10, 2);
  out.Range(0, 6, 2);  // 'i'
  out.Range(0, 6, 5);  // 'b'
  out.Flag(false);
  out.Range(0, 2, 0);
  out.Range(0, 3, 3);
  out.Range(-1, 24, -1);
  const std::string block = std::string("\x07\0\0\0\x05\0\0\0hello", 13);
  out.Range(0, 512, static_cast<long long>(block.size()));
  out.Bytes(block);
  out.Range(0, 3, 0);
  return out;
}

FuzzOutput PackRoundTrip() {
  FuzzOutput out;
  out.Range(0, 3, 1);
  out.Range(0, 10, 6);
  out.Range(0, 5, 0);
  out.U8(0x41);
  out.Range(0, 5, 1);
  out.U16(0x1234);
  out.Range(0, 5, 2);
  out.U32(0xFFFFFFFE);
  out.Range(0, 5, 3);
  out.U32(42);
  out.Range(0, 5, 4);
  out.Range(0, 100, 4);
  out.Bytes("text");
  out.Range(0, 5, 5);
  out.Range(0, 100, 3);
  out.Bytes("abc");
  out.Range(0, 4, 0);
  out.Range(0, 255, 0);
  out.Flag(false);
  return out;
}

FuzzOutput PackQueue() {
  FuzzOutput out;
  out.Range(0, 3, 2);
  for (const std::string data : {"one", "", "three"}) {
    out.Range(0, 3, 0);
    out.U32(static_cast<std::uint32_t>(data.size()));
    out.Range(0, 100, static_cast<long long>(data.size()));
    out.Bytes(data);
  }
  for (int k = 0; k < 4; ++k) out.Range(0, 3, 1);
  return out;
}

FuzzOutput PackBuffer() {
  FuzzOutput out;
  out.Range(0, 3, 3);
  out.Range(0, 3, 0);
  out.Range(0, 6000, 5000);  // the bytes come out of the rest of the input, or are filled in
  out.Range(0, 3, 1);
  out.Range(0, 5000, 4500);
  out.Range(0, 3, 2);
  return out;
}

}  // namespace
}  // namespace vexlo::fuzz

int main(int argc, char** argv) {
  using namespace vexlo::fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  bool ok = true;
  ok = Write(dir, "server_fuzzer", "three-clients-chat", ServerThreeClientsChat()) && ok;
  ok = Write(dir, "server_fuzzer", "refusals", ServerRefusals()) && ok;
  ok = Write(dir, "server_fuzzer", "failing-sends", ServerFailingSends()) && ok;
  ok = Write(dir, "server_fuzzer", "bad-frames", ServerBadFrames()) && ok;
  ok = Write(dir, "server_fuzzer", "stalled-peer", ServerStalledPeer()) && ok;
  ok = Write(dir, "server_fuzzer", "bounds", ServerBounds()) && ok;
  ok = Write(dir, "client_fuzzer", "chat", ClientChat()) && ok;
  ok = Write(dir, "client_fuzzer", "session-full", ClientRefused(vexlo::npPlayerMax)) && ok;
  ok = Write(dir, "client_fuzzer", "other-version", ClientRefused(vexlo::npVersionMismatch)) && ok;
  ok = Write(dir, "client_fuzzer", "timeout", ClientTimeout()) && ok;
  ok = Write(dir, "client_fuzzer", "failing-send", ClientFailingSend()) && ok;
  ok = Write(dir, "client_fuzzer", "stalled-server", ClientStalledServer()) && ok;
  ok = Write(dir, "client_fuzzer", "flood", ClientFlood()) && ok;
  ok = Write(dir, "pack_fuzzer", "unpack-block", PackUnpackBlock()) && ok;
  ok = Write(dir, "pack_fuzzer", "round-trip", PackRoundTrip()) && ok;
  ok = Write(dir, "pack_fuzzer", "queue", PackQueue()) && ok;
  ok = Write(dir, "pack_fuzzer", "buffer", PackBuffer()) && ok;
  return ok ? 0 : 1;
}
