// One class per kind of chunk index, the switch that picks one, and the lookup of stored data.
#include <stdexcept>
#include <string>

#include "h5/btree/H5BTreeVersion2.h"
#include "h5/chunks/ChunkIndex.h"
#include "h5/chunks/H5BTreeV1ChunkIndex.h"
#include "h5/chunks/H5ExtensibleArrayHeader.h"
#include "h5/chunks/H5FixedArrayHeader.h"
#include "h5/file/CheckedArithmetic.h"
#include "h5/file/FormatErrors.h"
#include "h5/header/H5DataspaceMsg.h"

namespace {

// Row-major number of the chunk at scaled over a grid of chunks per dimension, dimension
// outermost moved first (its own grid size is then never used).
uint64_t linearChunkIndex(const std::vector<uint64_t>& scaled, const std::vector<uint64_t>& chunks, size_t outermost) {
  // Works outward in: start with the outermost number, then multiply by each further grid size and
  // add that dimension's number. With scaled (2, 5, 1), chunks (4, 0, 3) and outermost 1: 5, then
  // 5 * 4 + 2 = 22, then 22 * 3 + 1 = 67. The 0 of the unlimited dimension is never multiplied in.
  uint64_t index = scaled[outermost];
  for (size_t u = 0; u < scaled.size(); ++u) {
    if (u == outermost) continue;
    // Both steps are checked because a wrapped number would still look valid and name another
    // chunk's slot.
    index = checkedAdd(checkedMultiply(index, chunks[u], "chunk number"), scaled[u], "chunk number");
  }
  return index;
}

// Guards the numbering of the array-like indexes: an unlimited dimension has grid size 0, which
// linearChunkIndex can only leave out when it is the outermost one.
void requireUnlimited(const ChunkGrid& grid, size_t count, const char* index) {
  if (grid.unlimited.size() != count)
    throw std::runtime_error(std::string(index) + " chunk index for a dataset with " +
                             std::to_string(grid.unlimited.size()) + " unlimited dimensions");
}

// Nothing stored yet: an index at the undefined address.
class EmptyIndex final : public ChunkIndex {
 public:
  // Absence is an answer here, not an exception; findStoredData turns the text into
  // StorageNotAllocated.
  ChunkAnswer find(const std::vector<uint64_t>&) const override {
    return {std::nullopt, "object pointing to invalid address"};
  }
};

// Layout versions 1 to 3: a version-1 B-tree keyed by each chunk's first element.
class BTreeV1Index final : public ChunkIndex {
 public:
  // Only the shape in grid is used: the keys of the tree carry each chunk's stored size and filter
  // mask.
  BTreeV1Index(const FileSpan& file, uint64_t address, const ChunkGrid& grid) : tree_(file, address), grid_(grid) {}
  ChunkAnswer find(const std::vector<uint64_t>& scaled) const override {
    // Keys hold the chunk's first element in every dimension, and 0 for the element size.
    std::vector<uint64_t> offsets(scaled.size() + 1, 0);
    // Undoes the division in scaledOffsets, so the product cannot exceed the element asked for.
    // With shape (10, 20), element (25, 47) has scaled offsets (2, 2) and is looked up as (20, 40,
    // 0).
    for (size_t u = 0; u < scaled.size(); ++u) offsets[u] = scaled[u] * grid_.shape[u];
    try {
      const H5BTreeV1ChunkIndex::Chunk chunk = tree_.find(offsets);
      return {StoredChunk{chunk.address, chunk.size, chunk.filterMask}, {}};
    } catch (const StorageNotAllocated& missing) {
      // Only a missing key becomes an answer. A malformed node still ends the lookup with its own
      // error, so damage is not mistaken for a chunk that was never written.
      return {std::nullopt, missing.what()};
    }
  }

