#include "h5/chunks/H5BTreeV1ChunkIndex.h"

#include <stdexcept>
#include <string>

#include "h5/btree/H5BLinkNode.h"
#include "h5/btree/KeyPlacement.h"
#include "h5/file/FormatErrors.h"

namespace {

// Version-1 B-tree chunk keys (HDF5 file format, "Version 1 B-trees", raw data chunk nodes):
// chunk size (4 bytes), filter mask (4 bytes), D offsets of 8 bytes in elements; each key
// is followed by the child address (in a leaf, the chunk's).
constexpr uint8_t kChunkNodeType = 1;
constexpr uint64_t kKeyChunkSize = 0;   // 4 bytes: bytes stored
constexpr uint64_t kKeyFilterMask = 4;  // 4 bytes: bit k set when filter k was skipped
constexpr uint64_t kKeyOffsets = 8;     // D offsets of 8 bytes
constexpr uint64_t kAddressWidth = 8;   // the child address after each key

// The keys and children of one chunk node of a version-1 B-tree with offsets offsets per key.
class ChunkNode {
 public:
  ChunkNode(const H5BLinkNode& node, uint64_t offsets) : node_(node), offsets_(offsets) {
    if (node.nodeType() != kChunkNodeType)
      throw MalformedFileError("malformed file: B-tree node at " + hex(node.address()) + " of type " +
                               std::to_string(node.nodeType()) + " in a chunk index");
    // entries children and entries + 1 keys.
    node.bytesAt(H5BLinkNode::kFirstKey, entries() * stride() + keySize(), "chunk B-tree node keys");
  }
  uint64_t entries() const { return node_.entriesUsed(); }
  uint8_t level() const { return node_.nodeLevel(); }
  uint32_t chunkSize(uint64_t i) const { return static_cast<uint32_t>(node_.readIntegerAt(key(i) + kKeyChunkSize, 4)); }
  uint32_t filterMask(uint64_t i) const {
    return static_cast<uint32_t>(node_.readIntegerAt(key(i) + kKeyFilterMask, 4));
  }
  uint64_t offset(uint64_t i, uint64_t d) const { return node_.readIntegerAt(key(i) + kKeyOffsets + 8 * d, 8); }
  uint64_t child(uint64_t i) const { return node_.readIntegerAt(key(i) + keySize(), kAddressWidth); }
  // Key i against target, the first offset most significant: <0, 0 or >0.
  int compare(uint64_t i, const std::vector<uint64_t>& target) const {
    for (uint64_t d = 0; d < offsets_; ++d) {
      const uint64_t value = offset(i, d);
      if (value != target[d]) return value < target[d] ? -1 : 1;
    }
    return 0;
  }
  std::vector<uint64_t> keyOffsets(uint64_t i) const {
    std::vector<uint64_t> values(offsets_);
    for (uint64_t d = 0; d < offsets_; ++d) values[d] = offset(i, d);
    return values;
  }
  // Which keys are in place: strictly increasing, and inside [lower, upper], the keys around
  // this node in its parent (empty at the root).
  KeyPlacement placement(const std::vector<uint64_t>& lower, const std::vector<uint64_t>& upper) const {
    return KeyPlacement(
        entries() + 1, [this](uint64_t a, uint64_t b) { return compareKeys(a, b) < 0; },
        [&](uint64_t i) {
      return (lower.empty() || compare(i, lower) >= 0) && (upper.empty() || compare(i, upper) <= 0);
        });
  }
  // MalformedFileError: the lookup of target depends on key k, which is out of place.
  [[noreturn]] void throwInDoubt(uint64_t k, const std::vector<uint64_t>& target, const std::vector<uint64_t>& lower,
                                 const std::vector<uint64_t>& upper) const {
    const bool outside = (!lower.empty() && compare(k, lower) < 0) || (!upper.empty() && compare(k, upper) > 0);
    node_.throwKeyOrder(k, std::string(outside ? "lies outside its keys in the parent node"
                                               : "is out of order among the keys of its node") +
                               ", so the chunk at " + offsetList(target) + " is in doubt");
  }

 private:
  int compareKeys(uint64_t a, uint64_t b) const {
    for (uint64_t d = 0; d < offsets_; ++d) {
      const uint64_t first = offset(a, d), second = offset(b, d);
      if (first != second) return first < second ? -1 : 1;
    }
    return 0;
  }
  uint64_t keySize() const { return kKeyOffsets + 8 * offsets_; }
  uint64_t stride() const { return keySize() + kAddressWidth; }
  uint64_t key(uint64_t i) const { return H5BLinkNode::kFirstKey + i * stride(); }

  const H5BLinkNode& node_;
  uint64_t offsets_;
};

}  // namespace

H5BTreeV1ChunkIndex::Chunk H5BTreeV1ChunkIndex::find(const std::vector<uint64_t>& offsets) const {
  const auto notFound = [&] {
    throw StorageNotAllocated("Not found: chunk at " + offsetList(offsets) + " in the version-1 B-tree at " +
                              hex(root_));
  };
  H5BLinkNode node(file_, root_);
  std::vector<uint64_t> lower, upper;  // the keys around node in its parent
  // Each step goes one level down, so the walk ends after at most 255 steps.
  for (;;) {
    const ChunkNode keys(node, offsets.size());
    const KeyPlacement placement = keys.placement(lower, upper);
    const uint64_t n = keys.entries();
    // The last key in place not above the target (n + 1: none). Keys in place increase, so
    // the chunk lies from it up to the next key, which must be in place too.
    uint64_t at = n + 1;
    for (uint64_t i = 0; i <= n; ++i) {
      if (!placement.inPlace(i)) continue;
      if (keys.compare(i, offsets) > 0) {
        if (placement.allInPlace()) break;
        continue;
      }
      at = i;
    }
    // Child i holds the chunks from key i up to key i + 1; in a leaf, key i is chunk i's own.
    if (keys.level() == 0 && at < n && keys.compare(at, offsets) == 0)
      return Chunk{keys.child(at), keys.chunkSize(at), keys.filterMask(at)};
    const uint64_t next = at > n ? 0 : at + 1;
    if (next <= n && !placement.inPlace(next)) keys.throwInDoubt(next, offsets, lower, upper);
    if (keys.level() == 0 || at >= n) notFound();
    const H5BLinkNode child(file_, keys.child(at));
    if (child.nodeLevel() + 1 != keys.level())
      throw MalformedFileError("malformed file: B-tree node at " + hex(child.address()) + " of level " +
                               std::to_string(child.nodeLevel()) + " below a node of level " +
                               std::to_string(keys.level()));
    child.requireChildren();
    lower = keys.keyOffsets(at);
    upper = keys.keyOffsets(at + 1);
    node = child;
  }
}
