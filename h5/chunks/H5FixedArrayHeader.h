// The fixed array chunk index (HDF5 file format, "Fixed Array Header", FAHD): the header
// of the array whose element i is the chunk of linear number i; holds its data block.
#pragma once

#include <cstdint>

#include "h5/chunks/H5ChunkArrayElement.h"
#include "h5/chunks/H5FixedArrayDataBlock.h"
#include "h5/file/H5Object.h"

class H5FixedArrayHeader : public H5Object {
 public:
  // Bytes of the header that its checksum, right after them, covers.
  static constexpr uint64_t kCheckedLength = 24;

  // Both check the signature, the version and the checksum (MalformedFileError; another
  // version: "fixed array header version N not supported."), read the parameters and build
  // the data block (initDataBlock); a data block at the undefined address (no chunk ever
  // written) has every element never written.
  H5FixedArrayHeader(const FileSpan& file, uint64_t position);
  explicit H5FixedArrayHeader(const H5Object& object);

  uint64_t numElements() const { return dataBlock.numElements(); }
  const H5FixedArrayDataBlock& block() const { return dataBlock; }
  // Element i; std::runtime_error for i >= numElements().
  H5ChunkArrayElement element(uint64_t i) const { return dataBlock.element(i); }
  H5ChunkArrayElementPlace place(uint64_t i) const { return dataBlock.place(i); }

 private:
  void initDataBlock();

  H5FixedArrayDataBlock dataBlock;
};
