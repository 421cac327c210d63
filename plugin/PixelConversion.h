// The host's pixel rules: the override of a stored mask value, and the conversion of stored
// pixels to 32-bit values with the mask applied, for a whole buffer or run by run as a decoder
// delivers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "compression/ElementSink.h"

namespace zorbel::pixels {

// Override value of one stored mask value, from its five lowest bits.
inline int32_t maskOverride(uint64_t stored) {
  if (stored & 1) return -1;
  if (stored & 0x1e) return -2;
  return 0;
}

template <typename Stored>
void convertStored(const char* raw, const int32_t* mask, int32_t* pixels, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    Stored stored;
    std::memcpy(&stored, raw + k * sizeof(Stored), sizeof stored);
    int32_t value;
    if constexpr (sizeof(Stored) == 4) {
      value = stored > static_cast<Stored>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(stored);
    } else {
      value = stored == std::numeric_limits<Stored>::max() ? -1 : static_cast<int32_t>(stored);
    }
    pixels[k] = mask[k] != 0 ? mask[k] : value;
  }
}

inline bool isConvertible(uint64_t elementSize) { return elementSize == 1 || elementSize == 2 || elementSize == 4; }

// Converts n stored pixels of elementSize bytes (1, 2 or 4) and applies the mask override.
inline void convertPixels(uint64_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels, size_t n) {
  switch (elementSize) {
    case 1: return convertStored<uint8_t>(raw, mask, pixels, n);
    case 2: return convertStored<uint16_t>(raw, mask, pixels, n);
    default: return convertStored<uint32_t>(raw, mask, pixels, n);
  }
}

// Converts each decoded run while it is still in cache, instead of a second pass over the frame.
class FrameConverter final : public zorbel::ElementSink {
 public:
  FrameConverter(const int32_t* mask, int32_t* pixels, uint64_t elementSize)
      : mask_(mask), pixels_(pixels), elementSize_(elementSize) {}
  char* target(uint64_t /*firstElement*/, size_t count) override {
    run_.resize(count * elementSize_);
    return run_.data();
  }
  void delivered(uint64_t firstElement, size_t count) override {
    convertPixels(elementSize_, run_.data(), mask_ + firstElement, pixels_ + firstElement, count);
  }

 private:
  const int32_t* mask_;
  int32_t* pixels_;
  uint64_t elementSize_;
  std::vector<char> run_;
};

}  // namespace zorbel::pixels
