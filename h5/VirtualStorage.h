// The storage of a virtual dataset: its values are other datasets' (HDF5 file format, "Virtual
// Dataset Global Heap Block"), each mapping a source selection of a source dataset onto a selection
// of the virtual one. Only bounded mappings are read: selections of fixed boxes and source names
// without printf-style patterns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "h5/H5File.h"
#include "h5/VirtualMapping.h"

class Dataset;

class VirtualStorage {
 public:
  // Virtual sources of virtual sources are followed this deep; deeper is taken for a cycle.
  static constexpr unsigned kMaxDepth = 8;

  // The mapping list of a virtual dataset of the given sizes in file, whose sources are opened at
  // depth + 1. Refuses "virtual dataset with an unlimited mapping not supported." and "virtual
  // dataset with a printf-style source name not supported.".
  VirtualStorage(const H5File& file, const VirtualMapping& mapping, std::vector<uint64_t> dims, unsigned depth);

  // A part of the virtual dataset that one source holds: the box [origin, origin + shape) of the
  // virtual dataset is the box [sourceStart, sourceStart + shape) of source.
  struct Piece {
    std::vector<uint64_t> origin, shape, sourceStart;
    std::shared_ptr<const Dataset> source;
    const VirtualMappingEntry* entry = nullptr;
  };
  // The element type that sources must have: what the virtual dataset declares.
  struct ElementType {
    uint64_t size = 0;
    int32_t typeId = -1;
    bool isSigned = false;
  };

  // Every part of the box [start, count) that a mapping covers, in mapping order (a later mapping
  // over the same elements wins). A source file or dataset that cannot be opened is left out when
  // missingSkipped (libhdf5 reads fill values there); otherwise refuseSource. MalformedFileError
  // for a source selection outside the source's current extent; std::runtime_error "... not
  // supported." for selections paired other than box to box of equal shape and for a source of
  // another element type.
  std::vector<Piece> pieces(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count, bool missingSkipped,
                            const ElementType& type) const;

  // Writes the line naming a source that could not be read and throws std::out_of_range.
  [[noreturn]] static void refuseSource(const VirtualMappingEntry& entry, const std::string& reason);

 private:
  // The source dataset of a mapping, or nothing when missingSkipped and it cannot be opened.
  std::shared_ptr<const Dataset> openSource(const VirtualMappingEntry& entry, bool missingSkipped) const;

  H5File file_;
  std::vector<VirtualMappingEntry> entries_;
  std::vector<uint64_t> dims_;
  unsigned depth_ = 0;
};

// The name under which a source file is opened: relative to the directory of the file holding the
// virtual dataset; an absolute name that does not exist is tried as its last component there.
std::string virtualSourceFileName(const H5File& holder, const std::string& name);
