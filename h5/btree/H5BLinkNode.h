// A version-1 B-tree node (TREE): group nodes (type 0) and raw data chunk nodes (type 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "h5/file/H5Object.h"

class H5BLinkNode : public H5Object {
 public:
  static constexpr std::string_view kStructure = "version-1 B-tree node";

  // Checks the signature "TREE" (MalformedFileError).
  H5BLinkNode(const FileSpan& file, uint64_t position);
  // The same place seen as a node, unchecked.
  explicit H5BLinkNode(const H5Object& object) : H5Object(object, kStructure) {}

  uint8_t nodeType() const;
  // 0 for a leaf.
  uint8_t nodeLevel() const;
  uint16_t entriesUsed() const;
  // Position of the first key, relative to the node; keys and child addresses alternate from here.
  static constexpr uint64_t kFirstKey = 24;

  // Group nodes (type 0): keys are 8-byte offsets of names in the group's local heap.
  static constexpr uint8_t kGroupNodeType = 0;
  // Key i (0 to entries used): the heap offset of the largest name below child i - 1.
  uint64_t groupKey(uint64_t i) const;
  // Child i (0 to entries used - 1): a symbol table node at level 0, else a B-tree node.
  uint64_t groupChildAddress(uint64_t i) const;
  // MalformedFileError unless this is a group node whose keys and children lie in the file.
  void checkGroupNode() const;
  // MalformedFileError for a node without children below another node (only a root is
  // ever empty).
  void requireChildren() const;
  // MalformedFileError "... key K is not above key K - 1" unless every key is above the one
  // before it (keyBelow(k) says whether key k - 1 sorts below key k).
  template <typename KeyBelow>
  void checkKeysIncrease(KeyBelow keyBelow) const {
    for (uint64_t k = 1; k <= entriesUsed(); ++k)
      if (!keyBelow(k)) throwKeyOrder(k, "is not above key " + std::to_string(k - 1));
  }
  // MalformedFileError naming key k of this node and what is wrong with it.
  [[noreturn]] void throwKeyOrder(uint64_t k, const std::string& problem) const;
};
