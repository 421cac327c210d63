/*
 * Decodes a zstd frame with a decompression context that each thread creates once and reuses. The
 * size stated in the frame header is checked against the room before decoding starts, and dstSize
 * is updated only on success.
 */
#include "compression/ZstdDecode.h"

#include <zstd.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zorbel {
namespace {

struct FreeContext {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Created at a thread's first call and freed at its end; a failed creation is not retried, so
// later calls on that thread throw too.
ZSTD_DCtx& threadContext() {
  static thread_local std::unique_ptr<ZSTD_DCtx, FreeContext> context(ZSTD_createDCtx());
  if (!context) throw std::runtime_error("zstd: cannot allocate a decompression context");
  return *context;
}

}  // namespace

uint64_t zstdDecode(const char* src, size_t srcSize, char* dst, size_t& dstSize, const char* what) {
  const unsigned long long content = ZSTD_getFrameContentSize(src, srcSize);
  if (content == ZSTD_CONTENTSIZE_ERROR) throw std::runtime_error(std::string(what) + " damaged: no zstd frame header");
  if (content == ZSTD_CONTENTSIZE_UNKNOWN)
    throw std::runtime_error(std::string(what) + " does not state its content size");
  if (content > dstSize)
    throw std::runtime_error(std::string(what) + " claims " + std::to_string(content) + " bytes, room for " +
                             std::to_string(dstSize));
  // The capacity passed is the stated size, not the whole room, so output cannot run past what the
  // header claims.
  const size_t decoded = ZSTD_decompressDCtx(&threadContext(), dst, static_cast<size_t>(content), src, srcSize);
  if (ZSTD_isError(decoded)) throw std::runtime_error(std::string(what) + " damaged: " + ZSTD_getErrorName(decoded));
  if (decoded != content)
    throw std::runtime_error(std::string(what) + " decoded to " + std::to_string(decoded) + " bytes instead of the " +
                             std::to_string(content) + " it states");
  dstSize = decoded;
  return decoded;
}

}  // namespace zorbel
