// A global heap collection (HDF5 file format, "Global Heap"): signature "GCOL", version 1,
// the collection's size, then objects one after another (index, reference count, size and
// data padded to 8 bytes); index 0 marks the free space that ends the collection. Virtual
// datasets keep their encoded mapping list in one such object.
#pragma once

#include <cstdint>

#include "h5/file/H5Object.h"

class H5GlobalHeap : public H5Object {
 public:
  // One object's bytes: size bytes from data on, inside the collection and the file.
  struct Object {
    const char* data = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;  // relative to the collection's first byte
  };

  // MalformedFileError for a missing signature or a collection that does not fit the file
  // (or is smaller than its own header); "Global Heap Collection version N not supported."
  H5GlobalHeap(const FileSpan& file, uint64_t address);

  uint64_t collectionSize() const;
  // The object with this index (not 0). MalformedFileError when the collection holds no such
  // object or an object's size reaches beyond the collection. The walk over the objects ends:
  // each one moves at least one object header further.
  Object object(uint16_t index) const;
};
