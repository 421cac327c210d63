/*
 * Loads the whole pixel mask of a master file into memory and derives a replacement value per
 * pixel from it. The dataset arrives as a stream of byte slabs, and complete elements are widened
 * to 64 bits in the order they arrive. Exceptions while reading become a reason text and an empty
 * result; the override reader drops that text.
 */
#include "PixelMask.h"

#include <cstring>
#include <exception>

#include "DatasetStream.h"
#include "h5/data/Dataset.h"
#include "h5/file/H5File.h"
#include "plugin/SeriesLayout.h"

int64_t widenElement(const unsigned char* bytes, uint64_t size, bool isSigned) {
  uint64_t value = 0;
  for (uint64_t i = 0; i < size; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  // A shift by 64 would be undefined, hence the size check. The single byte 0xFF has bit 7 set:
  // signed it becomes -1, unsigned it stays 255.
  if (isSigned && size < 8 && (value >> (8 * size - 1)) & 1) value |= ~uint64_t{0} << (8 * size);
  return static_cast<int64_t>(value);
}

std::optional<StoredMask> readStoredMask(const std::string& master, std::string& reason) {
  try {
    const H5File file(master);
    const Dataset dataset(file, zorbel::series::kPixelMaskPath);
    const std::vector<uint64_t> dims = dataset.dim();
    if (dims.size() != 2) {
      reason = "the mask has " + std::to_string(dims.size()) + " dimensions, not 2";
      return std::nullopt;
    }
    StoredMask mask;
    mask.rows = dims[0];
    mask.columns = dims[1];
    mask.elementSize = dataset.dataSize();
    mask.isSigned = dataset.isSigned();
    if (mask.elementSize != 1 && mask.elementSize != 2 && mask.elementSize != 4 && mask.elementSize != 8) {
      reason = "mask elements of " + std::to_string(mask.elementSize) + " bytes";
      return std::nullopt;
    }
    mask.values.reserve(mask.rows * mask.columns);
    std::vector<unsigned char> carry;  // an element split between two slabs
    streamDataset(dataset, [&](const char* bytes, size_t size) {
      carry.insert(carry.end(), bytes, bytes + size);
      // With 4-byte elements and 10 bytes in hand, 8 are decoded now and 2 wait for the next slab.
      const size_t whole = carry.size() / mask.elementSize * mask.elementSize;
      for (size_t at = 0; at < whole; at += mask.elementSize)
        mask.values.push_back(widenElement(carry.data() + at, mask.elementSize, mask.isSigned));
      carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole));
    });
    return mask;
  } catch (const std::exception& error) {
    reason = error.what();
    return std::nullopt;
  }
}

std::vector<int32_t> readMaskOverride(const std::string& master, size_t pixelCount) {
  std::string reason;
  const std::optional<StoredMask> mask = readStoredMask(master, reason);
  // Only the number of values is compared, not the shape.
  if (!mask || mask->values.size() != pixelCount) return {};
  std::vector<int32_t> overrides(pixelCount);
  for (size_t k = 0; k < pixelCount; ++k) overrides[k] = maskOverride(mask->values[k]);
  return overrides;
}
