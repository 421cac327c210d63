// The chunk index of a version-3 data layout message: a version-1 B-tree of raw data chunk
// nodes (HDF5 file format, "Version 1 B-trees", node type 1), whose keys hold each chunk's
// stored size, filter mask and first element.
#pragma once

#include <cstdint>
#include <vector>

#include "h5/FileSpan.h"

class H5BTreeV1ChunkIndex {
 public:
  struct Chunk {
    uint64_t address;
    uint32_t size;  // bytes stored
    uint32_t filterMask;
  };

  H5BTreeV1ChunkIndex(const FileSpan& file, uint64_t rootAddress) : file_(file), root_(rootAddress) {}

  // The chunk whose key holds offsets (the chunk's first element in every dimension, then 0
  // for the element size), walked from the root. std::out_of_range "Not found" when no key
  // holds them; MalformedFileError for a node without the signature "TREE", of another type,
  // with keys beyond the file, keys not strictly increasing or outside the keys around it in
  // its parent, or a child without children or whose level is not one below its parent's.
  // How many entries a node may hold is the superblock's to say (2K); here they are bounded
  // by the node's bytes in the file.
  Chunk find(const std::vector<uint64_t>& offsets) const;

 private:
  FileSpan file_;
  uint64_t root_;
};
