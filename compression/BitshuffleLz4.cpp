#include "compression/BitshuffleLz4.h"

#include "compression/BigEndian.h"
#include "compression/BitshuffleBlocks.h"

namespace zorbel::bitshuffle {
namespace {
constexpr size_t kCacheLine = 64;
// How far ahead of the block walk the chunk is fetched (measured on 32- and 16-bit frames: 4, 8
// and 16 KiB within 2 % of each other, 64 KiB slower).
constexpr size_t kFetchAhead = 8 * 1024;
}  // namespace

int64_t uncompressLz4With(UntransposeFn untranspose, const char* src, size_t srcSize, char* dst, size_t& dstSize,
                          size_t elementSize) {
  IntoBuffer sink(dst, elementSize);
  return uncompressInto(untranspose, src, srcSize, dstSize, elementSize, sink);
}

int64_t uncompressLz4To(const char* src, size_t srcSize, size_t& dstSize, size_t elementSize, ElementSink& sink) {
  ToElementSink adapter(sink);
  return uncompressInto(fastestUntranspose(), src, srcSize, dstSize, elementSize, adapter);
}

bool blocksLieInChunk(const char* src, size_t srcSize, size_t elementSize, uint64_t decodedBytes) {
  using blocks::kBlockLengthSize;
  if (elementSize == 0 || srcSize < blocks::kHeaderSize) return false;
  const uint64_t total = readBigEndian64(src + blocks::kTotalSizeOffset);
  if (total != decodedBytes || total % elementSize != 0) return false;
  const size_t perBlock = blockElements(readBigEndian32(src + blocks::kBlockSizeOffset), elementSize);
  if (perBlock % 8 != 0) return false;
  const uint64_t blockedElements = total / elementSize / 8 * 8;
  size_t pos = blocks::kHeaderSize;
  // Each block's position depends on the length before it, so a walk over a chunk not in cache
  // waits on one memory load per block (measured: as long as the inverse transform of the
  // frame). The chunk is fetched ahead of the walk instead, a line at a time, as the decode
  // that follows reads all of it anyway.
  size_t fetched = 0;
  // Ends: every pass moves element forward by count >= 8.
  for (uint64_t element = 0; element < blockedElements;) {
    for (const size_t until = srcSize - pos > kFetchAhead ? pos + kFetchAhead : srcSize; fetched < until;
         fetched += kCacheLine)
      __builtin_prefetch(src + fetched);
    const uint64_t count = blockedElements - element < perBlock ? blockedElements - element : perBlock;
    if (srcSize - pos < kBlockLengthSize) return false;
    const uint32_t stored = readBigEndian32(src + pos);
    pos += kBlockLengthSize;
    if (stored > srcSize - pos) return false;
    pos += stored;
    element += count;
  }
  return total - blockedElements * elementSize <= srcSize - pos;
}

bool decodeLz4InBlocks(const char* src, size_t srcSize, uint64_t decodedBytes, size_t elementSize, ElementSink& sink) {
  if (!blocksLieInChunk(src, srcSize, elementSize, decodedBytes)) return false;
  size_t decoded = static_cast<size_t>(decodedBytes);
  uncompressLz4To(src, srcSize, decoded, elementSize, sink);
  return true;
}

}  // namespace zorbel::bitshuffle

int64_t bshufUncompressLz4(const char* src, size_t srcSize, char* dst, size_t& dstSize, size_t elementSize) {
  using namespace zorbel::bitshuffle;
  return uncompressLz4With(fastestUntranspose(), src, srcSize, dst, dstSize, elementSize);
}
