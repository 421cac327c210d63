// The SIMD inverse bit transform, written once over a vector type V and compiled by
// BitUntransposeSse2.cpp (16-byte vectors), BitUntransposeAvx2.cpp (32-byte vectors),
// BitUntransposeAvx512.cpp and BitUntransposeGfni.cpp (64-byte vectors).
//
// Everything here sits in an unnamed namespace on purpose: each including source is built with
// its own instruction-set flags and must get its own copy, never one shared through the linker.
// For the same reason no standard-library template is used here.
//
// Per byte b of the elements and per run of V::kBytes groups of 8 elements:
// 1. load the 8 planes 8b .. 8b+7 (one vector each, byte g = group g);
// 2. transpose the 8x8 bit matrix of every byte lane across the 8 vectors (three levels of
//    masked shift-and-exchange), after which vector m holds byte b of element 8g+m in lane g;
// 3. interleave the 8 vectors bytewise (three levels of unpack), giving byte b of 8*kBytes
//    consecutive elements;
// 4. for e > 1, interleave the e such byte rows into whole elements (log2(e) levels of unpack).
// A V that transposes the 8x8 bit matrix of each 64-bit lane in one instruction (GFNI's affine
// step, V::transposeBitsPerQword) does steps 2 and 3 the other way round: the bytewise
// interleave puts the 8 plane bytes of each group into one 64-bit lane, which it then transposes.
// The unpack instructions work within 16-byte lanes; V::storeLanes puts the lanes in order.
// Output goes through putVector: V::store, or V::stream (non-temporal, aligned) for the
// streaming kernels, which end with V::fence so that their stores are complete on return.
#pragma once

#include <cstddef>

#include "compression/BitUntranspose.h"

// The steps work on small arrays of vectors that must stay in registers, which they do only
// when inlined into the loop; the compiler's size heuristics would otherwise decline.
#define ZORBEL_SIMD_INLINE inline __attribute__((always_inline))

namespace {

template <class V, bool Streaming>
ZORBEL_SIMD_INLINE void putVector(char* p, typename V::T v) {
  if constexpr (Streaming)
    V::stream(p, v);
  else
    V::store(p, v);
}

template <class V, int Shift>
ZORBEL_SIMD_INLINE void swapBlocks(typename V::T& lo, typename V::T& hi, typename V::T mask) {
  const typename V::T t = V::andBits(V::xorBits(V::template shiftRight16<Shift>(lo), hi), mask);
  hi = V::xorBits(hi, t);
  lo = V::xorBits(lo, V::template shiftLeft16<Shift>(t));
}

// The 16-bit shifts carry bits across the two bytes of each 16-bit lane, but the masks keep
// only bits that stayed inside their byte.
template <class V>
ZORBEL_SIMD_INLINE void transposeBitsPerByte(typename V::T p[8]) {
  const typename V::T low1 = V::splat(0x55), low2 = V::splat(0x33), low4 = V::splat(0x0F);
  swapBlocks<V, 1>(p[0], p[1], low1), swapBlocks<V, 1>(p[2], p[3], low1);
  swapBlocks<V, 1>(p[4], p[5], low1), swapBlocks<V, 1>(p[6], p[7], low1);
  swapBlocks<V, 2>(p[0], p[2], low2), swapBlocks<V, 2>(p[1], p[3], low2);
  swapBlocks<V, 2>(p[4], p[6], low2), swapBlocks<V, 2>(p[5], p[7], low2);
  swapBlocks<V, 4>(p[0], p[4], low4), swapBlocks<V, 4>(p[1], p[5], low4);
  swapBlocks<V, 4>(p[2], p[6], low4), swapBlocks<V, 4>(p[3], p[7], low4);
}

// Bytewise interleave of M rows (M = 2, 4 or 8): within each 16-byte lane, r[t] receives the
// columns 16/M*t .. 16/M*(t+1)-1 of all rows, column-major.
template <class V, int M>
ZORBEL_SIMD_INLINE void interleaveRows(const typename V::T a[M], typename V::T r[M]) {
  if constexpr (M == 2) {
    r[0] = V::unpackLo8(a[0], a[1]), r[1] = V::unpackHi8(a[0], a[1]);
  } else if constexpr (M == 4) {
    const typename V::T x0 = V::unpackLo8(a[0], a[1]), x1 = V::unpackHi8(a[0], a[1]);
    const typename V::T x2 = V::unpackLo8(a[2], a[3]), x3 = V::unpackHi8(a[2], a[3]);
    r[0] = V::unpackLo16(x0, x2), r[1] = V::unpackHi16(x0, x2);
    r[2] = V::unpackLo16(x1, x3), r[3] = V::unpackHi16(x1, x3);
  } else {
    static_assert(M == 8);
    const typename V::T x0 = V::unpackLo8(a[0], a[1]), x1 = V::unpackHi8(a[0], a[1]);
    const typename V::T x2 = V::unpackLo8(a[2], a[3]), x3 = V::unpackHi8(a[2], a[3]);
    const typename V::T x4 = V::unpackLo8(a[4], a[5]), x5 = V::unpackHi8(a[4], a[5]);
    const typename V::T x6 = V::unpackLo8(a[6], a[7]), x7 = V::unpackHi8(a[6], a[7]);
    const typename V::T y0 = V::unpackLo16(x0, x2), y1 = V::unpackHi16(x0, x2);
    const typename V::T y2 = V::unpackLo16(x1, x3), y3 = V::unpackHi16(x1, x3);
    const typename V::T y4 = V::unpackLo16(x4, x6), y5 = V::unpackHi16(x4, x6);
    const typename V::T y6 = V::unpackLo16(x5, x7), y7 = V::unpackHi16(x5, x7);
    r[0] = V::unpackLo32(y0, y4), r[1] = V::unpackHi32(y0, y4);
    r[2] = V::unpackLo32(y1, y5), r[3] = V::unpackHi32(y1, y5);
    r[4] = V::unpackLo32(y2, y6), r[5] = V::unpackHi32(y2, y6);
    r[6] = V::unpackLo32(y3, y7), r[7] = V::unpackHi32(y3, y7);
  }
}

// Byte b of the elements of the kBytes groups from `group` on, as 8*kBytes consecutive bytes.
template <class V, bool Streaming = false>
ZORBEL_SIMD_INLINE void untransposeBytePlane(const char* planes, size_t planeBytes, size_t group, char* row) {
  typename V::T p[8];
  typename V::T r[8];
  if constexpr (requires(typename V::T v) { V::transposeBitsPerQword(v); }) {
    // Planes last first: byte m of each 64-bit lane then holds plane 8b+7-m, the row order
    // in which the affine step reads a matrix (its row for result bit k is byte 7-k).
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) p[7 - k] = V::load(planes + k * planeBytes + group);
    interleaveRows<V, 8>(p, r);
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) r[k] = V::transposeBitsPerQword(r[k]);
  } else {
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) p[k] = V::load(planes + k * planeBytes + group);
    transposeBitsPerByte<V>(p);
    interleaveRows<V, 8>(p, r);
  }
  V::template storeLanes<8, Streaming>(row, r);
}

