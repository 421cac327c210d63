#include "compression/Lz4Decode.h"

#include <lz4.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "compression/BigEndian.h"

namespace {

// LZ4 filter chunk header (big-endian integers).
constexpr size_t kTotalSizeOffset = 0;  // u64: decoded size T of the whole chunk
constexpr size_t kBlockSizeOffset = 8;  // u32: decoded bytes per block S
constexpr size_t kHeaderSize = 12;      // the blocks start here
constexpr size_t kBlockLengthSize = 4;  // u32 before each block: its stored length c

// The one bounds check of this decoder: `count` bytes at `pos` must lie inside the chunk.
// Written as a subtraction so it cannot overflow (pos <= srcSize holds throughout).
void requireBytes(size_t srcSize, size_t pos, uint64_t count, const char* what) {
  if (pos > srcSize || count > srcSize - pos) {
    throw std::runtime_error("LZ4 chunk truncated: " + std::string(what) + " at byte " + std::to_string(pos) +
                             " needs " + std::to_string(count) + " bytes, " +
                             std::to_string(pos > srcSize ? 0 : srcSize - pos) + " available");
  }
}

}  // namespace

uint64_t lz4Decode(const char* src, size_t srcSize, char* dst, size_t& dstSize) {
  requireBytes(srcSize, kTotalSizeOffset, 8, "header");
  const uint64_t total = zorbel::readBigEndian64(src + kTotalSizeOffset);
  if (total > dstSize) throw std::runtime_error("DCompression: outBufferSize too small");
  dstSize = total;
  if (total == 0) return 0;

  requireBytes(srcSize, kBlockSizeOffset, 4, "header");
  const uint32_t blockSize = zorbel::readBigEndian32(src + kBlockSizeOffset);
  // Without this a block size of 0 would make every block decode to nothing.
  if (blockSize == 0) {
    throw std::runtime_error("LZ4 chunk has block size 0 for " + std::to_string(total) + " decoded bytes");
  }

  size_t pos = kHeaderSize;
  uint64_t decoded = 0;
  uint64_t n = total < blockSize ? total : blockSize;
  // Ends: every pass adds n >= 1 to `decoded` (blockSize >= 1 and decoded < total).
  while (decoded < total) {
    if (total - decoded < n) n = total - decoded;
    requireBytes(srcSize, pos, kBlockLengthSize, "block length");
    const uint32_t stored = zorbel::readBigEndian32(src + pos);
    pos += kBlockLengthSize;
    requireBytes(srcSize, pos, stored, "block");
    if (stored == n) {
      std::memcpy(dst + decoded, src + pos, n);
    } else {
      // n <= S fits in 32 bits; the LZ4 decoder takes int sizes.
      if (stored > LZ4_MAX_INPUT_SIZE || n > LZ4_MAX_INPUT_SIZE) {
        throw std::runtime_error("LZ4 chunk: block at byte " + std::to_string(pos - kBlockLengthSize) + " of " +
                                 std::to_string(stored) + " bytes decoding to " + std::to_string(n) +
                                 " bytes exceeds the LZ4 block limit");
      }
      const int got = LZ4_decompress_safe(src + pos, dst + decoded, static_cast<int>(stored), static_cast<int>(n));
      if (got < 0 || static_cast<uint64_t>(got) != n) {
        throw std::runtime_error("DCompression: Decompressed size of " + std::to_string(stored) +
                                 " bytes expected. Got " + std::to_string(got) + " bytes.\n");
      }
    }
    pos += stored;
    decoded += n;
  }
  return total;
}

namespace zorbel {

bool lz4BlocksLieInChunk(const char* src, size_t srcSize, uint64_t decodedSize) {
  // As lz4Decode reads it: no block size for a chunk of nothing.
  if (srcSize < 8 || readBigEndian64(src + kTotalSizeOffset) != decodedSize) return false;
  if (decodedSize == 0) return true;
  if (srcSize < kHeaderSize) return false;
  const uint32_t blockSize = readBigEndian32(src + kBlockSizeOffset);
  if (blockSize == 0) return false;
  size_t pos = kHeaderSize;
  // Ends: every pass adds blockSize >= 1 to `decoded` and moves pos on by 4 bytes or more.
  for (uint64_t decoded = 0; decoded < decodedSize; decoded += blockSize) {
    if (srcSize - pos < kBlockLengthSize) return false;
    const uint32_t stored = readBigEndian32(src + pos);
    pos += kBlockLengthSize;
    if (stored > srcSize - pos) return false;
    pos += stored;
  }
  return true;
}

bool lz4DecodeWhole(const char* src, size_t srcSize, uint64_t decodedSize, size_t elementSize, ElementSink& sink) {
  if (elementSize == 0 || decodedSize % elementSize != 0) return false;
  char* room = sink.wholeRoom(decodedSize / elementSize, elementSize);
  if (room == nullptr || !lz4BlocksLieInChunk(src, srcSize, decodedSize)) return false;
  size_t decoded = static_cast<size_t>(decodedSize);
  lz4Decode(src, srcSize, room, decoded);
  sink.deliveredInRoom(0, decodedSize / elementSize);
  return true;
}

}  // namespace zorbel
