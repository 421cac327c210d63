// The inverse of bitshuffle's bit transpose of one block, with a portable path and SIMD paths
// chosen at run time. Internal to the decoders.
//
// bitshuffle's published format: a block of n elements of e bytes (n a multiple of 8) is stored
// as e*8 bit-planes of n/8 bytes each. Plane 8*b + k holds bit k of byte b of every element, in
// element order, least significant bit first within each byte of the plane. Undoing it is, for
// every byte b and every group of 8 elements, the transpose of an 8x8 bit matrix (rows: the
// planes 8*b .. 8*b+7, columns: the 8 elements).
//
// Only declarations live here: this header is included by sources built with different
// instruction-set flags, and an inline function defined here could be emitted with AVX2
// instructions and then picked by the linker for a caller on a machine without them.
#pragma once

#include <cstddef>

namespace zorbel::bitshuffle {

// Writes the n elements of e bytes (n * e bytes) to out from their bit-planes at in (n * e
// bytes). Requires n % 8 == 0 (the block loop guarantees it) and non-overlapping buffers.
using UntransposeFn = void (*)(const char* in, char* out, size_t n, size_t e);

// Avx512: AVX-512 F and BW; Avx512Gfni: the same with GFNI's affine step for the bit transpose.
enum class UntransposePath { Scalar, Sse2, Avx2, Avx512, Avx512Gfni };
// Every path, narrowest first (for the tests and benchmarks that run each one).
inline constexpr UntransposePath kAllPaths[] = {UntransposePath::Scalar, UntransposePath::Sse2, UntransposePath::Avx2,
                                                UntransposePath::Avx512, UntransposePath::Avx512Gfni};
const char* pathName(UntransposePath path);

// How a kernel writes its output: through the cache, or with streaming (non-temporal) stores,
// which skip reading each output line in first, for output too large to stay in cache. Streaming
// kernels write so only where the output is aligned to their vectors (elsewhere, and in the
// scalar path, through the cache) and have every store complete when they return.
enum class UntransposeStores { Ordinary, Streaming };

// The function of a path, or nullptr when the path is not built in or this CPU lacks it.
UntransposeFn untransposeFunction(UntransposePath path, UntransposeStores stores = UntransposeStores::Ordinary);
// The fastest path this CPU runs, decided once (thread-safe).
UntransposePath fastestPath();

namespace detail {
// Portable kernel for any e: the elements 8*firstGroup .. 8*endGroup-1 of a block whose planes
// are planeBytes = n/8 long. The SIMD paths use it for the groups their vectors do not cover
// and for element sizes they have no kernel for.
void untransposeScalarGroups(const char* in, char* out, size_t planeBytes, size_t e, size_t firstGroup,
                             size_t endGroup);
void untransposeScalar(const char* in, char* out, size_t n, size_t e);
// nullptr when the source was built without the instruction set.
UntransposeFn sse2Kernel(UntransposeStores stores);
UntransposeFn avx2Kernel(UntransposeStores stores);
UntransposeFn avx512Kernel(UntransposeStores stores);
UntransposeFn gfniKernel(UntransposeStores stores);
}  // namespace detail

}  // namespace zorbel::bitshuffle
