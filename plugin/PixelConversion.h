// The host's pixel rules: the override of a stored mask value, and the conversion of stored
// pixels to 32-bit values with the mask applied, for a whole buffer or run by run as a decoder
// delivers them. The conversion has a portable path and an AVX2 path, chosen once by CPU and
// identical in their results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compression/ElementSink.h"

namespace zorbel::pixels {

// Override value of one stored mask value, from its five lowest bits.
inline int32_t maskOverride(uint64_t stored) {
  if (stored & 1) return -1;
  if (stored & 0x1e) return -2;
  return 0;
}

inline bool isConvertible(uint64_t elementSize) { return elementSize == 1 || elementSize == 2 || elementSize == 4; }

// Converts n stored pixels of elementSize bytes (1, 2 or 4) and applies the mask override: an
// 8- or 16-bit pixel at its type's maximum and a 32-bit pixel of 2^31 or more become -1, and a
// pixel whose override is not 0 takes the override.
void convertPixels(uint64_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels, size_t n);

enum class ConversionPath { Portable, Avx2 };
// The conversion through a given path; false when this CPU cannot run it.
bool convertPixelsWith(ConversionPath path, uint64_t elementSize, const char* raw, const int32_t* mask,
                       int32_t* pixels, size_t n);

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
