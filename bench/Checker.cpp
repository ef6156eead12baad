#include "bench/Checker.h"

#include <algorithm>

#include "bench/Wire.h"

namespace vxbench {
namespace {

// Caps the texts kept by each receiver and, separately, those VerifyRun returns; the fault
// counters go on past it.
constexpr std::size_t kKeptFaultTexts = 5;

}  // namespace

ReceiverCheck::ReceiverCheck(const CheckSetup& setup, int receiver)
    : setup_(setup), receiver_(receiver) {}

std::uint64_t ReceiverCheck::Total() const {
  std::uint64_t total = 0;
  for (int s = 0; s < setup_.clients; ++s) total += ReceivedFrom(s);
  return total;
}

std::uint64_t ReceiverCheck::Expected(const std::vector<std::uint64_t>& sent) const {
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < sent.size(); ++s)
    if (Expects(static_cast<int>(s))) total += sent[s];
  return total;
}

void ReceiverCheck::Fault(const std::string& text) {
  ++faults_;
  if (fault_texts_.size() < kKeptFaultTexts)
    fault_texts_.push_back("client " + std::to_string(receiver_) + ": " + text);
}

void ReceiverCheck::OnBrokenStream(const std::string& what) {
  Fault("stream broken: " + what);
}

void ReceiverCheck::OnFrame(const std::uint8_t* frame, std::size_t length, std::int64_t now_ns) {
  const std::uint8_t type = FrameType(frame);
  const std::uint8_t code = FrameCode(frame);
  if (type == JoinNotice && length == 6) {
    for (int id : setup_.sender_ids)
      if (id == code) return;
    return Fault("join notice for unknown ID " + std::to_string(code));
  }
  if (type != ServerNotice) {
    return Fault("unexpected frame type " + std::to_string(type) + " code " + std::to_string(code));
  }
  // Keeps payload - 4 below from wrapping around and the read of the text length inside the frame.
  if (length < kFramePayloadAt + 4 + kFooterSize) return Fault("data frame too short");
  if (FrameTag(frame) != 0) return Fault("tag altered");
  const std::size_t payload = length - kFramePayloadAt - kFooterSize;
  const std::int32_t text_length = GetI32(frame + kFramePayloadAt);
  if (text_length < 0 || static_cast<std::size_t>(text_length) != payload - 4)
    return Fault("text block length altered");
  OnText(std::string_view(reinterpret_cast<const char*>(frame + kFramePayloadAt + 4),
                          static_cast<std::size_t>(text_length)),
         code, now_ns);
}

void ReceiverCheck::OnLine(std::string_view line, std::int64_t now_ns) {
  // Returns before arrived_ is raised, because a late hello would otherwise hide a lost line in
  // the comparison of Arrived with Expected.
  if (line.substr(0, 3) == "hi ") return;
  arrived_.fetch_add(1, std::memory_order_acq_rel);
  OnText(line, -1, now_ns);
}

void ReceiverCheck::OnText(std::string_view text, int code, std::int64_t now_ns) {
  LineStamp stamp;
  if (text.size() != setup_.text_length || !ParseLineText(text, stamp)) {
    if (setup_.byte_relay) {
      ++broken_;
      return;
    }
    return Fault("text altered or broken (" + std::to_string(text.size()) + " bytes)");
  }
  // Clients keep their connections from run to run, so a line left over from an earlier run can
  // turn up here.
  if (stamp.phase != setup_.phase)
    return Fault("line of phase " + std::to_string(stamp.phase) + " in phase " +
                 std::to_string(setup_.phase));
  const int s = stamp.sender;
  // Also guards the per-sender arrays indexed below; setup_.clients must therefore not exceed
  // kMaxClients.
  if (s >= setup_.clients || !Expects(s))
    return Fault("line from sender " + std::to_string(s) + " not meant for this client");
  // OnLine passes -1, as a plain line has no code to compare.
  if (code >= 0 && (static_cast<std::size_t>(s) >= setup_.sender_ids.size() ||
                    setup_.sender_ids[static_cast<std::size_t>(s)] != code))
    return Fault("line of sender " + std::to_string(s) + " arrived with code " +
                 std::to_string(code));
  if (setup_.byte_relay) {
    // Whole lines are counted once each, in whatever order they come.
    std::vector<bool>& seen = seen_[s];
    if (stamp.seq >= seen.size())
      seen.resize(std::max<std::size_t>(stamp.seq + 1, seen.size() * 2));
    if (seen[stamp.seq]) {
      ++duplicated_;
      return;
    }
    seen[stamp.seq] = true;
    // A first arrival behind the newest line: it counts as received, but next_seq_ stays put and
    // no latency is kept.
    if (stamp.seq < next_seq_[s]) {
      ++reordered_;
      received_[s].fetch_add(1, std::memory_order_acq_rel);
      return;
    }
  } else if (stamp.seq != next_seq_[s]) {
    Fault(std::string(stamp.seq > next_seq_[s] ? "lost" : "duplicated or reordered") + ": sender " +
          std::to_string(s) + " line " + std::to_string(stamp.seq) + " where line " +
          std::to_string(next_seq_[s]) + " was due");
    if (stamp.seq < next_seq_[s]) return;  // not counted twice
  }
  next_seq_[s] = stamp.seq + 1;
  received_[s].fetch_add(1, std::memory_order_acq_rel);
  if (keep_latencies_) latencies_.push_back(now_ns - stamp.sent_ns);
}

std::vector<std::string> VerifyRun(const std::vector<std::unique_ptr<ReceiverCheck>>& receivers,
                                   const std::vector<std::uint64_t>& sent,
                                   std::uint64_t* fault_count) {
  std::vector<std::string> faults;
  std::uint64_t count = 0;
  for (const auto& r : receivers) {
    count += r->faults();
    for (const auto& text : r->fault_texts())
      if (faults.size() < kKeptFaultTexts) faults.push_back(text);
  }
  // The sequence check can't see a loss at the end of a stream, since no later line shows the gap;
  // comparing totals does. More lines than were sent is a fault on a byte relay too.
  for (std::size_t r = 0; r < receivers.size(); ++r) {
    for (std::size_t s = 0; s < sent.size(); ++s) {
      if (!receivers[r]->Expects(static_cast<int>(s))) continue;
      const std::uint64_t got = receivers[r]->ReceivedFrom(static_cast<int>(s));
      if (got == sent[s] || (got < sent[s] && receivers[r]->byte_relay())) continue;
      ++count;
      if (faults.size() < kKeptFaultTexts)
        faults.push_back("client " + std::to_string(r) + " got " + std::to_string(got) + " of " +
                         std::to_string(sent[s]) + " lines from client " + std::to_string(s));
    }
  }
  for (const auto& r : receivers) {
    // Bytes lost on the way: fewer line breaks than lines.
    if (!r->byte_relay() || r->Arrived() >= r->Expected(sent)) continue;
    ++count;
    if (faults.size() < kKeptFaultTexts)
      faults.push_back("client " + std::to_string(r->receiver()) + " got " +
                       std::to_string(r->Arrived()) + " line breaks for " +
                       std::to_string(r->Expected(sent)) + " lines");
  }
  if (fault_count != nullptr) *fault_count = count;
  return faults;
}

}  // namespace vxbench
