// The value packer and the block queues: exact byte layouts, the queue's lifetime rule, and
// unpacking that never reads outside its block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VXNetworkLibrary.h"

namespace vexlo {
namespace {

// Tests that drive the packer, the queues and the byte buffer through their public calls and
// compare the results byte for byte. Blocks handed out by PackValues, by UnpackValues for a b, and
// by PopBlock go back through ReleaseBlock, while a pointer from TVXQueue::Pop stays the queue's
// own. Each test builds its own objects, so no state passes between them. Bytes turns a block into
// a vector that gtest can compare and print; a size of zero or less gives an empty vector without
// touching the pointer.
std::vector<std::uint8_t> Bytes(const void* block, std::int32_t size) {
  auto* p = static_cast<const std::uint8_t*>(block);
  return size > 0 ? std::vector<std::uint8_t>(p, p + size) : std::vector<std::uint8_t>{};
}

using V = std::vector<std::uint8_t>;

TEST(PackValues, WritesEachLetterLittleEndian) {
  std::uint8_t c = 0xAB;
  std::uint16_t w = 0x1234;
  std::int32_t i = -2;
  std::int32_t s = 0x01020304;
  std::string t = "abc";
  std::string empty;
  const void* data = "\xAB\xCD\xEF";
  std::int32_t len = 3;
  std::int32_t tag = 7;
  struct Case {
    const char* name;
    const char* format;
    // An initializer_list is just a view of an array. Bracing the cases in place keeps those
    // arrays alive as long as the table; a Case that copied a list built elsewhere would be left
    // dangling.
    std::initializer_list<const void*> items;
    V expected;
  };
  // An item is the address of a value, and b takes two: the address of the data pointer and the
  // address of the length. So "ib" with tag 7 and three bytes gives 4 + 4 + 3 = 11 bytes. Packing
  // stops when the items run out, so the tag alone gives four bytes.
  const Case cases[] = {
      {"c", "c", {&c}, {0xAB}},
      {"w", "w", {&w}, {0x34, 0x12}},
      {"i", "i", {&i}, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"s", "s", {&s}, {0x04, 0x03, 0x02, 0x01}},
      {"t", "t", {&t}, {3, 0, 0, 0, 'a', 'b', 'c'}},
      {"empty t", "t", {&empty}, {0, 0, 0, 0}},
      {"ib", "ib", {&tag, &data, &len}, {7, 0, 0, 0, 3, 0, 0, 0, 0xAB, 0xCD, 0xEF}},
      {"ib with only the tag", "ib", {&tag}, {7, 0, 0, 0}},
      {"letters past the items are not read", "ciXYZ", {&c, &i}, {0xAB, 0xFE, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    void* block = reinterpret_cast<void*>(1);
    std::int32_t n = PackValues(block, test.format, test.items);
    EXPECT_EQ(n, static_cast<std::int32_t>(test.expected.size()));
    EXPECT_EQ(Bytes(block, n), test.expected);
    ReleaseBlock(block);
  }
}

TEST(PackValues, NoItemsGivesNullAndZero) {
  // Starts non-null, and is never dereferenced, so the null check below proves that PackValues
  // wrote it.
  void* block = reinterpret_cast<void*>(1);
  EXPECT_EQ(PackValues(block, "ib", {}), 0);
  EXPECT_EQ(block, nullptr);
}

TEST(PackValues, BadFormatsFailInsteadOfLooping) {
  std::int32_t i = 1;
  const void* data = "x";
  std::int32_t negative = -1;
  struct Case {
    const char* name;
    const char* format;
    std::initializer_list<const void*> items;
  };
  // In "iq" the first item packs properly before the q fails, so this also covers a failure
  // partway: the result is still -1 with a null block.
  const Case cases[] = {
      {"unknown letter", "iq", {&i, &i}},
      {"format shorter than its items", "i", {&i, &i}},
      {"b without its length item", "b", {&data}},
      {"b with a negative length", "b", {&data, &negative}},
      {"null item", "i", {nullptr}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    void* block = reinterpret_cast<void*>(1);
    EXPECT_EQ(PackValues(block, test.format, test.items), -1);
    EXPECT_EQ(block, nullptr);
  }
}

TEST(UnpackValues, ReadsWhatPackValuesWrote) {
  std::uint8_t c = 9;
  std::uint16_t w = 0xBEEF;
  std::int32_t i = -123456;
  std::string t = "\x82\xA0 text";  // code page 932 bytes pass through untouched
  // Begins with a zero byte, so a packer that measured the data as a C string instead of using len
  // would lose it.
  const void* data = "\x00\x01\x02\x03";
  std::int32_t len = 4;
  void* block = nullptr;
  // The size is 1 + 2 + 4 + (4 + 7) + (4 + 4) = 26 bytes.
  std::int32_t n = PackValues(block, "cwitb", {&c, &w, &i, &t, &data, &len});
  ASSERT_GT(n, 0);

  std::uint8_t c2 = 0;
  std::uint16_t w2 = 0;
  std::int32_t i2 = 0;
  std::string t2;
  void* data2 = nullptr;
  std::int32_t len2 = 0;
  EXPECT_TRUE(UnpackValues(block, n, "cwitb", {&c2, &w2, &i2, &t2, &data2, &len2}));
  EXPECT_EQ(c2, c);
  EXPECT_EQ(w2, w);
  EXPECT_EQ(i2, i);
  EXPECT_EQ(t2, t);
  ASSERT_EQ(len2, 4);
  EXPECT_EQ(Bytes(data2, len2), Bytes(data, 4));
  // The unpacked b data is a block of its own, released separately from the packed one.
  ReleaseBlock(data2);
  ReleaseBlock(block);
}

TEST(UnpackValues, BWithNullLengthItemAndEmptyData) {
  const V with_data = {2, 0, 0, 0, 0x11, 0x22};
  void* data = nullptr;
  // A null in place of the length item means the caller doesn't want the length; the data still
  // comes out.
  EXPECT_TRUE(UnpackValues(with_data.data(), 6, "b", {&data, nullptr}));
  EXPECT_EQ(Bytes(data, 2), (V{0x11, 0x22}));
  ReleaseBlock(data);

  const V empty = {0, 0, 0, 0};
  data = reinterpret_cast<void*>(1);
  std::int32_t len = -5;
  EXPECT_TRUE(UnpackValues(empty.data(), 4, "b", {&data, &len}));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(len, 0);
}

TEST(UnpackValues, NeverReadsPastTheBlock) {
  struct Case {
    const char* name;
    V block;
    const char* format;
  };
  // The first case claims five bytes where two follow. The last claims 2147483647, and adding the
  // four-byte field to that overflows a signed 32-bit integer, so a bound check computed as offset
  // plus length could wrap and let it through.
  const Case cases[] = {
      {"t length beyond the end", {5, 0, 0, 0, 'a', 'b'}, "t"},
      {"t negative length", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, "t"},
      {"t length field cut short", {3, 0, 0}, "t"},
      {"b length beyond the end", {9, 0, 0, 0, 1}, "b"},
      {"i in a 3-byte block", {1, 2, 3}, "i"},
      {"w in a 1-byte block", {1}, "w"},
      {"c in an empty block", {}, "c"},
      {"huge t length", {0xFF, 0xFF, 0xFF, 0x7F}, "t"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The block is copied into an exactly sized heap block, so a read past its end is caught by
    // the address sanitizer as well as by the result.
    auto* exact = static_cast<std::uint8_t*>(std::malloc(test.block.size() + 1));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!test.block.empty()) std::memcpy(exact, test.block.data(), test.block.size());
    std::string text = "unchanged";
    std::int32_t number = 0;
    void* data = nullptr;
    std::int32_t len = 0;
    bool ok;
    // The output must match the letter: a std::string for t, a pointer and a length for b, and for
    // c, w and i a number with room for the widest of them.
    if (std::string(test.format) == "t") {
      ok = UnpackValues(exact, static_cast<std::int32_t>(test.block.size()), "t", {&text});
      EXPECT_EQ(text, "unchanged");
    } else if (std::string(test.format) == "b") {
      ok = UnpackValues(exact, static_cast<std::int32_t>(test.block.size()), "b", {&data, &len});
      EXPECT_EQ(data, nullptr);
    } else {
      ok =
          UnpackValues(exact, static_cast<std::int32_t>(test.block.size()), test.format, {&number});
    }
    EXPECT_FALSE(ok);
    std::free(exact);
  }
}

TEST(UnpackValues, NullBlockBadLetterAndShortFormatFail) {
  std::string text;
  std::int32_t a = 0, b = 0;
  const V block = {1, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_FALSE(UnpackValues(nullptr, 0, "t", {&text}));
  EXPECT_FALSE(UnpackValues(block.data(), 8, "q", {&a}));
  EXPECT_FALSE(UnpackValues(block.data(), 8, "i", {&a, &b}));
  EXPECT_EQ(a, 1);  // the field before the failure was read
  EXPECT_TRUE(UnpackValues(block.data(), 8, "", {}));
}

TEST(TVXQueue, PopKeepsTheLastBlockAliveUntilTheNextPop) {
  TVXQueue queue;
  queue.Push("A", 1);
  queue.Push("BB", 2);
  ASSERT_EQ(queue.Count, 2);

  std::int32_t size = 0;
  // a may be read until the next Pop and not after it.
  const std::uint8_t* a = queue.Pop(&size);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(a[0], 'A');
  EXPECT_EQ(queue.Count, 1);

  const std::uint8_t* b = queue.Pop();
  ASSERT_NE(b, nullptr);
  // No terminator was pushed, so the length is given explicitly.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 2), "BB");
  EXPECT_EQ(queue.Count, 0);
  EXPECT_EQ(queue.Oldest, nullptr);
  EXPECT_EQ(queue.Newest, nullptr);

  // An empty queue pops null and leaves the last block readable.
  EXPECT_EQ(queue.Pop(), nullptr);
  EXPECT_EQ(queue.LastPopped->Data, b);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 2), "BB");
}

TEST(TVXQueue, PushCopiesTheCallersBytes) {
  TVXQueue queue;
  char mine[] = "xyz";
  queue.Push(mine, 3);
  mine[0] = '!';
  const std::uint8_t* popped = queue.Pop();
  EXPECT_EQ(popped[0], 'x');
}

TEST(TVXQueue, ClearEmptiesAndPopThenGivesNull) {
  TVXQueue queue;
  for (const char* block : {"1", "2", "3"}) queue.Push(block, 1);
  queue.Clear();
  EXPECT_EQ(queue.Count, 0);
  EXPECT_EQ(queue.Pop(), nullptr);
  ASSERT_NE(queue.LastPopped, nullptr);
  // Clear leaves the newest block as the last popped one, just as popping all three would.
  EXPECT_EQ(queue.LastPopped->Data[0], '3');
}

// What a burst took goes back: a queue that held many chunks' worth keeps only a few emptied
// chunks once it is drained, by popping or by clearing, and fills them again first.
TEST(TVXQueue, KeepsOnlyAFewEmptiedChunksAfterABurst) {
  const std::string block(100, 'b');
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "cleared" : "popped");
    TVXQueue queue;
    for (int k = 0; k < 20000; ++k) queue.Push(block.data(), 100);  // some thirty chunks
    // Nothing has been popped yet, so no chunk has been emptied.
    EXPECT_EQ(queue.SpareChunks(), 0u);
    if (clear) {
      queue.Clear();
    } else {
      while (queue.Pop() != nullptr) {
      }
    }
    EXPECT_EQ(queue.Count, 0);
    EXPECT_LE(queue.SpareChunks(), kMaxSpareChunks);
    EXPECT_GE(queue.SpareChunks(), 1u);
    queue.Push(block.data(), 100);
    EXPECT_LE(queue.SpareChunks(), kMaxSpareChunks);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(queue.Pop()), 100), block);
  }
}

