#include "h5/btree/H5BTreeVersion2.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "h5/btree/KeyPlacement.h"
#include "h5/file/FormatErrors.h"
#include "h5/file/Lookup3.h"
#include "h5/file/MetadataChecksum.h"

namespace {
// Header fields (HDF5 file format, "Version 2 B-trees", "Version 2 B-tree Header").
constexpr std::string_view kHeaderSignature = "BTHD";  // 4 bytes
constexpr uint64_t kVersion = 4;                       // 1 byte: 0, in the header and in every node
constexpr uint64_t kType = 5;                          // 1 byte: record type
constexpr uint64_t kNodeSize = 6;                      // 4 bytes: bytes of every node
constexpr uint64_t kRecordSize = 10;                   // 2 bytes: bytes of one record
constexpr uint64_t kDepth = 12;                        // 2 bytes: depth of the tree, 0 when the root is a leaf
constexpr uint64_t kRootAddress = 16;                  // 8 bytes: root node address
constexpr uint64_t kRootRecords = 24;                  // 2 bytes: number of records in the root node
constexpr uint64_t kTotalRecords = 26;                 // 8 bytes: number of records in the whole tree
constexpr uint64_t kHeaderChecksum = 34;               // 4 bytes: over the fields before it

// Node fields (leaf and internal node alike up to the records), then the checksum after the
// records (leaf) or after the child pointers (internal node).
constexpr std::string_view kInternalSignature = "BTIN";  // 4 bytes
constexpr std::string_view kLeafSignature = "BTLF";      // 4 bytes
constexpr uint64_t kNodeType = 5;                        // 1 byte: the header's record type

constexpr uint64_t kFirstRecord = 6;    // after signature (4), version (1), type (1)
constexpr uint64_t kNodeOverhead = 10;  // signature, version, type and the 4-byte checksum
constexpr uint64_t kAddressSize = 8;    // the child address of a child pointer

// Record fields.
constexpr uint64_t kLinkHash = 0;          // type 5: 4 bytes, lookup3 of the link name
constexpr uint64_t kChunkAddress = 0;      // types 10 and 11: 8 bytes
constexpr uint64_t kChunkSize = 8;         // type 11: the stored size, width from the record size
constexpr uint64_t kFilterMaskSize = 4;    // type 11: after the stored size
constexpr uint64_t kScaledOffsetSize = 8;  // types 10 and 11: one per dimension, at the record's end

constexpr std::string_view kStructure = "version-2 B-tree";

[[noreturn]] void malformed(const std::string& what) { throw MalformedFileError("malformed file: " + what); }
}  // namespace

H5BTreeVersion2::H5BTreeVersion2(const FileSpan& file, uint64_t position) : H5Object(file, position, kStructure) {
  init();
}

H5BTreeVersion2::H5BTreeVersion2(const H5Object& object) : H5Object(object, kStructure) { init(); }

uint64_t H5BTreeVersion2::getNumberOfBytesNeededToStoreValue(uint64_t x) {
  uint64_t highestBit = 0;
  while (x >>= 1) ++highestBit;
  return highestBit / 8 + 1;
}

void H5BTreeVersion2::init() {
  requireSignature(kHeaderSignature);
  if (const uint64_t version = readIntegerAt(kVersion, 1); version != 0) throwUnsupportedVersion(kStructure, version);
  type_ = static_cast<uint8_t>(readIntegerAt(kType, 1));
  nodeSize_ = readIntegerAt(kNodeSize, 4);
  recordSize_ = readIntegerAt(kRecordSize, 2);
  depth_ = readIntegerAt(kDepth, 2);
  rootAddress_ = readIntegerAt(kRootAddress, 8);
  rootRecords_ = readIntegerAt(kRootRecords, 2);
  totalRecords_ = readIntegerAt(kTotalRecords, 8);
  verifyMetadataChecksum(*this, kHeaderChecksum, kStructure);
  const std::string where = "version-2 B-tree at " + hex(offset);
  if (recordSize_ == 0 || nodeSize_ < kNodeOverhead + recordSize_)
    malformed(where + ": node size " + std::to_string(nodeSize_) + " holds no record of " +
              std::to_string(recordSize_) + " bytes");
  if (depth_ > kMaxDepth)
    malformed(where + ": depth " + std::to_string(depth_) + " exceeds " + std::to_string(kMaxDepth));
  maxLeafRecords_ = (nodeSize_ - kNodeOverhead) / recordSize_;
  recordCountWidth_ = getNumberOfBytesNeededToStoreValue(maxLeafRecords_);

  // T[d] for d = 0 .. depth: T[0] = T[1] = 0; beyond, the bytes needed for the most
  // records a subtree rooted at depth d - 1 can hold.
  totalRecordsWidth_.assign(depth_ + 1, 0);
  uint64_t subtreeRecords = maxLeafRecords_;
  for (uint64_t d = 2; d <= depth_; ++d) {
    const uint64_t pointer = kAddressSize + recordCountWidth_ + totalRecordsWidth_[d - 1];
    if (nodeSize_ < kNodeOverhead + pointer + recordSize_ + pointer)
      malformed(where + ": node size " + std::to_string(nodeSize_) + " holds no internal record at depth " +
                std::to_string(d - 1));
    const uint64_t internalRecords = (nodeSize_ - kNodeOverhead - pointer) / (recordSize_ + pointer);
    // Saturates: once the count no longer fits 64 bits its width stays 8 bytes.
    const uint64_t limit = ~uint64_t{0};
    if (subtreeRecords > (limit - internalRecords) / (internalRecords + 1))
      subtreeRecords = limit;
    else
      subtreeRecords = internalRecords + subtreeRecords * (internalRecords + 1);
    totalRecordsWidth_[d] = getNumberOfBytesNeededToStoreValue(subtreeRecords);
  }
}

