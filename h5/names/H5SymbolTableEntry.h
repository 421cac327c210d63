// A symbol table entry (HDF5 file format, "Symbol Table Entry"), 40 bytes: one member of a
// symbol-table group, or the root group's entry in a version-0 superblock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "h5/file/H5Object.h"
#include "h5/header/H5ObjectHeader.h"

class H5SymbolTableEntry : public H5Object {
 public:
  static constexpr std::string_view kStructure = "symbol table entry";

  static constexpr uint64_t kSize = 40;
  // Cache types: what the scratch-pad holds.
  static constexpr int kNothingCached = 0;
  static constexpr int kGroupCached = 1;     // B-tree and local heap addresses of a group
  static constexpr int kSoftLinkCached = 2;  // offset of a soft link's value in the holder's heap

  H5SymbolTableEntry(const FileSpan& file, uint64_t position) : H5Object(file, position, kStructure) {}
  explicit H5SymbolTableEntry(const H5Object& object) : H5Object(object, kStructure) {}

  // Offset of the member's name in the parent group's local heap.
  uint64_t linkNameOffset() const;
  uint64_t objectHeaderAddress() const;
  H5ObjectHeader objectHeader() const { return H5ObjectHeader(fileSpan, objectHeaderAddress()); }
  // One of the three below, else MalformedFileError (read in 4 bytes, as libhdf5 does).
  int cacheType() const;
  // Cache type 1: copies of the group's symbol table message, a hint only. Paths are
  // walked through the message in the group's header (PathResolverV0), never through these.
  uint64_t getAddressOfBTree() const;
  uint64_t getAddressOfHeap() const;
  // Cache type 2: where a soft link's value lies in the heap of the group holding it.
  uint32_t getOffsetToLinkValue() const;

  // The member called name of the symbol table with this B-tree and local heap (as a
  // group's symbol table message names them). Each step down the B-tree falls by one level, so the
  // search ends; a node not one level below its parent, without children, or whose keys
  // (names in the heap) do not increase inside the keys around it in its parent is refused.
  static H5SymbolTableEntry findInSymbolTable(const FileSpan& file, uint64_t bTreeAddress, uint64_t heapAddress,
                                              const std::string& name);
};
