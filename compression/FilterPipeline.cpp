#include "compression/FilterPipeline.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "compression/BigEndian.h"
#include "compression/BitshuffleLz4.h"
#include "compression/BitshuffleModes.h"
#include "compression/DeflateDecode.h"
#include "compression/Fletcher32.h"
#include "compression/Lz4Decode.h"
#include "compression/LzfDecode.h"
#include "compression/ThreadStaging.h"
#include "compression/Unshuffle.h"
#include "compression/ZstdDecode.h"

namespace zorbel {
namespace {

// Client data values of the bitshuffle filter: element size, block size in elements (0: the
// default) and compression mode.
constexpr size_t kBitshuffleElementSizeIndex = 2;
constexpr size_t kBitshuffleBlockSizeIndex = 3;
constexpr size_t kBitshuffleModeIndex = 4;
enum BitshuffleMode : int32_t { kNoCompression = 0, kLz4Blocks = 2, kZstdBlocks = 3 };
// Client data value of the shuffle filter: the element size.
constexpr size_t kShuffleElementSizeIndex = 0;

// An encoded stage between two filters is its data plus the framing of the filters undone
// after it: a few bytes per block even when nothing compressed (LZ4 stores such a block
// verbatim, bitshuffle's LZ4 blocks grow by at most 1/255).
size_t intermediateRoom(size_t decodedSize) { return decodedSize + decodedSize / 64 + 4096; }

void requireDecodedSize(size_t decoded, size_t expected) {
  if (decoded != expected)
    throw std::runtime_error("chunk decoded to " + std::to_string(decoded) + " bytes instead of " +
                             std::to_string(expected));
}

// A filter named by the pipeline that cannot be undone: refused when a chunk needs it.
class RefusedFilter final : public ChunkFilter {
 public:
  explicit RefusedFilter(std::string reason) : reason_(std::move(reason)) {}
  size_t decode(const char*, size_t, char*, size_t) const override { throw std::runtime_error(reason_); }
  // Bounds nothing: a chunk that needs it is refused with the reason, not taken for damaged.
  uint64_t maxExpansion() const override { return UINT64_MAX; }
  void requireSupported() const override { throw std::runtime_error(reason_); }

 private:
  std::string reason_;
};

// The most each coding can expand its input: an LZ4 sequence about 255-fold, a deflate
// block about 1032-fold, an LZF back reference of 3 bytes 264 bytes, a zstd RLE block of 4
// bytes 128 KiB; the others do not expand it.
constexpr uint64_t kLz4Expansion = 256;
constexpr uint64_t kDeflateExpansion = 1032;
constexpr uint64_t kLzfExpansion = 88;
constexpr uint64_t kZstdExpansion = 32768;
constexpr uint64_t kNoExpansion = 1;

// A filter whose decoder has the form decode(src, srcSize, dst, dstSize&) -> decoded size.
template <uint64_t (*Decode)(const char*, size_t, char*, size_t&), uint64_t Expansion>
class RoomFilter : public ChunkFilter {
 public:
  uint64_t maxExpansion() const override { return Expansion; }
  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    size_t decoded = dstSize;
    Decode(src, srcSize, dst, decoded);
    return decoded;
  }
};

uint64_t zstdFrame(const char* src, size_t srcSize, char* dst, size_t& dstSize) {
  return zstdDecode(src, srcSize, dst, dstSize);
}

// Decoded straight into the sink's whole room where it offers one (the host's array).
class Lz4Filter final : public RoomFilter<lz4Decode, kLz4Expansion> {
 public:
  bool decodeInBlocks(const char* src, size_t srcSize, size_t decodedSize, size_t elementSize,
                      ElementSink& sink) const override {
    return lz4DecodeWhole(src, srcSize, decodedSize, elementSize, sink);
  }
};
using DeflateFilter = RoomFilter<deflateDecode, kDeflateExpansion>;
using Fletcher32Filter = RoomFilter<fletcher32Strip, kNoExpansion>;
using LzfFilter = RoomFilter<lzfDecode, kLzfExpansion>;
using ZstdFilter = RoomFilter<zstdFrame, kZstdExpansion>;

// A filter whose decoder also takes the element size from the filter's client data.
template <auto Decode, uint64_t Expansion>
class ElementFilter : public ChunkFilter {
 public:
  explicit ElementFilter(size_t elementSize) : elementSize_(elementSize) {}
  uint64_t maxExpansion() const override { return Expansion; }
  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    size_t decoded = dstSize;
    Decode(src, srcSize, dst, decoded, elementSize_);
    return decoded;
  }

