// The shuffle filter (id 2).
#include <memory>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"
#include "compression/Unshuffle.h"

namespace zorbel {
namespace {

// Client data value of the shuffle filter: the element size.
constexpr size_t kShuffleElementSizeIndex = 0;

using ShuffleFilter = ElementFilter<unshuffle, kNoExpansion>;

}  // namespace

std::shared_ptr<const ChunkFilter> makeShuffleFilter(const FilterEntry& entry) {
  const int32_t elementSize = clientValue(entry, kShuffleElementSizeIndex, 0);
  return std::make_shared<ShuffleFilter>(elementSize < 0 ? 0 : static_cast<size_t>(elementSize));
}

}  // namespace zorbel
