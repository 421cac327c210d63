#include "compression/BitshuffleLz4.h"

#include "compression/BigEndian.h"
#include "compression/BitshuffleBlocks.h"

namespace zorbel::bitshuffle {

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
  // Ends: every pass moves element forward by count >= 8.
  for (uint64_t element = 0; element < blockedElements;) {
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
