// The value packer: data blocks made of little-endian fields, as the session's applications
// exchange them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace vexlo {

//
// A packed block is the concatenation of one field per format letter, little-endian, with no
// header or padding:
//   "c" 1 byte, "w" 2 bytes, "i" and "s" 4 bytes (items point at variables of that width),
//   "t" a 32-bit signed length L and L bytes (the item points at a std::string),
//   "b" a 32-bit signed length L and L bytes (two items: a pointer to the data pointer, and a
//       pointer to the int32_t length).
// Blocks handed out come from malloc and are released by their receiver with ReleaseBlock.

// Packs the items into a new block stored in block (null for no items) and returns its size.
// The walk ends when the items are used up. An unknown letter, a format shorter than its items,
// a null item or a negative "b" length is a failure: block is left null and the result is -1.
std::int32_t PackValues(void*& block, const char* format, std::initializer_list<const void*> items);

// Reads the fields of a block of size bytes into the items, in format order. Never reads outside
// the block: a null block with items to fill, a negative length, a field that runs past the end,
// an unknown letter or a format shorter than its items ends the walk and returns false (items
// filled before that point keep their new values; blocks "b" allocated before it are the
// caller's). For "b" the length item may be null; L = 0 gives a null data pointer.
bool UnpackValues(const void* block, std::int32_t size, const char* format,
                  std::initializer_list<void*> items);

void ReleaseBlock(void* block);

// A new block from malloc with a copy of size bytes (null for none), as the blocks handed to
// the application are.
void* CopyToNewBlock(const std::uint8_t* data, std::size_t size);

}  // namespace vexlo
