#include "compression/BitshuffleModes.h"

#include <stdexcept>
#include <string>

#include "compression/BitshuffleBlocks.h"
#include "compression/ThreadStaging.h"
#include "compression/ZstdDecode.h"

namespace zorbel::bitshuffle {
namespace {

struct ZstdBlocks {
  static constexpr size_t kMaxBlockBytes = SIZE_MAX;
  static constexpr const char* kName = "zstd";
  int64_t operator()(const char* in, uint32_t stored, char* out, size_t blockBytes) const {
    size_t decoded = blockBytes;
    zstdDecode(in, stored, out, decoded, "bitshuffle zstd block");
    return decoded == blockBytes ? int64_t{0} : int64_t{kBlockLengthMismatch};
  }
};

// Staged chunks of more bytes than this are written with streaming stores (a core's L2 cache).
constexpr size_t kStreamedStagingBytes = size_t{1} << 20;

size_t plainBlockElements(size_t blockElements, size_t elementSize) {
  const size_t perBlock = blockElements == 0 ? defaultBlockElements(elementSize) : blockElements;
  if (perBlock % 8 != 0) throwCode(kBlockSizeNotMultipleOf8);
  return perBlock;
}

void requirePlainChunk(size_t srcSize, size_t dstSize, size_t elementSize) {
  if (elementSize == 0) throw std::runtime_error("bitshuffle chunk: element size 0");
  if (srcSize > dstSize)
    throw std::runtime_error("uncompressed bitshuffle chunk of " + std::to_string(srcSize) + " bytes, room for " +
                             std::to_string(dstSize));
  if (srcSize % elementSize != 0) throw std::runtime_error("Non integer number of elements");
}

int64_t uncompressZstdWith(UntransposeFn untranspose, const char* src, size_t srcSize, char* dst, size_t& dstSize,
                           size_t elementSize) {
  IntoBuffer sink(dst, elementSize);
  return uncompressInto(untranspose, src, srcSize, dstSize, elementSize, sink, ZstdBlocks{});
}

}  // namespace

int64_t uncompressZstd(const char* src, size_t srcSize, char* dst, size_t& dstSize, size_t elementSize) {
  return uncompressZstdWith(fastestUntranspose(), src, srcSize, dst, dstSize, elementSize);
}

int64_t uncompressZstdTo(const char* src, size_t srcSize, size_t& dstSize, size_t elementSize, ElementSink& sink) {
  // A zstd frame is proven whole only by decoding it: the chunk is decoded whole, each block
  // transposed back while it is in cache, before the sink sees an element. A chunk larger than a
  // core's cache is streamed into the staging memory: it is evicted before the sink reads it
  // anyway, and ordinary stores would first read each of its lines in.
  const ThreadStaging staging(dstSize);
  const UntransposeStores stores =
      dstSize > kStreamedStagingBytes ? UntransposeStores::Streaming : UntransposeStores::Ordinary;
  const int64_t consumed =
      uncompressZstdWith(fastestUntranspose(stores), src, srcSize, staging.data(), dstSize, elementSize);
  deliverInRuns(staging.data(), dstSize / elementSize, elementSize, sink);
  return consumed;
}

void untransposePlain(const char* src, size_t srcSize, char* dst, size_t& dstSize, size_t elementSize,
                      size_t blockElements) {
  requirePlainChunk(srcSize, dstSize, elementSize);
  IntoBuffer sink(dst, elementSize);
  untransposeBlocks(src, srcSize, elementSize, plainBlockElements(blockElements, elementSize), fastestUntranspose(),
                    sink);
  dstSize = srcSize;
}

void untransposePlainTo(const char* src, size_t srcSize, size_t elementSize, size_t blockElements, ElementSink& sink) {
  requirePlainChunk(srcSize, srcSize, elementSize);
  ToElementSink adapter(sink);
  untransposeBlocks(src, srcSize, elementSize, plainBlockElements(blockElements, elementSize), fastestUntranspose(),
                    adapter);
}

}  // namespace zorbel::bitshuffle
