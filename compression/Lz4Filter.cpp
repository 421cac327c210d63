// The LZ4 filter (id 32004).
#include <memory>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"
#include "compression/Lz4Decode.h"

namespace zorbel {
namespace {

// Without decodeInBlocks: a chunk would have to be proven first, which costs about as much as
// decoding it, so it is decoded whole into memory the thread keeps.
using Lz4Filter = RoomFilter<lz4Decode, kLz4Expansion>;

}  // namespace

std::shared_ptr<const ChunkFilter> makeLz4Filter(const FilterEntry&) { return std::make_shared<Lz4Filter>(); }

}  // namespace zorbel
