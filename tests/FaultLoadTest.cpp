// Fault and load test of the real chatserver, offscreen, over loopback on the session port.
//
// While a pair of well-behaved clients chats, the server is put through thousands of connect and
// disconnect cycles (plain, after hello, after the whole negotiation, cut off in the middle of a
// frame, reset), a table of malformed frames of every kind, seeded random bytes, a burst of
// connections beyond the slot table, and clients that join and then never read while another
// floods them. Afterwards a second pair joins and chats; then the server is stopped with SIGTERM.
// Every line must arrive in order and intact, the server must live on and exit cleanly, its
// memory must stay bounded apart from its in-memory log, and the log must be complete.
//
// Then the attacks of careless and hostile peers, each against a server of its own: connections
// that never finish the negotiation, clients that flood the server with lines for it, and
// connection churn at full speed; a proper client must get in, memory must stay bounded, the
// other players must go on chatting, and SIGTERM must still end the server with a whole log.
//
// `make test` runs the short form. The longer form multiplies every count by N (and runs the
// attacks at their full size: 100 silent connections, 20 s floods, 60 s of churn):
//   VEXLO_FAULT_LOAD_SCALE=10 build/bin/fault_load_test
// VEXLO_FAULT_LOAD_CHATSERVER=<path> runs the attacks against another build of chatserver, to
// compare. The figures are printed and recorded as properties.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TextCodec.h"
#include "VXNetworkLibrary.h"
#include "tests/RawProtocol.h"

namespace {

using namespace vexlo::raw;

constexpr milliseconds kPatience{10000};   // for anything that has to happen at all
constexpr milliseconds kPortWait{60000};   // for another process to let go of the port
constexpr std::uint32_t kSeed = 20261220;  // of every random choice: a failure can be replayed

int Scale() {
  const char* text = std::getenv("VEXLO_FAULT_LOAD_SCALE");
  if (text == nullptr) return 1;
  return std::clamp(std::atoi(text), 1, 1000);
}

Clock::time_point Soon() {
  return Clock::now() + kPatience;
}

// What went wrong on the worker threads, reported on the test's own thread.
class Failures {
 public:
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (texts_.size() < 40) texts_.push_back(text);
  }
  // Reports what has come so far, and forgets it.
  void Report() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& text : texts_) ADD_FAILURE() << text;
    if (count_ > texts_.size()) ADD_FAILURE() << (count_ - texts_.size()) << " more failures";
    texts_.clear();
    count_ = 0;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  std::size_t count_ = 0;
};

// A figure for the report: printed, and recorded as a property of the test.
void Figure(const std::string& key, long long value) {
  std::cout << "[fault-load] " << key << " = " << value << std::endl;
  ::testing::Test::RecordProperty(key, std::to_string(value));
}

Joined ConnectAndJoin(RawClient& client) {
  const auto deadline = Soon();
  if (!client.Connect(deadline)) return Joined{Joined::kFailed, -1, {}, "cannot connect"};
  return Negotiate(client, deadline);
}

// Tries to join until the session has room, as a client would after "full"; the refused
// connection is left to the server's cut-off timer or closed here.
Joined JoinWhenThereIsRoom(RawClient& client, Clock::time_point deadline, int receive_buffer = 0) {
  Joined joined;
  for (int attempt = 0; attempt < 2000 && Clock::now() < deadline; ++attempt) {
    if (!client.Connect(deadline, receive_buffer)) {
      joined.why = "cannot connect";
      continue;
    }
    joined = Negotiate(client, deadline);
    if (joined.kind != Joined::kFull) return joined;
    client.Close();
    std::this_thread::sleep_for(milliseconds(25));
  }
  if (joined.kind == Joined::kFull) joined = Joined{Joined::kFailed, -1, {}, "always full"};
  return joined;
}

// ---------------------------------------------------------------------------------------------
// The well-behaved clients.

// The k-th line of a sender: code page 932 text of varying length; some lines carry bytes that
// look like a footer and a frame length, which the server must relay as they are.
std::string LineText(int sender, std::int64_t k) {
  std::string text = "\x94\xAD\x8C\xBE " + std::to_string(sender) + ":" + std::to_string(k) + " ";
  text += std::string(static_cast<std::size_t>(k % 241), static_cast<char>('a' + k % 26));
  if (k % 11 == 0) text += std::string("\xFF\xFF\x06\x00\x00\x00\xFF\xFF", 8);
  return text;
}
std::string SentLine(int to, int sender, std::int64_t k) {
  return DataFrame(kClientNotice, to, 0, TextBlock(LineText(sender, k)));
}
std::string RelayedLine(int sender, std::int64_t k) {
  return DataFrame(kServerNotice, sender, 0, TextBlock(LineText(sender, k)));
}

// A chat client like the chat window: each line goes to every member of its group (itself
// included) and to the server; what comes back is checked per sender, byte for byte, in order.
struct ChatPeer {
  RawClient client;
  int id = -1;
  std::int64_t sent = 0;                  // lines sent so far
  std::map<int, std::int64_t> next_from;  // sender ID: index of the next line expected
  std::int64_t received = 0;              // lines received intact
  std::vector<int> joined_ids;            // from join notices
  std::vector<int> left_ids;              // from leave notices
};

// Joins the peer to the session and takes its ID; a fatal failure when it is not let in.
void JoinPeer(ChatPeer& peer) {
  const Joined joined = ConnectAndJoin(peer.client);
  ASSERT_EQ(joined.kind, Joined::kJoined) << joined.why;
  peer.id = joined.id;
}