 private:
  H5BTreeV1ChunkIndex tree_;
  ChunkGrid grid_;
};

// One chunk covering the whole fixed shape, its address in the layout message.
class SingleChunkIndex final : public ChunkIndex {
 public:
  SingleChunkIndex(const H5DataLayoutMsg& layout, const ChunkGrid& grid) : layout_(layout), grid_(grid) {}
  ChunkAnswer find(const std::vector<uint64_t>& scaled) const override {
    for (const uint64_t s : scaled)
      if (s != 0)
        throw MalformedFileError("malformed file: single chunk index of the data layout message at " +
                                 hex(layout_.address()) + " for a dataset larger than its chunk");
    // Without filters the layout message is not asked for a size: the chunk takes its full
    // unfiltered size, and mask 0 says no filter was skipped.
    if (!layout_.singleChunkFiltered()) return {StoredChunk{layout_.chunkIndexAddress(), grid_.unfilteredSize, 0}, {}};
    return {
        StoredChunk{layout_.chunkIndexAddress(), layout_.singleChunkFilteredSize(), layout_.singleChunkFilterMask()},
        {}};
  }

 private:
  H5DataLayoutMsg layout_;
  ChunkGrid grid_;
};

// Unfiltered chunks one after another from the index address, in chunk number order.
class ImplicitIndex final : public ChunkIndex {
 public:
  // Holds no file, since the address follows from arithmetic alone.
  ImplicitIndex(uint64_t address, const ChunkGrid& grid) : address_(address), grid_(grid) {
    requireUnlimited(grid, 0, "implicit");
  }
  ChunkAnswer find(const std::vector<uint64_t>& scaled) const override {
    // With chunks (3, 4) and 800 bytes per chunk, scaled (1, 2) is chunk 1 * 4 + 2 = 6, stored
    // 4800 bytes after the index address.
    const uint64_t position =
        checkedMultiply(linearChunkIndex(scaled, grid_.chunks, 0), grid_.unfilteredSize, "chunk position");
    return {StoredChunk{checkedAdd(address_, position, "chunk address"), grid_.unfilteredSize, 0}, {}};
  }

 private:
  uint64_t address_;
  ChunkGrid grid_;
};

// A fixed array of chunk addresses over a grid of fixed sizes.
class FixedArrayIndex final : public ChunkIndex {
 public:
  // The comma operator runs the dimension check before the header is read, so a dataset that does
  // not fit is refused before any error in the header can arise.
  FixedArrayIndex(const FileSpan& file, uint64_t address, const ChunkGrid& grid)
      : array_((requireUnlimited(grid, 0, "fixed array"), H5FixedArrayHeader(file, address))), grid_(grid) {}
  ChunkAnswer find(const std::vector<uint64_t>& scaled) const override {
    // An undefined address in the element is passed on inside the StoredChunk rather than reported
    // through neverWritten, so it reaches bytesOfChunk.
    const H5ChunkArrayElement element = array_.element(linearChunkIndex(scaled, grid_.chunks, 0));
    return {
        StoredChunk{element.address, element.filtered ? element.storedSize : grid_.unfilteredSize, element.filterMask},
        {}};
  }

 private:
  H5FixedArrayHeader array_;
  ChunkGrid grid_;
};

// An extensible array over one unlimited dimension, the slowest in the chunk numbering.
class ExtensibleArrayIndex final : public ChunkIndex {
 public:
  // The check for exactly one unlimited dimension also makes the read of unlimited[0] in find
  // valid.
  ExtensibleArrayIndex(const FileSpan& file, uint64_t address, const ChunkGrid& grid)
      : array_((requireUnlimited(grid, 1, "extensible array"), H5ExtensibleArrayHeader(file, address))), grid_(grid) {}
  ChunkAnswer find(const std::vector<uint64_t>& scaled) const override {
    // Moving the unlimited dimension first keeps the numbers of existing chunks unchanged when the
    // dataset grows along it. With chunks (4, 0) and dimension 1 unlimited, scaled (1, 7) is
    // number 7 * 4 + 1 = 29, and growth only adds higher numbers.
    const H5ChunkArrayElement element = array_.element(linearChunkIndex(scaled, grid_.chunks, grid_.unlimited[0]));
    return {
        StoredChunk{element.address, element.filtered ? element.storedSize : grid_.unfilteredSize, element.filterMask},
        {}};
  }

