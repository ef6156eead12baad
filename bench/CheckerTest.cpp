// The delivery checker is what makes a benchmark figure trustworthy: every way a relay can get
// a line wrong must fail the run, and a clean stream must pass.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/Checker.h"
#include "bench/Wire.h"

namespace vxbench {
namespace {

constexpr int kSenders = 3;
constexpr std::uint32_t kLines = 4;
constexpr std::size_t kText = 64;
const std::vector<int> kIds = {1, 2, 3};

// One relayed line as receiver 0 would see it.
struct Arrival {
  int sender;
  std::uint32_t seq;
  std::string frame;  // ServerNotice, code = the sender's ID, tag 0
};

std::string Relayed(int sender, std::uint32_t seq, int phase = 1) {
  std::string frame;
  AppendDataFrame(frame, ServerNotice, static_cast<std::uint8_t>(kIds[sender]), 0,
                  MakeLineText(LineStamp{phase, sender, seq, 1000 + seq}, kText));
  return frame;
}

// Every line of every sender, interleaved as a relay would pass them on.
std::vector<Arrival> CleanStream() {
  std::vector<Arrival> stream;
  for (std::uint32_t seq = 0; seq < kLines; ++seq)
    for (int s = 0; s < kSenders; ++s) stream.push_back({s, seq, Relayed(s, seq)});
  return stream;
}

std::uint64_t FaultsOf(const std::vector<Arrival>& stream, bool self_delivery = true) {
  CheckSetup setup;
  setup.phase = 1;
  setup.clients = kSenders;
  setup.self_delivery = self_delivery;
  setup.text_length = kText;
  setup.sender_ids = kIds;
  std::vector<std::unique_ptr<ReceiverCheck>> receivers;
  receivers.push_back(std::make_unique<ReceiverCheck>(setup, 0));
  for (const auto& a : stream)
    receivers[0]->OnFrame(reinterpret_cast<const std::uint8_t*>(a.frame.data()), a.frame.size(),
                          2000);
  std::uint64_t faults = 0;
  VerifyRun(receivers, std::vector<std::uint64_t>(kSenders, kLines), &faults);
  return faults;
}

struct FrameCase {
  const char* what;
  std::function<void(std::vector<Arrival>&)> change;
  bool fails;
};

TEST(Checker, EveryWayOfGettingALineWrongFailsTheRun) {
  const FrameCase cases[] = {
      {"clean stream", [](std::vector<Arrival>&) {}, false},
      {"join notice of a known player",
       [](auto& s) {
         s.insert(s.begin(), {0, 0, ShortFrame(JoinNotice, 3)});
       },
       false},
      {"line lost", [](auto& s) { s.erase(s.begin() + 4); }, true},
      {"last line lost", [](auto& s) { s.pop_back(); }, true},
      {"line twice", [](auto& s) { s.insert(s.begin() + 5, s[4]); }, true},
      {"two lines of one sender swapped", [](auto& s) { std::swap(s[1], s[4]); }, true},
      {"one text byte changed", [](auto& s) { s[6].frame[20] ^= 1; }, true},
      {"filler byte changed", [](auto& s) { s[6].frame[70] ^= 1; }, true},
      {"code of another player", [](auto& s) { s[2].frame[3] = 1; }, true},
      {"tag changed", [](auto& s) { s[2].frame[4] = 1; }, true},
      {"text block length changed", [](auto& s) { s[2].frame[8] = 63; }, true},
      {"line of an earlier run", [](auto& s) { s[0].frame = Relayed(0, 0, 2); }, true},
      {"frame of another type", [](auto& s) { s[3].frame[2] = ClientNotice; }, true},
      {"leave notice",
       [](auto& s) {
         s.push_back({0, 0, ShortFrame(LeaveNotice, 2)});
       },
       true},
      {"join notice of an unknown player",
       [](auto& s) {
         s.push_back({0, 0, ShortFrame(JoinNotice, 7)});
       },
       true},
  };
  for (const auto& c : cases) {
    auto stream = CleanStream();
    c.change(stream);
    EXPECT_EQ(FaultsOf(stream) > 0, c.fails) << c.what;
  }
}

TEST(Checker, ALineMeantForNobodyElseIsAFaultWhereThereIsNoEcho) {
  // Without self-delivery, receiver 0 must not get lines of sender 0.
  auto stream = CleanStream();
  EXPECT_GT(FaultsOf(stream, false), 0u);
  std::erase_if(stream, [](const Arrival& a) { return a.sender == 0; });
  EXPECT_EQ(FaultsOf(stream, false), 0u);
}

// A byte relay: the same lines as text lines, counted rather than failed when they do not
// arrive whole, and a fault only when bytes go missing.
struct LineCase {
  const char* what;
  std::function<void(std::string&)> change;
  std::uint64_t whole, broken, reordered, again;
  bool fails;
};

TEST(Checker, AByteRelayIsCountedByWhatArrivesWhole) {
  auto line = [](int sender, std::uint32_t seq) {
    return MakeLineText(LineStamp{1, sender, seq, 5}, kText) + "\n";
  };
  std::string clean;
  for (std::uint32_t seq = 0; seq < kLines; ++seq)
    for (int s = 1; s < kSenders; ++s) clean += line(s, seq);
  const std::uint64_t all = (kSenders - 1) * kLines;
  const LineCase cases[] = {
      {"clean", [](std::string&) {}, all, 0, 0, 0, false},
      {"a line of one sender cut by a line of another",
       [&](std::string& t) {
         // A relay that passes on part of a read, then another client's bytes, then the rest.
         const std::string a = line(1, 0), b = line(2, 0);
         t.erase(t.find(b), b.size());
         t.replace(0, a.size(), a.substr(0, 30) + b + a.substr(30));
       },
       all - 2, 2, 0, 0, false},
      {"a line comes late",
       [&](std::string& t) { t.erase(t.find(line(1, 1)), line(1, 1).size()), t += line(1, 1); },
       all, 0, 1, 0, false},
      {"a line comes twice", [&](std::string& t) { t += line(2, 3); }, all, 0, 0, 1, false},
      {"a line's bytes lost", [&](std::string& t) { t.erase(0, line(1, 0).size()); }, all - 1, 0, 0,
       0, true},
  };
  for (const auto& c : cases) {
    std::string text = clean;
    c.change(text);
    CheckSetup setup;
    setup.phase = 1;
    setup.clients = kSenders;
    setup.self_delivery = false;
    setup.byte_relay = true;
    setup.text_length = kText;
    std::vector<std::unique_ptr<ReceiverCheck>> receivers;
    receivers.push_back(std::make_unique<ReceiverCheck>(setup, 0));
    LineReader reader;
    reader.Feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string_view l;
    while (reader.Next(l)) receivers[0]->OnLine(l, 10);
    std::uint64_t faults = 0;
    VerifyRun(receivers, std::vector<std::uint64_t>(kSenders, kLines), &faults);
    EXPECT_EQ(receivers[0]->Total(), c.whole) << c.what;
    EXPECT_EQ(receivers[0]->Broken(), c.broken) << c.what;
    EXPECT_EQ(receivers[0]->Reordered(), c.reordered) << c.what;
    EXPECT_EQ(receivers[0]->Duplicated(), c.again) << c.what;
    EXPECT_EQ(faults > 0, c.fails) << c.what;
  }
}

// Lines of every size the benchmark sends, from the short ones without a send time to the
// longest a frame holds: each reads back as what was written, and a change of any one byte, in
// the fields or anywhere in the filler, is noticed.
TEST(Wire, ALineOfAnySizeReadsBackAndAnyChangedByteIsNoticed) {
  const LineStamp stamp{3, 6, 123456789, 987654321012345678};
  for (std::size_t size :
       {kMinLineLength, std::size_t{20}, kStampedLineLength - 1, kStampedLineLength,
        std::size_t{200}, std::size_t{61440}, kMaxLineLength}) {
    const std::string text = MakeLineText(stamp, size);
    ASSERT_EQ(text.size(), size);
    LineStamp read;
    ASSERT_TRUE(ParseLineText(text, read)) << size;
    EXPECT_EQ(read.phase, stamp.phase) << size;
    EXPECT_EQ(read.sender, stamp.sender) << size;
    EXPECT_EQ(read.seq, stamp.seq) << size;
    EXPECT_EQ(read.sent_ns, size >= kStampedLineLength ? stamp.sent_ns : 0) << size;
    // The filler depends on the sequence number: a line of the next one differs behind the
    // fields too.
    const std::size_t fields = size >= kStampedLineLength ? kStampedLineLength : kMinLineLength;
    const std::string next = MakeLineText(LineStamp{3, 6, 123456790, 987654321012345678}, size);
    if (size > fields) {
      EXPECT_NE(text.substr(fields), next.substr(fields)) << size;
    }
    for (std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{9}, size / 2, size - 1}) {
      std::string changed = text;
      changed[at] = changed[at] == 'b' ? 'c' : 'b';
      EXPECT_FALSE(ParseLineText(changed, read)) << size << " byte " << at;
    }
  }
}

TEST(Wire, AFrameWithoutItsFooterOrWithAShortLengthBreaksTheStream) {
  const struct {
    const char* what;
    std::string bytes;
    FrameReader::Step step;
  } cases[] = {
      {"whole frame", ShortFrame(JoinNotice, 1), FrameReader::Step::kFrame},
      {"half a frame", ShortFrame(JoinNotice, 1).substr(0, 4), FrameReader::Step::kNeedMore},
      {"footer missing", std::string("\x06\x00\x02\x01\xFF\x00", 6), FrameReader::Step::kBroken},
      {"length below six", std::string("\x05\x00\x02\x01\xFF\xFF", 6), FrameReader::Step::kBroken},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    reader.Feed(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    const std::uint8_t* frame = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(reader.Next(frame, length), c.step) << c.what;
  }
}

}  // namespace
}  // namespace vxbench
