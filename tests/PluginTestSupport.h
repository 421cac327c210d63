// Shared pieces of the end-to-end tests: the module loaded once per test program, the
// expected frame computed from what libhdf5 reads, and small edits of written files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/H5Writer.h"
#include "support/HostModule.h"

namespace endtoend {

inline const host::HostModule& module() {
  static host::HostModule loaded;
  return loaded;
}

// The frame as the host must receive it: libhdf5's values, converted and masked.
inline std::vector<int32_t> expectedFrame(const std::vector<char>& raw, int elementSize,
                                          const std::vector<int32_t>& mask) {
  const size_t n = mask.size();
  std::vector<int32_t> pixels(n);
  for (size_t k = 0; k < n; ++k) {
    uint64_t stored = 0;
    std::memcpy(&stored, raw.data() + k * static_cast<size_t>(elementSize), static_cast<size_t>(elementSize));
    int64_t value = static_cast<int64_t>(stored);
    if (elementSize == 1 && stored == 0xff) value = -1;
    if (elementSize == 2 && stored == 0xffff) value = -1;
    if (elementSize == 4 && stored > 0x7fffffffu) value = -1;
    pixels[k] = mask[k] != 0 ? mask[k] : static_cast<int32_t>(value);
  }
  return pixels;
}

// Override values of a stored mask: bit 0 gives -1, bits 1 to 4 give -2.
inline std::vector<int32_t> expectedMask(const fixture::DatasetBytes& mask) {
  const size_t n = mask.data.size() / static_cast<size_t>(mask.elementSize);
  std::vector<int32_t> overrides(n);
  for (size_t k = 0; k < n; ++k) {
    uint64_t stored = 0;
    std::memcpy(&stored, mask.data.data() + k * static_cast<size_t>(mask.elementSize),
                static_cast<size_t>(mask.elementSize));
    overrides[k] = (stored & 1) ? -1 : (stored & 0x1e) ? -2 : 0;
  }
  return overrides;
}

inline std::vector<int32_t> expectedMask(const std::string& master) {
  return expectedMask(fixture::readWithLibhdf5(master, "/entry/instrument/detector/detectorSpecific/pixel_mask"));
}

// The lines of a captured stream.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

}  // namespace endtoend
