// The filters the module decodes: one row each, {id, name, factory}. A filter id without a row
// gives a decoder that refuses, naming the filter and the filters that are read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "compression/ChunkFilter.h"

namespace zorbel {

struct FilterRow {
  uint16_t id;
  const char* name;
  FilterFactory make;
};

// The rows, in the order of their ids.
std::span<const FilterRow> filterRows();

// The decoder of one pipeline entry: its row's factory, or a RefusedFilter.
std::shared_ptr<const ChunkFilter> filterFor(const FilterEntry& entry);

// The factories, one per filter file.
std::shared_ptr<const ChunkFilter> makeDeflateFilter(const FilterEntry& entry);
std::shared_ptr<const ChunkFilter> makeShuffleFilter(const FilterEntry& entry);
std::shared_ptr<const ChunkFilter> makeFletcher32Filter(const FilterEntry& entry);
std::shared_ptr<const ChunkFilter> makeSzipFilter(const FilterEntry& entry);
std::shared_ptr<const ChunkFilter> makeNbitFilter(const FilterEntry& entry);
std::shared_ptr<const ChunkFilter> makeScaleOffsetFilter(const FilterEntry& entry);
std::shared_ptr<const ChunkFilter> makeLzoFilter(const FilterEntry& entry);
std::shared_ptr<const ChunkFilter> makeBzip2Filter(const FilterEntry& entry);
std::shared_ptr<const ChunkFilter> makeBloscFilter(const FilterEntry& entry);
std::shared_ptr<const ChunkFilter> makeLzfFilter(const FilterEntry& entry);
std::shared_ptr<const ChunkFilter> makeLz4Filter(const FilterEntry& entry);
std::shared_ptr<const ChunkFilter> makeBitshuffleFilter(const FilterEntry& entry);
std::shared_ptr<const ChunkFilter> makeZfpFilter(const FilterEntry& entry);
std::shared_ptr<const ChunkFilter> makeJpegFilter(const FilterEntry& entry);
std::shared_ptr<const ChunkFilter> makeZstdFilter(const FilterEntry& entry);

}  // namespace zorbel