uint64_t H5BTreeVersion2::getSizeOfChildPointerMultiplet(uint64_t nodeDepth) const {
  if (nodeDepth == 0 || nodeDepth > depth_)
    throw std::out_of_range("no child pointers at depth " + std::to_string(nodeDepth));
  return kAddressSize + recordCountWidth_ + totalRecordsWidth_[nodeDepth];
}

// Every node is checked once, when its view is made: its bytes lie in the file, its
// records (and child pointers) fit its node size, and its signature, version, type and
// checksum are right. Reads inside it are then in bounds.
H5BTreeVersion2::Node H5BTreeVersion2::checkedNode(const H5Object& view, uint64_t records, uint64_t nodeDepth) const {
  view.bytesAt(0, nodeSize_, Node::kStructure);
  const uint64_t room = nodeSize_ - kNodeOverhead;
  const uint64_t pointer = nodeDepth > 0 ? getSizeOfChildPointerMultiplet(nodeDepth) : 0;
  const uint64_t perRecord = recordSize_ + pointer;
  if (room < pointer || records > (room - pointer) / perRecord)
    malformed("version-2 B-tree node at " + hex(view.address()) + ": " + std::to_string(records) +
              " records at depth " + std::to_string(nodeDepth) + " exceed its node size " + std::to_string(nodeSize_));
  const Node node(view, records, nodeDepth);
  node.requireNodeSignature(nodeDepth > 0 ? kInternalSignature : kLeafSignature);
  if (const uint64_t version = node.readIntegerAt(kVersion, 1); version != 0)
    throwUnsupportedVersion(Node::kStructure, version);
  if (const uint64_t type = node.readIntegerAt(kNodeType, 1); type != type_)
    throwMalformed(Node::kStructure, node.address(),
                   "has record type " + std::to_string(type) + ", its tree " + std::to_string(type_));
  // Within the node size, as checked above: records and child pointers, then the checksum.
  const uint64_t checked = kFirstRecord + records * recordSize_ + (nodeDepth > 0 ? (records + 1) * pointer : 0);
  verifyMetadataChecksum(node, checked, Node::kStructure);
  return node;
}

H5BTreeVersion2::Node H5BTreeVersion2::getRootNode() const {
  return checkedNode(H5Object(fileSpan, rootAddress_, Node::kStructure), rootRecords_, depth_);
}

uint64_t H5BTreeVersion2::recordAddress(const Node& node, uint64_t j) const {
  return node.absolute(kFirstRecord + j * recordSize_);
}

uint64_t H5BTreeVersion2::childPointer(const Node& node, uint64_t i) const {
  if (node.depth == 0 || i > node.numberOfRecords)
    throw std::out_of_range("version-2 B-tree node has no child " + std::to_string(i));
  return kFirstRecord + node.numberOfRecords * recordSize_ + i * getSizeOfChildPointerMultiplet(node.depth);
}

uint64_t H5BTreeVersion2::getChildNodeAddress(const Node& node, uint64_t i) const {
  return node.readIntegerAt(childPointer(node, i), kAddressSize);
}

uint64_t H5BTreeVersion2::getNumberOfRecordsForChildNode(const Node& node, uint64_t i) const {
  return node.readIntegerAt(childPointer(node, i) + kAddressSize, recordCountWidth_);
}

