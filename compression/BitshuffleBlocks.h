// The block loop of a bitshuffle chunk compressed with LZ4 or zstd, handing each decoded block
// to a sink while it is still in cache. Internal to the decoders.
//
// Chunk layout after its 12-byte header (bitshuffle's published format), with N elements of
// e bytes and B elements per block:
// - floor(N / B) blocks, each a 4-byte big-endian length c and c bytes of one LZ4 block (raw
//   block format) or one zstd frame that decodes to the B*e bytes of the block's bit-planes;
// - if N mod B > 7, one more such block of (N mod B) rounded down to a multiple of 8 elements;
// - the last N mod 8 elements, stored plain.
//
// Errors the bitshuffle library would report carry its codes (see Code); input that ends
// before a block length, a block or the plain tail is reported with its own message naming
// the position, because the library takes no input size and has no code for it.
#pragma once

#include <lz4.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "compression/BigEndian.h"
#include "compression/BitUntranspose.h"
#include "compression/ElementSink.h"
#include "compression/ThreadStaging.h"

namespace zorbel::bitshuffle {

// Error codes as the bitshuffle library reports them from bshuf_decompress_lz4.
enum Code : int64_t {
  kAllocationFailed = -1,
  kBlockElementsNotMultipleOf8 = -80,  // cannot happen here: every block's count is a multiple of 8
  kBlockSizeNotMultipleOf8 = -81,
  kBlockLengthMismatch = -91,
  kLz4ErrorOffset = -1000,  // an LZ4 decoder error r is reported as r - 1000
};

// Thrown for a negative code, with the library's wording.
[[noreturn]] inline void throwCode(int64_t code) {
  throw std::runtime_error("bitshuffle returned with error code: " + std::to_string(code));
}

// Elements per block when the header gives none: about 8 KiB of data, a multiple of 8, at
// least 128 (bitshuffle's default block size).
inline size_t defaultBlockElements(size_t elementSize) {
  const size_t elements = (8192 / elementSize) / 8 * 8;
  return elements < 128 ? 128 : elements;
}

// Elements per block from the header's block size in bytes; a value below e means the default.
inline size_t blockElements(uint32_t storedBlockBytes, size_t elementSize) {
  const size_t fromHeader = storedBlockBytes < elementSize ? 0 : storedBlockBytes / elementSize;
  return fromHeader == 0 ? defaultBlockElements(elementSize) : fromHeader;
}

namespace blocks {

// Chunk positions: the header has the same two big-endian fields as the LZ4 filter's.
constexpr size_t kTotalSizeOffset = 0;  // u64: decoded size T in bytes
constexpr size_t kBlockSizeOffset = 8;  // u32: block size in bytes (0: the default)
constexpr size_t kHeaderSize = 12;      // the blocks start here
constexpr size_t kBlockLengthSize = 4;  // u32 before each block: its stored length c

// The one bounds check of the block loop: `count` bytes at `pos` must lie inside the chunk.
inline void requireBytes(size_t srcSize, size_t pos, uint64_t count, const char* what) {
  if (pos > srcSize || count > srcSize - pos) {
    throw std::runtime_error("bitshuffle chunk truncated: " + std::string(what) + " at byte " + std::to_string(pos) +
                             " needs " + std::to_string(count) + " bytes, " +
                             std::to_string(pos > srcSize ? 0 : srcSize - pos) + " available");
  }
}

}  // namespace blocks

// The LZ4 blocks of compression mode 2.
struct Lz4Blocks {
  static constexpr size_t kMaxBlockBytes = LZ4_MAX_INPUT_SIZE;
  static constexpr const char* kName = "LZ4";
  // Decodes the block of `stored` bytes at in to exactly blockBytes at out: 0, or a Code.
  int64_t operator()(const char* in, uint32_t stored, char* out, size_t blockBytes) const {
    // A length the LZ4 decoder cannot even take cannot be what it consumed.
    if (stored > LZ4_MAX_INPUT_SIZE) return kBlockLengthMismatch;
    const int got = LZ4_decompress_safe(in, out, static_cast<int>(stored), static_cast<int>(blockBytes));
    if (got < 0) return got + kLz4ErrorOffset;
    return static_cast<size_t>(got) == blockBytes ? int64_t{0} : int64_t{kBlockLengthMismatch};
  }
};

// Decodes the blocks and the plain tail of a chunk whose header (T, block size) was already
// checked: elementSize > 0 and totalBytes % elementSize == 0. For each run of decoded elements,
// in order, it asks the sink where to put them and then tells it they are there:
//   char* sink.target(uint64_t firstElement, size_t count);   // room for count * e bytes
//   void sink.delivered(uint64_t firstElement, size_t count);
// Returns the bytes consumed after the header, or a negative Code; throws for truncated input.
template <class Sink, class BlockDecoder = Lz4Blocks>
int64_t decodeBlocks(const char* src, size_t srcSize, uint64_t totalBytes, uint32_t storedBlockBytes,
                     size_t elementSize, UntransposeFn untranspose, Sink& sink, const BlockDecoder& decodeBlock = {}) {
  using blocks::requireBytes;
  const uint64_t elements = totalBytes / elementSize;
  const size_t perBlock = blockElements(storedBlockBytes, elementSize);
  if (perBlock % 8 != 0) return kBlockSizeNotMultipleOf8;

  // The largest block actually present; never more than T bytes, so a hostile block size in
  // the header cannot make the scratch larger than the caller's output.
  const uint64_t widestBlock = elements < perBlock ? elements / 8 * 8 : perBlock;
  const size_t scratchBytes = static_cast<size_t>(widestBlock) * elementSize;
  if (scratchBytes > BlockDecoder::kMaxBlockBytes) {
    throw std::runtime_error("bitshuffle chunk: blocks of " + std::to_string(scratchBytes) + " bytes exceed the " +
                             BlockDecoder::kName + " block limit");
  }
  // A room the thread keeps (given back at plugin_close), not thread-local storage: the module's
  // TLS block is allocated and zero-filled for every thread that touches it and lives as long
  // as the thread.
  const ThreadStaging scratchRoom(scratchBytes);
  char* scratch = scratchRoom.data();

  size_t pos = blocks::kHeaderSize;
  uint64_t element = 0;
  const uint64_t blockedElements = elements / 8 * 8;
  // Ends: every pass moves `element` forward by count >= 8 towards blockedElements.
  while (element < blockedElements) {
    const size_t count =
        blockedElements - element < perBlock ? static_cast<size_t>(blockedElements - element) : perBlock;
    const size_t blockBytes = count * elementSize;
    requireBytes(srcSize, pos, blocks::kBlockLengthSize, "block length");
    const uint32_t stored = readBigEndian32(src + pos);
    pos += blocks::kBlockLengthSize;
    requireBytes(srcSize, pos, stored, "block");
    const int64_t code = decodeBlock(src + pos, stored, scratch, blockBytes);
    if (code < 0) return code;
    untranspose(scratch, sink.target(element, count), count, elementSize);
    sink.delivered(element, count);
    pos += stored;
    element += count;
  }

  const size_t tailElements = static_cast<size_t>(elements - blockedElements);
  if (tailElements > 0) {
    const size_t tailBytes = tailElements * elementSize;
    requireBytes(srcSize, pos, tailBytes, "plain tail");
    std::memcpy(sink.target(element, tailElements), src + pos, tailBytes);
    sink.delivered(element, tailElements);
    pos += tailBytes;
  }
  return static_cast<int64_t>(pos - blocks::kHeaderSize);
}

// Writes every decoded run straight into a buffer.
class IntoBuffer {
 public:
  IntoBuffer(char* dst, size_t elementSize) : dst_(dst), elementSize_(elementSize) {}
  char* target(uint64_t firstElement, size_t /*count*/) { return dst_ + firstElement * elementSize_; }
  void delivered(uint64_t /*firstElement*/, size_t /*count*/) {}

