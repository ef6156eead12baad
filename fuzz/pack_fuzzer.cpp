// The value packer on arbitrary blocks and formats, packing round trips, and the block queue and
// byte buffer against plain models. The input's first choice, Range(0, 3), picks one of the four.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "VXNetworkLibrary.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"

namespace vexlo::fuzz {
namespace {

[[noreturn]] void Broken(const char* what, long long a = -1, long long b = -1) {
  ReportBroken("packer check failed", what, a, b);
}

constexpr std::size_t kMaxItems = 24;
constexpr char kLetters[] = "cwistb";

// The packer takes its items as an initializer list; these turn a run-time count into one.
template <std::size_t... I>
bool UnpackList(const void* block, std::int32_t size, const char* format,
                [[maybe_unused]] void* const* items, std::index_sequence<I...>) {
  return UnpackValues(block, size, format, {items[I]...});
}
template <std::size_t... I>
std::int32_t PackList(void*& block, const char* format, [[maybe_unused]] void* const* items,
                      std::index_sequence<I...>) {
  return PackValues(block, format, {static_cast<const void*>(items[I])...});
}
template <std::size_t N>
bool UnpackN(const void* block, std::int32_t size, const char* format, void* const* items) {
  return UnpackList(block, size, format, items, std::make_index_sequence<N>{});
}
template <std::size_t N>
std::int32_t PackN(void*& block, const char* format, void* const* items) {
  return PackList(block, format, items, std::make_index_sequence<N>{});
}
constexpr auto kUnpackers = []<std::size_t... N>(std::index_sequence<N...>) {
  return std::array{&UnpackN<N>...};
}
(std::make_index_sequence<kMaxItems + 1>{});
constexpr auto kPackers = []<std::size_t... N>(std::index_sequence<N...>) {
  return std::array{&PackN<N>...};
}
(std::make_index_sequence<kMaxItems + 1>{});

bool Unpack(const void* block, std::int32_t size, const std::string& format,
            const std::vector<void*>& items) {
  return kUnpackers[items.size()](block, size, format.c_str(), items.data());
}
std::int32_t Pack(void*& block, const std::string& format, const std::vector<void*>& items) {
  return kPackers[items.size()](block, format.c_str(), items.data());
}

// The variables one format letter reads into or packs from.
struct Field {
  char letter = 0;
  std::uint8_t c = 0;
  std::uint16_t w = 0;
  std::int32_t i = 0;
  std::string t;
  void* b = nullptr;
  std::int32_t b_length = 0;
  std::string b_source;  // what a packed "b" points at
  const void* b_data = nullptr;
};

// Items for the fields, in the packer's order ("b" takes two).
std::vector<void*> ItemsOf(std::vector<Field>& fields, bool null_lengths = false) {
  std::vector<void*> items;
  for (Field& f : fields) {
    switch (f.letter) {
      case 'c':
        items.push_back(&f.c);
        break;
      case 'w':
        items.push_back(&f.w);
        break;
      case 'i':
      case 's':
        items.push_back(&f.i);
        break;
      case 't':
        items.push_back(&f.t);
        break;
      case 'b':
        items.push_back(&f.b);
        items.push_back(null_lengths ? nullptr : &f.b_length);
        break;
      default:
        items.push_back(&f.i);  // never written: the walk ends at an unknown letter
        break;
    }
  }
  return items;
}

void ReleaseFields(std::vector<Field>& fields) {
  for (Field& f : fields) {
    ReleaseBlock(f.b);
    f.b = nullptr;
  }
}

// Arbitrary bytes read with an arbitrary format into fitting variables; whatever it accepts must
// pack back into the very bytes it read.
void UnpackArbitrary(FuzzInput& in) {
  std::vector<Field> fields(static_cast<std::size_t>(in.Int(0, 10)));
  std::string format;
  for (Field& f : fields) {
    const int pick = in.Int(0, 6);
    f.letter = pick < 6 ? kLetters[pick] : static_cast<char>(in.U8());
    if (f.letter == '\0') f.letter = '?';
    format += f.letter;
  }
  const bool null_lengths = in.Flag();
  std::vector<void*> items = ItemsOf(fields, null_lengths);
  const int extra = in.Int(0, 2);  // items the format has no letters for
  static std::int32_t spare[4];
  for (int k = 0; k < extra; ++k) items.push_back(spare);
  if (items.size() > kMaxItems) items.resize(kMaxItems);
  items.resize(static_cast<std::size_t>(in.Range(0, static_cast<long long>(items.size()))));
  const int null_at = in.Int(-1, static_cast<int>(kMaxItems));
  if (null_at >= 0 && static_cast<std::size_t>(null_at) < items.size()) items[null_at] = nullptr;

  const std::string bytes = in.Bytes(static_cast<std::size_t>(in.Int(0, 512)));
  // The block lives in its own allocation of exactly its size, so any read past it is caught.
  std::vector<std::uint8_t> block(bytes.begin(), bytes.end());
  const void* at = block.empty() ? nullptr : block.data();
  auto size = static_cast<std::int32_t>(block.size());
  switch (in.Int(0, 3)) {
    case 1:
      at = nullptr;
      break;
    case 2:
      size = -1 - in.Int(0, 3);
      break;
    default:
      break;
  }
  if (at == nullptr && size > 0) size = 0;  // a null block has nothing in it
  const bool ok = Unpack(at, size, format, items);
  if (items.empty()) FUZZ_CHECK(ok);
  if (ok && !items.empty()) {
    FUZZ_CHECK(at != nullptr && size >= 0);
    bool lengths_known = true;
    for (void* item : items) lengths_known = lengths_known && item != nullptr;
    for (const Field& f : fields) {
      if (f.letter != 'b' || f.b_length == 0) continue;
      FUZZ_CHECK(f.b != nullptr);
      const auto* data = static_cast<const std::uint8_t*>(f.b);
      volatile std::uint8_t sum = 0;
      for (std::int32_t k = 0; k < f.b_length; ++k) sum = static_cast<std::uint8_t>(sum + data[k]);
    }
    if (lengths_known) {
      void* packed = nullptr;
      // The packer reads the data pointers out of the fields, where the unpacker left them.
      const std::int32_t n = Pack(packed, format, items);
      FUZZ_CHECK(n >= 0 && n <= size, n, size);
      FUZZ_CHECK((packed == nullptr) == (n == 0), n);
      if (n > 0) FUZZ_CHECK(std::memcmp(packed, block.data(), static_cast<std::size_t>(n)) == 0, n);
      ReleaseBlock(packed);
    }
  }
  ReleaseFields(fields);
}

// Values packed and unpacked again come back the same; a spoiled call packs nothing.
void PackRoundTrip(FuzzInput& in) {
  std::vector<Field> fields(static_cast<std::size_t>(in.Int(0, 10)));
  std::string format;
  std::size_t expected = 0;
  for (Field& f : fields) {
    f.letter = kLetters[in.Int(0, 5)];
    format += f.letter;
    switch (f.letter) {
      case 'c':
        f.c = in.U8();
        expected += 1;
        break;
      case 'w':
        f.w = in.U16();
        expected += 2;
        break;
      case 'i':
      case 's':
        f.i = static_cast<std::int32_t>(in.U32());
        expected += 4;
        break;
      case 't':
        f.t = in.Bytes(static_cast<std::size_t>(in.Int(0, 100)));
        expected += 4 + f.t.size();
        break;
      default:
        f.b_source = in.Bytes(static_cast<std::size_t>(in.Int(0, 100)));
        f.b_length = static_cast<std::int32_t>(f.b_source.size());
        f.b_data = f.b_length == 0 && in.Flag() ? nullptr : f.b_source.data();
        expected += 4 + f.b_source.size();
        break;
    }
  }
  // Packing takes the address of each "b" data pointer; it is held in b for the call.
  for (Field& f : fields) f.b = const_cast<void*>(f.b_data);
  std::vector<void*> items = ItemsOf(fields);
  int spoil = items.empty() ? 0 : in.Int(0, 4);
  const auto where =
      static_cast<std::size_t>(in.Range(0, 255)) % std::max<std::size_t>(1, items.size());
  switch (spoil) {
    case 1:
      items[where] = nullptr;
      break;
    case 2:
      format += 'c';  // a letter too many is harmless: the walk ends with the items
      break;
    case 3:
      format.pop_back();  // one item without a letter
      break;
    case 4:
      format[where % format.size()] = static_cast<char>('A' + in.Int(0, 25));
      break;
    default:
      break;
  }
  bool has_b = false;
  for (Field& f : fields) has_b = has_b || f.letter == 'b';
  if (spoil == 0 && has_b && in.Flag()) {
    // A negative length or a missing pointer for a non-empty "b".
    for (Field& f : fields) {
      if (f.letter != 'b') continue;
      if (f.b_length > 0 && in.Flag()) {
        f.b = nullptr;
      } else {
        f.b_length = -1 - in.Int(0, 100);
      }
      spoil = 5;
      break;
    }
  }
  void* packed = reinterpret_cast<void*>(&expected);  // must be overwritten
  const std::int32_t n = Pack(packed, format, items);
  for (Field& f : fields) f.b = nullptr;
  if (spoil != 0 && spoil != 2) {
    FUZZ_CHECK(n == -1 && packed == nullptr, n, spoil);
    return;
  }
  FUZZ_CHECK(n >= 0 && static_cast<std::size_t>(n) == expected, n,
             static_cast<long long>(expected));
  FUZZ_CHECK((packed == nullptr) == (n == 0), n);

  std::vector<Field> back(fields.size());
  for (std::size_t k = 0; k < fields.size(); ++k) back[k].letter = fields[k].letter;
  std::vector<void*> back_items = ItemsOf(back);
  std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(packed),
                                 static_cast<const std::uint8_t*>(packed) + n);
  ReleaseBlock(packed);
  FUZZ_CHECK(Unpack(copy.empty() ? nullptr : copy.data(), n, format, back_items));
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const Field& a = fields[k];
    const Field& b = back[k];
    switch (a.letter) {
      case 'c':
        FUZZ_CHECK(a.c == b.c, k);
        break;
      case 'w':
        FUZZ_CHECK(a.w == b.w, k);
        break;
      case 'i':
      case 's':
        FUZZ_CHECK(a.i == b.i, k);
        break;
      case 't':
        FUZZ_CHECK(a.t == b.t, k);
        break;
      default:
        FUZZ_CHECK(a.b_length == b.b_length, k);
        FUZZ_CHECK((b.b == nullptr) == (b.b_length == 0), k);
        if (b.b_length > 0)
          FUZZ_CHECK(std::memcmp(b.b, a.b_source.data(), a.b_source.size()) == 0, k);
        break;
    }
  }
  ReleaseFields(back);
}

