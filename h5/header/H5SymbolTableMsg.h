// A symbol table message (HDF5 file format, "Symbol Table Message", header message type
// 0x11): the B-tree and local heap of a group stored as a symbol table, as named in the
// group's own object header.
#pragma once

#include <cstdint>
#include <string_view>

#include "h5/file/H5Object.h"

class H5SymbolTableMsg : public H5Object {
 public:
  static constexpr std::string_view kStructure = "symbol table message";

  H5SymbolTableMsg(const FileSpan& file, uint64_t position) : H5Object(file, position, kStructure) {}
  explicit H5SymbolTableMsg(const H5Object& object) : H5Object(object, kStructure) {}

  uint64_t getAddressOfBTree() const;
  uint64_t getAddressOfHeap() const;
};
