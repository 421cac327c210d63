#include "compression/FilterTable.h"

#include <iterator>
#include <string>

#include "compression/FilterPipeline.h"

namespace zorbel {
namespace {

// The one place that knows the filters: a new filter is one more row.
constexpr FilterRow kFilterRows[] = {
    {FilterPipeline::kDeflateId, "deflate", makeDeflateFilter},
    {FilterPipeline::kShuffleId, "shuffle", makeShuffleFilter},
    {FilterPipeline::kFletcher32Id, "Fletcher-32", makeFletcher32Filter},
    {FilterPipeline::kLzfId, "LZF", makeLzfFilter},
    {FilterPipeline::kLz4Id, "LZ4", makeLz4Filter},
    {FilterPipeline::kBitshuffleId, "bitshuffle", makeBitshuffleFilter},
    {FilterPipeline::kZstdId, "zstd", makeZstdFilter},
};

}  // namespace

std::span<const FilterRow> filterRows() { return kFilterRows; }

std::shared_ptr<const ChunkFilter> filterFor(const FilterEntry& entry) {
  for (const FilterRow& row : kFilterRows)
    if (row.id == entry.id) return row.make(entry);
  return std::make_shared<RefusedFilter>("filter " + std::to_string(entry.id) + " not supported.");
}

}  // namespace zorbel