// The block queue is first in, first out, and hands back each block as it was pushed.
void QueueModel(FuzzInput& in) {
  TVXNetworkBlockQueue queue;
  std::deque<std::pair<std::int32_t, std::string>> model;
  for (int steps = 0; steps < 200 && !in.Empty(); ++steps) {
    switch (in.Int(0, 3)) {
      case 0: {
        const auto tag = static_cast<std::int32_t>(in.U32());
        std::string data = in.Bytes(static_cast<std::size_t>(in.Int(0, 100)));
        queue.PushBlock(tag, data.empty() ? nullptr : data.data(),
                        static_cast<std::int32_t>(data.size()));
        model.emplace_back(tag, data);
        break;
      }
      case 1: {
        std::int32_t tag = 0x7E7E7E7E;
        std::int32_t size = -7;
        void* block = queue.PopBlock(tag, &size);
        if (model.empty()) {
          FUZZ_CHECK(block == nullptr && tag == 0x7E7E7E7E && size == -7, size);
          break;
        }
        const auto [want_tag, want] = model.front();
        model.pop_front();
        FUZZ_CHECK(tag == want_tag && size == static_cast<std::int32_t>(want.size()), tag, size);
        FUZZ_CHECK((block == nullptr) == want.empty(), size);
        if (!want.empty()) FUZZ_CHECK(std::memcmp(block, want.data(), want.size()) == 0, size);
        ReleaseBlock(block);
        break;
      }
      case 2: {
        // Pushing a negative size queues nothing.
        queue.PushBlock(1, nullptr, -1 - in.Int(0, 10));
        break;
      }
      default:
        queue.Clear();
        model.clear();
        break;
    }
    FUZZ_CHECK(queue.Count == static_cast<std::int32_t>(model.size()), queue.Count);
  }
  // Half the time the queue goes with blocks still in it: its destructor releases them.
  if (model.size() % 2 == 0) queue.Clear();
}

