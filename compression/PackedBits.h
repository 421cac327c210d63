// Values of a fixed number of bits packed one after the other, most significant bit first, as
// libhdf5's n-bit and scale-offset filters store them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

static_assert(std::endian::native == std::endian::little, "the element stores below write little-endian");

inline uint8_t reversedBytes(uint8_t v) { return v; }
inline uint16_t reversedBytes(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t reversedBytes(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t reversedBytes(uint64_t v) { return __builtin_bswap64(v); }

// Stores the low bytes of value as an unsigned T at out, least significant byte first or, with
// bigEndian, last.
template <typename T>
inline void storeAs(uint64_t value, bool bigEndian, char* out) {
  T element = static_cast<T>(value);
  if (bigEndian) element = reversedBytes(element);
  std::memcpy(out, &element, sizeof element);
}

// Calls f with a value of the unsigned type of `size` bytes (1, 2, 4 or 8), so that a loop over
// elements is compiled once per width.
template <typename F>
inline void withUnsignedOfSize(size_t size, F&& f) {
  switch (size) {
    case 1: f(uint8_t{}); break;
    case 2: f(uint16_t{}); break;
    case 4: f(uint32_t{}); break;
    default: f(uint64_t{}); break;
  }
}

}  // namespace zorbel
