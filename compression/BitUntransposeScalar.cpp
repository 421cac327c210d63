// Portable inverse bit transform for any element size, and the choice of path at run time.
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "compression/BitUntranspose.h"

namespace zorbel::bitshuffle {
namespace {

// The word steps work on small arrays that must stay in registers, which they do only when
// inlined into the loop; the compiler's size heuristics would otherwise decline.
#define ZORBEL_WORD_INLINE inline __attribute__((always_inline))

// Little-endian 64-bit load and store: byte q of the buffer is bits 8q..8q+7 of the word.
ZORBEL_WORD_INLINE uint64_t loadLittle64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}
ZORBEL_WORD_INLINE void storeLittle64(unsigned char* p, uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  std::memcpy(p, &w, sizeof w);
}

// Exchanges the parts of lo selected by mask << shift with the parts of hi selected by mask:
// one level of a recursive matrix transpose done on whole words.
template <unsigned Shift>
ZORBEL_WORD_INLINE void swapBlocks(uint64_t& lo, uint64_t& hi, uint64_t mask) {
  const uint64_t t = ((lo >> Shift) ^ hi) & mask;
  hi ^= t;
  lo ^= t << Shift;
}

// Eight words as 8 lanes of 8 bytes each: within every byte lane, transposes the 8x8 bit
// matrix whose row k is that byte of w[k]. Afterwards bit k of byte q of w[m] is the former
// bit m of byte q of w[k].
ZORBEL_WORD_INLINE void transposeBitsPerByte(uint64_t w[8]) {
  constexpr uint64_t kLow1 = 0x5555555555555555u, kLow2 = 0x3333333333333333u, kLow4 = 0x0F0F0F0F0F0F0F0Fu;
  swapBlocks<1>(w[0], w[1], kLow1), swapBlocks<1>(w[2], w[3], kLow1);
  swapBlocks<1>(w[4], w[5], kLow1), swapBlocks<1>(w[6], w[7], kLow1);
  swapBlocks<2>(w[0], w[2], kLow2), swapBlocks<2>(w[1], w[3], kLow2);
  swapBlocks<2>(w[4], w[6], kLow2), swapBlocks<2>(w[5], w[7], kLow2);
  swapBlocks<4>(w[0], w[4], kLow4), swapBlocks<4>(w[1], w[5], kLow4);
  swapBlocks<4>(w[2], w[6], kLow4), swapBlocks<4>(w[3], w[7], kLow4);
}

// Transposes the 8x8 byte matrix whose row k is w[k]: byte m of w[q] becomes byte q of w[m].
ZORBEL_WORD_INLINE void transposeBytes(uint64_t w[8]) {
  constexpr uint64_t kLow8 = 0x00FF00FF00FF00FFu, kLow16 = 0x0000FFFF0000FFFFu, kLow32 = 0x00000000FFFFFFFFu;
  swapBlocks<8>(w[0], w[1], kLow8), swapBlocks<8>(w[2], w[3], kLow8);
  swapBlocks<8>(w[4], w[5], kLow8), swapBlocks<8>(w[6], w[7], kLow8);
  swapBlocks<16>(w[0], w[2], kLow16), swapBlocks<16>(w[1], w[3], kLow16);
  swapBlocks<16>(w[4], w[6], kLow16), swapBlocks<16>(w[5], w[7], kLow16);
  swapBlocks<32>(w[0], w[4], kLow32), swapBlocks<32>(w[1], w[5], kLow32);
  swapBlocks<32>(w[2], w[6], kLow32), swapBlocks<32>(w[3], w[7], kLow32);
}

// Transposes the 8x8 bit matrix held in one word, row r = byte r, column c = bit c.
ZORBEL_WORD_INLINE uint64_t transposeBitMatrix(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAu;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCu;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0u;
  return x ^ t ^ (t << 28);
}

// Stores the 8 bytes of `bytes` as byte b of the 8 elements of a group.
void storeByteOfEight(unsigned char* out, size_t e, size_t group, size_t b, uint64_t bytes) {
  unsigned char* first = out + 8 * group * e + b;
  for (size_t m = 0; m < 8; ++m) first[m * e] = static_cast<unsigned char>(bytes >> (8 * m));
}

// One group at a time, for the groups that do not fill a run of 8.
void untransposeSingleGroups(const unsigned char* in, unsigned char* out, size_t planeBytes, size_t e,
                             size_t firstGroup, size_t endGroup) {
  for (size_t g = firstGroup; g < endGroup; ++g) {
    for (size_t b = 0; b < e; ++b) {
      const unsigned char* planes = in + 8 * b * planeBytes;
      uint64_t rows = 0;
      for (size_t k = 0; k < 8; ++k) rows |= uint64_t{planes[k * planeBytes + g]} << (8 * k);
      storeByteOfEight(out, e, g, b, transposeBitMatrix(rows));
    }
  }
}

// Element sizes 1, 2, 4 and 8, eight groups (64 elements) at a time, all in whole words:
// 1. per byte b, word k = bytes g..g+7 of plane 8b+k; the bit transpose per byte lane turns
//    word m into byte b of the elements 8(g+q)+m, q = 0..7;
// 2. E byte transposes, each of 8 such words (8/E values of m times the E bytes b), give whole
//    elements: word q of transpose t holds the 8/E elements from 8(g+q) + t*8/E on.
template <size_t E>
void untransposeRunsOfEight(const unsigned char* in, unsigned char* out, size_t planeBytes, size_t firstGroup,
                            size_t endGroup) {
  constexpr size_t kPerWord = 8 / E;  // elements per output word
  size_t g = firstGroup;
  for (; endGroup - g >= 8; g += 8) {
    uint64_t bytePlanes[E][8];
#pragma GCC unroll 8
    for (size_t b = 0; b < E; ++b) {
      const unsigned char* planes = in + 8 * b * planeBytes + g;
#pragma GCC unroll 8
      for (size_t k = 0; k < 8; ++k) bytePlanes[b][k] = loadLittle64(planes + k * planeBytes);
      transposeBitsPerByte(bytePlanes[b]);
    }
#pragma GCC unroll 8
    for (size_t t = 0; t < E; ++t) {
      uint64_t rows[8];
#pragma GCC unroll 8
      for (size_t r = 0; r < 8; ++r) rows[r] = bytePlanes[r % E][t * kPerWord + r / E];
      transposeBytes(rows);
#pragma GCC unroll 8
      for (size_t q = 0; q < 8; ++q) storeLittle64(out + 8 * E * (g + q) + 8 * t, rows[q]);
    }
  }
  untransposeSingleGroups(in, out, planeBytes, E, g, endGroup);
}

// Any element size: per byte b, eight groups at a time, each byte stored on its own. Tiled so
// the planes of a tile (64 bytes each) and its output stay in L1 however large the block is.
void untransposeAnySize(const unsigned char* in, unsigned char* out, size_t planeBytes, size_t e, size_t firstGroup,
                        size_t endGroup) {
  constexpr size_t kTileGroups = 64;
  const size_t runsEnd = firstGroup + (endGroup - firstGroup) / 8 * 8;
  for (size_t tile = firstGroup; tile < runsEnd; tile += kTileGroups) {
    const size_t tileEnd = runsEnd - tile < kTileGroups ? runsEnd : tile + kTileGroups;
    for (size_t b = 0; b < e; ++b) {
      const unsigned char* planes = in + 8 * b * planeBytes;
      for (size_t g = tile; g < tileEnd; g += 8) {
        uint64_t w[8];
        for (size_t k = 0; k < 8; ++k) w[k] = loadLittle64(planes + k * planeBytes + g);
        transposeBitsPerByte(w);  // byte q of w[m]: byte b of element 8(g+q)+m
        transposeBytes(w);        // w[q]: byte b of the elements 8(g+q) .. 8(g+q)+7
        for (size_t q = 0; q < 8; ++q) storeByteOfEight(out, e, g + q, b, w[q]);
      }
    }
  }
  untransposeSingleGroups(in, out, planeBytes, e, runsEnd, endGroup);
}

#undef ZORBEL_WORD_INLINE

}  // namespace

