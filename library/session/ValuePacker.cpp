/*
 * Packs a list of typed variables into one contiguous block and reads such a block back into
 * variables. Both directions walk a format string and an item list in step, so a reader must use
 * the field layout the writer used; nothing in the block records it. Packing collects bytes in a
 * vector and copies them to a malloc block only once every item has succeeded. Unpacking checks
 * each field against the bytes left before touching it, and copies out what it returns.
 */
#include "ValuePacker.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ByteOrder.h"

namespace vexlo {

void* CopyToNewBlock(const std::uint8_t* data, std::size_t size) {
  // Nothing is read from data here, so it may be null when size is zero; an empty vector or an
  // empty "b" field ends up as a null block.
  if (size == 0) return nullptr;
  void* block = std::malloc(size);
  if (block == nullptr) std::abort();  // out of memory is the allocator's failure
  std::memcpy(block, data, size);
  return block;
}

std::int32_t PackValues(void*& block, const char* format,
                        std::initializer_list<const void*> items) {
  // Cleared first so that each failure return below leaves the caller with null rather than a
  // stale pointer.
  block = nullptr;
  std::vector<std::uint8_t> out;
  const char* letter = format != nullptr ? format : "";
  auto append_length_and_bytes = [&out](std::int32_t length, const void* bytes) {
    std::uint8_t field[4];
    PutI32(field, length);
    out.insert(out.end(), field, field + 4);
    if (length > 0) {
      auto* from = static_cast<const std::uint8_t*>(bytes);
      out.insert(out.end(), from, from + length);
    }
  };
  // The items decide when the walk stops, so surplus letters are ignored. Letters and items
  // advance separately because "b" takes two items: "cb" needs three, and with 3 data bytes gives
  // 1 + 4 + 3 = 8 bytes.
  for (auto item = items.begin(); item != items.end(); ++letter) {
    const void* ref = *item;
    if (ref == nullptr) return -1;
    switch (*letter) {
      case 'c':
        out.push_back(*static_cast<const std::uint8_t*>(ref));
        ++item;
        break;
      case 'w': {
        std::uint16_t v;
        // Copying through memcpy puts no alignment demand on the item.
        std::memcpy(&v, ref, 2);
        std::uint8_t field[2];
        PutU16(field, v);
        out.insert(out.end(), field, field + 2);
        ++item;
        break;
      }
      case 'i':
      case 's': {
        std::int32_t v;
        std::memcpy(&v, ref, 4);
        std::uint8_t field[4];
        PutI32(field, v);
        out.insert(out.end(), field, field + 4);
        ++item;
        break;
      }
      case 't': {
        const auto& text = *static_cast<const std::string*>(ref);
        if (text.size() > static_cast<std::size_t>(INT32_MAX)) return -1;
        append_length_and_bytes(static_cast<std::int32_t>(text.size()), text.data());
        ++item;
        break;
      }
      case 'b': {
        auto length_item = item + 1;
        if (length_item == items.end() || *length_item == nullptr) return -1;
        // The item is the address of the caller's data pointer, hence the extra dereference.
        const void* data = *static_cast<const void* const*>(ref);
        std::int32_t length = *static_cast<const std::int32_t*>(*length_item);
        if (length < 0 || (length > 0 && data == nullptr)) return -1;
        append_length_and_bytes(length, data);
        item += 2;
        break;
      }
      default:  // an unknown letter, or the format ended before the items
        return -1;
    }
  }
  // Fields that fit one by one can still add up to too much: two texts of 1,500,000,000 bytes make
  // 3,000,000,008, beyond the int32_t result.
  if (out.size() > static_cast<std::size_t>(INT32_MAX)) return -1;
  block = CopyToNewBlock(out.data(), out.size());
  return static_cast<std::int32_t>(out.size());
}

bool UnpackValues(const void* block, std::int32_t size, const char* format,
                  std::initializer_list<void*> items) {
  if (items.size() == 0) return true;
  if (block == nullptr || size < 0) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  std::size_t offset = 0;
  const auto total = static_cast<std::size_t>(size);
  // offset never passes total, so the subtraction cannot wrap, whereas offset + n might. With
  // total 10 and offset 8, a 4-byte read fails because 2 < 4.
  auto has = [&](std::size_t n) { return total - offset >= n; };
  auto read_length = [&](std::int32_t& length) {
    if (!has(4)) return false;
    length = GetI32(bytes + offset);
    offset += 4;
    // The sign test must come first, since a negative length would turn into a huge size_t in the
    // cast.
    return length >= 0 && has(static_cast<std::size_t>(length));
  };
  const char* letter = format != nullptr ? format : "";
  for (auto item = items.begin(); item != items.end(); ++letter) {
    void* ref = *item;
    if (ref == nullptr) return false;
    switch (*letter) {
      case 'c':
        if (!has(1)) return false;
        *static_cast<std::uint8_t*>(ref) = bytes[offset];
        offset += 1;
        ++item;
        break;
      case 'w': {
        if (!has(2)) return false;
        std::uint16_t v = GetU16(bytes + offset);
        std::memcpy(ref, &v, 2);
        offset += 2;
        ++item;
        break;
      }
      case 'i':
      case 's': {
        if (!has(4)) return false;
        std::int32_t v = GetI32(bytes + offset);
        std::memcpy(ref, &v, 4);
        offset += 4;
        ++item;
        break;
      }
      case 't': {
        std::int32_t length;
        if (!read_length(length)) return false;
        static_cast<std::string*>(ref)->assign(reinterpret_cast<const char*>(bytes + offset),
                                               static_cast<std::size_t>(length));
        offset += static_cast<std::size_t>(length);
        ++item;
        break;
      }
      case 'b': {
        auto length_item = item + 1;
        if (length_item == items.end()) return false;
        std::int32_t length;
        if (!read_length(length)) return false;
        // A null length item skips only this store; its place in the list must still be there.
        if (*length_item != nullptr) *static_cast<std::int32_t*>(*length_item) = length;
        *static_cast<void**>(ref) =
            CopyToNewBlock(bytes + offset, static_cast<std::size_t>(length));
        offset += static_cast<std::size_t>(length);
        item += 2;
        break;
      }
      default:
        return false;
    }
  }
  // Bytes left over after the last item do not count as an error.
  return true;
}

// Accepts the null that stands for an empty block, as free ignores it.
void ReleaseBlock(void* block) {
  std::free(block);
}

}  // namespace vexlo