 private:
  char* dst_;
  size_t elementSize_;
};

// Hands every decoded run on to a sink given at run time.
class ToElementSink {
 public:
  explicit ToElementSink(ElementSink& sink) : sink_(sink) {}
  char* target(uint64_t firstElement, size_t count) { return sink_.target(firstElement, count); }
  void delivered(uint64_t firstElement, size_t count) { sink_.delivered(firstElement, count); }

 private:
  ElementSink& sink_;
};

// The inverse transform this CPU runs fastest, with the given stores, chosen once.
inline UntransposeFn fastestUntranspose(UntransposeStores stores = UntransposeStores::Ordinary) {
  static const UntransposeFn ordinary = untransposeFunction(fastestPath());
  static const UntransposeFn streaming = untransposeFunction(fastestPath(), UntransposeStores::Streaming);
  return stores == UntransposeStores::Streaming ? streaming : ordinary;
}

// A whole chunk with its 12-byte header: checks the header against the room (dstSize on entry,
// the decoded size on return) and decodes the blocks. Returns the bytes consumed after the header.
template <class Sink, class BlockDecoder = Lz4Blocks>
int64_t uncompressInto(UntransposeFn untranspose, const char* src, size_t srcSize, size_t& dstSize, size_t elementSize,
                       Sink& sink, const BlockDecoder& decodeBlock = {}) {
  // Checked first: every later step divides by it.
  if (elementSize == 0) throw std::runtime_error("bitshuffle chunk: element size 0");
  blocks::requireBytes(srcSize, blocks::kTotalSizeOffset, blocks::kHeaderSize, "header");
  const uint64_t total = readBigEndian64(src + blocks::kTotalSizeOffset);
  if (total > dstSize) throw std::runtime_error("DCompression: outBufferSize too small");
  dstSize = total;
  if (total % elementSize != 0) throw std::runtime_error("Non integer number of elements");
  const uint32_t blockBytes = readBigEndian32(src + blocks::kBlockSizeOffset);

  const int64_t consumed = decodeBlocks(src, srcSize, total, blockBytes, elementSize, untranspose, sink, decodeBlock);
  if (consumed < 0) throwCode(consumed);
  return consumed;
}

// Undoes the transform of a chunk stored without compression (mode 0, no header): blocks of
// perBlock elements, a last block of the remaining elements rounded down to a multiple of 8,
// then the last elements plain. The caller has checked srcSize % elementSize == 0 and
// perBlock % 8 == 0, perBlock > 0.
template <class Sink>
void untransposeBlocks(const char* src, size_t srcSize, size_t elementSize, size_t perBlock, UntransposeFn untranspose,
                       Sink& sink) {
  const uint64_t elements = srcSize / elementSize;
  const uint64_t blockedElements = elements / 8 * 8;
  uint64_t element = 0;
  // Ends: every pass moves `element` forward by count >= 8 towards blockedElements.
  while (element < blockedElements) {
    const size_t count =
        blockedElements - element < perBlock ? static_cast<size_t>(blockedElements - element) : perBlock;
    untranspose(src + element * elementSize, sink.target(element, count), count, elementSize);
    sink.delivered(element, count);
    element += count;
  }
  const size_t tailElements = static_cast<size_t>(elements - blockedElements);
  if (tailElements > 0) {
    std::memcpy(sink.target(element, tailElements), src + element * elementSize, tailElements * elementSize);
    sink.delivered(element, tailElements);
  }
}

}  // namespace zorbel::bitshuffle
