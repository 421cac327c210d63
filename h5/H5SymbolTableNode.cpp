/*
 * Access to the entries of a symbol table node, which lie one after another behind a short header
 * that holds their count.
 */
#include "h5/H5SymbolTableNode.h"

#include <sstream>
#include <stdexcept>

namespace {
// Symbol table node fields (HDF5 file format, "Symbol Table Node").
constexpr uint64_t kNumberOfSymbols = 6;  // 2 bytes
constexpr uint64_t kFirstEntry = 8;       // entries of 40 bytes each
}  // namespace

int H5SymbolTableNode::numberOfSymbols() const { return static_cast<int>(readIntegerAt(kNumberOfSymbols, 2)); }

H5SymbolTableEntry H5SymbolTableNode::entry(int i) const {
  if (i < 0 || i >= numberOfSymbols()) throw std::out_of_range("symbol table node has no entry " + std::to_string(i));
  // Entry 2 starts at 8 + 40 * 2 = 88 within the node; the entry's constructor wants a file
  // position, hence absolute().
  return H5SymbolTableEntry(fileSpan, absolute(kFirstEntry + H5SymbolTableEntry::kSize * static_cast<uint64_t>(i)));
}

void H5SymbolTableNode::checkEntries() const {
  std::ostringstream what;
  what << "symbol table node at 0x" << std::hex << offset << " with " << std::dec << numberOfSymbols() << " entries";
  // Called for its range check alone, over all entries at once.
  bytesAt(kFirstEntry, H5SymbolTableEntry::kSize * static_cast<uint64_t>(numberOfSymbols()), what.str());
}
