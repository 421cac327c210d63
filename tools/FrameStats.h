// What one delivered frame holds: the sum and maximum of its counting pixels and how many
// pixels carry the module's two marker values. The module delivers -1 both for pixels the
// mask marks defective (bit 0) and for pixels whose stored value is the type's maximum
// (overflow); with the mask at hand the two are told apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugin/PixelConversion.h"

// Marker values of delivered pixels, as the module writes them.
using zorbel::pixels::kDefectivePixel;
using zorbel::pixels::kGapPixel;

struct FrameStats {
  int64_t sum = 0;         // of pixels >= 0
  int32_t max = -1;        // of pixels >= 0; -1 when there is none
  uint64_t gap = 0;        // pixels of value -2
  uint64_t defective = 0;  // pixels of value -1 that the mask marks defective
  uint64_t overflow = 0;   // pixels of value -1 that the mask does not mark (stored at the type's maximum)
  uint64_t other = 0;      // other negative values: never delivered by a correct module

  uint64_t masked() const { return gap + defective; }
  // Totals over frames: sums and counts add, the maximum is the largest.
  void add(const FrameStats& frame);
};

// maskOverride: the value the module substitutes per pixel (0, -1 or -2), or empty when the
// mask is unknown; then every -1 counts as defective.
FrameStats measureFrame(const int32_t* pixels, size_t count, const std::vector<int32_t>& maskOverride);
