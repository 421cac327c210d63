// The stored sizes of a dataset's chunks over its whole chunk grid: the info command's
// chunk statistics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Stored sizes of a dataset's chunks, over its whole chunk grid.
struct ChunkSizes {
  uint64_t decodedSize = 0;      // bytes of one whole chunk decoded
  std::vector<uint64_t> stored;  // stored bytes of each chunk written
  uint64_t missing = 0;          // chunks never written
};
// std::runtime_error when the dataset is not chunked or its chunk grid is too large to walk.
ChunkSizes chunkSizes(const std::string& fileName, const std::string& path);
