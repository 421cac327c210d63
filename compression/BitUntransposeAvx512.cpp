// The inverse bit transform with 64-byte AVX-512 vectors, its bit transpose in shifts and masks
// as in the narrower paths (for processors with AVX-512 but without GFNI). Built with
// -mavx512f -mavx512bw on x86; called only after the processor was found to support both.
#include "compression/BitUntranspose.h"

#if defined(__AVX512F__) && defined(__AVX512BW__)
#include "compression/BitUntransposeAvx512Vector.h"

zorbel::bitshuffle::UntransposeFn zorbel::bitshuffle::detail::avx512Kernel(UntransposeStores stores) {
  return simdKernel<Avx512>(stores);
}

#else

zorbel::bitshuffle::UntransposeFn zorbel::bitshuffle::detail::avx512Kernel(UntransposeStores /*stores*/) {
  return nullptr;
}

#endif
