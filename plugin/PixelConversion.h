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

// The values the host receives in place of pixels the mask marks.
inline constexpr int32_t kDefectivePixel = -1;  // mask bit 0; also a stored value at its type's maximum
inline constexpr int32_t kGapPixel = -2;        // mask bits 1 to 4

// The largest stored mask value the module accepts; a mask holding others is refused.
inline constexpr uint64_t kMaxMaskValue = 0xffffffff;

// Override value of one stored mask value, from its five lowest bits.
inline int32_t maskOverride(uint64_t stored) {
  if (stored & 0x01) return kDefectivePixel;
  if (stored & 0x1e) return kGapPixel;
  return 0;
}

inline bool isConvertible(uint64_t elementSize) { return elementSize == 1 || elementSize == 2 || elementSize == 4; }

// Converts n stored pixels of elementSize bytes (1, 2 or 4) and applies the mask override: an
// 8- or 16-bit pixel at its type's maximum and a 32-bit pixel of 2^31 or more become -1, and a
// pixel whose override is not 0 takes the override. A null mask converts only.
void convertPixels(uint64_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels, size_t n);

// The pixels whose override is not 0, as runs of one value in pixel order. Writing the runs over
// converted pixels gives what the per-pixel mask gives, without streaming the whole mask for
// every frame (a detector's mask flags a few thousand runs: module gaps and single pixels).
class MaskRuns {
 public:
  MaskRuns() = default;
  MaskRuns(const int32_t* mask, size_t n);
  // Writes the overrides of the pixels first .. first + count - 1 into frame (frame[0] is pixel
  // 0). cursor is the caller's place in the runs, for pixels handed over in increasing order.
  void apply(uint64_t first, size_t count, int32_t* frame, size_t& cursor) const;

 private:
  struct Run {
    uint64_t first;
    uint64_t end;
    int32_t value;
  };
  std::vector<Run> runs_;
};

enum class ConversionPath { Portable, Avx2 };
// The conversion through a given path; false when this CPU cannot run it.
bool convertPixelsWith(ConversionPath path, uint64_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels,
                       size_t n);

// Converts each decoded run while it is still in cache, instead of a second pass over the
// frame, and writes the mask's runs over it.
class FrameConverter final : public zorbel::InPlaceSink {
 public:
  FrameConverter(const MaskRuns& mask, int32_t* frame, uint64_t elementSize)
      : InPlaceSink(elementSize), mask_(mask), frame_(frame), elementSize_(elementSize) {}
  // Converts straight from where the elements are (the file's mapping, for unfiltered frames).
  void deliveredAt(const char* elements, size_t /*elementSize*/, uint64_t firstElement, size_t count) override {
    convertPixels(elementSize_, elements, nullptr, frame_ + firstElement, count);
    mask_.apply(firstElement, count, frame_, cursor_);
  }

 private:
  const MaskRuns& mask_;
  int32_t* frame_;
  uint64_t elementSize_;
  size_t cursor_ = 0;
};

}  // namespace zorbel::pixels
