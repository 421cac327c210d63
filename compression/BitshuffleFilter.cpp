// The bitshuffle filter (id 32008) with LZ4, zstd or no compression.
#include <memory>
#include <string>

#include "compression/BigEndian.h"
#include "compression/BitshuffleLz4.h"
#include "compression/BitshuffleModes.h"
#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"

namespace zorbel {
namespace {

// Client data values of the bitshuffle filter: element size, block size in elements (0: the
// default) and compression mode.
constexpr size_t kBitshuffleElementSizeIndex = 2;
constexpr size_t kBitshuffleBlockSizeIndex = 3;
constexpr size_t kBitshuffleModeIndex = 4;
// Values outside these three, such as 1, fall to the default branch of makeBitshuffleFilter and
// give a RefusedFilter.
enum BitshuffleMode : int32_t { kNoCompression = 0, kLz4Blocks = 2, kZstdBlocks = 3 };

class BitshuffleLz4Filter final : public ElementFilter<bshufUncompressLz4, kLz4Expansion> {
 public:
  using ElementFilter::ElementFilter;
  // The element size is compared first, so on a mismatch neither the chunk nor the sink is
  // touched. decodeLz4InBlocks then walks the block lengths before it delivers anything, but a
  // damaged block can still throw after earlier ones were delivered.
  bool decodeInBlocks(const char* src, size_t srcSize, size_t decodedSize, size_t elementSize,
                      ElementSink& sink) const override {
    // The sink counts the dataset's elements: blocks of other elements would not match them.
    return elementSize == elementSize_ && bitshuffle::decodeLz4InBlocks(src, srcSize, decodedSize, elementSize_, sink);
  }
};

class BitshuffleZstdFilter final : public ElementFilter<bitshuffle::uncompressZstd, kZstdExpansion> {
 public:
  using ElementFilter::ElementFilter;
  // The srcSize test must stay ahead of readBigEndian64, which reads 8 bytes. True means only that
  // uncompressZstdTo returned without throwing.
  bool decodeInBlocks(const char* src, size_t srcSize, size_t decodedSize, size_t elementSize,
                      ElementSink& sink) const override {
    // A chunk of another size is refused before anything is delivered: its header says so.
    if (elementSize != elementSize_ || srcSize < 8 || readBigEndian64(src) != decodedSize) return false;
    size_t decoded = decodedSize;
    bitshuffle::uncompressZstdTo(src, srcSize, decoded, elementSize_, sink);
    return true;
  }
};

// This mode alone takes its block size from the client data, counted in elements; an LZ4 chunk
// carries its own in the header, in bytes.
class BitshufflePlainFilter final : public ChunkFilter {
 public:
  BitshufflePlainFilter(size_t elementSize, size_t blockElements)
      : elementSize_(elementSize), blockElements_(blockElements) {}
  uint64_t maxExpansion() const override { return kNoExpansion; }
  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    // Goes in as the room in dst; whatever it holds after the call is the size returned.
    size_t decoded = dstSize;
    bitshuffle::untransposePlain(src, srcSize, dst, decoded, elementSize_, blockElements_);
    return decoded;
  }
  bool decodeInBlocks(const char* src, size_t srcSize, size_t decodedSize, size_t elementSize,
                      ElementSink& sink) const override {
    // Without a header the only size to compare is the chunk's own: the transform merely
    // rearranges bits, so stored and decoded sizes must be equal.
    if (elementSize != elementSize_ || srcSize != decodedSize) return false;
    bitshuffle::untransposePlainTo(src, srcSize, elementSize_, blockElements_, sink);
    return true;
  }

 private:
  size_t elementSize_;
  size_t blockElements_;
};

}  // namespace

// Unusable client data gives a RefusedFilter carrying the message, not an exception or a null
// pointer.
std::shared_ptr<const ChunkFilter> makeBitshuffleFilter(const FilterEntry& entry) {
  const int32_t elementSize = clientValue(entry, kBitshuffleElementSizeIndex, 0);
  // Must precede the cast to size_t, which would turn -1 into a huge size.
  if (elementSize <= 0)
    return std::make_shared<RefusedFilter>("bitshuffle filter without a positive element size in its client data");
  const auto e = static_cast<size_t>(elementSize);
  const int32_t mode = clientValue(entry, kBitshuffleModeIndex, kLz4Blocks);
  switch (mode) {
    case kLz4Blocks: return std::make_shared<BitshuffleLz4Filter>(e);
    case kZstdBlocks: return std::make_shared<BitshuffleZstdFilter>(e);
    case kNoCompression: {
      const int32_t blockElements = clientValue(entry, kBitshuffleBlockSizeIndex, 0);
      // Zero passes and stands for the default; a negative value would become a huge count in the
      // cast below.
      if (blockElements < 0) return std::make_shared<RefusedFilter>("bitshuffle filter with a negative block size");
      return std::make_shared<BitshufflePlainFilter>(e, static_cast<size_t>(blockElements));
    }
    default:
      return std::make_shared<RefusedFilter>("bitshuffle compression mode " + std::to_string(mode) + " not supported.");
  }
}

}  // namespace zorbel