// The byte buffer holds exactly the bytes appended and not yet consumed, across compactions.
void BufferModel(FuzzInput& in) {
  TVXByteBuffer buffer;
  std::string model;
  for (int steps = 0; steps < 200 && !in.Empty(); ++steps) {
    switch (in.Int(0, 3)) {
      case 0: {
        const auto n = static_cast<std::size_t>(in.Int(0, 6000));
        std::string bytes = in.Bytes(n);
        bytes.resize(n, static_cast<char>(steps));
        buffer.Append(bytes.data(), bytes.size());
        model += bytes;
        break;
      }
      case 1: {
        const auto n = static_cast<std::size_t>(in.Range(0, static_cast<long long>(model.size())));
        buffer.Consume(n);
        model.erase(0, n);
        break;
      }
      case 2:
        buffer.Consume(model.size());
        model.clear();
        break;
      default:
        buffer.Clear();
        model.clear();
        break;
    }
    FUZZ_CHECK(buffer.Size() == model.size(), static_cast<long long>(buffer.Size()));
    FUZZ_CHECK(buffer.Empty() == model.empty());
    if (!model.empty()) FUZZ_CHECK(std::memcmp(buffer.Front(), model.data(), model.size()) == 0);
  }
}

}  // namespace
}  // namespace vexlo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexlo::fuzz;
  FuzzInput in(data, size);
  switch (in.Int(0, 3)) {
    case 0:
      UnpackArbitrary(in);
      break;
    case 1:
      PackRoundTrip(in);
      break;
    case 2:
      QueueModel(in);
      break;
    default:
      BufferModel(in);
      break;
  }
  return 0;
}
