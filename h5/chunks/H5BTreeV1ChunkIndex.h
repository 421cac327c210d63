// The chunk index of a version-3 data layout message: a version-1 B-tree of raw data chunk
// nodes (HDF5 file format, "Version 1 B-trees", node type 1), whose keys hold each chunk's
// stored size, filter mask and first element.
#pragma once

#include <cstdint>
#include <vector>

#include "h5/file/FileSpan.h"

class H5BTreeV1ChunkIndex {
 public:
  struct Chunk {
    uint64_t address;
    uint32_t size;  // bytes stored
    uint32_t filterMask;
  };

  H5BTreeV1ChunkIndex(const FileSpan& file, uint64_t rootAddress) : file_(file), root_(rootAddress) {}

  // The chunk whose key holds offsets (the chunk's first element in every dimension, then 0
  // for the element size), walked from the root. StorageNotAllocated "Not found: ..." naming
  // the offsets and the tree when no key holds them; MalformedFileError for a node without
  // the signature "TREE", of another type, with keys beyond the file, or a child without
  // children or whose level is not one below its parent's, and for a lookup that depends on a
  // key out of place (KeyPlacement: not strictly between the other keys of its node and
  // inside the keys around the node in its parent), naming the node and the key. A lookup
  // decided by keys in place alone is answered, whatever the other keys of the node hold.
  // How many entries a node may hold is the superblock's to say (2K); here they are bounded
  // by the node's bytes in the file.
  Chunk find(const std::vector<uint64_t>& offsets) const;

 private:
  FileSpan file_;
  uint64_t root_;
};
