// The benchmark's chat clients: joining a relay, and the timed runs in which every client sends
// lines and checks what it receives, one thread per client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/Wire.h"

namespace vxbench {

// How a relay carries the lines: as the session's frames, as text lines through a relay of
// bytes that hands every byte of one client to all the others, or as IRC messages to one
// channel that every client has joined (the server keeps each message whole).
enum class Carriage { kFrames, kLines, kIrc };

// The channel the IRC clients meet in.
constexpr const char* kIrcChannel = "#bench";

struct Client {
  int index = 0;
  int fd = -1;
  int id = -1;  // the player ID the relay gave it (frames only)
  FrameReader frames;
  LineReader lines;
  std::string out;  // bytes the socket has not taken yet
  std::size_t out_head = 0;
};

// Connects count clients to 127.0.0.1:port and, for frames, takes each through the negotiation
// in turn; for lines, waits until every client hears every other. False with the reason in
// error on any failure (the clients opened so far are closed). receive_buffers[i], when given
// and above 0, is client i's SO_RCVBUF in bytes, set before it connects.
bool JoinAll(std::vector<Client>& clients, int count, int port, Carriage carriage,
             std::string& error, const std::vector<int>& receive_buffers = {});
void CloseAll(std::vector<Client>& clients);

enum class Load { kSteady, kBurst };

struct RunSpec {
  Load load = Load::kSteady;
  int phase = 1;          // written into every line, 1 .. 9
  double seconds = 5;     // how long lines are sent
  int rate = 500;         // steady: lines a second per client
  bool lockstep = false;  // steady: all clients send at the same instants
  int window = 64;        // burst: lines a sender may have on their way
  std::size_t text_length = 64;
  double drain_seconds = 10;  // how long to wait for lines still on their way
};

struct RunResult {
  bool ok = false;
  std::vector<std::string> faults;  // the first few
  std::uint64_t fault_count = 0;
  std::uint64_t lines_sent = 0;
  std::uint64_t delivered = 0;   // lines that arrived intact at a client
  std::uint64_t expected = 0;    // lines meant for the clients, summed over receivers
  std::uint64_t broken = 0;      // byte relay: lines that arrived, but not whole
  std::uint64_t arrived = 0;     // lines that arrived whole or not (framed: the delivered ones)
  std::uint64_t reordered = 0;   // byte relay: whole, but after a later line of their sender
  std::uint64_t duplicated = 0;  // byte relay: whole lines that came again
  double seconds = 0;            // from the first send to the last arrival
  std::vector<std::int64_t> latencies_ns;
};

// One run: every client sends lines the way the chat client does (to every player ID, in
// ascending order, each frame with its own send) or, for the burst, as fast as the relay takes
// them. The player IDs come from JoinAll.
RunResult RunLoad(std::vector<Client>& clients, Carriage carriage, const RunSpec& spec);

}  // namespace vxbench
