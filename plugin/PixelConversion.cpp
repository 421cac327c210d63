#include "plugin/PixelConversion.h"

#include <algorithm>
#include <atomic>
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
// Eight pixels at once; streaming stores need pixels at a 32-byte boundary.
template <Stores kStores>
__attribute__((target("avx2"))) inline void store8(int32_t* pixels, __m256i value) {
  if constexpr (kStores == Stores::Streaming) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(pixels), value);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels), value);
  }
}

// Eight pixels: the values widened to 32 bits, and all ones where a value saturated.
template <Stores kStores>
__attribute__((target("avx2"))) inline void store8(__m256i value, __m256i saturated, const int32_t* mask,
                                                   int32_t* pixels) {
  const __m256i converted = _mm256_or_si256(value, saturated);  // -1 where saturated
  if (!mask) return store8<kStores>(pixels, converted);
  const __m256i override = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask));
  const __m256i unmasked = _mm256_cmpeq_epi32(override, _mm256_setzero_si256());
  store8<kStores>(pixels, _mm256_blendv_epi8(override, converted, unmasked));
}

// The mask from pixel k on, or null for none.
inline const int32_t* from(const int32_t* mask, size_t k) { return mask ? mask + k : nullptr; }

template <Stores kStores = Stores::Ordinary>
__attribute__((target("avx2"))) void avx2(uint64_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels,
                                          size_t n) {
  size_t k = 0;
  switch (elementSize) {
    case 1:
      for (; k + 8 <= n; k += 8) {
        const __m256i value = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw + k)));
        store8<kStores>(value, _mm256_cmpeq_epi32(value, _mm256_set1_epi32(0xff)), from(mask, k), pixels + k);
      }
      return convertPortable<uint8_t>(raw + k, from(mask, k), pixels + k, n - k);
    case 2:
      for (; k + 8 <= n; k += 8) {
        const __m256i value = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 2 * k)));
        store8<kStores>(value, _mm256_cmpeq_epi32(value, _mm256_set1_epi32(0xffff)), from(mask, k), pixels + k);
      }
      return convertPortable<uint16_t>(raw + 2 * k, from(mask, k), pixels + k, n - k);
    default:
      for (; k + 8 <= n; k += 8) {
        const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + 4 * k));
        // 2^31 and above are negative as 32-bit signed values: the sign spread over the value.
        store8<kStores>(value, _mm256_srai_epi32(value, 31), from(mask, k), pixels + k);
      }
      return convertPortable<uint32_t>(raw + 4 * k, from(mask, k), pixels + k, n - k);
  }
}

// Rewrites the 32-bit pixels of 2^31 and more among n at pixels as -1, eight at a time; a run of
// eight without one is only read. Returns the pixels done.
__attribute__((target("avx2"))) size_t fixUp32Avx2(char* pixels, size_t n) {
  size_t k = 0;
  // Four vectors a test: such pixels are rare, and one branch per 128 bytes keeps the loop from
  // running at the speed its alignment in the module happens to give it (8 % of a frame read
  // with pread came and went with unrelated code before it).
  for (; k + 32 <= n; k += 32) {
    __m256i* at = reinterpret_cast<__m256i*>(pixels + 4 * k);
    const __m256i v0 = _mm256_loadu_si256(at), v1 = _mm256_loadu_si256(at + 1);
    const __m256i v2 = _mm256_loadu_si256(at + 2), v3 = _mm256_loadu_si256(at + 3);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(v0, v1), _mm256_or_si256(v2, v3));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(any)) == 0) continue;
    const __m256i values[4] = {v0, v1, v2, v3};
    for (int j = 0; j < 4; ++j)
      if (_mm256_movemask_ps(_mm256_castsi256_ps(values[j])) != 0)
        _mm256_storeu_si256(at + j, _mm256_or_si256(values[j], _mm256_srai_epi32(values[j], 31)));
  }
  for (; k + 8 <= n; k += 8) {
    __m256i* at = reinterpret_cast<__m256i*>(pixels + 4 * k);
    const __m256i value = _mm256_loadu_si256(at);
    if (_mm256_movemask_ps(_mm256_castsi256_ps(value)) != 0)
      _mm256_storeu_si256(at, _mm256_or_si256(value, _mm256_srai_epi32(value, 31)));
  }
  return k;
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

