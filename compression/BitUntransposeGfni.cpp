// The inverse bit transform with 64-byte AVX-512 vectors and GFNI: one affine step
// (GF2P8AFFINEQB) transposes the 8x8 bit matrix of each 64-bit lane, where the other paths
// spend three levels of shifts and masks. Built with -mavx512f -mavx512bw -mgfni on x86;
// called only after the processor was found to support all three.
#include "compression/BitUntranspose.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__GFNI__)
#include "compression/BitUntransposeAvx512Vector.h"

namespace {

struct Avx512Gfni : Avx512 {
  // Result bit k of byte i of a lane is the parity of (byte 7-k of the lane's matrix) AND
  // (byte i of the first operand): with byte i = 1 << i, bit i of the matrix's byte 7-k.
  static T transposeBitsPerQword(T matrix) {
    return _mm512_gf2p8affine_epi64_epi8(_mm512_set1_epi64(0x8040201008040201), matrix, 0);
  }
};

}  // namespace

zorbel::bitshuffle::UntransposeFn zorbel::bitshuffle::detail::gfniKernel(UntransposeStores stores) {
  return simdKernel<Avx512Gfni>(stores);
}

#else

zorbel::bitshuffle::UntransposeFn zorbel::bitshuffle::detail::gfniKernel(UntransposeStores /*stores*/) {
  return nullptr;
}

#endif
