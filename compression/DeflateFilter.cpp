// The deflate filter (id 1).
#include <memory>

#include "compression/ChunkFilter.h"
#include "compression/DeflateDecode.h"
#include "compression/FilterTable.h"

namespace zorbel {
namespace {

// A deflate block expands its input about 1032-fold at most.
constexpr uint64_t kDeflateExpansion = 1032;

using DeflateFilter = RoomFilter<deflateDecode, kDeflateExpansion>;

}  // namespace

std::shared_ptr<const ChunkFilter> makeDeflateFilter(const FilterEntry&) { return std::make_shared<DeflateFilter>(); }

}  // namespace zorbel
