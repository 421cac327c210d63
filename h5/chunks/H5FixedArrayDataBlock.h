// The data block of a fixed array (HDF5 file format, "Fixed Array Data Block", FADB):
// the elements themselves, or, when paged, a page bitmap followed by the pages.
#pragma once

#include <cstdint>

#include "h5/chunks/H5ChunkArrayElement.h"
#include "h5/file/H5Object.h"

class H5FixedArrayDataBlock : public H5Object {
 public:
  // What the header says of its data block.
  struct Geometry {
    H5ChunkArrayElementFormat format;
    uint64_t numElements = 0;
    uint64_t pageSize = 0;       // elements per page; the block is paged when it has more elements
    uint64_t headerAddress = 0;  // the block must name it
  };

  H5FixedArrayDataBlock() = default;
  // Checks the signature, the prefix (version, client id, header address) and the checksum of
  // the elements or, when paged, of the page bitmap (MalformedFileError; another version:
  // "fixed array data block version N not supported.") and derives the paging fields. At the
  // undefined address: a block never written, whose elements all read as chunks never written.
  H5FixedArrayDataBlock(const FileSpan& file, uint64_t position, const Geometry& geometry);

  uint64_t numElements() const { return numElements_; }
  uint64_t pageCount() const { return pages; }
  // Element i. An element of a page never initialised or of a block never written reads as a
  // chunk never written; the checksum of the page that holds it is verified on each call
  // (MalformedFileError).
  // std::runtime_error "fixed array index I beyond its N elements" for i >= numElements().
  H5ChunkArrayElement element(uint64_t i) const;
  // Where element i lies (undefined in a page never initialised), with the same checks.
  H5ChunkArrayElementPlace place(uint64_t i) const;

 private:
  bool pageInitialised(uint64_t page) const;
  // Bytes the block's own checksum covers: with the elements when unpaged, else with the bitmap.
  uint64_t checkedLength() const;

  H5ChunkArrayElementFormat format;
  uint64_t numElements_ = 0;
  uint64_t pageSize = 0;
  uint64_t pages = 0;       // 0 when unpaged
  uint64_t bitmapSize = 0;  // bytes of the page bitmap; 0 when unpaged
  bool written = false;     // false: at the undefined address
};
