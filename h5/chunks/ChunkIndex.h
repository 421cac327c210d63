// The chunk indexes of chunked storage behind one interface (HDF5 file format, "Data Layout
// Message": the version-1 B-tree of layout versions 1 to 3; the single chunk, implicit, fixed
// array, extensible array and version-2 B-tree indexes of version 4): where the chunk at given
// scaled offsets is stored, or that it was never written. makeChunkIndex holds the one switch on
// the kind of index; findStoredData is the one lookup of a dataset's stored bytes.
//
// To add an index: a class in ChunkIndexes.cpp and a case in makeChunkIndex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "h5/header/H5DataLayoutMsg.h"

// Where one chunk is stored: its address (maybe undefined: never allocated), stored size and
// filter mask (bit k set: filter k of the pipeline was skipped).
struct StoredChunk {
  uint64_t address = 0;
  uint64_t size = 0;
  uint32_t filterMask = 0;
};

// What an index says of a chunk: where it is, or why it holds none (never written).
struct ChunkAnswer {
  std::optional<StoredChunk> chunk;
  std::string neverWritten;
};

// The chunk grid of a dataset: what every index needs besides its own fields.
struct ChunkGrid {
  std::vector<uint64_t> shape;    // chunk extents in elements
  std::vector<uint64_t> chunks;   // chunks per dimension over the maximum sizes (0: unlimited)
  std::vector<size_t> unlimited;  // the unlimited dimensions
  uint64_t unfilteredSize = 0;    // bytes of one chunk before the filters
};

class ChunkIndex {
 public:
  virtual ~ChunkIndex() = default;
  // The chunk at scaled offsets (chunk numbers per dimension, first dimension first).
  // MalformedFileError for a structure on the way that fails its signature, checksum,
  // back-pointer or key order, or reaches beyond the file; std::runtime_error for an index that
  // does not fit the dataset.
  virtual ChunkAnswer find(const std::vector<uint64_t>& scaled) const = 0;
};

// The index of a chunked layout over grid (both copied: the index may outlive them; it reads the
// mapping the layout views, which its holder keeps). An undefined index address gives an index that holds
// nothing. std::runtime_error "chunk indexing type N not supported." for other kinds.
std::unique_ptr<const ChunkIndex> makeChunkIndex(const H5DataLayoutMsg& layout, const ChunkGrid& grid);

// The bytes of the chunk that holds the element at chunkOffset (element offsets, first dimension
// first; missing trailing values count as 0), or the whole data when not chunked. The errors of
// the index, and:
//  - std::out_of_range: the chunk was never written (StorageNotAllocated), contiguous storage
//    never allocated, or an offset outside the dataset's current sizes;
//  - std::runtime_error: a chunk offset with more values than dimensions, an extent whose rank
//    differs from the chunk shape's, a dataset above its maximum size;
//  - MalformedFileError: the chunk's bytes reach beyond the file.
H5DataLayoutMsg::ConstDataPointer findStoredData(const H5DataLayoutMsg& layout, uint64_t elementSize,
                                                 const H5DataLayoutMsg::Extent& extent,
                                                 const std::vector<uint64_t>& chunkOffset);
