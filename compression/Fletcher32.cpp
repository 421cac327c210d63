/*
 * Computes a Fletcher-32 checksum and uses it to verify a chunk whose last 4 bytes hold the stored
 * value. The strip step checks the sizes first, then the checksum, and only then copies, so dst
 * and dstSize stay untouched when it throws.
 */
#include "compression/Fletcher32.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace zorbel {
namespace {

constexpr size_t kChecksumSize = 4;
// Words summed before the sums are folded: the largest run whose sums cannot overflow 32 bits.
constexpr size_t kWordsPerFold = 360;

// Keeps the value modulo 65535: 0x12345 becomes 0x2345 + 1 = 0x2346. One fold can leave more than
// 16 bits, as 0xffffffff gives 0x1fffe.
uint32_t fold(uint32_t sum) { return (sum & 0xffff) + (sum >> 16); }

uint32_t readLittleEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

uint32_t byteReversed(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24); }

}  // namespace

uint32_t fletcher32(const unsigned char* data, size_t size) {
  uint32_t sum1 = 0, sum2 = 0;
  size_t words = size / 2;
  while (words > 0) {
    const size_t run = words < kWordsPerFold ? words : kWordsPerFold;
    words -= run;
    for (size_t i = 0; i < run; ++i, data += 2) {
      sum1 += (uint32_t{data[0]} << 8) | data[1];
      sum2 += sum1;
    }
    sum1 = fold(sum1), sum2 = fold(sum2);
  }
  // The loop left data at the odd last byte: 0xAB is added as the word 0xAB00.
  if (size % 2 != 0) {
    sum1 += uint32_t{data[0]} << 8;
    sum2 += sum1;
    sum1 = fold(sum1), sum2 = fold(sum2);
  }
  // A further fold brings even 0x1fffe down to 0xffff, so both sums fit their 16-bit halves of the
  // result.
  sum1 = fold(sum1), sum2 = fold(sum2);
  return (sum2 << 16) | sum1;
}

uint64_t fletcher32Strip(const char* src, size_t srcSize, char* dst, size_t& dstSize) {
  if (srcSize < kChecksumSize)
    throw std::runtime_error("Fletcher-32 chunk of " + std::to_string(srcSize) + " bytes holds no checksum");
  const size_t dataSize = srcSize - kChecksumSize;
  if (dataSize > dstSize)
    throw std::runtime_error("Fletcher-32 chunk of " + std::to_string(dataSize) + " bytes, room for " +
                             std::to_string(dstSize));
  const uint32_t stored = readLittleEndian32(src + dataSize);
  const uint32_t computed = fletcher32(reinterpret_cast<const unsigned char*>(src), dataSize);
  if (stored != computed && stored != byteReversed(computed))
    throw ChunkChecksumMismatch("Fletcher-32 checksum mismatch: chunk of " + std::to_string(dataSize) +
                                " bytes damaged");
  std::memcpy(dst, src, dataSize);
  dstSize = dataSize;
  return dataSize;
}

}  // namespace zorbel