// One round: every peer sends count lines, then every peer reads until it holds all of them.
bool ChatRound(const std::vector<ChatPeer*>& group, int count, Failures& failures,
               const std::string& label) {
  for (ChatPeer* receiver : group)
    for (ChatPeer* sender : group) receiver->next_from.try_emplace(sender->id, sender->sent);
  for (ChatPeer* sender : group) {
    std::string bytes;
    for (int k = 0; k < count; ++k) {
      for (ChatPeer* to : group) bytes += SentLine(to->id, sender->id, sender->sent + k);
      bytes += SentLine(0, sender->id, sender->sent + k);
    }
    if (!sender->client.Send(bytes, Soon())) {
      failures.Add(label + ": player " + std::to_string(sender->id) + " could not send its lines");
      return false;
    }
  }
  for (ChatPeer* sender : group) sender->sent += count;
  for (ChatPeer* receiver : group) {
    auto missing = [&] {
      for (ChatPeer* sender : group)
        if (receiver->next_from[sender->id] < sender->sent) return true;
      return false;
    };
    while (missing()) {
      const Read read = receiver->client.NextFrame(Soon());
      const std::string who = label + ": player " + std::to_string(receiver->id);
      if (read.got != Got::kFrame) {
        failures.Add(who + " got " + Name(read.got) + " while lines were still to come");
        return false;
      }
      const std::string& frame = read.frame;
      if (IsNotice(frame)) {
        (TypeOf(frame) == kJoinNotice ? receiver->joined_ids : receiver->left_ids)
            .push_back(CodeOf(frame));
        continue;
      }
      const int from = TypeOf(frame) == kServerNotice ? CodeOf(frame) : -1;
      auto next = receiver->next_from.find(from);
      if (next == receiver->next_from.end()) {
        failures.Add(who + " got a frame it was never sent: " + Hex(frame));
        return false;
      }
      const std::string expected = RelayedLine(from, next->second);
      if (frame != expected) {
        failures.Add(who + ": line " + std::to_string(next->second) + " from player " +
                     std::to_string(from) + " lost or altered: got " + Hex(frame, 48) +
                     ", expected " + Hex(expected, 48));
        return false;
      }
      ++next->second;
      ++receiver->received;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Connect and disconnect cycles.

enum ChurnKind {
  kPlainClose,
  kHelloThenVanish,  // without waiting for the answer
  kHelloThenClose,
  kJoinThenClose,
  kJoinThenVanishMidFrame,
  kVanishMidRequest,
  kResetAfterConnect,
  kResetAfterHello,
  kResetAfterJoining,
  kResetMidFrameAfterJoining,
  kChurnKinds
};

struct ChurnCounts {
  std::atomic<long long> done{0};
  std::atomic<long long> joined{0};
  std::atomic<long long> refused_full{0};
  std::atomic<long long> resets{0};
  std::atomic<long long> mid_frame{0};
};

void ChurnCycle(int kind, std::mt19937& rng, Failures& failures, ChurnCounts& counts) {
  const auto deadline = Soon();
  RawClient client;
  if (!client.Connect(deadline)) {
    failures.Add("cycle kind " + std::to_string(kind) + ": cannot connect");
    return;
  }
  auto prefix_of = [&rng](const std::string& frame) {
    return frame.substr(0, std::uniform_int_distribution<std::size_t>(1, frame.size() - 1)(rng));
  };
  auto join = [&]() -> int {
    const Joined joined = Negotiate(client, deadline);
    if (joined.kind == Joined::kFull) ++counts.refused_full;
    if (joined.kind == Joined::kFailed)
      failures.Add("cycle kind " + std::to_string(kind) + ": " + joined.why);
    if (joined.kind == Joined::kJoined) ++counts.joined;
    return joined.kind == Joined::kJoined ? joined.id : -1;
  };
  auto hello = [&] {
    const Joined said = SayHello(client, deadline);
    if (said.kind == Joined::kFull) ++counts.refused_full;
    if (said.kind == Joined::kFailed)
      failures.Add("cycle kind " + std::to_string(kind) + ": " + said.why);
  };
  switch (kind) {
    case kPlainClose:
      break;
    case kHelloThenVanish:
      client.Send(ShortFrame(kClientRequest, kHello), deadline);
      break;
    case kHelloThenClose:
      hello();
      break;
    case kJoinThenClose:
      join();
      break;
    case kJoinThenVanishMidFrame:
      if (const int id = join(); id >= 0) {
        client.Send(prefix_of(DataFrame(kClientNotice, id, 0, TextBlock(LineText(id, 0)))),
                    deadline);
        ++counts.mid_frame;
      }
      break;
    case kVanishMidRequest:
      client.Send(prefix_of(ValueFrame(kClientRequest, kVersion, 1)), deadline);
      ++counts.mid_frame;
      break;
    case kResetAfterConnect:
      client.Reset();
      break;
    case kResetAfterHello:
      hello();
      client.Reset();
      break;
    case kResetAfterJoining:
      join();
      client.Reset();
      break;
    case kResetMidFrameAfterJoining:
      if (const int id = join(); id >= 0) {
        const std::string line = DataFrame(kClientNotice, id, 0, TextBlock(LineText(id, 1)));
        client.Send(line + prefix_of(line), deadline);
        ++counts.mid_frame;
      }
      client.Reset();
      break;
  }
  if (client.Open()) client.Close();
  if (kind == kResetAfterConnect || kind == kResetAfterHello || kind == kResetAfterJoining ||
      kind == kResetMidFrameAfterJoining)
    ++counts.resets;
  ++counts.done;
}

// ---------------------------------------------------------------------------------------------
// Malformed frames.

// What the client has done before it sends the case's bytes.
enum class Stage { kConnected, kSaidHello, kJoined, kJoinedAfterALeave };

// What the server must do about them.
enum class Expect {
  kCutOff,           // log a line and close the connection
  kAnswered,         // answer with the frame given (frames behind an ignored one are processed)
  kWaits,            // wait for the rest of the frame: neither answer nor close
  kRefusedThenCut,   // answer with the refusal, then close the connection about 3 s later
  kAnythingButCrash  // random input: whatever it means, the server must live on
};

struct Context {
  int own_id = -1;
  int departed_id = -1;
};

struct MalformedCase {
  std::string name;
  Stage stage;
  Expect expect;
  std::function<std::string(const Context&)> bytes;
  std::function<bool(const std::string&, const Context&)> answer = {};
};

std::string Garbage(std::mt19937& rng, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(rng() & 0xFF);
  return bytes;
}

bool IsHelloAnswer(const std::string& frame, const Context&) {
  return frame.size() == 10 && frame.compare(0, 4, "\x0A\x00\x01\x00", 4) == 0;
}
// An ID or "full": either way the hello was read and served.
bool AnswersHello(const std::string& frame, const Context& context) {
  return IsHelloAnswer(frame, context) || frame == ShortFrame(kServerResponse, kPlayerMax);
}

std::vector<MalformedCase> MalformedCases() {
  std::mt19937 rng(kSeed);
  const std::string hello = ShortFrame(kClientRequest, kHello);
  auto fixed = [](const std::string& bytes) { return [bytes](const Context&) { return bytes; }; };
  auto exactly = [](const std::string& frame) {
    return [frame](const std::string& got, const Context&) { return got == frame; };
  };
  // A line to the client itself, and that line as the server relays it back.
  auto own_line = [](const Context& c) {
    return DataFrame(kClientNotice, c.own_id, 0x1234, TextBlock("own"));
  };
  auto own_line_back = [](const std::string& got, const Context& c) {
    return got == DataFrame(kServerNotice, c.own_id, 0x1234, TextBlock("own"));
  };
  const std::string mismatch = ShortFrame(kServerResponse, kVersionMismatch);

  std::vector<MalformedCase> cases;
  for (int length = 0; length < 6; ++length)
    cases.push_back({"header length " + std::to_string(length), Stage::kConnected, Expect::kCutOff,
                     fixed(Le16(length) + std::string("\x00\x00\xFF\xFF", 4))});
  cases.push_back({"header length 3 after joining", Stage::kJoined, Expect::kCutOff,
                   fixed(Le16(3) + std::string("\x0A\x00\xFF\xFF", 4))});
  cases.push_back({"declared length beyond what arrives", Stage::kConnected, Expect::kWaits,
                   fixed(Le16(100) + std::string(2, '\0') + std::string(40, 'x'))});
  cases.push_back(
      {"data frame cut short", Stage::kJoined, Expect::kWaits, [](const Context& c) {
         return DataFrame(kClientNotice, c.own_id, 0, std::string(300, 'y')).substr(0, 120);
       }});
  cases.push_back({"bad footer", Stage::kConnected, Expect::kCutOff,
                   fixed(std::string("\x06\x00\x00\x00\xFF\xFE", 6))});
  cases.push_back({"footer 00 00", Stage::kConnected, Expect::kCutOff,
                   fixed(std::string("\x06\x00\x00\x00\x00\x00", 6))});
  cases.push_back(
      {"bad footer on a data frame", Stage::kJoined, Expect::kCutOff, [](const Context& c) {
         std::string frame = DataFrame(kClientNotice, c.own_id, 0, TextBlock("abc"));
         frame.back() = '\x7F';
         return frame;
       }});
  cases.push_back({"data frame one byte shorter than declared", Stage::kJoined, Expect::kCutOff,
                   [](const Context& c) {
                     const std::string frame =
                         DataFrame(kClientNotice, c.own_id, 0, TextBlock("abc"));
                     return Le16(static_cast<int>(frame.size()) - 1) + frame.substr(2);
                   }});
  // Requests out of order.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"hello", hello},
      {"version", ValueFrame(kClientRequest, kVersion, 1)},
      {"player list", ShortFrame(kClientRequest, kPlayerInfo)},
      {"thank-you", ShortFrame(kClientRequest, kThankyou)}};
  for (std::size_t k = 1; k < requests.size(); ++k)
    cases.push_back({requests[k].first + " before hello", Stage::kConnected, Expect::kCutOff,
                     fixed(requests[k].second)});
  for (int k : {0, 2, 3})
    cases.push_back({requests[static_cast<std::size_t>(k)].first + " right after hello",
                     Stage::kSaidHello, Expect::kCutOff,
                     fixed(requests[static_cast<std::size_t>(k)].second)});
  for (const auto& [name, bytes] : requests)
    cases.push_back({name + " after joining", Stage::kJoined, Expect::kCutOff, fixed(bytes)});
  cases.push_back({"version request without its value", Stage::kSaidHello, Expect::kCutOff,
                   fixed(ShortFrame(kClientRequest, kVersion))});
  cases.push_back({"version request with a longer value", Stage::kSaidHello, Expect::kCutOff,
                   fixed(DataFrame(kClientRequest, kVersion, 1, std::string(2, '\0')))});
  // Types only a server sends.
  for (Stage stage : {Stage::kConnected, Stage::kJoined}) {
    const std::string when = stage == Stage::kConnected ? " on connecting" : " after joining";
    cases.push_back({"server response from a client" + when, stage, Expect::kCutOff,
                     fixed(ValueFrame(kServerResponse, kHello, 1))});
    cases.push_back({"join notice from a client" + when, stage, Expect::kCutOff,
                     fixed(ShortFrame(kJoinNotice, 5))});
    cases.push_back({"leave notice from a client" + when, stage, Expect::kCutOff,
                     fixed(ShortFrame(kLeaveNotice, 5))});
    cases.push_back({"relayed data from a client" + when, stage, Expect::kCutOff,
                     fixed(DataFrame(kServerNotice, 0, 0, TextBlock("x")))});
  }
  // Types outside the protocol are ignored; what follows them is still served.
  for (int type : {4, 9, 12, 127, 255})
    cases.push_back({"unknown type " + std::to_string(type) + ", then hello", Stage::kConnected,
                     Expect::kAnswered, fixed(Frame(type, 0x55, "junk") + hello), AnswersHello});
  cases.push_back({"unknown request code, then hello", Stage::kConnected, Expect::kAnswered,
                   fixed(ShortFrame(kClientRequest, 0x20) + hello), AnswersHello});
  cases.push_back({"unknown type of the largest size, then hello", Stage::kConnected,
                   Expect::kAnswered, fixed(Frame(7, 0, Garbage(rng, 65535 - 6)) + hello),
                   AnswersHello});
  cases.push_back(
      {"unknown type, then a line to itself", Stage::kJoined, Expect::kAnswered,
       [own_line](const Context& c) { return Frame(200, 1, std::string(100, 'z')) + own_line(c); },
       own_line_back});
  // Data before the negotiation is over, to nobody, or too short for its tag.
  cases.push_back({"data right after connecting", Stage::kConnected, Expect::kCutOff,
                   fixed(DataFrame(kClientNotice, 0, 0, TextBlock("early")))});
  cases.push_back({"data to the server after hello", Stage::kSaidHello, Expect::kCutOff,
                   fixed(DataFrame(kClientNotice, 0, 0, TextBlock("early")))});
  cases.push_back({"data to itself after hello", Stage::kSaidHello, Expect::kCutOff, own_line});
  // A line to a player that has left may have been on its way before the leave notice arrived:
  // it is dropped, and the sender stays.
  cases.push_back({"data to a departed player, then a line to itself", Stage::kJoinedAfterALeave,
                   Expect::kAnswered,
                   [own_line](const Context& c) {
                     return DataFrame(kClientNotice, c.departed_id, 0, TextBlock("?")) +
                            own_line(c);
                   },
                   own_line_back});
  for (int to : {200, 255})
    cases.push_back({"data to ID " + std::to_string(to) + ", never handed out", Stage::kJoined,
                     Expect::kCutOff, fixed(DataFrame(kClientNotice, to, 0, TextBlock("?")))});
  cases.push_back({"data to itself too short for its tag", Stage::kJoined, Expect::kCutOff,
                   [](const Context& c) { return Frame(kClientNotice, c.own_id, "\x01\x02"); }});
  cases.push_back({"data to the server too short for its tag", Stage::kJoined, Expect::kCutOff,
                   fixed(ShortFrame(kClientNotice, 0))});
  // Other protocol versions: refused, and cut off by the server unless the client leaves first.
  for (std::int32_t version : {0, 2, -1, 0x7FFFFFFF})
    cases.push_back({"version " + std::to_string(version), Stage::kSaidHello,
                     Expect::kRefusedThenCut, fixed(ValueFrame(kClientRequest, kVersion, version)),
                     exactly(mismatch)});
  cases.push_back({"version 2, client leaves first", Stage::kSaidHello, Expect::kAnswered,
                   fixed(ValueFrame(kClientRequest, kVersion, 2)), exactly(mismatch)});
  // The largest length there is.
  cases.push_back({"largest length, garbage, bad footer", Stage::kConnected, Expect::kCutOff,
                   fixed(Le16(65535) + Garbage(rng, 65535 - 4) + "\x12\x34")});
  cases.push_back({"largest length, garbage, after joining", Stage::kJoined, Expect::kCutOff,
                   fixed(Le16(65535) + Garbage(rng, 65535 - 4) + std::string("\x00\xFF", 2))});
  cases.push_back({"largest length, garbage, cut short", Stage::kConnected, Expect::kWaits,
                   fixed(Le16(65535) + Garbage(rng, 30000))});
  const std::string largest = Garbage(rng, 65535 - 10);
  cases.push_back(
      {"largest data frame to itself", Stage::kJoined, Expect::kAnswered,
       [largest](const Context& c) { return DataFrame(kClientNotice, c.own_id, 77, largest); },
       [largest](const std::string& got, const Context& c) {
         return got == DataFrame(kServerNotice, c.own_id, 77, largest);
       }});
  cases.push_back({"largest data frame to the server, then a line to itself", Stage::kJoined,
                   Expect::kAnswered,
                   [largest, own_line](const Context& c) {
                     return DataFrame(kClientNotice, 0, 78, largest) + own_line(c);
                   },
                   own_line_back});
  return cases;
}

// Seeded random input on fresh connections: raw bytes, or well-framed frames of random types
// (data frames only to the server, so that no other player is written to).
MalformedCase RandomCase(std::mt19937& rng, int serial) {
  const bool framed = serial % 3 != 0;
  const Stage stage = serial % 3 == 2 ? Stage::kSaidHello : Stage::kConnected;
  std::string bytes;
  if (!framed) {
    bytes = Garbage(rng, std::uniform_int_distribution<std::size_t>(1, 2048)(rng));
  } else {
    const int frames = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int k = 0; k < frames; ++k) {
      int type = static_cast<int>(rng() & 0xFF);
      int code = static_cast<int>(rng() & 0xFF);
      if (rng() % 4 == 0) type = static_cast<int>(rng() % 12);
      if (type == kClientNotice) code = 0;
      bytes +=
          Frame(type, code, Garbage(rng, std::uniform_int_distribution<std::size_t>(0, 40)(rng)));
    }
  }
  return {"random " + std::string(framed ? "frames" : "bytes") + " #" + std::to_string(serial),
          stage, Expect::kAnythingButCrash, [bytes](const Context&) { return bytes; }};
}

struct MalformedCounts {
  std::atomic<long long> tried{0};
  std::atomic<long long> cut_off{0};  // cases that must end in a log line and a cut
  std::atomic<long long> random{0};
};

// Brings a fresh connection to the case's stage; false when that was not possible.
bool ReachStage(RawClient& client, Stage stage, Context& context, Failures& failures,
                const std::string& name) {
  // Room may take a while: a burst can hold the whole table until its refused are cut off.
  const auto deadline = Clock::now() + 3 * kPatience;
  if (stage == Stage::kConnected || stage == Stage::kSaidHello) {
    for (int attempt = 0; attempt < 2000 && Clock::now() < deadline; ++attempt) {
      if (!client.Connect(deadline)) break;
      if (stage == Stage::kConnected) return true;
      const Joined said = SayHello(client, deadline);
      if (said.kind == Joined::kJoined) {
        context.own_id = said.id;
        return true;
      }
      if (said.kind == Joined::kFailed) {
        failures.Add(name + ": " + said.why);
        return false;
      }
      client.Close();
      std::this_thread::sleep_for(milliseconds(25));
    }
    failures.Add(name + ": no room to say hello");
    return false;
  }
  Joined joined = JoinWhenThereIsRoom(client, deadline);
  if (joined.kind != Joined::kJoined) {
    failures.Add(name + ": cannot join: " + joined.why);
    return false;
  }
  context.own_id = joined.id;
  if (stage == Stage::kJoined) return true;
  RawClient leaver;
  const Joined left = JoinWhenThereIsRoom(leaver, deadline);
  if (left.kind != Joined::kJoined) {
    failures.Add(name + ": the second client cannot join: " + left.why);
    return false;
  }
  leaver.Close();
  for (;;) {
    const Read read = client.NextFrame(deadline);
    if (read.got != Got::kFrame) {
      failures.Add(name + ": no leave notice for player " + std::to_string(left.id));
      return false;
    }
    if (read.frame == ShortFrame(kLeaveNotice, left.id)) break;
  }
  context.departed_id = left.id;
  return true;
}

void RunMalformed(const MalformedCase& c, Failures& failures, MalformedCounts& counts) {
  RawClient client;
  Context context;
  if (!ReachStage(client, c.stage, context, failures, c.name)) return;
  ++counts.tried;
  if (!client.Send(c.bytes(context), Soon())) {
    // The server may already have cut off a client that sent something wrong early on.
    if (c.expect != Expect::kCutOff && c.expect != Expect::kAnythingButCrash)
      failures.Add(c.name + ": could not send");
    return;
  }
  const std::string name = c.name + " (player " + std::to_string(context.own_id) + ")";
  switch (c.expect) {
    case Expect::kCutOff: {
      ++counts.cut_off;
      const Read read = client.NextNonNotice(Soon());
      if (read.got != Got::kEnd && read.got != Got::kReset)
        failures.Add(name + ": not cut off; got " + Name(read.got) + " " + Hex(read.frame));
      break;
    }
    case Expect::kAnswered: {
      const Read read = client.NextNonNotice(Soon());
      if (read.got != Got::kFrame || !c.answer(read.frame, context))
        failures.Add(name + ": wrong answer: " + Name(read.got) + " " + Hex(read.frame));
      break;
    }
    case Expect::kWaits: {
      const Read read = client.NextNonNotice(Clock::now() + milliseconds(300));
      if (read.got != Got::kTimeout)
        failures.Add(name + ": the server did not wait for the rest of the frame; got " +
                     Name(read.got) + " " + Hex(read.frame));
      break;
    }
    case Expect::kRefusedThenCut: {
      const Read read = client.NextNonNotice(Soon());
      if (read.got != Got::kFrame || !c.answer(read.frame, context)) {
        failures.Add(name + ": wrong answer: " + Name(read.got) + " " + Hex(read.frame));
        break;
      }
      const auto refused = Clock::now();
      const Read end = client.NextNonNotice(refused + kPatience + milliseconds(3000));
      const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - refused).count();
      if (end.got != Got::kEnd && end.got != Got::kReset)
        failures.Add(name + ": refused, but not cut off; got " + Name(end.got));
      else if (waited < 2000)  // the cut-off timer runs 3 s; it cannot fire much earlier
        failures.Add(name + ": cut off after " + std::to_string(waited) + " ms, not about 3 s");
      break;
    }
    case Expect::kAnythingButCrash:
      ++counts.random;
      client.WaitForEnd(Clock::now() + milliseconds(20));
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// A burst of connections beyond the slot table: every one is answered, sooner or later.

struct BurstCounts {
  std::atomic<long long> connections{0};
  std::atomic<long long> given_ids{0};
  std::atomic<long long> refused{0};
};

void Burst(int size, Failures& failures, BurstCounts& counts) {
  std::vector<std::unique_ptr<RawClient>> clients;
  const auto deadline = Clock::now() + 3 * kPatience;
  for (int k = 0; k < size; ++k) {
    clients.push_back(std::make_unique<RawClient>());
    if (!clients.back()->Connect(deadline) ||
        !clients.back()->Send(ShortFrame(kClientRequest, kHello), deadline)) {
      failures.Add("burst: connection " + std::to_string(k) + " failed");
      return;
    }
  }
  counts.connections += size;
  // Those given an ID stay connected until every one is answered; those beyond the table wait
  // to be accepted until a slot is released: the refused leave at once, but for two that wait
  // for the server to cut them off.
  std::vector<RawClient*> refused;
  for (int k = 0; k < size; ++k) {
    const Read read = clients[k]->NextFrame(deadline);
    if (read.got == Got::kFrame && read.frame == ShortFrame(kServerResponse, kPlayerMax)) {
      ++counts.refused;
      if (refused.size() < 2)
        refused.push_back(clients[k].get());
      else
        clients[k]->Close();
    } else if (read.got == Got::kFrame && IsHelloAnswer(read.frame, {})) {
      ++counts.given_ids;
    } else {
      failures.Add("burst: connection " + std::to_string(k) + " got " + Name(read.got) + " " +
                   Hex(read.frame));
    }
  }
  for (RawClient* client : refused) {
    const Got end = client->WaitForEnd(deadline);
    if (end != Got::kEnd && end != Got::kReset)
      failures.Add(std::string("burst: a refused connection was not cut off: ") + Name(end));
  }
}

// ---------------------------------------------------------------------------------------------
// A client that joins and never reads, while another floods it.

constexpr std::size_t kFloodPayload = 60000;
constexpr std::size_t kFloodLimit = std::size_t{64} << 20;  // far past any backlog bound

std::string FloodFrame(int to_or_from, int type, std::int64_t k) {
  std::string payload(kFloodPayload, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>((static_cast<std::size_t>(k) * 7 + i) & 0xFF);
  payload.replace(0, 8, Le32(static_cast<std::int32_t>(k)) + Le32(0x600D));
  return DataFrame(type, to_or_from, static_cast<std::int32_t>(k), payload);
}

struct HogCounts {
  std::atomic<long long> episodes{0};
  std::atomic<long long> cut_off{0};
  std::atomic<long long> flood_bytes{0};
  std::atomic<long long> drained_bytes{0};
  std::mutex mutex;
  std::map<int, int> cut_ids;  // ID of a never-reading client: times cut off
};

void HogEpisode(int episode, Failures& failures, HogCounts& counts) {
  const std::string label = "never-reading client " + std::to_string(episode);
  const auto deadline = Clock::now() + 3 * kPatience;
  RawClient hog;
  const Joined hog_joined = JoinWhenThereIsRoom(hog, deadline, 4096);
  RawClient flooder;
  const Joined flooder_joined = JoinWhenThereIsRoom(flooder, deadline);
  if (hog_joined.kind != Joined::kJoined || flooder_joined.kind != Joined::kJoined) {
    failures.Add(label + ": cannot join: " + hog_joined.why + flooder_joined.why);
    return;
  }
  ++counts.episodes;
  const int hog_id = hog_joined.id;
  bool cut = false;
  std::size_t sent = 0;
  std::int64_t frames = 0;
  std::string out;
  std::size_t out_done = 0;
  while (!cut && sent < kFloodLimit && Clock::now() < deadline) {
    if (out_done == out.size()) {
      out = FloodFrame(hog_id, kClientNotice, frames++);
      out_done = 0;
    }
    const std::size_t n = flooder.SendSome(out.data() + out_done, out.size() - out_done);
    if (n == RawClient::kFailed) break;  // the leave notice may still be waiting to be read
    out_done += n;
    sent += n;
    const Read read = flooder.NextFrame(Clock::now() + milliseconds(n == 0 ? 5 : 0));
    if (read.got == Got::kFrame && read.frame == ShortFrame(kLeaveNotice, hog_id)) cut = true;
    if (read.got == Got::kEnd || read.got == Got::kReset) break;
  }
  // The leave notice may still be on its way. The flood that was in flight to the departed
  // client is dropped by the server, and the flooder stays in the session.
  while (!cut) {
    const Read read = flooder.NextFrame(Clock::now() + milliseconds(500));
    if (read.got != Got::kFrame) break;
    cut = read.frame == ShortFrame(kLeaveNotice, hog_id);
  }
  flooder.Close();
  counts.flood_bytes += static_cast<long long>(sent);
  if (!cut) {
    failures.Add(label + " (player " + std::to_string(hog_id) + "): not cut off after " +
                 std::to_string(sent) + " bytes sent to it");
    return;
  }
  ++counts.cut_off;
  {
    std::lock_guard<std::mutex> lock(counts.mutex);
    ++counts.cut_ids[hog_id];
  }
  // What reached the never-reading client before the cut is the flood as sent, frame for frame; the
  // last frame may be cut short, since the backlog behind it was dropped with the connection.
  std::int64_t next = 0;
  std::size_t drained = 0;
  for (;;) {
    const Read read = hog.NextFrame(Soon());
    if (read.got == Got::kEnd || read.got == Got::kReset) break;
    if (read.got != Got::kFrame) {
      failures.Add(label + ": the connection did not end after the cut-off: " + Name(read.got));
      break;
    }
    drained += read.frame.size();
    if (IsNotice(read.frame)) continue;
    if (read.frame != FloodFrame(flooder_joined.id, kServerNotice, next)) {
      failures.Add(label + ": relayed frame " + std::to_string(next) +
                   " altered: " + Hex(read.frame));
      break;
    }
    ++next;
    if (drained > kFloodLimit) {
      failures.Add(label + ": more came than was sent");
      break;
    }
  }
  if (hog.Pending() >= kFloodPayload + 10)
    failures.Add(label + ": " + std::to_string(hog.Pending()) + " bytes left over at the end");
  counts.drained_bytes += static_cast<long long>(drained + hog.Pending());
}

// ---------------------------------------------------------------------------------------------
// The log.

struct LogFacts {
  std::vector<std::string> lines;  // UTF-8, without CR LF
  bool every_line_ends_in_crlf = false;
  long long protocol_errors = 0;    // lines of a refused frame
  std::map<int, int> backlog_cuts;  // slot: lines of a cut-off for a too large backlog
};

LogFacts ReadLog(const std::string& bytes) {
  LogFacts facts;
  facts.every_line_ends_in_crlf = !bytes.empty();
  std::size_t start = 0;
  const std::string backlog = "【警告】送信待ちのデータが多すぎるので切断しました！(";
  while (start < bytes.size()) {
    std::size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) {
      facts.every_line_ends_in_crlf = false;
      end = bytes.size();
    }
    const std::string line = vexlo::Cp932ToUtf8(bytes.substr(start, end - start));
    if (line.find("【警告】VXWPプロトコルエラー！") != std::string::npos ||
        line.find("【緊急】") != std::string::npos)
      ++facts.protocol_errors;
    const std::size_t at = line.find(backlog);
    if (at != std::string::npos)
      ++facts.backlog_cuts[std::atoi(line.c_str() + at + backlog.size())];
    facts.lines.push_back(line);
    start = end + 2;
  }
  return facts;
}

// What the lines cost the server in memory while it runs, as UTF-8 std::strings in a vector.
// A line longer than the 15 bytes a string holds inside itself is a heap chunk: its capacity
// (the line is made by appending to a short string, so at least 30), the terminator and the
// allocator's 8 bytes, in steps of 16. The vector has 32 bytes for each line (the pages of its
// spare capacity are never touched), and half as much again for the buffer it grew out of,
// which may be left as a hole in the heap.
long long LogCostKb(const std::vector<std::string>& lines) {
  long long bytes = 0;
  for (const std::string& line : lines) {
    if (line.size() <= 15) continue;
    const long long capacity = std::max<long long>(static_cast<long long>(line.size()), 30);
    bytes += (capacity + 1 + 8 + 15) / 16 * 16;
  }
  bytes += static_cast<long long>(lines.size()) * 32 * 3 / 2;
  return bytes / 1024;
}

void ExpectWellFormed(const LogFacts& log) {
  ASSERT_GE(log.lines.size(), 2u) << "no log beside the executable";
  EXPECT_TRUE(log.every_line_ends_in_crlf);
  const std::regex shape(R"(\d+\[ms\]\t.*)");
  int bad = 0;
  for (const std::string& line : log.lines) {
    const bool good =
        std::regex_match(line, shape) && line.find("\xEF\xBF\xBD") == std::string::npos;
    if (!good && ++bad <= 5) ADD_FAILURE() << "malformed log line: " << line;
  }
  EXPECT_EQ(bad, 0) << "malformed log lines";
  EXPECT_TRUE(log.lines.front().ends_with("]\tWSAStartUp OK")) << log.lines.front();
  EXPECT_TRUE(log.lines.back().ends_with("]\tWSACleanup")) << log.lines.back();
}

// ---------------------------------------------------------------------------------------------

// Waits until the server holds no more sockets than its listener and the given connections,
// i.e. it has closed every connection that ended. Returns the last count seen.
std::size_t WaitForSockets(ServerProcess& server, std::size_t expected, milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  std::size_t count = server.SocketCount();
  while (count != expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
    count = server.SocketCount();
  }
  return count;
}

TEST(FaultLoadTest, ServerOutlastsFaultsAndLoadWhilePairsChatUnharmed) {
  const int scale = Scale();
  const int cycles = 2000 * scale;
  const int lines = 2000 * scale;  // each well-behaved client, during the storm and after it
  const int round = 50;            // lines per client per chat round
  const int hog_episodes = 6 * scale;
  const int random_cases = 300 * scale;

  ServerProcess server(CHATSERVER_BINARY);
  const auto launch = Clock::now();
  const std::string started = server.Start(kPortWait);
  ASSERT_EQ(started, "");
  // Long when another process held the port for a while.
  Figure("server_start_ms",
         std::chrono::duration_cast<milliseconds>(Clock::now() - launch).count());
  const long rss_launch = server.StatusKb("VmRSS");

  // The first pair joins before the storm and chats all through it.
  ChatPeer a1, a2;
  {
    const Joined j1 = ConnectAndJoin(a1.client);
    ASSERT_EQ(j1.kind, Joined::kJoined) << j1.why;
    EXPECT_TRUE(j1.others.empty());
    a1.id = j1.id;
    const Joined j2 = ConnectAndJoin(a2.client);
    ASSERT_EQ(j2.kind, Joined::kJoined) << j2.why;
    EXPECT_EQ(j2.others, std::vector<int>{a1.id});
    a2.id = j2.id;
  }
  const std::size_t listener_sockets = server.SocketCount() - 2;
  const long rss_start = server.StatusKb("VmRSS");
  const long hwm_start = server.StatusKb("VmHWM");

  Failures failures;
  ChurnCounts churn;
  MalformedCounts malformed;
  BurstCounts burst;
  HogCounts hogs;
  std::atomic<bool> storm_over{false};
  std::atomic<long> rss_peak{rss_start};
  std::atomic<bool> server_died{false};
  const auto hard_deadline = Clock::now() + std::chrono::seconds(120) * scale;

  std::vector<MalformedCase> table = MalformedCases();
  std::vector<MalformedCase> storm_cases;
  std::vector<MalformedCase> quiet_cases;  // those that need nobody else to come and go
  for (int pass = 0; pass < scale; ++pass)
    for (const MalformedCase& c : table)
      (c.stage == Stage::kJoinedAfterALeave ? quiet_cases : storm_cases).push_back(c);
  {
    std::mt19937 rng(kSeed + 1);
    for (int k = 0; k < random_cases; ++k) storm_cases.push_back(RandomCase(rng, k));
  }
  const long long table_size = static_cast<long long>(table.size());

  std::vector<std::thread> storm;
  std::atomic<int> storm_running{0};
  const auto storm_start = Clock::now();
  auto in_storm = [&](const std::string& name, std::function<void()> work) {
    ++storm_running;
    storm.emplace_back([name, work, &storm_running, storm_start] {
      work();
      --storm_running;
      const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - storm_start);
      std::cout << "[fault-load] " << name << " done after " << took.count() << " ms" << std::endl;
    });
  };
  // Two threads of connect and disconnect cycles, every kind in turn.
  for (int t = 0; t < 2; ++t)
    in_storm("cycles " + std::to_string(t), [&, t] {
      std::mt19937 rng(kSeed + 10 + static_cast<std::uint32_t>(t));
      for (int k = t; k < cycles && Clock::now() < hard_deadline; k += 2)
        ChurnCycle(k % kChurnKinds, rng, failures, churn);
    });
  // Three threads through the malformed cases, so that the slow ones overlap.
  std::atomic<std::size_t> next_case{0};
  for (int t = 0; t < 3; ++t)
    in_storm("malformed " + std::to_string(t), [&] {
      for (std::size_t k = next_case++; k < storm_cases.size() && Clock::now() < hard_deadline;
           k = next_case++)
        RunMalformed(storm_cases[k], failures, malformed);
    });
  in_storm("never-reading clients", [&] {
    for (int k = 0; k < hog_episodes && Clock::now() < hard_deadline; ++k)
      HogEpisode(k, failures, hogs);
  });
  // The burst comes last, with only the first pair on: it holds the table full for seconds.
  in_storm("burst", [&] {
    while (storm_running > 1 && Clock::now() < hard_deadline)
      std::this_thread::sleep_for(milliseconds(20));
    for (int k = 0; k < scale && Clock::now() < hard_deadline; ++k) Burst(24, failures, burst);
  });
  // The server's memory, sampled while the storm lasts.
  std::thread monitor([&] {
    while (!storm_over && Clock::now() < hard_deadline) {
      const long rss = server.StatusKb("VmRSS");
      if (rss < 0) {
        server_died = true;
        return;
      }
      if (rss > rss_peak) rss_peak = rss;
      std::this_thread::sleep_for(milliseconds(100));
    }
  });

  // The first pair chats in rounds, a little apart, for as long as the storm lasts and for at
  // least its number of lines.
  bool chat_ok = true;
  for (int r = 0; chat_ok && Clock::now() < hard_deadline && r < 20000 * scale; ++r) {
    if (storm_running == 0 && a1.sent >= lines) break;
    chat_ok = ChatRound({&a1, &a2}, round, failures, "first pair during the storm");
    std::this_thread::sleep_for(milliseconds(20));
  }
  for (std::thread& t : storm) t.join();
  storm_over = true;
  const auto storm_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - storm_start);
  monitor.join();
  failures.Report();
  EXPECT_FALSE(server_died) << "chatserver ended during the storm";
  ASSERT_TRUE(server.Running()) << "chatserver ended during the storm";
  const bool in_time = Clock::now() < hard_deadline;
  EXPECT_TRUE(in_time) << "the storm did not end in time";

  // Quiet again: the server must have closed every connection but the pair's.
  EXPECT_EQ(WaitForSockets(server, listener_sockets + 2, kPatience), listener_sockets + 2)
      << "sockets of ended connections are still open on the server";
  for (const MalformedCase& c : quiet_cases) RunMalformed(c, failures, malformed);
  EXPECT_EQ(WaitForSockets(server, listener_sockets + 2, kPatience), listener_sockets + 2);

  // A second pair joins: it is told of the first pair and of nobody who has gone.
  ChatPeer b1, b2;
  {
    const Joined j1 = ConnectAndJoin(b1.client);
    ASSERT_EQ(j1.kind, Joined::kJoined) << j1.why;
    EXPECT_EQ(j1.others, (std::vector<int>{a1.id, a2.id}));
    b1.id = j1.id;
    const Joined j2 = ConnectAndJoin(b2.client);
    ASSERT_EQ(j2.kind, Joined::kJoined) << j2.why;
    EXPECT_EQ(j2.others, (std::vector<int>{a1.id, a2.id, b1.id}));
    b2.id = j2.id;
  }
  if (chat_ok) chat_ok = ChatRound({&a1, &a2}, round, failures, "first pair after the storm");
  while (chat_ok && b1.sent < lines)
    chat_ok = ChatRound({&b1, &b2}, round, failures, "second pair");
  if (chat_ok)
    chat_ok = ChatRound({&a1, &a2, &b1, &b2}, round / 2, failures, "both pairs together");
  EXPECT_TRUE(chat_ok);
  // The last players announced to the first pair are the second pair, once each.
  for (ChatPeer* peer : {&a1, &a2}) {
    const std::vector<int>& ids = peer->joined_ids;
    EXPECT_EQ(std::vector<int>(ids.end() - std::min<std::ptrdiff_t>(2, std::ssize(ids)), ids.end()),
              (std::vector<int>{b1.id, b2.id}))
        << "join notices seen by player " << peer->id;
  }

  ASSERT_TRUE(server.Running());
  const long rss_end = server.StatusKb("VmRSS");
  const long hwm_end = server.StatusKb("VmHWM");
  const std::size_t sockets_end = server.SocketCount();
  const long cpu_ms = server.CpuMs();

  EXPECT_EQ(server.StopWith(SIGTERM, kPatience), "exit 0");
  for (ChatPeer* peer : {&a1, &a2, &b1, &b2}) {
    const Got end = peer->client.WaitForEnd(Soon());
    EXPECT_TRUE(end == Got::kEnd || end == Got::kReset)
        << "player " << peer->id << ": " << Name(end);
  }
  failures.Report();

  const LogFacts log = ReadLog(server.LogBytes());
  ExpectWellFormed(log);
  // Every frame refused by a case of the table left its line (random input, and the flooders'
  // frames to a never-reading client already cut off, leave more).
  EXPECT_GE(log.protocol_errors, malformed.cut_off.load());
  {
    std::lock_guard<std::mutex> lock(hogs.mutex);
    EXPECT_EQ(log.backlog_cuts, hogs.cut_ids)
        << "cut-offs for a too large backlog in the log (slot: times) and as seen by the clients";
  }
  EXPECT_EQ(hogs.cut_off.load(), hog_episodes);
  EXPECT_EQ(churn.done.load(), cycles);

  // Memory. The log is kept in memory by design, one std::string per line, and what its lines
  // cost is worked out from the log itself (LogCostKb). Beyond the log the server may keep:
  // the capacity each of the 16 slots' buffers reached, which for a slot a never-reading client
  // was cut off in is a backlog of up to 1 MiB, vector-doubled to 2 MiB; and a few MiB the heap
  // keeps from relayed frames, the blocks for the server of the last second and the program
  // itself: 4 MiB. What the bound catches is relayed data kept after it was sent or its
  // connection ended: the pairs' lines and the floods here are each well above it.
  std::size_t hog_slots = 0;
  {
    std::lock_guard<std::mutex> lock(hogs.mutex);
    hog_slots = hogs.cut_ids.size();
  }
  const long long log_cost_kb = LogCostKb(log.lines);
  const long long growth_bound_kb =
      log_cost_kb + 4 * 1024 + 2 * 1024 * static_cast<long long>(hog_slots);
  EXPECT_LT(rss_end - rss_start, growth_bound_kb)
      << "the server's memory grew beyond its log: " << log.lines.size() << " log lines";

  Figure("scale", scale);
  Figure("seed", kSeed);
  Figure("cycles_survived", churn.done);
  Figure("cycles_joined", churn.joined);
  Figure("cycles_refused_full", churn.refused_full);
  Figure("cycles_reset", churn.resets);
  Figure("cycles_vanished_mid_frame", churn.mid_frame);
  Figure("malformed_table_cases", table_size);
  Figure("malformed_frames_tried", malformed.tried);
  Figure("malformed_random_inputs", malformed.random);
  Figure("protocol_error_log_lines", log.protocol_errors);
  Figure("burst_connections", burst.connections);
  Figure("burst_given_ids", burst.given_ids);
  Figure("burst_refused_full", burst.refused);
  Figure("never_reading_clients_cut_off", hogs.cut_off);
  Figure("flood_bytes_sent", hogs.flood_bytes);
  Figure("flood_bytes_reaching_never_reader", hogs.drained_bytes);
  long long lines_sent = 0;
  long long lines_received = 0;
  for (ChatPeer* peer : {&a1, &a2, &b1, &b2}) {
    lines_sent += peer->sent;
    lines_received += peer->received;
  }
  Figure("lines_sent_by_first_pair_each", a1.sent);
  Figure("lines_sent_by_second_pair_each", b1.sent);
  Figure("lines_sent", lines_sent);
  Figure("lines_received_intact_in_order", lines_received);
  Figure("storm_ms", storm_ms.count());
  Figure("server_cpu_ms", cpu_ms);
  Figure("log_lines", static_cast<long long>(log.lines.size()));
  Figure("server_sockets_at_end", static_cast<long long>(sockets_end));
  Figure("server_vmrss_kb_at_launch", rss_launch);
  Figure("server_vmrss_kb_at_start", rss_start);
  Figure("server_vmhwm_kb_at_start", hwm_start);
  Figure("server_vmrss_kb_peak_sampled", rss_peak);
  Figure("server_vmrss_kb_at_end", rss_end);
  Figure("server_vmhwm_kb_at_end", hwm_end);
  Figure("log_cost_kb", log_cost_kb);
  Figure("never_reading_client_slots", static_cast<long long>(hog_slots));
  Figure("server_vmrss_growth_bound_kb", growth_bound_kb);
}

