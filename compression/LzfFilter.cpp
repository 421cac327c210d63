// The LZF filter (id 32000).
#include <memory>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"
#include "compression/LzfDecode.h"

namespace zorbel {
namespace {

// An LZF back reference of 3 bytes expands to 264 bytes at most.
constexpr uint64_t kLzfExpansion = 88;

using LzfFilter = RoomFilter<lzfDecode, kLzfExpansion>;

}  // namespace

std::shared_ptr<const ChunkFilter> makeLzfFilter(const FilterEntry&) { return std::make_shared<LzfFilter>(); }

}  // namespace zorbel
