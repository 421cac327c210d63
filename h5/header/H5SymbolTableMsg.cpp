#include "h5/header/H5SymbolTableMsg.h"

namespace {
// Symbol table message fields (HDF5 file format, "Symbol Table Message").
constexpr uint64_t kBTreeAddress = 0;  // 8 bytes: version-1 B-tree of the group
constexpr uint64_t kHeapAddress = 8;   // 8 bytes: local heap of the group's names
}  // namespace

uint64_t H5SymbolTableMsg::getAddressOfBTree() const { return readIntegerAt(kBTreeAddress, 8); }
uint64_t H5SymbolTableMsg::getAddressOfHeap() const { return readIntegerAt(kHeapAddress, 8); }