// The slot table has 16 slots for a session of 8, a connection is given the ID of its slot when
// it is accepted, and only at hello does the server count the connections. So a connection
// accepted while seven others were waiting holds ID 8, and once they have gone it joins (left
// out of player lists and join notices, as the session has it). The lines it sends to the server
// must be taken off their queue like everyone's, or they pile up for as long as it stays.
TEST(FaultLoadTest, LinesToTheServerFromAPlayerBeyondTheSessionSizeDoNotPileUp) {
  ServerProcess server(CHATSERVER_BINARY);
  ASSERT_EQ(server.Start(kPortWait), "");
  const std::size_t listener = server.SocketCount();
  std::array<RawClient, 8> early;
  for (RawClient& client : early) ASSERT_TRUE(client.Connect(Soon()));
  ASSERT_EQ(WaitForSockets(server, listener + 8, kPatience), listener + 8);
  for (std::size_t k = 0; k + 1 < early.size(); ++k) early[k].Close();
  ASSERT_EQ(WaitForSockets(server, listener + 1, kPatience), listener + 1);

  RawClient& late = early.back();
  const Joined joined = Negotiate(late, Soon());
  if (joined.kind == Joined::kFull) {
    // Refusing it is as good: it is cut off like any refused connection.
    const Got end = late.WaitForEnd(Soon());
    EXPECT_TRUE(end == Got::kEnd || end == Got::kReset) << Name(end);
  } else {
    ASSERT_EQ(joined.kind, Joined::kJoined) << joined.why;
    // 32 MiB to the server at about 8 MiB a second: taken off the queue every second, they
    // never pile up to much more than 8 MiB.
    const long before = server.StatusKb("VmRSS");
    const std::string frame = DataFrame(kClientNotice, 0, 0, std::string(kFloodPayload, 'm'));
    bool sent = true;
    // A mebibyte every 125 ms, on a schedule: the rate is the point, not the pauses.
    const auto start = Clock::now();
    for (int burst = 0; burst < 32 && sent; ++burst) {
      std::string bytes;
      while (bytes.size() < (std::size_t{1} << 20)) bytes += frame;
      sent = late.Send(bytes, Soon());
      std::this_thread::sleep_until(start + (burst + 1) * milliseconds(125));
    }
    EXPECT_TRUE(sent);
    // Lines taken off at the window's ticks leave the growth within the bound at once or after
    // the next tick; lines that are kept never do.
    long after = server.StatusKb("VmRSS");
    const auto patience = Clock::now() + milliseconds(3000);
    while (after - before >= 16 * 1024 && Clock::now() < patience) {
      std::this_thread::sleep_for(milliseconds(50));
      after = server.StatusKb("VmRSS");
    }
    EXPECT_LT(after - before, 16 * 1024)
        << "VmRSS grew from " << before << " kB to " << after << " kB: the lines of player "
        << joined.id << " to the server are kept";
    Figure("player_id_beyond_session", joined.id);
    Figure("vmrss_kb_before_its_32_mib", before);
    Figure("vmrss_kb_after_its_32_mib", after);
  }
  EXPECT_EQ(server.StopWith(SIGTERM, kPatience), "exit 0");
}