namespace detail {

void untransposeScalarGroups(const char* in, char* out, size_t planeBytes, size_t e, size_t firstGroup,
                             size_t endGroup) {
  const auto* src = reinterpret_cast<const unsigned char*>(in);
  auto* dst = reinterpret_cast<unsigned char*>(out);
  switch (e) {
    case 1: return untransposeRunsOfEight<1>(src, dst, planeBytes, firstGroup, endGroup);
    case 2: return untransposeRunsOfEight<2>(src, dst, planeBytes, firstGroup, endGroup);
    case 4: return untransposeRunsOfEight<4>(src, dst, planeBytes, firstGroup, endGroup);
    case 8: return untransposeRunsOfEight<8>(src, dst, planeBytes, firstGroup, endGroup);
    default: return untransposeAnySize(src, dst, planeBytes, e, firstGroup, endGroup);
  }
}

void untransposeScalar(const char* in, char* out, size_t n, size_t e) {
  untransposeScalarGroups(in, out, n / 8, e, 0, n / 8);
}

}  // namespace detail

const char* pathName(UntransposePath path) {
  switch (path) {
    case UntransposePath::Scalar: return "scalar";
    case UntransposePath::Sse2: return "sse2";
    case UntransposePath::Avx2: return "avx2";
    case UntransposePath::Avx512: return "avx512";
    case UntransposePath::Avx512Gfni: return "avx512gfni";
  }
  return "unknown";
}

UntransposeFn untransposeFunction(UntransposePath path, [[maybe_unused]] UntransposeStores stores) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();  // idempotent; needed if called before the constructors ran
#endif
  switch (path) {
    case UntransposePath::Scalar: return &detail::untransposeScalar;
#if defined(__x86_64__) || defined(__i386__)
    case UntransposePath::Sse2: return __builtin_cpu_supports("sse2") ? detail::sse2Kernel(stores) : nullptr;
    case UntransposePath::Avx2:
      // Also false when the operating system does not save the AVX registers.
      return __builtin_cpu_supports("avx2") ? detail::avx2Kernel(stores) : nullptr;
    case UntransposePath::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? detail::avx512Kernel(stores)
                                                                                     : nullptr;
    case UntransposePath::Avx512Gfni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni")
                 ? detail::gfniKernel(stores)
                 : nullptr;
#else
    case UntransposePath::Sse2:
    case UntransposePath::Avx2:
    case UntransposePath::Avx512:
    case UntransposePath::Avx512Gfni: return nullptr;
#endif
  }
  return nullptr;
}

UntransposePath fastestPath() {
  static const UntransposePath chosen = [] {
    // Widest first.
    for (auto path = std::rbegin(kAllPaths); path != std::rend(kAllPaths); ++path) {
      if (*path != UntransposePath::Scalar && untransposeFunction(*path) != nullptr) return *path;
    }
    return UntransposePath::Scalar;
  }();
  return chosen;
}

}  // namespace zorbel::bitshuffle