uint64_t H5BTreeVersion2::getTotalNumberOfRecordsForChildNode(const Node& node, uint64_t i) const {
  if (node.depth == 1) return getNumberOfRecordsForChildNode(node, i);
  return node.readIntegerAt(childPointer(node, i) + kAddressSize + recordCountWidth_, totalRecordsWidth_[node.depth]);
}

H5BTreeVersion2::Node H5BTreeVersion2::getChildNode(const Node& node, uint64_t i) const {
  return checkedNode(H5Object(fileSpan, getChildNodeAddress(node, i), Node::kStructure),
                     getNumberOfRecordsForChildNode(node, i), node.depth - 1);
}

uint32_t H5BTreeVersion2::recordHash(const Node& node, uint64_t j) const {
  return static_cast<uint32_t>(node.readIntegerAt(kFirstRecord + j * recordSize_ + kLinkHash, 4));
}

uint64_t H5BTreeVersion2::getLinkAddressByName(const std::string& name) const {
  return getRecordAddressWithinInternalNodeFromLinkHash(JenkinsLookup3Checksum(name, 0), getRootNode());
}

uint64_t H5BTreeVersion2::getRecordAddressWithinInternalNodeFromLinkHash(uint32_t hash, const Node& node) const {
  uint64_t found = 0;
  if (!searchHash(hash, node, [&](uint64_t record) {
        found = record;
        return true;
      }))
    throw std::out_of_range("hash not found");
  return found;
}

bool H5BTreeVersion2::forEachRecordWithHash(uint32_t hash, const std::function<bool(uint64_t)>& visit) const {
  return searchHash(hash, getRootNode(), visit);
}

bool H5BTreeVersion2::searchHash(uint32_t hash, const Node& start, const std::function<bool(uint64_t)>& visit) const {
  // In key order: child j holds the records between record j - 1 and record j, so equal
  // hashes may continue into child j whenever record j - 1's hash is at most the one searched.
  // A node reached twice (a child pointing back up or at a sibling) is refused, which also
  // bounds the work by the number of distinct nodes.
  // The address is taken before the child's view (and checksum) is made.
  std::unordered_set<uint64_t> visited{start.address()};
  const std::function<bool(const Node&)> search = [&](const Node& node) -> bool {
    for (uint64_t j = 0; j <= node.numberOfRecords; ++j) {
      const bool last = j == node.numberOfRecords;
      const uint32_t h = last ? 0 : recordHash(node, j);
      if (node.depth > 0 && (last || h >= hash) && (j == 0 || recordHash(node, j - 1) <= hash)) {
        const uint64_t child = getChildNodeAddress(node, j);
        if (!visited.insert(child).second)
          malformed("version-2 B-tree at " + hex(offset) + " reaches its node at " + hex(child) + " twice");
        if (search(getChildNode(node, j))) return true;
      }
      if (last || h > hash) return false;
      if (h == hash && visit(recordAddress(node, j))) return true;
    }
    return false;
  };
  return search(start);
}

uint64_t H5BTreeVersion2::chunkSizeWidth(uint64_t dimensions) const {
  const uint64_t fixedPart = kChunkSize + kFilterMaskSize;
  const uint64_t offsets = kScaledOffsetSize * dimensions;
  const uint64_t width = recordSize_ >= fixedPart + offsets ? recordSize_ - fixedPart - offsets : 0;
  if (width == 0 || width > 8)
    malformed("version-2 B-tree at " + hex(offset) + ": record size " + std::to_string(recordSize_) +
              " leaves no chunk size field for " + std::to_string(dimensions) + " dimensions");
  return width;
}

H5BTreeVersion2::ChunkRecord H5BTreeVersion2::findChunk(const std::vector<uint64_t>& scaledOffsets) const {
  const auto [node, record] = locateChunk(scaledOffsets, getRootNode());
  ChunkRecord result{node.readIntegerAt(record + kChunkAddress, 8), 0, 0};
  if (type_ == kFilteredChunkType) {
    const uint64_t sizeWidth = chunkSizeWidth(scaledOffsets.size());
    result.size = node.readIntegerAt(record + kChunkSize, sizeWidth);
    result.filterMask = static_cast<uint32_t>(node.readIntegerAt(record + kChunkSize + sizeWidth, kFilterMaskSize));
  }
  return result;
}

uint64_t H5BTreeVersion2::getChunkAddressByOffset(std::vector<uint64_t> offsets) const {
  return getChunkAddressByOffsetWithinInternalNode(std::move(offsets), getRootNode());
}

