// Unaligned big-endian loads for the chunk headers of the compression filters.
#pragma once

#include <cstdint>

namespace zorbel {

inline uint32_t readBigEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

inline uint64_t readBigEndian64(const char* p) { return (uint64_t{readBigEndian32(p)} << 32) | readBigEndian32(p + 4); }

}  // namespace zorbel
