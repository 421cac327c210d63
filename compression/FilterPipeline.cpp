#include "compression/FilterPipeline.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "compression/BitshuffleLz4.h"
#include "compression/Lz4Decode.h"

namespace zorbel {
namespace {

// Client data value of the bitshuffle filter that holds the element size.
constexpr size_t kBitshuffleElementSizeIndex = 2;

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

 private:
  std::string reason_;
};

class Lz4Filter final : public ChunkFilter {
 public:
  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    size_t decoded = dstSize;
    lz4Decode(src, srcSize, dst, decoded);
    return decoded;
  }
};

class BitshuffleLz4Filter final : public ChunkFilter {
 public:
  explicit BitshuffleLz4Filter(size_t elementSize) : elementSize_(elementSize) {}
  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    size_t decoded = dstSize;
    bshufUncompressLz4(src, srcSize, dst, decoded, elementSize_);
    return decoded;
  }
  bool decodeInBlocks(const char* src, size_t srcSize, size_t decodedSize, size_t elementSize,
                      ElementSink& sink) const override {
    // The sink counts the dataset's elements: blocks of other elements would not match them.
    if (elementSize != elementSize_ || !bitshuffle::chunkChecksOut(src, srcSize, elementSize_, decodedSize))
      return false;
    size_t decoded = decodedSize;
    bitshuffle::uncompressLz4To(src, srcSize, decoded, elementSize_, sink);
    requireDecodedSize(decoded, decodedSize);
    return true;
  }

 private:
  size_t elementSize_;
};

// The one place that knows the filters: a new filter is one more case.
std::shared_ptr<const ChunkFilter> filterFor(const FilterEntry& entry) {
  switch (entry.id) {
    case FilterPipeline::kLz4Id:
      return std::make_shared<Lz4Filter>();
    case FilterPipeline::kBitshuffleId: {
      const auto& data = entry.clientData;
      if (data.size() <= kBitshuffleElementSizeIndex || data[kBitshuffleElementSizeIndex] <= 0)
        return std::make_shared<RefusedFilter>("bitshuffle filter without a positive element size in its client data");
      return std::make_shared<BitshuffleLz4Filter>(static_cast<size_t>(data[kBitshuffleElementSizeIndex]));
    }
    default:
      return std::make_shared<RefusedFilter>("filter " + std::to_string(entry.id) + " not supported.");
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
  // Stages between two filters alternate between two buffers: one is read while the other is written.
  std::vector<char> stages[2];
  const char* input = src;
  size_t inputSize = srcSize;
  for (size_t i = 0; i < steps.size(); ++i) {
    const bool last = i + 1 == steps.size();
    std::vector<char>& stage = stages[i % 2];
    if (!last) stage.resize(intermediateRoom(dstSize));
    char* output = last ? dst : stage.data();
    inputSize = steps[i]->decode(input, inputSize, output, last ? dstSize : stage.size());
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
