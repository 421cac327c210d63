// The storage of a virtual dataset: its values are other datasets' (HDF5 file format, "Virtual
// Dataset Global Heap Block"), each mapping a source selection of a source dataset onto a selection
// of the virtual one, as libhdf5's H5Pset_virtual defines them. Source names may hold "%%" (a "%")
// and, in a mapping whose virtual selection has an unlimited count, "%b": block j of the virtual
// selection is then the source named with j for "%b", for j = 0, 1, ... up to the first source that
// cannot be opened. An unlimited virtual selection over an unlimited source selection grows with
// the source. The extent is then libhdf5's for its default view (the last available data).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "h5/data/VirtualMapping.h"
#include "h5/file/H5File.h"
#include "h5/names/ObjectLocator.h"

class Dataset;

class VirtualStorage {
 public:
  // Virtual sources of virtual sources are followed this deep; deeper is taken for a cycle.
  static constexpr unsigned kMaxDepth = 8;
  // A printf-style mapping is searched for this many sources at most.
  static constexpr uint64_t kMaxPrintfSources = 16384;

  // The mapping list of a virtual dataset of the given stored sizes in file, whose sources are
  // opened at depth + 1. Sources of unlimited mappings are opened here to find the extent.
  // std::runtime_error "... not supported." for mappings libhdf5 does not define (an unlimited
  // count whose source names hold no "%b", "%b" elsewhere, an unlimited selection paired with a
  // bounded one) and for a printf-style mapping with more than kMaxPrintfSources sources;
  // MalformedFileError for a name with "%" before another character than "b" or "%".
  // Source files are opened with open (mapped as they are named when empty).
  VirtualStorage(const H5File& file, const VirtualMapping& mapping, std::vector<uint64_t> dims, unsigned depth,
                 FileOpener open = {});

  // The extent: the stored sizes, or where unlimited mappings end.
  const std::vector<uint64_t>& dims() const { return dims_; }

  // A part of the virtual dataset that one source holds: the box [origin, origin + shape) of the
  // virtual dataset is, element by element in C order, the box [sourceStart, sourceStart +
  // sourceShape) of source (the same shape where the selections pair box to box).
  struct Piece {
    std::vector<uint64_t> origin, shape, sourceStart, sourceShape;
    std::shared_ptr<const Dataset> source;
    const VirtualMappingEntry* entry = nullptr;  // with the names the source was opened under
  };
  // The element type that sources must have: what the virtual dataset declares.
  struct ElementType {
    uint64_t size = 0;
    int32_t typeId = -1;
    bool isSigned = false;
  };

  // Every part of the box [start, count) that a mapping covers, in mapping order (a later mapping
  // over the same elements wins). Selections pair element by element in the order libhdf5 visits
  // them, C order over each dataspace: box to box where both visit their boxes in order and the
  // partner box has the same shape and position in that order, else run by run (at most 2^22
  // boxes or rows listed: std::runtime_error "... not supported." beyond). A source file or dataset
  // that cannot be opened is left out when missingSkipped (libhdf5 reads fill values there);
  // otherwise refuseSource. A source still shorter than its selection (being written) gives the
  // pieces it holds now: the elements beyond are StorageNotAllocated, or left out when
  // missingSkipped. MalformedFileError for a source selection of another element count than the
  // virtual one, however far the source grew; std::runtime_error "... not
  // supported." for a source of another element type.
  std::vector<Piece> pieces(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count, bool missingSkipped,
                            const ElementType& type) const;

  // Writes the line naming a source that could not be read and throws std::out_of_range.
  [[noreturn]] static void refuseSource(const VirtualMappingEntry& entry, const std::string& reason);

 private:
  // One source and where its elements go: a stored mapping, or one block of a printf-style one,
  // its names expanded.
  struct Source {
    VirtualMappingEntry entry;
    std::vector<uint64_t> virtualExtent;  // what the virtual selection is clipped to
  };

  // The extent at which a bounded source selection holds elements elements: the source's own
  // extent, grown to the selection's bounds (all of a source: along its first dimension) when
  // the source is still shorter than its selection.
  static std::vector<uint64_t> extentHolding(const DataspaceSelection& from, std::vector<uint64_t> extent,
                                             uint64_t elements);
  // Of the pieces from first on, keeps what lies inside the source's current extent: pieces
  // beyond it are StorageNotAllocated unless missingSkipped, else left out (fill values), or cut
  // to what the source holds.
  static void keepWritten(std::vector<Piece>& found, size_t first, const std::vector<uint64_t>& extent,
                          bool missingSkipped, const VirtualMappingEntry& entry);
  // The source dataset of a mapping, or nothing when missingSkipped and it cannot be opened.
  std::shared_ptr<const Dataset> openSource(const VirtualMappingEntry& entry, bool missingSkipped) const;
  // The parts of the request [start, count) that one source covers, appended to found.
  void addPieces(const Source& source, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                 bool missingSkipped, const ElementType& type, std::vector<Piece>& found) const;

  H5File file_;
  FileOpener open_;
  std::vector<Source> sources_;
  std::vector<uint64_t> dims_;
  unsigned depth_ = 0;
};

// The name under which a source file is opened: relative to the directory of the file holding the
// virtual dataset; an absolute name that does not exist is tried as its last component there.
std::string virtualSourceFileName(const H5File& holder, const std::string& name);
