// The host's pixel conversion and mask override for the benchmark's reference readers: the
// module's own code (plugin/PixelConversion.h), so that every row pays the same conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "plugin/PixelConversion.h"

namespace bench {

using zorbel::pixels::maskOverride;

// Converts and masks each decoded run with the per-pixel mask, as the reference readers do.
class ConvertingSink final : public zorbel::ElementSink {
 public:
  ConvertingSink(const int32_t* mask, int32_t* pixels, size_t elementSize)
      : mask_(mask), pixels_(pixels), elementSize_(elementSize) {}
  char* target(uint64_t /*firstElement*/, size_t count) override {
    run_.resize(count * elementSize_);
    return run_.data();
  }
  void delivered(uint64_t firstElement, size_t count) override {
    zorbel::pixels::convertPixels(elementSize_, run_.data(), mask_ + firstElement, pixels_ + firstElement, count);
  }

 private:
  const int32_t* mask_;
  int32_t* pixels_;
  size_t elementSize_;
  std::vector<char> run_;
};

// One pass over a decoded frame, as the module makes when it cannot convert while decoding.
inline void convertFrame(size_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels, size_t n) {
  if (!zorbel::pixels::isConvertible(elementSize))
    throw std::invalid_argument("the benchmark reads 8-, 16- and 32-bit frames only");
  zorbel::pixels::convertPixels(elementSize, raw, mask, pixels, n);
}

}  // namespace bench
