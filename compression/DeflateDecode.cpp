/*
 * Inflates a zlib stream with libdeflate, reusing one decompressor per thread and turning failures
 * into std::runtime_error.
 */
#include "compression/DeflateDecode.h"

#include <libdeflate.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zorbel {
namespace {

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// A decompressor holds about 32 KiB of tables: one per thread, made on first use.
libdeflate_decompressor& threadDecompressor() {
  static thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(
      libdeflate_alloc_decompressor());
  if (!decompressor) throw std::runtime_error("deflate: cannot allocate a decompressor");
  return *decompressor;
}

}  // namespace

uint64_t deflateDecode(const char* src, size_t srcSize, char* dst, size_t& dstSize) {
  size_t decoded = 0;
  // Passing &decoded lets a stream shorter than the room succeed; with a null pointer libdeflate
  // would demand exactly dstSize bytes.
  const libdeflate_result result =
      libdeflate_zlib_decompress(&threadDecompressor(), src, srcSize, dst, dstSize, &decoded);
  switch (result) {
    case LIBDEFLATE_SUCCESS: dstSize = decoded; return decoded;
    // dstSize is overwritten only on success, so here it still holds the room given by the caller.
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      throw std::runtime_error("deflate stream decodes to more than " + std::to_string(dstSize) + " bytes");
    default: throw std::runtime_error("deflate stream damaged (" + std::to_string(srcSize) + " stored bytes)");
  }
}

}  // namespace zorbel
