// A local heap (HDF5 file format, "Local Heaps"): the names of a symbol-table group's
// members and the values of its soft links, as NUL-terminated strings in its data segment.
#pragma once

#include <cstdint>
#include <string>

#include "h5/file/H5Object.h"

class H5LocalHeap : public H5Object {
 public:
  // Both check the signature "HEAP" (MalformedFileError) and the version ("local heap
  // version N not supported.") and locate the data segment.
  H5LocalHeap(const FileSpan& file, uint64_t position);
  explicit H5LocalHeap(const H5Object& object);

  uint64_t dataSegmentSize() const;
  uint64_t dataSegmentAddress() const { return dataSegment; }
  // The NUL-terminated string at offset in the data segment. MalformedFileError when the
  // offset lies outside the segment or no NUL ends the string inside it.
  std::string stringAt(uint64_t offset) const;

 private:
  void _init();

  uint64_t dataSegment = 0;
};
