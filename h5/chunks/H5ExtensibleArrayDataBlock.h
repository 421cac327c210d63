// A data block of an extensible array (HDF5 file format, "Extensible Array Data Block",
// EADB): its elements, or when paged, only its prefix, followed by the pages (each its
// elements and a checksum).
#pragma once

#include <cstdint>

#include "h5/chunks/H5ChunkArrayElement.h"
#include "h5/file/H5Object.h"

class H5ExtensibleArrayDataBlock : public H5Object {
 public:
  struct Geometry {
    H5ChunkArrayElementFormat format;
    uint64_t numElements = 0;
    uint64_t blockOffsetSize = 0;  // width of the block offset field
    uint64_t pageElements = 0;     // the block is paged when it has more elements than this
    uint64_t headerAddress = 0;    // the block must name it
  };

  // Checks the signature, the prefix (version, client id, header address) and the checksum
  // of the elements, or of the prefix alone when paged (MalformedFileError; another version:
  // "extensible array data block version N not supported.").
  H5ExtensibleArrayDataBlock(const FileSpan& file, uint64_t position, const Geometry& geometry);

  bool paged() const { return geometry_.numElements > geometry_.pageElements; }
  // Where element j of the block lies; std::runtime_error for j >= its elements. Whether its
  // page was written is the secondary block's to say; that page's checksum is verified on
  // each call.
  H5ChunkArrayElementPlace place(uint64_t j) const;

 private:
  uint64_t checkedLength() const;

  Geometry geometry_;
};