TEST(TVXNetworkBlockQueue, PushBlockHoldsTheIbLayout) {
  TVXNetworkBlockQueue queue;
  queue.PushBlock(7, "\xAB\xCD\xEF", 3);
  ASSERT_NE(queue.Oldest, nullptr);
  EXPECT_EQ(Bytes(queue.Oldest->Data, queue.Oldest->Size),
            (V{7, 0, 0, 0, 3, 0, 0, 0, 0xAB, 0xCD, 0xEF}));

  std::int32_t tag = 0, size = 0;
  void* data = queue.PopBlock(tag, &size);
  EXPECT_EQ(tag, 7);
  EXPECT_EQ(Bytes(data, size), (V{0xAB, 0xCD, 0xEF}));
  // Unlike the pointer from Pop, the one from PopBlock belongs to the caller.
  ReleaseBlock(data);
}

TEST(TVXNetworkBlockQueue, EmptyBlockIsEightBytesAndPopsNullWithItsTag) {
  TVXNetworkBlockQueue queue;
  queue.PushBlock(5, nullptr, 0);
  ASSERT_EQ(queue.Count, 1);
  EXPECT_EQ(queue.Oldest->Size, 8);
  std::int32_t tag = 0, size = -1;
  // Null comes back here although a block was popped, so a caller can't take null alone to mean an
  // empty queue; Count, or a tag that was written, tells the two apart.
  EXPECT_EQ(queue.PopBlock(tag, &size), nullptr);
  EXPECT_EQ(tag, 5);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(queue.Count, 0);
}

