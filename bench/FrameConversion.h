// The host's pixel conversion and mask override, for the benchmark's reference readers: the
// same loop the module runs after decoding a frame (one pass over the decoded frame), so that
// every row of the benchmark pays the same conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "compression/ElementSink.h"

namespace bench {

// Override value of a stored mask value: -1 for bit 0 (gap), -2 for bits 1 to 4, else 0.
inline int32_t maskOverride(uint64_t stored) {
  if (stored & 1) return -1;
  if (stored & 0x1e) return -2;
  return 0;
}

// 32-bit values of 2^31 and above and the 16-bit maximum become -1; a pixel whose mask
// override is not 0 takes the override.
template <typename Stored>
void convertFrame(const char* raw, const int32_t* mask, int32_t* pixels, size_t n) {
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

inline void convertFrame(size_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels, size_t n) {
  switch (elementSize) {
    case 2: return convertFrame<uint16_t>(raw, mask, pixels, n);
    case 4: return convertFrame<uint32_t>(raw, mask, pixels, n);
    default: throw std::invalid_argument("the benchmark reads 16- and 32-bit frames only");
  }
}

// Converts each run of elements as the decoder delivers it, while it is still in cache: the
// sink the module hands to the bitshuffle block loop, the same code.
class ConvertingSink final : public zorbel::ElementSink {
 public:
  ConvertingSink(const int32_t* mask, int32_t* pixels, size_t elementSize)
      : mask_(mask), pixels_(pixels), elementSize_(elementSize) {}
  char* target(uint64_t /*firstElement*/, size_t count) override {
    run_.resize(count * elementSize_);
    return run_.data();
  }
  void delivered(uint64_t firstElement, size_t count) override {
    convertFrame(elementSize_, run_.data(), mask_ + firstElement, pixels_ + firstElement, count);
  }

 private:
  const int32_t* mask_;
  int32_t* pixels_;
  size_t elementSize_;
  std::vector<char> run_;
};

}  // namespace bench
