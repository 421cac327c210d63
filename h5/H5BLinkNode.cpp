#include "h5/H5BLinkNode.h"

namespace {
// Field positions of a version-1 B-tree node (HDF5 file format, "Version 1 B-trees").
constexpr uint64_t kNodeType = 4;     // 1 byte: 0 group nodes, 1 chunk nodes
constexpr uint64_t kNodeLevel = 5;    // 1 byte: 0 for leaves
constexpr uint64_t kEntriesUsed = 6;  // 2 bytes: number of children
}  // namespace

uint8_t H5BLinkNode::nodeType() const { return static_cast<uint8_t>(readIntegerAt(kNodeType, 1)); }
uint8_t H5BLinkNode::nodeLevel() const { return static_cast<uint8_t>(readIntegerAt(kNodeLevel, 1)); }
uint16_t H5BLinkNode::entriesUsed() const { return static_cast<uint16_t>(readIntegerAt(kEntriesUsed, 2)); }
