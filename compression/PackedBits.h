// Values of a fixed number of bits packed one after the other, most significant bit first, as
// libhdf5's n-bit and scale-offset filters store them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorbel {

class PackedBits {
 public:
  // The stream must hold every bit that will be read: the caller checks its length first.
  explicit PackedBits(const unsigned char* bytes) : next_(bytes) {}

  // The next `bits` bits (0 to 64) as an unsigned value.
  uint64_t read(unsigned bits) {
    if (bits > 32) {
      const uint64_t high = readUpTo32(bits - 32);
      return high << 32 | readUpTo32(32);
    }
    return readUpTo32(bits);
  }

  // Bytes needed for count values of `bits` bits (count * bits must not overflow).
  static uint64_t bytesFor(uint64_t count, unsigned bits) { return (count * bits + 7) / 8; }

 private:
  uint64_t readUpTo32(unsigned bits) {
    if (bits == 0) return 0;
    while (held_ < bits) {
      held_bits_ = held_bits_ << 8 | *next_++;
      held_ += 8;
    }
    held_ -= bits;
    return (held_bits_ >> held_) & ((uint64_t{1} << bits) - 1);
  }

  const unsigned char* next_;
  uint64_t held_bits_ = 0;  // the last bytes read; the low held_ bits are not yet returned
  unsigned held_ = 0;
};

// Stores the low `size` bytes of value at out, least significant first or, with bigEndian, last.
inline void storeElement(uint64_t value, size_t size, bool bigEndian, char* out) {
  for (size_t b = 0; b < size; ++b)
    out[bigEndian ? size - 1 - b : b] = static_cast<char>(static_cast<unsigned char>(value >> (8 * b)));
}

}  // namespace zorbel