 protected:
  size_t elementSize_;
};

using ShuffleFilter = ElementFilter<unshuffle, kNoExpansion>;

class BitshuffleLz4Filter final : public ElementFilter<bshufUncompressLz4, kLz4Expansion> {
 public:
  using ElementFilter::ElementFilter;
  bool decodeInBlocks(const char* src, size_t srcSize, size_t decodedSize, size_t elementSize,
                      ElementSink& sink) const override {
    // The sink counts the dataset's elements: blocks of other elements would not match them.
    return elementSize == elementSize_ && bitshuffle::decodeLz4InBlocks(src, srcSize, decodedSize, elementSize_, sink);
  }
};

class BitshuffleZstdFilter final : public ElementFilter<bitshuffle::uncompressZstd, kZstdExpansion> {
 public:
  using ElementFilter::ElementFilter;
  bool decodeInBlocks(const char* src, size_t srcSize, size_t decodedSize, size_t elementSize,
                      ElementSink& sink) const override {
    // A chunk of another size is refused before anything is delivered: its header says so.
    if (elementSize != elementSize_ || srcSize < 8 || readBigEndian64(src) != decodedSize) return false;
    size_t decoded = decodedSize;
    bitshuffle::uncompressZstdTo(src, srcSize, decoded, elementSize_, sink);
    return true;
  }
};

class BitshufflePlainFilter final : public ChunkFilter {
 public:
  BitshufflePlainFilter(size_t elementSize, size_t blockElements)
      : elementSize_(elementSize), blockElements_(blockElements) {}
  uint64_t maxExpansion() const override { return kNoExpansion; }
  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    size_t decoded = dstSize;
    bitshuffle::untransposePlain(src, srcSize, dst, decoded, elementSize_, blockElements_);
    return decoded;
  }
  bool decodeInBlocks(const char* src, size_t srcSize, size_t decodedSize, size_t elementSize,
                      ElementSink& sink) const override {
    if (elementSize != elementSize_ || srcSize != decodedSize) return false;
    bitshuffle::untransposePlainTo(src, srcSize, elementSize_, blockElements_, sink);
    return true;
  }

 private:
  size_t elementSize_;
  size_t blockElements_;
};

// Client data value k, or fallback when the pipeline gives fewer values.
int32_t clientValue(const FilterEntry& entry, size_t k, int32_t fallback) {
  return k < entry.clientData.size() ? entry.clientData[k] : fallback;
}

std::shared_ptr<const ChunkFilter> bitshuffleFilter(const FilterEntry& entry) {
  const int32_t elementSize = clientValue(entry, kBitshuffleElementSizeIndex, 0);
  if (elementSize <= 0)
    return std::make_shared<RefusedFilter>("bitshuffle filter without a positive element size in its client data");
  const auto e = static_cast<size_t>(elementSize);
  const int32_t mode = clientValue(entry, kBitshuffleModeIndex, kLz4Blocks);
  switch (mode) {
    case kLz4Blocks: return std::make_shared<BitshuffleLz4Filter>(e);
    case kZstdBlocks: return std::make_shared<BitshuffleZstdFilter>(e);
    case kNoCompression: {
      const int32_t blockElements = clientValue(entry, kBitshuffleBlockSizeIndex, 0);
      if (blockElements < 0) return std::make_shared<RefusedFilter>("bitshuffle filter with a negative block size");
      return std::make_shared<BitshufflePlainFilter>(e, static_cast<size_t>(blockElements));
    }
    default:
      return std::make_shared<RefusedFilter>("bitshuffle compression mode " + std::to_string(mode) + " not supported.");
  }
}