 private:
  H5ExtensibleArrayHeader array_;
  ChunkGrid grid_;
};

// A version-2 B-tree of chunk records keyed by scaled offsets.
class BTreeV2Index final : public ChunkIndex {
 public:
  // No demand on the unlimited dimensions: records are found by scaled offsets, so no chunk number
  // is computed and grid serves only for the unfiltered size.
  BTreeV2Index(const FileSpan& file, uint64_t address, const ChunkGrid& grid) : tree_(file, address), grid_(grid) {}
  ChunkAnswer find(const std::vector<uint64_t>& scaled) const override {
    try {
      const H5BTreeVersion2::ChunkRecord record = tree_.findChunk(scaled);
      // The record type of the whole tree, not the single record, decides whether the record's
      // size is used.
      const bool filtered = tree_.type() == H5BTreeVersion2::kFilteredChunkType;
      return {StoredChunk{record.address, filtered ? record.size : grid_.unfilteredSize, record.filterMask}, {}};
    } catch (const StorageNotAllocated& missing) {
      return {std::nullopt, missing.what()};
    }
  }

 private:
  H5BTreeVersion2 tree_;
  ChunkGrid grid_;
};

// Element offsets as chunk numbers, each checked against the dataset's current sizes.
std::vector<uint64_t> scaledOffsets(const H5DataLayoutMsg& layout, const H5DataLayoutMsg::Extent& extent,
                                    const std::vector<uint64_t>& chunkOffset) {
  const std::vector<uint64_t> shape = layout.chunkShape();
  const size_t rank = shape.size();
  // Chunks have the dataset's dimensions and the element size; scalar datasets are not chunked.
  if (rank == 0)
    throw MalformedFileError("malformed file: data layout message at " + hex(layout.address()) +
                             " has no chunk dimension but the element size");
  // Must precede the loop below, which indexes dims by the chunk rank. gridOf indexes dims and
  // maxDims the same way without a check of its own, so it relies on this function having run
  // first.
  if (extent.dims.size() != rank || (!extent.maxDims.empty() && extent.maxDims.size() != rank))
    throw std::runtime_error("chunk shape of " + std::to_string(rank) + " dimensions for a dataset of rank " +
                             std::to_string(extent.dims.size()));
  if (chunkOffset.size() > rank)
    throw std::runtime_error("chunk offset of " + std::to_string(chunkOffset.size()) +
                             " values for a dataset of rank " + std::to_string(rank));
  std::vector<uint64_t> scaled(rank, 0);
  for (size_t u = 0; u < rank; ++u) {
    const uint64_t element = u < chunkOffset.size() ? chunkOffset[u] : 0;
    // A dimension of size 0 refuses even offset 0, including one filled in for a missing trailing
    // value.
    if (element >= extent.dims[u])
      throw std::out_of_range("chunk offset " + std::to_string(element) + " outside dimension " + std::to_string(u) +
                              " of size " + std::to_string(extent.dims[u]));
    // Rounds down, so any element of a chunk finds it: with chunk extent 10, elements 20 to 29 all
    // give 2.
    scaled[u] = element / shape[u];
  }
  return scaled;
}

// Chunks per dimension over the maximum sizes, the unlimited dimensions, the unfiltered size.
// The version-1 B-tree numbers no chunks: its grid is the shape alone.
ChunkGrid gridOf(const H5DataLayoutMsg& layout, uint64_t elementSize, const H5DataLayoutMsg::Extent& extent) {
  ChunkGrid grid;
  grid.shape = layout.chunkShape();
  // The other fields stay empty or 0, which BTreeV1Index never reads.
  if (layout.version() < 4) return grid;
  grid.unfilteredSize = elementSize;
  // Elements of 8 bytes in chunks of (10, 20) give 8 * 10 * 20 = 1600 bytes.
  for (const uint64_t extentOfChunk : grid.shape)
    grid.unfilteredSize = checkedMultiply(grid.unfilteredSize, extentOfChunk, "chunk size");
  // Without maximum sizes the current ones are the limit. Counting over the maximum keeps chunk
  // numbers stable as the dataset grows: size 30 with maximum 95 and chunk extent 10 gives 10
  // chunks, not 3.
  const std::vector<uint64_t>& maximum = extent.maxDims.empty() ? extent.dims : extent.maxDims;
  grid.chunks.assign(grid.shape.size(), 0);
  for (size_t u = 0; u < grid.shape.size(); ++u) {
    if (maximum[u] == kUnlimitedSize) {
      grid.unlimited.push_back(u);
      continue;
    }
    // A larger current size would let scaled offsets pass the grid size, and their numbers would
    // then run into those of the next row.
    if (extent.dims[u] > maximum[u])
      throw std::runtime_error("dataset size " + std::to_string(extent.dims[u]) + " above its maximum " +
                               std::to_string(maximum[u]) + " in dimension " + std::to_string(u));
    // Rounds up by testing the remainder, so nothing is added to the maximum that could overflow:
    // 95 / 10 gives 9 + 1 = 10, while 90 / 10 gives 9.
    grid.chunks[u] = maximum[u] / grid.shape[u] + (maximum[u] % grid.shape[u] != 0);
  }
  return grid;
}

}  // namespace

