// Sizes computed from file fields, refused when they do not fit in 64 bits. One place for
// the check, written by division so that it cannot overflow itself.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
