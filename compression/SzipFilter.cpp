// The szip filter (id 4), which libhdf5 applies itself: each chunk is its decoded size (4 bytes,
// least significant first) and one szip stream, decoded here with libaec. The client data give
// the coding: options mask, pixels per block, bits per pixel, pixels per scanline. As szip
// writes it (and libaec's libsz), a scanline whose pixels do not fill whole blocks is padded to
// them, and pixels of 32 or 64 bits are coded byte plane by byte plane. libsz's own decoder does
// not notice a stream that ends early behind that padding, so the steps are taken here, and a
// stream must give every byte it promises.
#include <libaec.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"

namespace zorbel {
namespace {

// Client data values (libhdf5's H5Zszip.c) and the bits of the options mask (szlib.h).
constexpr size_t kOptionsIndex = 0;
constexpr size_t kPixelsPerBlockIndex = 1;
constexpr size_t kBitsPerPixelIndex = 2;
constexpr size_t kPixelsPerScanlineIndex = 3;
constexpr size_t kClientValues = 4;
constexpr int32_t kMsbOption = 16;
constexpr int32_t kNearestNeighbourOption = 32;
constexpr size_t kSizeFieldSize = 4;
constexpr uint32_t kMaxPixelsPerScanline = 4096;  // 128 blocks of 32 pixels

struct SzipCoding {
  unsigned flags = 0;          // libaec's
  unsigned bitsPerSample = 0;  // as libaec codes them: 8 for byte planes
  unsigned pixelsPerBlock = 0;
  unsigned blocksPerScanline = 0;
  size_t pixelsPerScanline = 0;
  size_t byteSize = 1;  // bytes per coded sample
  size_t planes = 1;    // byte planes of a 32- or 64-bit pixel, else 1
};

std::runtime_error damaged(const std::string& why) { return std::runtime_error("szip chunk damaged: " + why); }

class SzipFilter final : public ChunkFilter {
 public:
  explicit SzipFilter(const SzipCoding& coding) : c_(coding) {}
  // Runs of zero blocks code 64 blocks in a few bits.
  uint64_t maxExpansion() const override { return UINT64_MAX; }

  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    if (srcSize < kSizeFieldSize) throw damaged(std::to_string(srcSize) + " bytes, shorter than its size field");
    const auto* bytes = reinterpret_cast<const unsigned char*>(src);
    const uint64_t stated =
        uint64_t{bytes[0]} | uint64_t{bytes[1]} << 8 | uint64_t{bytes[2]} << 16 | uint64_t{bytes[3]} << 24;
    // The room is the chunk's size, or more when another filter is undone after this one.
    if (stated > dstSize)
      throw damaged("it states " + std::to_string(stated) + " bytes, room for " + std::to_string(dstSize));
    const size_t n = static_cast<size_t>(stated);
    if (n == 0) return 0;
    const size_t line = c_.pixelsPerScanline * c_.byteSize;
    const size_t paddedLine = size_t{c_.blocksPerScanline} * c_.pixelsPerBlock * c_.byteSize;
    const size_t scanlines = (n + line - 1) / line;
    const bool padded = paddedLine != line;
    const bool direct = !padded && c_.planes == 1;
    std::vector<unsigned char> coded(direct ? 0 : (padded ? scanlines * paddedLine : n));

    aec_stream stream{};
    stream.next_in = bytes + kSizeFieldSize;
    stream.avail_in = srcSize - kSizeFieldSize;
    stream.next_out = direct ? reinterpret_cast<unsigned char*>(dst) : coded.data();
    stream.avail_out = direct ? n : coded.size();
    stream.bits_per_sample = c_.bitsPerSample;
    stream.block_size = c_.pixelsPerBlock;
    stream.rsi = c_.blocksPerScanline;
    stream.flags = c_.flags;
    const size_t expected = stream.avail_out;
    const int status = aec_buffer_decode(&stream);
    if (status != AEC_OK) throw damaged("libaec error " + std::to_string(status));
    if (stream.total_out != expected)
      throw damaged("its stream ends after " + std::to_string(stream.total_out) + " of " + std::to_string(expected) +
                    " bytes");
    if (direct) return n;
    // Scanlines without their padding, then byte planes back into pixels.
    std::vector<unsigned char> unpadded;
    const unsigned char* samples = coded.data();
    if (padded) {
      unpadded.resize(n);
      for (size_t at = 0, row = 0; at < n; at += line, ++row)
        std::memcpy(unpadded.data() + at, coded.data() + row * paddedLine, std::min(line, n - at));
      samples = unpadded.data();
    }
    if (c_.planes == 1) {
      std::memcpy(dst, samples, n);
      return n;
    }
    const size_t pixels = n / c_.planes;
    for (size_t i = 0; i < pixels; ++i)
      for (size_t b = 0; b < c_.planes; ++b) dst[i * c_.planes + b] = static_cast<char>(samples[b * pixels + i]);
    return n;
  }

 private:
  SzipCoding c_;
};

}  // namespace

std::shared_ptr<const ChunkFilter> makeSzipFilter(const FilterEntry& entry) {
  if (entry.clientData.size() != kClientValues)
    return std::make_shared<RefusedFilter>("szip filter with " + std::to_string(entry.clientData.size()) +
                                           " client data values instead of libhdf5's 4");
  const int32_t options = entry.clientData[kOptionsIndex];
  const int32_t bits = entry.clientData[kBitsPerPixelIndex];
  const int32_t block = entry.clientData[kPixelsPerBlockIndex];
  const int32_t scanline = entry.clientData[kPixelsPerScanlineIndex];
  // Blocks of an even number of pixels up to 32, as szip codes them.
  if (bits <= 0 || bits > 64 || (bits > 32 && bits != 64) || block <= 0 || block > 32 || block % 2 != 0 ||
      scanline <= 0 || static_cast<uint32_t>(scanline) > kMaxPixelsPerScanline)
    return std::make_shared<RefusedFilter>("szip filter with " + std::to_string(bits) + " bits per pixel, " +
                                           std::to_string(block) + " pixels per block and " + std::to_string(scanline) +
                                           " per scanline not supported.");
  SzipCoding c;
  c.flags =
      ((options & kMsbOption) ? AEC_DATA_MSB : 0u) | ((options & kNearestNeighbourOption) ? AEC_DATA_PREPROCESS : 0u);
  c.planes = bits == 32 || bits == 64 ? static_cast<size_t>(bits / 8) : 1;
  c.bitsPerSample = c.planes > 1 ? 8 : static_cast<unsigned>(bits);
  c.byteSize = c.bitsPerSample > 16 ? 4 : c.bitsPerSample > 8 ? 2 : 1;
  c.pixelsPerBlock = static_cast<unsigned>(block);
  c.pixelsPerScanline = static_cast<size_t>(scanline);
  c.blocksPerScanline = static_cast<unsigned>((scanline + block - 1) / block);
  return std::make_shared<SzipFilter>(c);
}

}  // namespace zorbel
