#include "plugin/PixelConversion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZORBEL_PIXELS_AVX2 1
#endif

namespace zorbel::pixels {
namespace {

template <typename Stored>
int32_t convertOne(Stored stored) {
  if constexpr (sizeof(Stored) == 4) {
    return stored > static_cast<Stored>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(stored);
  } else {
    return stored == std::numeric_limits<Stored>::max() ? -1 : static_cast<int32_t>(stored);
  }
}

template <typename Stored>
void convertPortable(const char* raw, const int32_t* mask, int32_t* pixels, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    Stored stored;
    std::memcpy(&stored, raw + k * sizeof(Stored), sizeof stored);
    pixels[k] = mask && mask[k] != 0 ? mask[k] : convertOne(stored);
  }
}

void portable(uint64_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels, size_t n) {
  switch (elementSize) {
    case 1: return convertPortable<uint8_t>(raw, mask, pixels, n);
    case 2: return convertPortable<uint16_t>(raw, mask, pixels, n);
    default: return convertPortable<uint32_t>(raw, mask, pixels, n);
  }
}

#if defined(ZORBEL_PIXELS_AVX2)
// Eight pixels: the values widened to 32 bits, and all ones where a value saturated.
__attribute__((target("avx2"))) inline void store8(__m256i value, __m256i saturated, const int32_t* mask,
                                                   int32_t* pixels) {
  const __m256i converted = _mm256_or_si256(value, saturated);  // -1 where saturated
  if (!mask) return _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels), converted);
  const __m256i override = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask));
  const __m256i unmasked = _mm256_cmpeq_epi32(override, _mm256_setzero_si256());
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels), _mm256_blendv_epi8(override, converted, unmasked));
}

// The mask from pixel k on, or null for none.
inline const int32_t* from(const int32_t* mask, size_t k) { return mask ? mask + k : nullptr; }

__attribute__((target("avx2"))) void avx2(uint64_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels,
                                          size_t n) {
  size_t k = 0;
  switch (elementSize) {
    case 1:
      for (; k + 8 <= n; k += 8) {
        const __m256i value = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw + k)));
        store8(value, _mm256_cmpeq_epi32(value, _mm256_set1_epi32(0xff)), from(mask, k), pixels + k);
      }
      return convertPortable<uint8_t>(raw + k, from(mask, k), pixels + k, n - k);
    case 2:
      for (; k + 8 <= n; k += 8) {
        const __m256i value = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 2 * k)));
        store8(value, _mm256_cmpeq_epi32(value, _mm256_set1_epi32(0xffff)), from(mask, k), pixels + k);
      }
      return convertPortable<uint16_t>(raw + 2 * k, from(mask, k), pixels + k, n - k);
    default:
      for (; k + 8 <= n; k += 8) {
        const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + 4 * k));
        // 2^31 and above are negative as 32-bit signed values: the sign spread over the value.
        store8(value, _mm256_srai_epi32(value, 31), from(mask, k), pixels + k);
      }
      return convertPortable<uint32_t>(raw + 4 * k, from(mask, k), pixels + k, n - k);
  }
}

bool cpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Eight overrides at a time: all ones where bit 0 is set, else -2 where any of bits 1 to 4 is.
__attribute__((target("avx2"))) size_t maskOverrides32Avx2(const char* raw, int32_t* overrides, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i stored = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + 4 * k));
    const __m256i defective = _mm256_sub_epi32(zero, _mm256_and_si256(stored, _mm256_set1_epi32(0x01)));
    const __m256i unflagged = _mm256_cmpeq_epi32(_mm256_and_si256(stored, _mm256_set1_epi32(0x1e)), zero);
    const __m256i gap = _mm256_andnot_si256(unflagged, _mm256_set1_epi32(kGapPixel));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(overrides + k), _mm256_or_si256(defective, gap));
  }
  return k;
}
#endif

}  // namespace

bool convertPixelsWith(ConversionPath path, uint64_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels,
                       size_t n) {
  switch (path) {
    case ConversionPath::Portable: portable(elementSize, raw, mask, pixels, n); return true;
    case ConversionPath::Avx2:
#if defined(ZORBEL_PIXELS_AVX2)
      if (!cpuHasAvx2()) return false;
      avx2(elementSize, raw, mask, pixels, n);
      return true;
#else
      return false;
#endif
  }
  return false;
}

