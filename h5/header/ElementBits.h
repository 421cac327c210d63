// A number element as read into the low bytes of a uint64_t (little-endian, zero above its
// size), turned into its value: the one place that knows how 4- and 8-byte floats and signed
// integers of 1 to 8 bytes sit in those bits.
#pragma once

#include <cstdint>
#include <cstring>

// An IEEE float of size 4 or 8 bytes.
inline double floatFromBits(uint64_t bits, uint64_t size) {
  if (size == 8) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  float value;
  const auto low = static_cast<uint32_t>(bits);
  std::memcpy(&value, &low, sizeof value);
  return value;
}

// A two's complement integer of size 1 to 8 bytes.
inline int64_t signedFromBits(uint64_t bits, uint64_t size) {
  const auto shift = static_cast<unsigned>(64 - 8 * size);
  return static_cast<int64_t>(bits << shift) >> shift;
}