TEST(TVXNetworkBlockQueue, PopBlockOnEmptyQueueWritesNothing) {
  TVXNetworkBlockQueue queue;
  std::int32_t tag = 42;
  EXPECT_EQ(queue.PopBlock(tag), nullptr);
  EXPECT_EQ(tag, 42);
}

TEST(TVXByteBuffer, ConsumeFromTheFrontKeepsTheRestInOrder) {
  TVXByteBuffer buffer;
  std::string expected;
  // Interleave appends and consumes across the compaction threshold.
  for (int round = 0; round < 200; ++round) {
    // Chunks run from 100 to 136 bytes and the amounts consumed from 0 to 149, so the cut seldom
    // falls on a chunk's edge. The changing letter makes misplaced bytes show up.
    std::string chunk(100 + round % 37, static_cast<char>('a' + round % 26));
    buffer.Append(chunk.data(), chunk.size());
    expected += chunk;
    std::size_t take = static_cast<std::size_t>(round * 7 % 150);
    take = std::min(take, expected.size());
    buffer.Consume(take);
    expected.erase(0, take);
    // Checked before the contents, since the next line reads Size() bytes from Front().
    ASSERT_EQ(buffer.Size(), expected.size());
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(buffer.Front()), buffer.Size()), expected);
  }
  buffer.Consume(buffer.Size());
  EXPECT_TRUE(buffer.Empty());
}

TEST(TVXByteBuffer, KeepsItsSizeFieldEqualToItsSizeThroughEveryChange) {
  std::int32_t size_field = -1;
  // The buffer keeps writing to this variable, so it is declared first and outlives the buffer.
  TVXByteBuffer buffer(size_field);
  const std::string bytes(5000, 'x');  // beyond the first allocation, so Reserve moves bytes
  buffer.Append(bytes.data(), 3000);
  EXPECT_EQ(size_field, 3000);
  buffer.Consume(1000);
  EXPECT_EQ(size_field, 2000);
  std::uint8_t* tail = buffer.Reserve(2500);
  EXPECT_EQ(size_field, 2000);  // reserved room is not part of the buffer yet
  std::memcpy(tail, bytes.data(), 2500);
  // Commit counts bytes already written at tail: 2000 + 2500 = 4500.
  buffer.Commit(2500);
  EXPECT_EQ(size_field, 4500);
  buffer.Consume(10000);  // more than there is
  EXPECT_EQ(size_field, 0);
  // Makes the field 10 again, so that the zero below comes from Clear.
  buffer.Append(bytes.data(), 10);
  buffer.Clear();
  EXPECT_EQ(size_field, 0);
}

}  // namespace
}  // namespace vexlo
