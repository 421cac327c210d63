// The host's pixel conversion and mask override for the benchmark's reference readers: the
// module's own code (plugin/PixelConversion.h), so that every row pays the same conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "plugin/PixelConversion.h"

namespace bench {

using zorbel::pixels::maskOverride;
using ConvertingSink = zorbel::pixels::FrameConverter;

// One pass over a decoded frame, as the module makes when it cannot convert while decoding.
inline void convertFrame(size_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels, size_t n) {
  if (elementSize != 2 && elementSize != 4) throw std::invalid_argument("the benchmark reads 16- and 32-bit frames only");
  zorbel::pixels::convertPixels(elementSize, raw, mask, pixels, n);
}

}  // namespace bench
