// The inverse bit transform with 16-byte SSE2 vectors. Built with -msse2 on x86.
#include "compression/BitUntranspose.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include "compression/BitUntransposeSimd.h"

namespace {

// Supplies the 16-byte vector operations with which the templates of BitUntransposeSimd.h rebuild
// elements from bit-planes, 16 groups (128 elements) per run. It holds no state, so simdKernel can
// return plain function pointers; groups left over after the last full vector go to the scalar
// code.
struct Sse2 {
  using T = __m128i;
  static constexpr size_t kBytes = 16;
  static T load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(char* p, T v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  // Faults unless p is 16-byte aligned: untransposeSimd checks out once, and every offset added
  // later is a multiple of 16.
  static void stream(char* p, T v) { _mm_stream_si128(reinterpret_cast<__m128i*>(p), v); }
  static void fence() { _mm_sfence(); }
  static T splat(char c) { return _mm_set1_epi8(c); }
  static T andBits(T a, T b) { return _mm_and_si128(a, b); }
  static T xorBits(T a, T b) { return _mm_xor_si128(a, b); }
  template <int S>
  static T shiftRight16(T a) {
    return _mm_srli_epi16(a, S);
  }
  template <int S>
  static T shiftLeft16(T a) {
    return _mm_slli_epi16(a, S);
  }
  static T unpackLo8(T a, T b) { return _mm_unpacklo_epi8(a, b); }
  static T unpackHi8(T a, T b) { return _mm_unpackhi_epi8(a, b); }
  static T unpackLo16(T a, T b) { return _mm_unpacklo_epi16(a, b); }
  static T unpackHi16(T a, T b) { return _mm_unpackhi_epi16(a, b); }
  static T unpackLo32(T a, T b) { return _mm_unpacklo_epi32(a, b); }
  static T unpackHi32(T a, T b) { return _mm_unpackhi_epi32(a, b); }
  // One lane per vector: already in order.
  template <int M, bool Streaming = false>
  static void storeLanes(char* out, const T r[M]) {
#pragma GCC unroll 8
    // With M = 8 this writes 128 bytes, r[3] landing at bytes 48 to 63.
    for (int t = 0; t < M; ++t) putVector<Sse2, Streaming>(out + 16 * t, r[t]);
  }
};

}  // namespace

zorbel::bitshuffle::UntransposeFn zorbel::bitshuffle::detail::sse2Kernel(UntransposeStores stores) {
  return simdKernel<Sse2>(stores);
}

#else

zorbel::bitshuffle::UntransposeFn zorbel::bitshuffle::detail::sse2Kernel(UntransposeStores /*stores*/) {
  // Makes untransposeFunction report the SSE2 path as absent, so fastestPath falls through to
  // Scalar.
  return nullptr;
}

#endif
