/*
 * Sorts each delivered pixel in one pass into counts, gap, defective, overflow or other negative
 * values, and folds such figures of single frames into totals.
 */
#include "FrameStats.h"

#include <algorithm>

void FrameStats::add(const FrameStats& frame) {
  sum += frame.sum;
  max = std::max(max, frame.max);
  gap += frame.gap;
  defective += frame.defective;
  overflow += frame.overflow;
  other += frame.other;
}

FrameStats measureFrame(const int32_t* pixels, size_t count, const std::vector<int32_t>& maskOverride) {
  // A mask of another size than the frame is disregarded, and every -1 then counts as defective.
  const bool maskKnown = maskOverride.size() == count;
  FrameStats stats;
  for (size_t k = 0; k < count; ++k) {
    const int32_t value = pixels[k];
    if (value >= 0) {
      stats.sum += value;
      stats.max = std::max(stats.max, value);
    } else if (value == kGapPixel) {
      ++stats.gap;
    } else if (value == kDefectivePixel) {
      if (!maskKnown || maskOverride[k] == kDefectivePixel)
        ++stats.defective;
      else
        ++stats.overflow;
    } else {
      ++stats.other;
    }
  }
  return stats;
}
