// The pixel mask of a master file as the reader reads it: for the info command's histogram
// by bit, and for telling pixels the mask marks defective from pixels that overflow (the
// module delivers -1 for both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugin/PixelConversion.h"

struct StoredMask {
  uint64_t rows = 0;
  uint64_t columns = 0;
  uint64_t elementSize = 0;
  bool isSigned = false;
  std::vector<int64_t> values;  // rows x columns, as stored (sign-extended when signed)
};

// One stored integer of size bytes (1, 2, 4 or 8), little-endian, widened with its sign.
int64_t widenElement(const unsigned char* bytes, uint64_t size, bool isSigned);

// std::nullopt when the mask cannot be read; reason then says why.
std::optional<StoredMask> readStoredMask(const std::string& master, std::string& reason);

// The value the module puts in place of a pixel with this stored mask value (the module's own
// rule; a negative value is taken by its bits, as the module takes a signed mask's value).
inline int32_t maskOverride(int64_t stored) { return zorbel::pixels::maskOverride(static_cast<uint64_t>(stored)); }
// Per pixel, or empty when the mask cannot be read or does not hold pixelCount values.
std::vector<int32_t> readMaskOverride(const std::string& master, size_t pixelCount);
