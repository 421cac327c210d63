// The blosc filter (id 32001): each chunk is one blosc buffer, whose 16-byte header states the
// inner compressor, the shuffle (byte or bit) and the type size the writer chose; the client
// data (filter revision, blosc version, type size, chunk size, level, shuffle, compressor)
// repeats them, and decoding follows the header, as the filter's own plugin does.
#include <blosc.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"

namespace zorbel {
namespace {

class BloscFilter final : public ChunkFilter {
 public:
  // A buffer of one repeated value (blosc's run-length blocks) decodes from its header alone.
  uint64_t maxExpansion() const override { return UINT64_MAX; }

  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    size_t stated = 0;
    if (blosc_cbuffer_validate(src, srcSize, &stated) != 0)
      throw std::runtime_error("blosc chunk damaged: its header does not fit its " + std::to_string(srcSize) +
                               " bytes");
    // The room is the chunk's size, or more when another filter is undone after this one.
    if (stated > dstSize)
      throw std::runtime_error("blosc chunk damaged: it states " + std::to_string(stated) + " bytes, room for " +
                               std::to_string(dstSize));
    // The context form takes no global lock and starts no thread.
    const int decoded = blosc_decompress_ctx(src, dst, stated, 1);
    if (decoded <= 0 && stated != 0)
      throw std::runtime_error("blosc chunk damaged: libblosc error " + std::to_string(decoded));
    requireDecodedSize(static_cast<size_t>(decoded < 0 ? 0 : decoded), stated);
    return stated;
  }
};

}  // namespace

std::shared_ptr<const ChunkFilter> makeBloscFilter(const FilterEntry&) { return std::make_shared<BloscFilter>(); }

}  // namespace zorbel
