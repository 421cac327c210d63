/*
 * Wraps liblzf's one-call decompressor, turning its zero return and errno into exceptions; dstSize
 * changes only on success.
 */
#include "compression/LzfDecode.h"

#include <liblzf/lzf.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <string>

namespace zorbel {

uint64_t lzfDecode(const char* src, size_t srcSize, char* dst, size_t& dstSize) {
  // liblzf counts in unsigned int.
  constexpr size_t kLimit = std::numeric_limits<unsigned int>::max();
  // Checked before the casts below, which would otherwise cut 2^32 + 5 bytes down to 5.
  if (srcSize > kLimit || dstSize > kLimit) throw std::runtime_error("LZF chunk larger than LZF can code");
  if (srcSize == 0) throw std::runtime_error("LZF stream damaged: empty chunk");
  // Cleared so that an E2BIG left by earlier code is not taken for this call's failure.
  errno = 0;
  const unsigned int decoded =
      lzf_decompress(src, static_cast<unsigned int>(srcSize), dst, static_cast<unsigned int>(dstSize));
  if (decoded == 0) {
    if (errno == E2BIG)
      throw std::runtime_error("LZF stream decodes to more than " + std::to_string(dstSize) + " bytes");
    throw std::runtime_error("LZF stream damaged (" + std::to_string(srcSize) + " stored bytes)");
  }
  dstSize = decoded;
  return decoded;
}

}  // namespace zorbel
