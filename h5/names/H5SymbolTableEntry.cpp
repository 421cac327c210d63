#include "h5/names/H5SymbolTableEntry.h"

#include <optional>
#include <stdexcept>

#include "h5/btree/H5BLinkNode.h"
#include "h5/file/FormatErrors.h"
#include "h5/heap/H5LocalHeap.h"
#include "h5/names/H5SymbolTableNode.h"

namespace {
// Symbol table entry fields (HDF5 file format, "Symbol Table Entry").
constexpr uint64_t kLinkNameOffset = 0;       // 8 bytes
constexpr uint64_t kObjectHeaderAddress = 8;  // 8 bytes
constexpr uint64_t kCacheType = 16;           // 4 bytes, then 4 reserved
// Scratch-pad contents (16 bytes from 24).
constexpr uint64_t kBTreeAddress = 24;     // cache type 1: 8 bytes
constexpr uint64_t kHeapAddress = 32;      // cache type 1: 8 bytes
constexpr uint64_t kLinkValueOffset = 24;  // cache type 2: 4 bytes

[[noreturn]] void notFound() { throw std::out_of_range("Not found"); }
}  // namespace

uint64_t H5SymbolTableEntry::linkNameOffset() const { return readIntegerAt(kLinkNameOffset, 8); }
uint64_t H5SymbolTableEntry::objectHeaderAddress() const { return readIntegerAt(kObjectHeaderAddress, 8); }
int H5SymbolTableEntry::cacheType() const {
  const auto type = static_cast<int>(readIntegerAt(kCacheType, 4));
  if (type != kNothingCached && type != kGroupCached && type != kSoftLinkCached)
    throwMalformed(kStructure, offset, "has cache type " + std::to_string(type));
  return type;
}
uint64_t H5SymbolTableEntry::getAddressOfBTree() const { return readIntegerAt(kBTreeAddress, 8); }
uint64_t H5SymbolTableEntry::getAddressOfHeap() const { return readIntegerAt(kHeapAddress, 8); }
uint32_t H5SymbolTableEntry::getOffsetToLinkValue() const {
  return static_cast<uint32_t>(readIntegerAt(kLinkValueOffset, 4));
}

// Keys are compared as byte strings (std::string order: a prefix sorts first). Child i
// holds the names up to key i + 1; a name above every key is absent at any level.
H5SymbolTableEntry H5SymbolTableEntry::findInSymbolTable(const FileSpan& file, uint64_t bTreeAddress,
                                                         uint64_t heapAddress, const std::string& name) {
  const H5LocalHeap heap(file, heapAddress);
  H5BLinkNode node(file, bTreeAddress);
  std::optional<std::string> lower, upper;  // the keys around node in its parent
  for (;;) {
    node.checkGroupNode();
    const uint64_t children = node.entriesUsed();
    const auto key = [&](uint64_t k) { return heap.stringAt(node.groupKey(k)); };
    node.checkKeysIncrease([&](uint64_t k) { return key(k - 1) < key(k); });
    if (lower && key(0) < *lower) node.throwKeyOrder(0, "is below its key in the parent node");
    if (upper && key(children) > *upper) node.throwKeyOrder(children, "is above its key in the parent node");
    uint64_t child = 0;
    while (child < children && heap.stringAt(node.groupKey(child + 1)) < name) ++child;
    if (child == children) notFound();
    const uint64_t address = node.groupChildAddress(child);
    const uint8_t level = node.nodeLevel();
    if (level == 0) {
      const H5SymbolTableNode symbols(file, address);
      symbols.checkEntries();
      for (int i = 0; i < symbols.numberOfSymbols(); ++i) {
        const H5SymbolTableEntry entry = symbols.entry(i);
        if (heap.stringAt(entry.linkNameOffset()) == name) return entry;
      }
      notFound();
    }
    const H5BLinkNode next(file, address);
    if (next.nodeLevel() != level - 1) {
      throwMalformed(
          H5BLinkNode::kStructure, address,
          "has level " + std::to_string(next.nodeLevel()) + " below a node of level " + std::to_string(level));
    }
    next.requireChildren();
    lower = key(child);
    upper = key(child + 1);
    node = next;
  }
}
