#include "compression/Unshuffle.h"

#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorbel {
namespace detail {

void unshuffleScalar(const unsigned char* src, unsigned char* dst, size_t elements, size_t elementSize) {
  for (size_t b = 0; b < elementSize; ++b) {
    const unsigned char* plane = src + b * elements;
    for (size_t i = 0; i < elements; ++i) dst[i * elementSize + b] = plane[i];
  }
}

}  // namespace detail

namespace {

#if defined(__SSE2__)
// 16 elements of E = 2, 4 or 8 bytes per pass: byte i of the 16-byte rows of the E planes,
// interleaved by bytes, then 16-bit and 32-bit units, gives the elements in order. E is a
// template argument so that every array below is a set of registers, not memory.
template <size_t E>
size_t unshuffleVectors(const unsigned char* src, unsigned char* dst, size_t elements) {
  static_assert(E == 2 || E == 4 || E == 8);
  const size_t passes = elements / 16;
  for (size_t p = 0; p < passes; ++p) {
    __m128i row[E];
    for (size_t b = 0; b < E; ++b)
      row[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + b * elements + 16 * p));
    __m128i out[E];
    if constexpr (E == 2) {
      out[0] = _mm_unpacklo_epi8(row[0], row[1]);
      out[1] = _mm_unpackhi_epi8(row[0], row[1]);
    } else {
      // Bytes 2k, 2k+1 of elements 0-7 (even) and 8-15 (odd).
      __m128i pair[E];
      for (size_t k = 0; k < E / 2; ++k) {
        pair[2 * k] = _mm_unpacklo_epi8(row[2 * k], row[2 * k + 1]);
        pair[2 * k + 1] = _mm_unpackhi_epi8(row[2 * k], row[2 * k + 1]);
      }
      // Bytes 4k .. 4k+3 of elements 0-3, 4-7, 8-11, 12-15.
      __m128i quad[E];
      for (size_t k = 0; k < E / 4; ++k) {
        const __m128i* lo = pair + 4 * k;  // bytes 4k, 4k+1
        const __m128i* hi = lo + 2;        // bytes 4k+2, 4k+3
        quad[4 * k + 0] = _mm_unpacklo_epi16(lo[0], hi[0]);
        quad[4 * k + 1] = _mm_unpackhi_epi16(lo[0], hi[0]);
        quad[4 * k + 2] = _mm_unpacklo_epi16(lo[1], hi[1]);
        quad[4 * k + 3] = _mm_unpackhi_epi16(lo[1], hi[1]);
      }
      if constexpr (E == 4) {
        for (size_t k = 0; k < 4; ++k) out[k] = quad[k];
      } else {
        for (size_t k = 0; k < 4; ++k) {
          out[2 * k] = _mm_unpacklo_epi32(quad[k], quad[4 + k]);
          out[2 * k + 1] = _mm_unpackhi_epi32(quad[k], quad[4 + k]);
        }
      }
    }
    for (size_t k = 0; k < E; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (16 * p) * E + 16 * k), out[k]);
  }
  return passes * 16;
}
#endif

}  // namespace

uint64_t unshuffle(const char* src, size_t srcSize, char* dst, size_t& dstSize, size_t elementSize) {
  if (elementSize == 0) throw std::runtime_error("shuffle filter with element size 0");
  if (srcSize % elementSize != 0)
    throw std::runtime_error("shuffled chunk of " + std::to_string(srcSize) + " bytes is not a whole number of " +
                             std::to_string(elementSize) + "-byte elements");
  if (srcSize > dstSize)
    throw std::runtime_error("shuffled chunk of " + std::to_string(srcSize) + " bytes, room for " +
                             std::to_string(dstSize));
  const auto* in = reinterpret_cast<const unsigned char*>(src);
  auto* out = reinterpret_cast<unsigned char*>(dst);
  const size_t elements = srcSize / elementSize;
  size_t done = 0;
#if defined(__SSE2__)
  if (elementSize == 2) done = unshuffleVectors<2>(in, out, elements);
  if (elementSize == 4) done = unshuffleVectors<4>(in, out, elements);
  if (elementSize == 8) done = unshuffleVectors<8>(in, out, elements);
#endif
  // The elements the vectors left: plane b of them starts at b * elements + done.
  for (size_t b = 0; b < elementSize; ++b)
    for (size_t i = done; i < elements; ++i) out[i * elementSize + b] = in[b * elements + i];
  dstSize = srcSize;
  return srcSize;
}

}  // namespace zorbel
