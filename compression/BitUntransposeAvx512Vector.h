// The 64-byte vector of the AVX-512 inverse bit transforms, for BitUntransposeSimd.h. Included
// only by sources built with AVX-512 (F and BW) flags; like BitUntransposeSimd.h it lives in an
// unnamed namespace so that each of them gets its own copy.
#pragma once

// GCC 12 warns inside its own AVX-512 header about the "undefined" vector that many of its
// intrinsics pass through: the warning is about the header, not about the code here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstddef>

#include "compression/BitUntransposeSimd.h"

namespace {

struct Avx512 {
  using T = __m512i;
  static constexpr size_t kBytes = 64;
  static T load(const char* p) { return _mm512_loadu_si512(p); }
  static void store(char* p, T v) { _mm512_storeu_si512(p, v); }
  static void stream(char* p, T v) { _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v); }
  static void fence() { _mm_sfence(); }
  static T splat(char c) { return _mm512_set1_epi8(c); }
  static T andBits(T a, T b) { return _mm512_and_si512(a, b); }
  static T xorBits(T a, T b) { return _mm512_xor_si512(a, b); }
  template <int S>
  static T shiftRight16(T a) {
    return _mm512_srli_epi16(a, S);
  }
  template <int S>
  static T shiftLeft16(T a) {
    return _mm512_slli_epi16(a, S);
  }
  static T unpackLo8(T a, T b) { return _mm512_unpacklo_epi8(a, b); }
  static T unpackHi8(T a, T b) { return _mm512_unpackhi_epi8(a, b); }
  static T unpackLo16(T a, T b) { return _mm512_unpacklo_epi16(a, b); }
  static T unpackHi16(T a, T b) { return _mm512_unpackhi_epi16(a, b); }
  static T unpackLo32(T a, T b) { return _mm512_unpacklo_epi32(a, b); }
  static T unpackHi32(T a, T b) { return _mm512_unpackhi_epi32(a, b); }
  // Lane L (of 4) of r[t] holds piece t of quarter L of the output, whose M pieces of 16 bytes
  // lie at 16 * M * L: four vectors at a time, their lanes transposed as a 4x4 matrix.
  template <int M, bool Streaming = false>
  static void storeLanes(char* out, const T r[M]) {
    if constexpr (M == 2) {
      const T low = _mm512_shuffle_i64x2(r[0], r[1], 0x44), high = _mm512_shuffle_i64x2(r[0], r[1], 0xEE);
      putVector<Avx512, Streaming>(out, _mm512_shuffle_i64x2(low, low, 0xD8));
      putVector<Avx512, Streaming>(out + 64, _mm512_shuffle_i64x2(high, high, 0xD8));
    } else {
#pragma GCC unroll 2
      for (int t = 0; t < M; t += 4) {
        const T x0 = _mm512_shuffle_i64x2(r[t], r[t + 1], 0x44), x1 = _mm512_shuffle_i64x2(r[t], r[t + 1], 0xEE);
        const T x2 = _mm512_shuffle_i64x2(r[t + 2], r[t + 3], 0x44);
        const T x3 = _mm512_shuffle_i64x2(r[t + 2], r[t + 3], 0xEE);
        putVector<Avx512, Streaming>(out + 16 * t, _mm512_shuffle_i64x2(x0, x2, 0x88));
        putVector<Avx512, Streaming>(out + 16 * M + 16 * t, _mm512_shuffle_i64x2(x0, x2, 0xDD));
        putVector<Avx512, Streaming>(out + 32 * M + 16 * t, _mm512_shuffle_i64x2(x1, x3, 0x88));
        putVector<Avx512, Streaming>(out + 48 * M + 16 * t, _mm512_shuffle_i64x2(x1, x3, 0xDD));
      }
    }
  }
};

}  // namespace