uint64_t H5BTreeVersion2::getChunkAddressByOffsetWithinInternalNode(std::vector<uint64_t> offsets,
                                                                    const Node& node) const {
  const auto [found, record] = locateChunk(offsets, node);
  return found.readIntegerAt(record + kChunkAddress, 8);
}

// libhdf5 orders chunk records by their scaled offsets compared element by element from
// the first dimension; the offsets are the record's last k 8-byte words, whatever the
// width of a filtered record's size field. Records are unique, so the records of child j lie
// strictly between records j - 1 and j of its parent.
std::pair<H5BTreeVersion2::Node, uint64_t> H5BTreeVersion2::locateChunk(const std::vector<uint64_t>& scaledOffsets,
                                                                        Node node) const {
  if (type_ != kChunkType && type_ != kFilteredChunkType)
    throw std::runtime_error("btree type " + std::to_string(type_) + " not supported to extract data chunks.");
  const uint64_t k = scaledOffsets.size();
  const uint64_t fixedPart = kChunkSize + (type_ == kFilteredChunkType ? kFilterMaskSize : 0);
  if (k > (recordSize_ - std::min(recordSize_, fixedPart)) / kScaledOffsetSize)
    malformed("version-2 B-tree at " + hex(offset) + ": record size " + std::to_string(recordSize_) +
              " does not fit a chunk record of type " + std::to_string(type_) + " with " + std::to_string(k) +
              " dimensions");
  const uint64_t firstOffset = recordSize_ - kScaledOffsetSize * k;
  const auto stored = [&](const Node& n, uint64_t j, uint64_t e) {
    return n.readIntegerAt(kFirstRecord + j * recordSize_ + firstOffset + kScaledOffsetSize * e, kScaledOffsetSize);
  };
  // Sign of (record a of node x - record b of node y).
  const auto compare = [&](const Node& x, uint64_t a, const Node& y, uint64_t b) {
    for (uint64_t e = 0; e < k; ++e) {
      const uint64_t first = stored(x, a, e), second = stored(y, b, e);
      if (first != second) return first < second ? -1 : 1;
    }
    return 0;
  };
  // Sign of (record j of node n - the searched offsets).
  const auto compareSearched = [&](const Node& n, uint64_t j) {
    for (uint64_t e = 0; e < k; ++e) {
      const uint64_t value = stored(n, j, e);
      if (value != scaledOffsets[e]) return value < scaledOffsets[e] ? -1 : 1;
    }
    return 0;
  };
  // The parent's records around node: a node and a record in it, or none at the root.
  struct Bound {
    Node node;
    uint64_t record = 0;
    bool set = false;
  };
  Bound lower, upper;
  // Descends one level per step, so the walk ends after at most depth + 1 nodes.
  for (;;) {
    const uint64_t n = node.numberOfRecords;
    const KeyPlacement placement(
        n, [&](uint64_t a, uint64_t b) { return compare(node, a, node, b) < 0; },
        [&](uint64_t j) {
      return (!lower.set || compare(node, j, lower.node, lower.record) > 0) &&
             (!upper.set || compare(node, j, upper.node, upper.record) < 0);
        });
    // The last record in place not above the searched one (n: none).
    uint64_t at = n;
    for (uint64_t j = 0; j < n; ++j) {
      if (!placement.inPlace(j)) continue;
      if (compareSearched(node, j) > 0) {
        if (placement.allInPlace()) break;
        continue;
      }
      at = j;
    }
    if (at < n && compareSearched(node, at) == 0) return {node, kFirstRecord + at * recordSize_};
    // The searched record lies between record at and the next, which must be in place too.
    const uint64_t next = at == n ? 0 : at + 1;
    if (next < n && !placement.inPlace(next)) {
      const bool outside = (lower.set && compare(node, next, lower.node, lower.record) <= 0) ||
                           (upper.set && compare(node, next, upper.node, upper.record) >= 0);
      throwMalformed(Node::kStructure, node.address(),
                     "record " + std::to_string(next) +
                         (outside ? " lies outside its records in the parent node"
                                  : " is out of order among the records of its node") +
                         ", so the chunk at scaled offsets " + offsetList(scaledOffsets) + " is in doubt");
    }
    if (node.depth == 0)
      throw StorageNotAllocated("chunk not found: scaled offsets " + offsetList(scaledOffsets) +
                                " in the version-2 B-tree at " + hex(offset) + ", leaf at " + hex(node.address()));
    Node child = getChildNode(node, next);
    if (at < n) lower = {node, at, true};
    if (next < n) upper = {node, next, true};
    node = std::move(child);
  }
}
