// Sizes computed from file fields, refused when they do not fit in 64 bits. One place for
// the check, written by division so that it cannot overflow itself.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "h5/file/FileSpan.h"

// a * b, or std::runtime_error "<what> overflows 64 bits".
inline uint64_t checkedMultiply(uint64_t a, uint64_t b, std::string_view what) {
  if (b != 0 && a > std::numeric_limits<uint64_t>::max() / b)
    throw std::runtime_error(std::string(what) + " overflows 64 bits");
  return a * b;
}

// a + b, or std::runtime_error "<what> overflows 64 bits".
inline uint64_t checkedAdd(uint64_t a, uint64_t b, std::string_view what) {
  if (a > std::numeric_limits<uint64_t>::max() - b) throw std::runtime_error(std::string(what) + " overflows 64 bits");
  return a + b;
}

// start times every factor, checked at each step.
inline uint64_t checkedProduct(const std::vector<uint64_t>& factors, uint64_t start, std::string_view what) {
  uint64_t product = start;
  for (const uint64_t factor : factors) product = checkedMultiply(product, factor, what);
  return product;
}

// start + index * stride, the position of an array element, or MalformedFileError when it
// (plus the element's own stride) does not fit in 64 bits, so that fields inside the element
// can be added to it safely.
inline uint64_t arrayPosition(uint64_t start, uint64_t index, uint64_t stride) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if ((stride != 0 && index > kMax / stride) || start > kMax - index * stride || start + index * stride > kMax - stride)
    throw MalformedFileError("malformed file: array element " + std::to_string(index) + " of " +
                             std::to_string(stride) + " bytes lies beyond any file");
  return start + index * stride;
}
