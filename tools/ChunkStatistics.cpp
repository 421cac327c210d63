/*
 * Finds a chunked dataset, derives its chunk grid from extent and chunk shape, then looks up the
 * chunk at each grid position. Sizes found are collected in C order and the rest only counted, so
 * stored and missing chunks together make up the whole grid.
 */
#include "ChunkStatistics.h"

#include "h5/chunks/ChunkIndex.h"

#include <limits>
#include <stdexcept>

#include "DatasetDescription.h"
#include "ObjectLocator.h"

namespace {

// Chunks visited at most for the chunk statistics.
constexpr uint64_t kMaxChunksWalked = uint64_t{1} << 24;

}  // namespace

ChunkSizes chunkSizes(const std::string& fileName, const std::string& path) {
  const LocatedObject located = locateObject(fileName, path);
  const StorageMessages messages = storageMessages(located.header);
  const H5DataLayoutMsg& layout = *messages.layout;
  if (!layout.isChunked()) throw std::runtime_error("the dataset is not chunked");
  const H5DataLayoutMsg::Extent extent = H5DataLayoutMsg::extentOf(*messages.dataspace);
  const std::vector<uint64_t> chunk = layout.chunkShape();
  if (chunk.size() != extent.dims.size()) throw std::runtime_error("the chunk shape's rank differs from the dataset's");
  const uint64_t elementSize = messages.datatype->dataSize();

  ChunkSizes sizes;
  sizes.decodedSize = elementSize;
  uint64_t chunkCount = 1;
  std::vector<uint64_t> grid(chunk.size());
  for (size_t d = 0; d < chunk.size(); ++d) {
    // Rounds up so that a partial chunk at the edge counts: extent 10 with chunks of 4 gives 2 + 1
    // = 3.
    grid[d] = extent.dims[d] / chunk[d] + (extent.dims[d] % chunk[d] != 0);
    // Dividing keeps the check itself from overflowing; a zero extent skips it and leaves no
    // chunks to walk.
    if (grid[d] != 0 && chunkCount > kMaxChunksWalked / grid[d])
      throw std::runtime_error("more than " + std::to_string(kMaxChunksWalked) + " chunks");
    chunkCount *= grid[d];
    if (sizes.decodedSize > std::numeric_limits<uint64_t>::max() / chunk[d])
      throw std::runtime_error("chunks too large");
    sizes.decodedSize *= chunk[d];
  }
  std::vector<uint64_t> position(chunk.size(), 0);  // in chunks, last dimension fastest
  for (uint64_t n = 0; n < chunkCount; ++n) {
    std::vector<uint64_t> offset(chunk.size());
    for (size_t d = 0; d < chunk.size(); ++d) offset[d] = position[d] * chunk[d];
    try {
      sizes.stored.push_back(findStoredData(layout, elementSize, extent, offset).size);
    } catch (const std::out_of_range&) {
      ++sizes.missing;
    }
    // Steps like an odometer: in a 2 x 3 grid, {0,2} wraps its last digit and carries to {1,0}.
    for (size_t d = chunk.size(); d-- > 0;) {
      if (++position[d] < grid[d]) break;
      position[d] = 0;
    }
  }
  return sizes;
}