std::unique_ptr<const ChunkIndex> makeChunkIndex(const H5DataLayoutMsg& layout, const ChunkGrid& grid) {
  const FileSpan& file = layout.file();
  const bool btreeV1 = layout.version() < 4;
  // The 0 is a placeholder: version-1 B-trees skip the range test and return before the switch.
  const uint8_t type = btreeV1 ? 0 : layout.chunkIndexingType();
  // Comes before the address test, so an unsupported kind is reported even when nothing is stored
  // yet.
  if (!btreeV1 && (type < H5DataLayoutMsg::kSingleChunkIndex || type > H5DataLayoutMsg::kBTreeV2Index))
    H5DataLayoutMsg::throwIndexingTypeNotSupported(type);
  const uint64_t address = layout.chunkIndexAddress();
  // Has to come before any index is built, because the others would take this value for a real
  // position in the file.
  if (address == kUndefinedAddress) return std::make_unique<EmptyIndex>();
  if (btreeV1) return std::make_unique<BTreeV1Index>(file, address, grid);
  switch (type) {
    case H5DataLayoutMsg::kSingleChunkIndex: return std::make_unique<SingleChunkIndex>(layout, grid);
    case H5DataLayoutMsg::kImplicitIndex: return std::make_unique<ImplicitIndex>(address, grid);
    case H5DataLayoutMsg::kFixedArrayIndex: return std::make_unique<FixedArrayIndex>(file, address, grid);
    case H5DataLayoutMsg::kExtensibleArrayIndex: return std::make_unique<ExtensibleArrayIndex>(file, address, grid);
    case H5DataLayoutMsg::kBTreeV2Index: return std::make_unique<BTreeV2Index>(file, address, grid);
    default: H5DataLayoutMsg::throwIndexingTypeNotSupported(type);
  }
}

H5DataLayoutMsg::ConstDataPointer findStoredData(const H5DataLayoutMsg& layout, uint64_t elementSize,
                                                 const H5DataLayoutMsg::Extent& extent,
                                                 const std::vector<uint64_t>& chunkOffset) {
  if (!layout.isChunked()) return layout.storedData(elementSize, extent);
  // Runs before gridOf, which depends on the ranks checked here.
  const std::vector<uint64_t> scaled = scaledOffsets(layout, extent, chunkOffset);
  const ChunkGrid grid = gridOf(layout, elementSize, extent);
  // The index is a temporary that ends with this statement; the answer holds its own chunk fields
  // and text, so it stays valid.
  const ChunkAnswer answer = makeChunkIndex(layout, grid)->find(scaled);
  if (!answer.chunk) throw StorageNotAllocated(answer.neverWritten);
  return layout.bytesOfChunk(answer.chunk->address, answer.chunk->size, answer.chunk->filterMask);
}
