// A symbol table node (HDF5 file format, "Symbol Table Node", SNOD): the entries of a
// symbol-table group below one leaf of its B-tree.
#pragma once

#include <cstdint>
#include <string_view>

#include "h5/file/H5Object.h"
#include "h5/names/H5SymbolTableEntry.h"

class H5SymbolTableNode : public H5Object {
 public:
  static constexpr std::string_view kStructure = "symbol table node";

  // Checks the signature "SNOD" (MalformedFileError) and the version ("symbol table node
  // version N not supported.").
  H5SymbolTableNode(const FileSpan& file, uint64_t position);
  explicit H5SymbolTableNode(const H5Object& object) : H5Object(object, kStructure) {}

  int numberOfSymbols() const;
  // Entry i (0-based); std::out_of_range when i is not below numberOfSymbols().
  H5SymbolTableEntry entry(int i) const;
  // MalformedFileError unless all numberOfSymbols() entries lie in the file.
  void checkEntries() const;
};
