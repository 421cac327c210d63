// The LZ4 filter (id 32004).
#include <memory>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"
#include "compression/Lz4Decode.h"

namespace zorbel {
namespace {

// Decoded straight into the sink's whole room where it offers one (the host's array).
class Lz4Filter final : public RoomFilter<lz4Decode, kLz4Expansion> {
 public:
  bool decodeInBlocks(const char* src, size_t srcSize, size_t decodedSize, size_t elementSize,
                      ElementSink& sink) const override {
    return lz4DecodeWhole(src, srcSize, decodedSize, elementSize, sink);
  }
};

}  // namespace

std::shared_ptr<const ChunkFilter> makeLz4Filter(const FilterEntry&) { return std::make_shared<Lz4Filter>(); }

}  // namespace zorbel
