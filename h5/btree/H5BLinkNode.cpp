#include "h5/btree/H5BLinkNode.h"

#include <string>

#include "h5/file/FormatErrors.h"

namespace {
// Field positions of a version-1 B-tree node (HDF5 file format, "Version 1 B-trees").
constexpr uint64_t kNodeType = 4;     // 1 byte: 0 group nodes, 1 chunk nodes
constexpr uint64_t kNodeLevel = 5;    // 1 byte: 0 for leaves
constexpr uint64_t kEntriesUsed = 6;  // 2 bytes: number of children
// Group nodes: key 0, child 0, key 1, child 1, ..., key n, each 8 bytes.
constexpr uint64_t kGroupKeySize = 8;    // heap offset of a name
constexpr uint64_t kGroupChildSize = 8;  // child address
constexpr uint64_t kGroupPairSize = kGroupKeySize + kGroupChildSize;
}  // namespace

H5BLinkNode::H5BLinkNode(const FileSpan& file, uint64_t position) : H5Object(file, position, kStructure) {
  requireSignature("TREE");
}

uint8_t H5BLinkNode::nodeType() const { return static_cast<uint8_t>(readIntegerAt(kNodeType, 1)); }
uint8_t H5BLinkNode::nodeLevel() const { return static_cast<uint8_t>(readIntegerAt(kNodeLevel, 1)); }
uint16_t H5BLinkNode::entriesUsed() const { return static_cast<uint16_t>(readIntegerAt(kEntriesUsed, 2)); }

uint64_t H5BLinkNode::groupKey(uint64_t i) const {
  return readIntegerAt(kFirstKey + kGroupPairSize * i, kGroupKeySize);
}

uint64_t H5BLinkNode::groupChildAddress(uint64_t i) const {
  return readIntegerAt(kFirstKey + kGroupPairSize * i + kGroupKeySize, kGroupChildSize);
}

void H5BLinkNode::checkGroupNode() const {
  if (nodeType() != kGroupNodeType)
    throwMalformed(kStructure, offset, "has type " + std::to_string(nodeType()) + " in a group");
  // entries used children and entries used + 1 keys.
  bytesAt(kFirstKey, kGroupPairSize * entriesUsed() + kGroupKeySize,
          std::string(kStructure) + " at " + hex(offset) + " with its keys and children");
}

void H5BLinkNode::requireChildren() const {
  if (entriesUsed() == 0) throwMalformed(kStructure, offset, "has no children below another node");
}

void H5BLinkNode::throwKeyOrder(uint64_t k, const std::string& problem) const {
  throwMalformed(kStructure, offset, "key " + std::to_string(k) + " " + problem);
}
