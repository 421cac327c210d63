// A version-2 B-tree (HDF5 file format, "Version 2 B-trees"): header (BTHD), internal
// nodes (BTIN) and leaves (BTLF). Two searches: link-name records (type 5) by the lookup3
// hash of the name, and chunk records (types 10 and 11) by their scaled chunk offsets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "h5/file/H5Object.h"

class H5BTreeVersion2 : public H5Object {
 public:
  // Record types read.
  static constexpr uint8_t kLinkNameType = 5;
  static constexpr uint8_t kChunkType = 10;          // chunks of a dataset without filters
  static constexpr uint8_t kFilteredChunkType = 11;  // chunks of a filtered dataset
  // Deepest tree read: a tree of depth d holds at least 2^d - 1 records, counted in 64 bits.
  static constexpr uint64_t kMaxDepth = 64;

  struct ChunkRecord {
    uint64_t address;
    uint64_t size;
    uint32_t filterMask;
  };

  // One node: a view at its first byte, its number of records and its depth (0 for a leaf).
  class Node : public H5Object {
   public:
    static constexpr std::string_view kStructure = "version-2 B-tree node";

    Node() = default;
    explicit Node(const H5Object& object, uint64_t records = 0, uint64_t nodeDepth = 0)
        : H5Object(object, kStructure), numberOfRecords(records), depth(nodeDepth) {}
    uint64_t numberOfRecords = 0;
    uint64_t depth = 0;

   private:
    friend class H5BTreeVersion2;
    void requireNodeSignature(std::string_view signature) const { requireSignature(signature); }
  };

  // Empty view.
  H5BTreeVersion2() = default;
  // Both read the header (init); MalformedFileError when its sizes cannot describe a tree.
  H5BTreeVersion2(const FileSpan& file, uint64_t position);
  explicit H5BTreeVersion2(const H5Object& object);

  uint8_t type() const { return type_; }
  uint64_t nodeSize() const { return nodeSize_; }
  uint64_t recordSize() const { return recordSize_; }
  uint64_t depth() const { return depth_; }
  // Total number of records in the tree.
  uint64_t getNumberOfRecords() const { return totalRecords_; }
  // L: the most records a leaf holds.
  uint64_t maximumLeafRecords() const { return maxLeafRecords_; }

  Node getRootNode() const;
  uint64_t getChildNodeAddress(const Node& node, uint64_t i) const;
  uint64_t getNumberOfRecordsForChildNode(const Node& node, uint64_t i) const;
  uint64_t getTotalNumberOfRecordsForChildNode(const Node& node, uint64_t i) const;
  // The node at child i, checked to fit its node size, one level deeper.
  Node getChildNode(const Node& node, uint64_t i) const;
  // P(d): bytes of one child pointer in a node of depth d >= 1.
  uint64_t getSizeOfChildPointerMultiplet(uint64_t nodeDepth) const;
  // T[d]: width of the total-records field of the child pointers of a node at depth d.
  const std::vector<uint64_t>& getSizeOfTotalNumberOfRecordsForChildNode() const { return totalRecordsWidth_; }
  // Bytes needed to hold x: floor(log2(x) / 8) + 1 (1 for 0).
  static uint64_t getNumberOfBytesNeededToStoreValue(uint64_t x);
  // File address of record j of a node.
  uint64_t recordAddress(const Node& node, uint64_t j) const;

  // Address of the first record in key order whose hash equals the name's lookup3 hash (the
  // search of forEachRecordWithHash, from the root or from node);
  // std::out_of_range "hash not found" when there is none.
  uint64_t getLinkAddressByName(const std::string& name) const;
  uint64_t getRecordAddressWithinInternalNodeFromLinkHash(uint32_t hash, const Node& node) const;
  // Calls visit with the address of every record whose hash equals hash, in key order,
  // until visit returns true; returns whether it did. Names may share a hash, and their
  // records may lie in neighbouring records of a node and in the subtrees between them.
  bool forEachRecordWithHash(uint32_t hash, const std::function<bool(uint64_t recordAddress)>& visit) const;

  // Record of type 10 or 11 whose scaled chunk offsets (element offset / chunk extent, one
  // per dataset dimension) equal scaledOffsets. size: stored size for type 11 (its width is
  // record size - 8 - 4 - 8k), 0 for type 10; filterMask 0 for type 10.
  // StorageNotAllocated "chunk not found: ..." naming the offsets, the tree and the leaf when
  // absent; std::runtime_error "btree type N not supported to extract data chunks." for
  // other types. Records are ordered by their offsets with the first dimension most
  // significant, strictly increasing within a node and strictly between the parent's records
  // around it; a lookup that depends on a record out of place (KeyPlacement) is
  // MalformedFileError naming the node and the record, any other is answered.
  ChunkRecord findChunk(const std::vector<uint64_t>& scaledOffsets) const;
  uint64_t getChunkAddressByOffset(std::vector<uint64_t> offsets) const;
  uint64_t getChunkAddressByOffsetWithinInternalNode(std::vector<uint64_t> offsets, const Node& node) const;

 private:
  void init();
  Node checkedNode(const H5Object& view, uint64_t records, uint64_t nodeDepth) const;
  // forEachRecordWithHash over the subtree of start.
  bool searchHash(uint32_t hash, const Node& start, const std::function<bool(uint64_t)>& visit) const;
  // The node and the relative position of the record whose offsets equal scaledOffsets.
  std::pair<Node, uint64_t> locateChunk(const std::vector<uint64_t>& scaledOffsets, Node node) const;
  uint64_t chunkSizeWidth(uint64_t dimensions) const;
  uint32_t recordHash(const Node& node, uint64_t j) const;
  uint64_t childPointer(const Node& node, uint64_t i) const;

  uint8_t type_ = 0;
  uint64_t nodeSize_ = 0;
  uint64_t recordSize_ = 0;
  uint64_t depth_ = 0;
  uint64_t rootAddress_ = kUndefinedAddress;
  uint64_t rootRecords_ = 0;
  uint64_t totalRecords_ = 0;
  uint64_t maxLeafRecords_ = 0;              // L
  uint64_t recordCountWidth_ = 0;            // N
  std::vector<uint64_t> totalRecordsWidth_;  // T[0 .. depth]
};
