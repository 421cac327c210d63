// The zstd filter (id 32015).
#include <memory>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"
#include "compression/ZstdDecode.h"

namespace zorbel {
namespace {

// Default arguments are not part of a function's type, so this four-parameter form is what the
// template receives; error texts then carry the default stream name.
uint64_t zstdFrame(const char* src, size_t srcSize, char* dst, size_t& dstSize) {
  return zstdDecode(src, srcSize, dst, dstSize);
}

using ZstdFilter = RoomFilter<zstdFrame, kZstdExpansion>;

}  // namespace

std::shared_ptr<const ChunkFilter> makeZstdFilter(const FilterEntry&) { return std::make_shared<ZstdFilter>(); }

}  // namespace zorbel
