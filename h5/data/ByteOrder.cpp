/*
 * Reverses the bytes of each element in place: byte swap loops for widths 2, 4 and 8, std::reverse
 * for other widths above 1.
 */
#include "h5/data/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace zorbel {
namespace {

// One loop per common width, so that the compiler turns each load into a byte swap.
template <typename Word, Word (*Swap)(Word)>
void reverseWords(char* data, size_t count) {
  for (size_t i = 0; i < count; ++i, data += sizeof(Word)) {
    Word word;
    // Copied through a local word because data need not be aligned for Word.
    std::memcpy(&word, data, sizeof word);
    word = Swap(word);
    std::memcpy(data, &word, sizeof word);
  }
}

uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t swap64(uint64_t v) { return __builtin_bswap64(v); }

}  // namespace

void reverseElementBytes(char* data, size_t count, size_t elementSize) {
  switch (elementSize) {
    // Nothing to reverse; returning here also keeps a zero width out of the loops.
    case 0:
    case 1: return;
    case 2: return reverseWords<uint16_t, swap16>(data, count);
    case 4: return reverseWords<uint32_t, swap32>(data, count);
    case 8: return reverseWords<uint64_t, swap64>(data, count);
    default:
      for (size_t i = 0; i < count; ++i, data += elementSize) std::reverse(data, data + elementSize);
  }
}

}  // namespace zorbel
