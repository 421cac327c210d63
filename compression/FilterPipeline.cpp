#include "compression/FilterPipeline.h"

#include <cstring>
#include <optional>

#include "compression/FilterTable.h"
#include "compression/ThreadStaging.h"

namespace zorbel {
namespace {

// An encoded stage between two filters is its data plus the framing of the filters undone
// after it: a few bytes per block even when nothing compressed (LZ4 stores such a block
// verbatim, bitshuffle's LZ4 blocks grow by at most 1/255).
size_t intermediateRoom(size_t decodedSize) { return decodedSize + decodedSize / 64 + 4096; }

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
