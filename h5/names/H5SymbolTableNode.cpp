/*
 * Reads a node as a short header followed by packed entries. Construction checks only signature
 * and version, so findInSymbolTable calls checkEntries before it loops over entry.
 */
#include "h5/names/H5SymbolTableNode.h"

#include <stdexcept>
#include <string>

#include "h5/file/FormatErrors.h"

namespace {
// Symbol table node fields (HDF5 file format, "Symbol Table Node").
constexpr uint64_t kVersion = 4;          // 1 byte: 1
constexpr uint64_t kNumberOfSymbols = 6;  // 2 bytes
constexpr uint64_t kFirstEntry = 8;       // entries of 40 bytes each
}  // namespace

H5SymbolTableNode::H5SymbolTableNode(const FileSpan& file, uint64_t position) : H5Object(file, position, kStructure) {
  requireSignature("SNOD");
  const uint64_t version = readIntegerAt(kVersion, 1);
  if (version != 1) throwUnsupportedVersion(kStructure, version);
}

int H5SymbolTableNode::numberOfSymbols() const { return static_cast<int>(readIntegerAt(kNumberOfSymbols, 2)); }

H5SymbolTableEntry H5SymbolTableNode::entry(int i) const {
  if (i < 0 || i >= numberOfSymbols()) throw std::out_of_range("symbol table node has no entry " + std::to_string(i));
  // Entry 2, for example, starts 8 + 40 * 2 = 88 bytes into the node.
  return H5SymbolTableEntry(fileSpan, absolute(kFirstEntry + H5SymbolTableEntry::kSize * static_cast<uint64_t>(i)));
}

void H5SymbolTableNode::checkEntries() const {
  // Requests the whole entry range at once, so a symbol count too large for the file fails before
  // any entry is read.
  bytesAt(kFirstEntry, H5SymbolTableEntry::kSize * static_cast<uint64_t>(numberOfSymbols()),
          std::string(kStructure) + " at " + hex(offset) + " with " + std::to_string(numberOfSymbols()) + " entries");
}