// ---------------------------------------------------------------------------------------------
// Attacks of careless and hostile peers.

const char* AttackedServer() {
  const char* other = std::getenv("VEXLO_FAULT_LOAD_CHATSERVER");
  return other != nullptr && other[0] != '\0' ? other : CHATSERVER_BINARY;
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// How a connection that never joins behaves.
enum class Lurker { kSilent, kHelloOnly, kStopsAfterVersion };

struct LurkerCase {
  std::string name;
  int count;
  std::vector<Lurker> kinds;  // taken in turn
  long long within_ms;        // a proper client must be in by then
};

// The lurkers given a slot hold it for the negotiation deadline; those queued behind them take
// the slots in turn: a proper client is in after that many deadlines and the slack given.
long long WithinDeadlines(int deadlines, long long slack_ms) {
  return deadlines * static_cast<long long>(vexlo::NegotiationTimeout) + slack_ms;
}

// A proper client joins the way the chat client does: it says hello as soon as the connection
// stands, waits for the answer, and tries again a little later when the session is full.
// Returns the milliseconds it took, or -1 when it did not get in before the deadline.
long long ProperClientJoins(Clock::time_point deadline, std::string& why) {
  const auto start = Clock::now();
  while (Clock::now() < deadline) {
    RawClient client;
    if (!client.Connect(deadline)) {
      why = "cannot connect";
      std::this_thread::sleep_for(milliseconds(100));
      continue;
    }
    const Joined joined = Negotiate(client, deadline);
    if (joined.kind == Joined::kJoined) return MsSince(start);
    why = joined.kind == Joined::kFull ? "session full" : joined.why;
    std::this_thread::sleep_for(milliseconds(250));
  }
  return -1;
}

TEST(FaultLoadTest, ConnectionsThatNeverNegotiateDoNotLockAProperClientOut) {
  const int scale = Scale();
  std::vector<LurkerCase> cases = {
      {"seven_that_stop_half_way",
       7,
       {Lurker::kSilent, Lurker::kHelloOnly, Lurker::kStopsAfterVersion},
       WithinDeadlines(1, 10000)},
      {"fifteen_silent", 15, {Lurker::kSilent}, WithinDeadlines(1, 10000)},
  };
  if (scale > 1) {
    cases.push_back({"twenty_after_hello", 20, {Lurker::kHelloOnly}, WithinDeadlines(2, 20000)});
    cases.push_back({"hundred_silent", 100, {Lurker::kSilent}, WithinDeadlines(7, 40000)});
  }
  for (const LurkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(AttackedServer());
    ASSERT_EQ(server.Start(kPortWait), "");
    // All opened at once and held; those given a slot say what their kind says, the rest wait in
    // the listener's queue and say it once they can.
    std::vector<std::unique_ptr<RawClient>> lurkers;
    for (int k = 0; k < c.count; ++k) {
      lurkers.push_back(std::make_unique<RawClient>());
      ASSERT_TRUE(lurkers.back()->Connect(Soon())) << "connection " << k;
      const Lurker kind = c.kinds[static_cast<std::size_t>(k) % c.kinds.size()];
      std::string said;
      if (kind != Lurker::kSilent) said += ShortFrame(kClientRequest, kHello);
      if (kind == Lurker::kStopsAfterVersion) said += ValueFrame(kClientRequest, kVersion, 1);
      if (!said.empty()) {
        ASSERT_TRUE(lurkers.back()->Send(said, Soon()));
      }
    }
    std::this_thread::sleep_for(milliseconds(200));
    std::string why;
    const long long waited = ProperClientJoins(Clock::now() + milliseconds(c.within_ms), why);
    Figure(c.name + "_connections", c.count);
    Figure(c.name + "_proper_client_in_ms", waited);
    EXPECT_GE(waited, 0) << "a proper client was not let in within " << c.within_ms << " ms ("
                         << why << ")";
    // Every lurker that was given a slot has been cut off by now or will be.
    int cut = 0;
    for (auto& lurker : lurkers) {
      const Got end = lurker->WaitForEnd(Clock::now() + milliseconds(10));
      if (end == Got::kEnd || end == Got::kReset) ++cut;
    }
    Figure(c.name + "_cut_off_by_then", cut);
    lurkers.clear();
    EXPECT_EQ(server.StopWith(SIGTERM, kPatience), "exit 0");
    const LogFacts log = ReadLog(server.LogBytes());
    ExpectWellFormed(log);
  }
}

// Clients that send lines to the server as fast as the connection takes them. The server must
// hold no more than a bounded amount for its window, lose none of it, and the players that
// chat meanwhile must not notice.
TEST(FaultLoadTest, FloodsOfLinesToTheServerStayBoundedWhileOthersChat) {
  const int scale = Scale();
  const auto flood_time = milliseconds(scale > 1 ? 20000 : 2000);
  struct FloodCase {
    int flooders;
    std::size_t payload;
  };
  const FloodCase cases[] = {{1, 24}, {3, 24}, {7, 24}, {1, 65525}, {3, 65525}, {7, 65525}};
  for (const FloodCase& c : cases) {
    const std::string name =
        "flood_" + std::to_string(c.flooders) + "x" + std::to_string(c.payload);
    SCOPED_TRACE(name);
    ServerProcess server(AttackedServer());
    ASSERT_EQ(server.Start(kPortWait), "");
    const long rss_start = server.StatusKb("VmRSS");
    // A pair chats when the session has room for it besides the flooders.
    const bool with_pair = c.flooders <= 5;
    ChatPeer a1, a2;
    if (with_pair) {
      ASSERT_NO_FATAL_FAILURE(JoinPeer(a1));
      ASSERT_NO_FATAL_FAILURE(JoinPeer(a2));
    }
    std::vector<std::unique_ptr<RawClient>> flooders;
    for (int k = 0; k < c.flooders; ++k) {
      flooders.push_back(std::make_unique<RawClient>());
      const Joined joined = ConnectAndJoin(*flooders.back());
      ASSERT_EQ(joined.kind, Joined::kJoined) << joined.why;
    }
    // About 1 MiB of frames for ID 0 at a time.
    const std::string frame = DataFrame(kClientNotice, 0, 0, std::string(c.payload, 'f'));
    std::string chunk;
    while (chunk.size() < (std::size_t{1} << 20)) chunk += frame;
    std::atomic<long long> sent_bytes{0};
    std::atomic<bool> stop{false};
    std::atomic<long> rss_peak{rss_start};
    const auto flood_end = Clock::now() + flood_time;
    std::vector<std::thread> threads;
    for (auto& flooder : flooders)
      threads.emplace_back([&, client = flooder.get()] {
        std::size_t at = 0;
        while (!stop && Clock::now() < flood_end) {
          const std::size_t n = client->SendSome(chunk.data() + at, chunk.size() - at);
          if (n == RawClient::kFailed) return;
          if (n == 0) {
            std::this_thread::sleep_for(milliseconds(1));
            continue;
          }
          sent_bytes += static_cast<long long>(n);
          at = (at + n) % chunk.size();
        }
      });
    std::thread monitor([&] {
      while (!stop) {
        const long rss = server.StatusKb("VmRSS");
        if (rss > rss_peak) rss_peak = rss;
        std::this_thread::sleep_for(milliseconds(50));
      }
    });
    Failures failures;
    bool chat_ok = true;
    while (with_pair && chat_ok && Clock::now() < flood_end) {
      chat_ok = ChatRound({&a1, &a2}, 20, failures, name + ": pair during the flood");
      std::this_thread::sleep_for(milliseconds(20));
    }
    for (std::thread& t : threads) t.join();
    const long hwm = server.StatusKb("VmHWM");
    std::this_thread::sleep_for(milliseconds(2500));  // the window's ticks take what waits
    stop = true;
    monitor.join();
    failures.Report();
    EXPECT_TRUE(chat_ok);
    ASSERT_TRUE(server.Running()) << "chatserver ended during the flood";
    const long rss_after = server.StatusKb("VmRSS");
    // Nobody was cut: every flooder is still on line and can still chat.
    for (auto& flooder : flooders)
      EXPECT_EQ(flooder->WaitForEnd(Clock::now() + milliseconds(1)), Got::kTimeout);
    if (with_pair) {
      EXPECT_TRUE(ChatRound({&a1, &a2}, 20, failures, name + ": pair after the flood"));
      failures.Report();
    }
    Figure(name + "_sent_kb", sent_bytes / 1024);
    Figure(name + "_server_vmrss_kb_at_start", rss_start);
    Figure(name + "_server_vmhwm_kb", hwm);
    Figure(name + "_server_vmrss_kb_peak_sampled", rss_peak);
    Figure(name + "_server_vmrss_kb_after", rss_after);
    Figure(name + "_pair_lines_each", a1.sent);
    EXPECT_LT(hwm, 200 * 1024) << "peak resident memory under the flood";
    flooders.clear();
    EXPECT_EQ(server.StopWith(SIGTERM, kPatience), "exit 0");
    const LogFacts log = ReadLog(server.LogBytes());
    ExpectWellFormed(log);
    EXPECT_EQ(log.protocol_errors, 0);
  }
}

// Connect, hello, close, as fast as loopback allows: the server's memory must stay bounded, and
// SIGTERM must end it in a few seconds with a whole log.
TEST(FaultLoadTest, ConnectionChurnKeepsMemoryAndStopTimeBounded) {
  const int scale = Scale();
  const auto churn_time = milliseconds(scale > 1 ? 60000 : 5000);
  ServerProcess server(AttackedServer());
  ASSERT_EQ(server.Start(kPortWait), "");
  ChatPeer a1, a2;
  ASSERT_NO_FATAL_FAILURE(JoinPeer(a1));
  ASSERT_NO_FATAL_FAILURE(JoinPeer(a2));
  const long rss_start = server.StatusKb("VmRSS");
  const std::size_t sockets_with_pair = server.SocketCount();
  const auto end = Clock::now() + churn_time;
  std::atomic<long long> cycles{0};
  std::atomic<long long> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        RawClient client;
        const auto deadline = Soon();
        if (!client.Connect(deadline)) {
          ++failed;
          continue;
        }
        const Joined said = SayHello(client, deadline);
        if (said.kind == Joined::kFailed) ++failed;
        client.Close();
        ++cycles;
      }
    });
  Failures failures;
  bool chat_ok = true;
  while (chat_ok && Clock::now() < end) {
    chat_ok = ChatRound({&a1, &a2}, 20, failures, "pair during the churn");
    std::this_thread::sleep_for(milliseconds(50));
  }
  for (std::thread& t : threads) t.join();
  failures.Report();
  EXPECT_TRUE(chat_ok);
  ASSERT_TRUE(server.Running());
  EXPECT_EQ(WaitForSockets(server, sockets_with_pair, kPatience), sockets_with_pair);
  const long rss_end = server.StatusKb("VmRSS");
  const auto stop_start = Clock::now();
  EXPECT_EQ(server.StopWith(SIGTERM, kPatience * 3), "exit 0");
  const long long stop_ms = MsSince(stop_start);
  const std::string bytes = server.LogBytes();
  const LogFacts log = ReadLog(bytes);
  ExpectWellFormed(log);
  long long left_out = 0;
  const std::string marker = "【注意】ログが長すぎるので、ここで";
  for (const std::string& line : log.lines) {
    const std::size_t at = line.find(marker);
    if (at != std::string::npos) left_out = std::atoll(line.c_str() + at + marker.size());
  }
  Figure("churn_ms", churn_time.count());
  Figure("churn_cycles", cycles);
  Figure("churn_cycles_failed", failed);
  Figure("churn_server_vmrss_kb_at_start", rss_start);
  Figure("churn_server_vmrss_kb_at_end", rss_end);
  Figure("churn_server_vmrss_growth_kb", rss_end - rss_start);
  Figure("churn_sigterm_to_exit_ms", stop_ms);
  Figure("churn_log_file_kb", static_cast<long long>(bytes.size() / 1024));
  Figure("churn_log_lines", static_cast<long long>(log.lines.size()));
  Figure("churn_log_lines_left_out", left_out);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LT(rss_end - rss_start, 64 * 1024) << "resident memory growth under the churn";
  EXPECT_LT(stop_ms, 5000) << "SIGTERM to exit";
}

}  // namespace
