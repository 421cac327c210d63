// A version-1 B-tree node (TREE): group nodes (type 0) and raw data chunk nodes (type 1).
#pragma once

#include <cstdint>

#include "h5/H5Object.h"

class H5BLinkNode : public H5Object {
 public:
  H5BLinkNode(const FileAddress& file, uint64_t position) : H5Object(file, position) {}
  explicit H5BLinkNode(const H5Object& object) : H5Object(object) {}

  uint8_t nodeType() const;
  // 0 for a leaf.
  uint8_t nodeLevel() const;
  uint16_t entriesUsed() const;
  // Position of the first key, relative to the node; keys and child addresses alternate from here.
  static constexpr uint64_t kFirstKey = 24;
};