// The one place that knows the filters: a new filter is one more case.
std::shared_ptr<const ChunkFilter> filterFor(const FilterEntry& entry) {
  switch (entry.id) {
    case FilterPipeline::kDeflateId: return std::make_shared<DeflateFilter>();
    case FilterPipeline::kShuffleId: {
      const int32_t elementSize = clientValue(entry, kShuffleElementSizeIndex, 0);
      return std::make_shared<ShuffleFilter>(elementSize < 0 ? 0 : static_cast<size_t>(elementSize));
    }
    case FilterPipeline::kFletcher32Id: return std::make_shared<Fletcher32Filter>();
    case FilterPipeline::kLzfId: return std::make_shared<LzfFilter>();
    case FilterPipeline::kLz4Id: return std::make_shared<Lz4Filter>();
    case FilterPipeline::kBitshuffleId: return bitshuffleFilter(entry);
    case FilterPipeline::kZstdId: return std::make_shared<ZstdFilter>();
    default: return std::make_shared<RefusedFilter>("filter " + std::to_string(entry.id) + " not supported.");
  }
}

}  // namespace

FilterPipeline::FilterPipeline(const std::vector<FilterEntry>& filters) {
  for (const FilterEntry& entry : filters) filters_.push_back(filterFor(entry));
}

bool FilterPipeline::isFiltered(uint32_t filterMask) const {
  for (size_t k = 0; k < filters_.size(); ++k)
    if (applies(k, filterMask)) return true;
  return false;
}

uint64_t FilterPipeline::maxDecodedSize(uint64_t storedSize, uint32_t filterMask) const {
  // Headers and framing that a tiny chunk may hold beyond its coded data.
  constexpr uint64_t kHeaderAllowance = 1024;
  if (!isFiltered(filterMask)) return storedSize;
  uint64_t bound = storedSize > UINT64_MAX - kHeaderAllowance ? UINT64_MAX : storedSize + kHeaderAllowance;
  for (size_t k = 0; k < filters_.size(); ++k) {
    if (!applies(k, filterMask)) continue;
    const uint64_t expansion = filters_[k]->maxExpansion();
    bound = bound > UINT64_MAX / expansion ? UINT64_MAX : bound * expansion;
  }
  return bound;
}

void FilterPipeline::requireSupported(uint32_t filterMask) const {
  for (size_t k = filters_.size(); k-- > 0;)
    if (applies(k, filterMask)) filters_[k]->requireSupported();
}

void FilterPipeline::decode(const char* src, size_t srcSize, char* dst, size_t dstSize, uint32_t filterMask) const {
  // The filters that apply, last applied first.
  std::vector<const ChunkFilter*> steps;
  for (size_t k = filters_.size(); k-- > 0;)
    if (applies(k, filterMask)) steps.push_back(filters_[k].get());
  if (steps.empty()) {
    requireDecodedSize(srcSize, dstSize);
    std::memcpy(dst, src, dstSize);
    return;
  }
  // Stages between two filters alternate between two rooms the thread keeps (no allocation,
  // zero-fill or page faults per chunk): one is read while the other is written.
  const size_t room = intermediateRoom(dstSize);
  std::optional<ThreadStaging> stages[2];
  const char* input = src;
  size_t inputSize = srcSize;
  for (size_t i = 0; i < steps.size(); ++i) {
    const bool last = i + 1 == steps.size();
    std::optional<ThreadStaging>& stage = stages[i % 2];
    if (!last && !stage) stage.emplace(room);
    char* output = last ? dst : stage->data();
    inputSize = steps[i]->decode(input, inputSize, output, last ? dstSize : room);
    input = output;
  }
  requireDecodedSize(inputSize, dstSize);
}

bool FilterPipeline::decodeInBlocks(const char* src, size_t srcSize, size_t dstSize, size_t elementSize,
                                    uint32_t filterMask, ElementSink& sink) const {
  if (elementSize == 0 || dstSize % elementSize != 0) return false;
  const ChunkFilter* only = nullptr;
  for (size_t k = 0; k < filters_.size(); ++k) {
    if (!applies(k, filterMask)) continue;
    if (only) return false;  // stages between filters are whole buffers
    only = filters_[k].get();
  }
  if (only) return only->decodeInBlocks(src, srcSize, dstSize, elementSize, sink);
  if (srcSize != dstSize) return false;
  deliverInRuns(src, dstSize / elementSize, elementSize, sink);
  return true;
}

}  // namespace zorbel