namespace {
// The first pixel from k on whose override is not 0, or n. Most of a mask is 0: it is skipped
// a block at a time, with a test the compiler vectorises.
size_t nextMasked(const int32_t* mask, size_t k, size_t n) {
  constexpr size_t kBlock = 16;
  for (; k + kBlock <= n; k += kBlock) {
    int32_t any = 0;
    for (size_t i = 0; i < kBlock; ++i) any |= mask[k + i];
    if (any != 0) break;
  }
  while (k < n && mask[k] == 0) ++k;
  return k;
}
}  // namespace

void maskOverrides32(const char* raw, int32_t* overrides, size_t n) {
  size_t k = 0;
#if defined(ZORBEL_PIXELS_AVX2)
  if (cpuHasAvx2()) k = maskOverrides32Avx2(raw, overrides, n);
#endif
  for (; k < n; ++k) {
    uint32_t stored;
    std::memcpy(&stored, raw + 4 * k, sizeof stored);
    overrides[k] = maskOverride(stored);
  }
}

MaskRuns::MaskRuns(const int32_t* mask, size_t n) : pixels_(n) {
  for (size_t k = nextMasked(mask, 0, n); k < n; k = nextMasked(mask, k, n)) {
    size_t end = k + 1;
    while (end < n && mask[end] == mask[k]) ++end;
    runs_.push_back(Run{k, end, mask[k]});
    k = end;
  }
}

void MaskRuns::apply(uint64_t first, size_t count, int32_t* frame, size_t& cursor) const {
  split(
      first, count, cursor, [](uint64_t, uint64_t) {},
      [&](uint64_t from, uint64_t to, int32_t value) { std::fill(frame + from, frame + to, value); });
}

void convertPixels(uint64_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels, size_t n) {
#if defined(ZORBEL_PIXELS_AVX2)
  if (cpuHasAvx2()) return avx2(elementSize, raw, mask, pixels, n);
#endif
  portable(elementSize, raw, mask, pixels, n);
}

namespace {

// Pixels converted at a time into a buffer that stays in the first-level cache, then streamed
// out to the frame.
constexpr size_t kStagedPixels = 1024;

// Copies n pixels to out with streaming stores where out is 32-byte aligned.
#if defined(ZORBEL_PIXELS_AVX2)
__attribute__((target("avx2"))) void streamCopyAvx2(int32_t* out, const int32_t* in, size_t n) {
  size_t k = 0;
  for (; k < n && reinterpret_cast<uintptr_t>(out + k) % 32 != 0; ++k) out[k] = in[k];
  for (; k + 8 <= n; k += 8)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out + k),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k)));
  for (; k < n; ++k) out[k] = in[k];
}
#endif

void streamCopy(int32_t* out, const int32_t* in, size_t n) {
#if defined(ZORBEL_PIXELS_AVX2)
  if (cpuHasAvx2()) return streamCopyAvx2(out, in, n);
#endif
  std::memcpy(out, in, n * sizeof(int32_t));
}

}  // namespace

FrameConverter::~FrameConverter() {
#if defined(ZORBEL_PIXELS_AVX2)
  if (stores_ == Stores::Streaming) _mm_sfence();
#endif
}

void FrameConverter::write(const char* raw, uint64_t first, size_t count) {
  // Stretches that no mask run covers are converted, the others take the run's value.
  if (stores_ == Stores::Ordinary) {
    mask_.split(
        first, count, cursor_,
        [&](uint64_t from, uint64_t to) {
      convertPixels(elementSize_, raw + (from - first) * elementSize_, nullptr, frame_ + from, to - from);
        },
        [&](uint64_t from, uint64_t to, int32_t value) { std::fill(frame_ + from, frame_ + to, value); });
    return;
  }
  alignas(64) int32_t staged[kStagedPixels];
  const uint64_t end = first + count;
  for (uint64_t piece = first; piece < end; piece += kStagedPixels) {
    const size_t n = end - piece < kStagedPixels ? static_cast<size_t>(end - piece) : kStagedPixels;
    mask_.split(
        piece, n, cursor_,
        [&](uint64_t from, uint64_t to) {
      convertPixels(elementSize_, raw + (from - first) * elementSize_, nullptr, staged + (from - piece), to - from);
        },
        [&](uint64_t from, uint64_t to, int32_t value) {
      std::fill(staged + (from - piece), staged + (to - piece), value);
    });
    streamCopy(frame_ + piece, staged, n);
  }
}

}  // namespace zorbel::pixels