namespace {
// The 32-bit conversion of n stored pixels in place (pixels need not be 4-byte aligned).
void fixUp32(char* pixels, size_t n) {
  size_t k = 0;
#if defined(ZORBEL_PIXELS_AVX2)
  if (cpuHasAvx2()) k = fixUp32Avx2(pixels, n);
#endif
  for (; k < n; ++k) {
    uint32_t stored;
    std::memcpy(&stored, pixels + 4 * k, sizeof stored);
    if (stored > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) std::memset(pixels + 4 * k, 0xff, 4);
  }
}
}  // namespace

void convertPixels(uint64_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels, size_t n) {
#if defined(ZORBEL_PIXELS_AVX2)
  if (cpuHasAvx2()) return avx2(elementSize, raw, mask, pixels, n);
#endif
  portable(elementSize, raw, mask, pixels, n);
}

namespace {

// Converts n pixels into out through the given stores; streaming stores need out at a 32-byte
// boundary and n a multiple of 8. A CPU without AVX2 writes through the cache.
void convertWith(Stores stores, uint64_t elementSize, const char* raw, int32_t* out, size_t n) {
#if defined(ZORBEL_PIXELS_AVX2)
  if (stores == Stores::Streaming && cpuHasAvx2()) return avx2<Stores::Streaming>(elementSize, raw, nullptr, out, n);
#endif
  convertPixels(elementSize, raw, nullptr, out, n);
}

#if defined(ZORBEL_PIXELS_AVX2)
__attribute__((target("avx2"))) void streamFill(int32_t* out, size_t n, int32_t value) {
  const __m256i values = _mm256_set1_epi32(value);
  for (size_t k = 0; k < n; k += 8) store8<Stores::Streaming>(out + k, values);
}
#endif

// Writes value to n pixels at out, through the given stores as convertWith.
void fillWith(Stores stores, int32_t* out, size_t n, int32_t value) {
#if defined(ZORBEL_PIXELS_AVX2)
  if (stores == Stores::Streaming && cpuHasAvx2()) return streamFill(out, n, value);
#endif
  std::fill(out, out + n, value);
}

// Copies n pixels to out with streaming stores (out at a 32-byte boundary, n a multiple of 8).
#if defined(ZORBEL_PIXELS_AVX2)
__attribute__((target("avx2"))) void streamCopyAvx2(int32_t* out, const int32_t* in, size_t n) {
  for (size_t k = 0; k < n; k += 8)
    store8<Stores::Streaming>(out + k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k)));
}
#endif

void streamCopy(int32_t* out, const int32_t* in, size_t n) {
#if defined(ZORBEL_PIXELS_AVX2)
  if (cpuHasAvx2()) return streamCopyAvx2(out, in, n);
#endif
  std::memcpy(out, in, n * sizeof(int32_t));
}

// The stores wanted, unless the frame is not at a pixel boundary and so has no line boundaries
// to stream to.
Stores streamable(const int32_t* frame, Stores wanted) {
  return reinterpret_cast<uintptr_t>(frame) % sizeof(int32_t) == 0 ? wanted : Stores::Ordinary;
}

// The frames being converted now, by all threads.
std::atomic<uint64_t> framesInFlight{0};

}  // namespace

FrameInFlight::FrameInFlight() : atStart_(framesInFlight.fetch_add(1, std::memory_order_relaxed) + 1) {}
FrameInFlight::~FrameInFlight() { framesInFlight.fetch_sub(1, std::memory_order_relaxed); }

FrameConverter::FrameConverter(const MaskRuns& mask, int32_t* frame, uint64_t elementSize)
    : FrameConverter(mask, frame, elementSize, Stores::Ordinary) {
  // Chosen once this frame counts among those in flight.
  stores_ = streamable(frame, storesFor(uint64_t{mask.pixelCount()} * sizeof(int32_t), inFlight_.atStart()));
}

FrameConverter::FrameConverter(const MaskRuns& mask, int32_t* frame, uint64_t elementSize, Stores stores)
    : InPlaceSink(elementSize),
      mask_(mask),
      frame_(frame),
      stores_(streamable(frame, stores)),
      lead_((kLineBytes - reinterpret_cast<uintptr_t>(frame) % kLineBytes) % kLineBytes / sizeof(int32_t)) {}

