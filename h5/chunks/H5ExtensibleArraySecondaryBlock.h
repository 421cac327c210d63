// A secondary block of an extensible array (HDF5 file format, "Extensible Array Secondary
// Block", EASB): the addresses of the data blocks of one super block and, when those data
// blocks are paged, a bitmap of the pages that were ever written.
#pragma once

#include <cstdint>

#include "h5/chunks/H5ChunkArrayElement.h"
#include "h5/file/H5Object.h"

class H5ExtensibleArraySecondaryBlock : public H5Object {
 public:
  // What the header says of this super block.
  struct Geometry {
    H5ChunkArrayElementFormat format;  // of the array's elements, for the client id
    uint64_t dataBlocks = 0;
    uint64_t blockOffsetSize = 0;    // width of the block offset field
    uint64_t pagesPerDataBlock = 0;  // 0 when its data blocks are not paged
    uint64_t headerAddress = 0;      // the block must name it
  };

  // Checks the signature, the prefix (version, client id, header address) and the checksum
  // over all its fields (MalformedFileError; another version: "extensible array secondary
  // block version N not supported.").
  H5ExtensibleArraySecondaryBlock(const FileSpan& file, uint64_t position, const Geometry& geometry);

  // Address of data block d (possibly undefined); std::runtime_error for d >= dataBlocks.
  uint64_t dataBlockAddress(uint64_t d) const;
  // Whether page p of data block d was ever written (always true when unpaged).
  bool pageInitialised(uint64_t d, uint64_t p) const;

 private:
  uint64_t bitmapStart() const;
  uint64_t bitmapBytesPerDataBlock() const;

  Geometry geometry_;
};
