// The mapping list of a virtual dataset (HDF5 file format, "Virtual Dataset Global Heap
// Block"), kept in the global heap object that the data layout message (version 4, class 3)
// names: a version byte (0), the number of entries (8 bytes), per entry the source file
// name and the source dataset name (NUL-terminated) and the source and virtual selections,
// then the lookup3 checksum of everything before it.
//
// Names are kept as stored: a name with printf-style "%b" (the block number of an unlimited
// mapping) or "%%" is a pattern, expanded by whoever resolves the sources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "h5/data/DataspaceSelection.h"
#include "h5/file/FileSpan.h"

struct VirtualMappingEntry {
  std::string sourceFile;  // "." for the file holding the virtual dataset
  std::string sourceDataset;
  DataspaceSelection sourceSelection;
  DataspaceSelection virtualSelection;
};

class VirtualMapping {
 public:
  // Decodes the list in object index of the global heap collection at heapAddress; the
  // undefined address means a virtual dataset without mappings. MalformedFileError for a
  // collection or object that does not fit, an entry count or a field beyond the object,
  // a list that does not end at the checksum, or a checksum that differs; "Virtual Dataset
  // Global Heap Block version N not supported." and the selection decoder's errors.
  VirtualMapping(const FileSpan& file, uint64_t heapAddress, uint32_t index);

  const std::vector<VirtualMappingEntry>& entries() const { return entries_; }

 private:
  std::vector<VirtualMappingEntry> entries_;
};
