// Per-run delivery checks: every line a client sent reaches every receiver it is meant for
// exactly once, unaltered, in the order it was sent, and (on a framed relay) under its sender's
// player ID. A run with any fault is a failed run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vxbench {

constexpr int kMaxClients = 10;  // a line names its sender with one digit

struct CheckSetup {
  int phase = 0;
  int clients = 0;            // senders are 0 .. clients - 1
  bool self_delivery = true;  // a sender also receives its own lines
  // A relay of bytes keeps no line whole for sure (it may interleave the bytes of two senders):
  // there a line that does not arrive whole is counted, not a fault.
  bool byte_relay = false;
  std::size_t text_length = 0;
  // The player ID each sender's lines must carry in their code (framed relays).
  std::vector<int> sender_ids;
};

// What one receiving client saw. Only its own client's thread writes to it; the counts may be
// read from other threads at any time.
class ReceiverCheck {
 public:
  ReceiverCheck(const CheckSetup& setup, int receiver);

  // A whole frame as it arrived (length field to footer). JoinNotice frames of the given known
  // IDs are accepted and ignored; any other frame that is not a relayed chat line is a fault.
  void OnFrame(const std::uint8_t* frame, std::size_t length, std::int64_t now_ns);
  // A line as it arrived through a byte relay, without its line break. Lines that start with
  // "hi " belong to the start-up barrier and are skipped.
  void OnLine(std::string_view line, std::int64_t now_ns);
  // The stream could not be cut any further.
  void OnBrokenStream(const std::string& what);

  std::uint64_t ReceivedFrom(int sender) const {
    return received_[sender].load(std::memory_order_acquire);
  }
  std::uint64_t Total() const;
  // Lines of any shape that have arrived (byte relay: every line break counts once).
  std::uint64_t Arrived() const { return arrived_.load(std::memory_order_acquire); }
  // Byte relay: lines that arrived, but not whole; whole lines that came after a later line of
  // the same sender; whole lines that came again.
  std::uint64_t Broken() const { return broken_; }
  std::uint64_t Reordered() const { return reordered_; }
  std::uint64_t Duplicated() const { return duplicated_; }
  bool Expects(int sender) const { return setup_.self_delivery || sender != receiver_; }
  // The lines meant for this receiver when sender s sent sent[s] lines.
  std::uint64_t Expected(const std::vector<std::uint64_t>& sent) const;
  bool byte_relay() const { return setup_.byte_relay; }
  int receiver() const { return receiver_; }

  std::uint64_t faults() const { return faults_; }
  const std::vector<std::string>& fault_texts() const { return fault_texts_; }
  // One-way times of every line that arrived intact, in nanoseconds, in arrival order.
  const std::vector<std::int64_t>& latencies() const { return latencies_; }
  void KeepLatencies(bool keep) { keep_latencies_ = keep; }

 private:
  void OnText(std::string_view text, int code, std::int64_t now_ns);
  void Fault(const std::string& text);

  CheckSetup setup_;
  int receiver_;
  std::atomic<std::uint64_t> received_[kMaxClients] = {};
  std::atomic<std::uint64_t> arrived_{0};
  std::uint64_t broken_ = 0;
  std::uint64_t reordered_ = 0;
  std::uint64_t duplicated_ = 0;
  std::vector<bool> seen_[kMaxClients];  // byte relay: which lines of each sender came whole
  std::uint32_t next_seq_[kMaxClients] = {};
  std::uint64_t faults_ = 0;
  std::vector<std::string> fault_texts_;  // the first few, for the report
  std::vector<std::int64_t> latencies_;
  bool keep_latencies_ = true;
};

// After the run: every receiver got every line of every sender meant for it (for a byte relay:
// no more than that). sent[s] is the number of lines sender s sent. Returns the faults found
// here and in the receivers (at most a few texts), empty for a clean run.
std::vector<std::string> VerifyRun(const std::vector<std::unique_ptr<ReceiverCheck>>& receivers,
                                   const std::vector<std::uint64_t>& sent,
                                   std::uint64_t* fault_count = nullptr);

}  // namespace vxbench