// Streaming: out must be aligned to V::kBytes (every run of groups then starts aligned too).
template <class V, size_t E, bool Streaming>
void untransposeBlock(const char* in, char* out, size_t n) {
  constexpr size_t kRowBytes = 8 * V::kBytes;  // elements covered per run of groups
  const size_t planeBytes = n / 8;
  size_t group = 0;
  for (; planeBytes - group >= V::kBytes; group += V::kBytes) {
    char* outRun = out + 8 * group * E;
    if constexpr (E == 1) {
      untransposeBytePlane<V, Streaming>(in, planeBytes, group, outRun);
    } else {
      alignas(64) char rows[E][kRowBytes];
#pragma GCC unroll 8
      for (size_t b = 0; b < E; ++b) {
        untransposeBytePlane<V>(in + 8 * b * planeBytes, planeBytes, group, rows[b]);
      }
      for (size_t i = 0; i < kRowBytes; i += V::kBytes) {
        typename V::T a[E], r[E];
#pragma GCC unroll 8
        for (size_t b = 0; b < E; ++b) a[b] = V::load(rows[b] + i);
        interleaveRows<V, static_cast<int>(E)>(a, r);
        V::template storeLanes<static_cast<int>(E), Streaming>(outRun + i * E, r);
      }
    }
  }
  if (group < planeBytes) {
    zorbel::bitshuffle::detail::untransposeScalarGroups(in, out, planeBytes, E, group, planeBytes);
  }
  if constexpr (Streaming) V::fence();
}

template <class V, bool Streaming = false>
void untransposeSimd(const char* in, char* out, size_t n, size_t e) {
  if constexpr (Streaming) {
    // Streaming stores need aligned vectors: any other output goes through the cache.
    if (reinterpret_cast<size_t>(out) % V::kBytes != 0) return untransposeSimd<V>(in, out, n, e);
  }
  switch (e) {
    case 1: return untransposeBlock<V, 1, Streaming>(in, out, n);
    case 2: return untransposeBlock<V, 2, Streaming>(in, out, n);
    case 4: return untransposeBlock<V, 4, Streaming>(in, out, n);
    case 8: return untransposeBlock<V, 8, Streaming>(in, out, n);
    default: return zorbel::bitshuffle::detail::untransposeScalar(in, out, n, e);
  }
}

// The kernel of V for the given stores.
template <class V>
zorbel::bitshuffle::UntransposeFn simdKernel(zorbel::bitshuffle::UntransposeStores stores) {
  return stores == zorbel::bitshuffle::UntransposeStores::Streaming ? &untransposeSimd<V, true> : &untransposeSimd<V>;
}

}  // namespace

#undef ZORBEL_SIMD_INLINE
