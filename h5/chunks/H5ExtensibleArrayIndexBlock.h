// The index block of an extensible array (HDF5 file format, "Extensible Array Index
// Block", EAIB): its own elements, then the addresses of the data blocks of the first super
// blocks, then the addresses of the secondary blocks of the others.
#pragma once

#include <cstdint>

#include "h5/chunks/H5ChunkArrayElement.h"
#include "h5/file/H5Object.h"

class H5ExtensibleArrayIndexBlock : public H5Object {
 public:
  // What the header says of its index block.
  struct Geometry {
    H5ChunkArrayElementFormat format;
    uint64_t numElements = 0;  // index block elements
    uint64_t dataBlockAddresses = 0;
    uint64_t secondaryBlockAddresses = 0;
    uint64_t headerAddress = 0;  // the block must name it
  };

  H5ExtensibleArrayIndexBlock() = default;
  // Checks the signature, the prefix (version, client id, header address) and the checksum
  // over all its fields (MalformedFileError; another version: "extensible array index block
  // version N not supported.").
  H5ExtensibleArrayIndexBlock(const FileSpan& file, uint64_t position, const Geometry& geometry);

  uint64_t numElements() const { return geometry_.numElements; }
  uint64_t dataBlockCount() const { return geometry_.dataBlockAddresses; }
  uint64_t secondaryBlockCount() const { return geometry_.secondaryBlockAddresses; }
  // Where element i of the block lies; std::runtime_error for i >= numElements().
  H5ChunkArrayElementPlace place(uint64_t i) const;
  // Address k of a data block or secondary block (possibly undefined); std::runtime_error past the list.
  uint64_t dataBlockAddress(uint64_t k) const;
  uint64_t secondaryBlockAddress(uint64_t k) const;

 private:
  uint64_t dataBlockAddressesStart() const;
  uint64_t checkedLength() const;

  Geometry geometry_;
};
