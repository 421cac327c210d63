// A symbol table entry (HDF5 file format, "Symbol Table Entry"), 40 bytes: one member of a
// symbol-table group, or the root group's entry in a version-0 superblock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "h5/H5Object.h"
#include "h5/H5ObjectHeader.h"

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
  // One of the three below, else MalformedFileError. What a group's scratch-pad names is
  // checked where it is followed (the B-tree's and the heap's signatures).
  int cacheType() const;
  H5Object scratchSpace() const;
  uint64_t getAddressOfBTree() const;
  uint64_t getAddressOfHeap() const;
  uint32_t getOffsetToLinkValue() const;

  // The member called name of this group (cache type 1). std::out_of_range "Not found"
  // when the group's symbol table has no such member.
  H5SymbolTableEntry find(const std::string& name) const;
  // The same search in the symbol table with this B-tree and local heap (a group's symbol
  // table message names them too). Each step down the B-tree falls by one level, so the
  // search ends; a node not one level below its parent, without children, or whose keys
  // (names in the heap) do not increase inside the keys around it in its parent is refused.
  static H5SymbolTableEntry findInSymbolTable(const FileSpan& file, uint64_t bTreeAddress, uint64_t heapAddress,
                                              const std::string& name);
};
