#include "compression/BitshuffleLz4.h"

#include <stdexcept>

#include "compression/BigEndian.h"
#include "compression/BitshuffleBlocks.h"

namespace zorbel::bitshuffle {
namespace {

// Writes every decoded run straight into the caller's buffer.
class IntoBuffer {
 public:
  IntoBuffer(char* dst, size_t elementSize) : dst_(dst), elementSize_(elementSize) {}
  char* target(uint64_t firstElement, size_t /*count*/) { return dst_ + firstElement * elementSize_; }
  void delivered(uint64_t /*firstElement*/, size_t /*count*/) {}

 private:
  char* dst_;
  size_t elementSize_;
};

}  // namespace

int64_t uncompressLz4With(UntransposeFn untranspose, const char* src, size_t srcSize, char* dst,
                          size_t& dstSize, size_t elementSize) {
  // Checked first: every later step divides by it.
  if (elementSize == 0) throw std::runtime_error("bitshuffle chunk: element size 0");
  blocks::requireBytes(srcSize, blocks::kTotalSizeOffset, blocks::kHeaderSize, "header");
  const uint64_t total = readBigEndian64(src + blocks::kTotalSizeOffset);
  if (total > dstSize) throw std::runtime_error("DCompression: outBufferSize too small");
  dstSize = total;
  if (total % elementSize != 0) throw std::runtime_error("Non integer number of elements");
  const uint32_t blockBytes = readBigEndian32(src + blocks::kBlockSizeOffset);

  IntoBuffer sink(dst, elementSize);
  const int64_t consumed = decodeBlocks(src, srcSize, total, blockBytes, elementSize, untranspose, sink);
  if (consumed < 0) throwCode(consumed);
  return consumed;
}

}  // namespace zorbel::bitshuffle

int64_t bshufUncompressLz4(const char* src, size_t srcSize, char* dst, size_t& dstSize, size_t elementSize) {
  using namespace zorbel::bitshuffle;
  static const UntransposeFn fastest = untransposeFunction(fastestPath());
  return uncompressLz4With(fastest, src, srcSize, dst, dstSize, elementSize);
}