FrameConverter::~FrameConverter() {
  flushLine();
#if defined(ZORBEL_PIXELS_AVX2)
  if (stores_ == Stores::Streaming) _mm_sfence();
#endif
}

void FrameConverter::flushLine() {
  std::copy(line_, line_ + lineFilled_, frame_ + lineFirst_);
  lineFilled_ = 0;
}

template <typename Put>
void FrameConverter::stream(uint64_t from, uint64_t to, Put&& put) {
  // Pixels that do not continue the waiting line end it (no decoder hands runs over so).
  if (lineFilled_ != 0 && from != lineFirst_ + lineFilled_) flushLine();
  // Before the frame's first line boundary, or starting inside a line with none waiting:
  // through the cache up to the next boundary.
  const auto boundaryAfter = [&](uint64_t pixel) {
    return pixel < lead_ ? lead_ : pixel + (kLinePixels - (pixel - lead_) % kLinePixels) % kLinePixels;
  };
  const uint64_t ordinaryEnd = std::min(to, boundaryAfter(from));
  if (lineFilled_ == 0 && ordinaryEnd > from) {
    put(frame_ + from, from, static_cast<size_t>(ordinaryEnd - from), Stores::Ordinary);
    from = ordinaryEnd;
  }
  // The rest of a waiting line, streamed out once full.
  if (lineFilled_ != 0 && from < to) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, kLinePixels - lineFilled_));
    put(line_ + lineFilled_, from, n, Stores::Ordinary);
    lineFilled_ += n;
    from += n;
    if (lineFilled_ == kLinePixels) {
      streamCopy(frame_ + lineFirst_, line_, kLinePixels);
      lineFilled_ = 0;
    }
  }
  // Whole lines straight from the registers; what is left begins a waiting line.
  const uint64_t whole = (to - from) / kLinePixels * kLinePixels;
  if (whole != 0) put(frame_ + from, from, static_cast<size_t>(whole), Stores::Streaming);
  from += whole;
  if (from < to) {
    lineFirst_ = from;
    lineFilled_ = static_cast<size_t>(to - from);
    put(line_, from, lineFilled_, Stores::Ordinary);
  }
}

char* FrameConverter::wholeRoom(uint64_t count, size_t elementSize) {
  const bool whole32 =
      count == mask_.pixelCount() && elementSize == sizeof(int32_t) && this->elementSize() == elementSize;
  return whole32 ? reinterpret_cast<char*>(frame_) : nullptr;
}

void FrameConverter::deliveredInRoom(uint64_t firstElement, uint64_t count) {
  char* frame = reinterpret_cast<char*>(frame_);
  flushLine();  // a line that runs delivered before left waiting lies before these pixels
  // Most pixels stay as the decoder wrote them: the mask's runs and the rare pixel of 2^31 or
  // more are all that is written again.
  mask_.split(
      firstElement, count, cursor_, [&](uint64_t from, uint64_t to) { fixUp32(frame + 4 * from, to - from); },
      [&](uint64_t from, uint64_t to, int32_t value) { std::fill(frame_ + from, frame_ + to, value); });
}

void FrameConverter::write(const char* raw, uint64_t first, size_t count) {
  // Stretches that no mask run covers are converted, the others take the run's value.
  const auto convert = [&](uint64_t from, uint64_t to) {
    if (stores_ == Stores::Ordinary)
      return convertPixels(elementSize(), raw + (from - first) * elementSize(), nullptr, frame_ + from, to - from);
    stream(from, to, [&](int32_t* out, uint64_t pixel, size_t n, Stores stores) {
      convertWith(stores, elementSize(), raw + (pixel - first) * elementSize(), out, n);
    });
  };
  const auto fill = [&](uint64_t from, uint64_t to, int32_t value) {
    if (stores_ == Stores::Ordinary) return std::fill(frame_ + from, frame_ + to, value);
    stream(from, to, [&](int32_t* out, uint64_t, size_t n, Stores stores) { fillWith(stores, out, n, value); });
  };
  mask_.split(first, count, cursor_, convert, fill);
}

}  // namespace zorbel::pixels
