// The Fletcher-32 checksum filter (id 3).
#include <memory>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"
#include "compression/Fletcher32.h"

namespace zorbel {
namespace {

using Fletcher32Filter = RoomFilter<fletcher32Strip, kNoExpansion>;

}  // namespace

std::shared_ptr<const ChunkFilter> makeFletcher32Filter(const FilterEntry&) {
  return std::make_shared<Fletcher32Filter>();
}

}  // namespace zorbel
