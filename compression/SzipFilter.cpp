// The szip filter (id 4), which libhdf5 applies itself through libaec's libsz: each chunk is its
// decoded size (4 bytes, least significant first) and one szip stream. The client data gives
// the coding: options mask, pixels per block, bits per pixel, pixels per scanline.
// libaec's header declares C functions without saying so to C++.
extern "C" {
#include <szlib.h>
}

#include <memory>
#include <stdexcept>
#include <string>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"

namespace zorbel {
namespace {

// Client data values (libhdf5's H5Zszip.c).
constexpr size_t kOptionsIndex = 0;
constexpr size_t kPixelsPerBlockIndex = 1;
constexpr size_t kBitsPerPixelIndex = 2;
constexpr size_t kPixelsPerScanlineIndex = 3;
constexpr size_t kClientValues = 4;
constexpr size_t kSizeFieldSize = 4;

class SzipFilter final : public ChunkFilter {
 public:
  explicit SzipFilter(const SZ_com_t& parameters) : parameters_(parameters) {}
  // A block of equal values codes as a few bits: zero-block runs reach 64 blocks per symbol.
  uint64_t maxExpansion() const override { return UINT64_MAX; }

  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    if (srcSize < kSizeFieldSize)
      throw std::runtime_error("szip chunk damaged: " + std::to_string(srcSize) +
                               " bytes, shorter than its size field");
    const auto* bytes = reinterpret_cast<const unsigned char*>(src);
    const uint64_t stated =
        uint64_t{bytes[0]} | uint64_t{bytes[1]} << 8 | uint64_t{bytes[2]} << 16 | uint64_t{bytes[3]} << 24;
    // The room is the chunk's size, or more when another filter is undone after this one.
    if (stated > dstSize)
      throw std::runtime_error("szip chunk damaged: it states " + std::to_string(stated) + " bytes, room for " +
                               std::to_string(dstSize));
    size_t decoded = stated;
    SZ_com_t parameters = parameters_;  // libsz takes it by pointer
    const int status =
        SZ_BufftoBuffDecompress(dst, &decoded, src + kSizeFieldSize, srcSize - kSizeFieldSize, &parameters);
    if (status != SZ_OK) throw std::runtime_error("szip chunk damaged: libsz error " + std::to_string(status));
    requireDecodedSize(decoded, stated);
    return decoded;
  }

 private:
  SZ_com_t parameters_;
};

}  // namespace

std::shared_ptr<const ChunkFilter> makeSzipFilter(const FilterEntry& entry) {
  if (entry.clientData.size() != kClientValues)
    return std::make_shared<RefusedFilter>("szip filter with " + std::to_string(entry.clientData.size()) +
                                           " client data values instead of libhdf5's 4");
  SZ_com_t parameters{};
  parameters.options_mask = entry.clientData[kOptionsIndex];
  parameters.bits_per_pixel = entry.clientData[kBitsPerPixelIndex];
  parameters.pixels_per_block = entry.clientData[kPixelsPerBlockIndex];
  parameters.pixels_per_scanline = entry.clientData[kPixelsPerScanlineIndex];
  return std::make_shared<SzipFilter>(parameters);
}

}  // namespace zorbel
