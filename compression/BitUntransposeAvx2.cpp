// The inverse bit transform with 32-byte AVX2 vectors. Built with -mavx2 on x86; called only
// after the processor was found to support AVX2.
#include "compression/BitUntranspose.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "compression/BitUntransposeSimd.h"

namespace {

struct Avx2 {
  using T = __m256i;
  static constexpr size_t kBytes = 32;
  static T load(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(char* p, T v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static void stream(char* p, T v) { _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v); }
  static void fence() { _mm_sfence(); }
  static T splat(char c) { return _mm256_set1_epi8(c); }
  static T andBits(T a, T b) { return _mm256_and_si256(a, b); }
  static T xorBits(T a, T b) { return _mm256_xor_si256(a, b); }
  template <int S>
  static T shiftRight16(T a) {
    return _mm256_srli_epi16(a, S);
  }
  template <int S>
  static T shiftLeft16(T a) {
    return _mm256_slli_epi16(a, S);
  }
  static T unpackLo8(T a, T b) { return _mm256_unpacklo_epi8(a, b); }
  static T unpackHi8(T a, T b) { return _mm256_unpackhi_epi8(a, b); }
  static T unpackLo16(T a, T b) { return _mm256_unpacklo_epi16(a, b); }
  static T unpackHi16(T a, T b) { return _mm256_unpackhi_epi16(a, b); }
  static T unpackLo32(T a, T b) { return _mm256_unpacklo_epi32(a, b); }
  static T unpackHi32(T a, T b) { return _mm256_unpackhi_epi32(a, b); }
  // r[t] holds piece t of the first half of the output in its low lane and piece t of the
  // second half in its high lane: write all low lanes, then all high lanes.
  template <int M, bool Streaming = false>
  static void storeLanes(char* out, const T r[M]) {
#pragma GCC unroll 8
    for (int t = 0; t < M; t += 2) {
      putVector<Avx2, Streaming>(out + 16 * t, _mm256_permute2x128_si256(r[t], r[t + 1], 0x20));
      putVector<Avx2, Streaming>(out + 16 * M + 16 * t, _mm256_permute2x128_si256(r[t], r[t + 1], 0x31));
    }
  }
};

}  // namespace

zorbel::bitshuffle::UntransposeFn zorbel::bitshuffle::detail::avx2Kernel(UntransposeStores stores) {
  return simdKernel<Avx2>(stores);
}

#else

zorbel::bitshuffle::UntransposeFn zorbel::bitshuffle::detail::avx2Kernel(UntransposeStores /*stores*/) {
  return nullptr;
}

#endif
