// Version-2 B-trees: the derived sizes, both searches over hand-built trees (including the
// loops and counts libhdf5 never writes), and both searches over trees libhdf5 wrote,
// checked against libhdf5's own chunk information and link names.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "h5/btree/H5BTreeVersion2.h"
#include "h5/file/Lookup3.h"
#include "h5/header/H5LinkInfoMsg.h"
#include "h5/header/H5LinkMsg.h"
#include "h5/header/H5ObjectHeader.h"
#include "h5/heap/H5FractalHeap.h"
#include "support/ByteImage.h"
#include "support/H5Writer.h"
#include "support/MetadataSeal.h"
#include "support/TestBytes.h"

using fixture::ByteImage;

namespace {

// One child pointer as node() serialises it: an 8-byte address, then the child's own record count,
// then the record total of its whole subtree. The last two take the widths passed to node(), so
// values must fit those widths.
struct Child {
  uint64_t address;
  uint64_t records;
  uint64_t total;
};

// A hand-built tree: header at 0, nodes wherever the test puts them.
class TreeImage {
 public:
  // The type and the two sizes go into the header, while type and node size also shape the nodes,
  // so a node agrees with its header unless a test edits bytes afterwards. recordSize is not
  // checked against the strings handed to node(); callers keep them equal.
  TreeImage(uint8_t type, uint64_t recordSize, uint64_t nodeSize = 512)
      : type_(type), recordSize_(recordSize), nodeSize_(nodeSize) {}

  // The fields fill bytes 0 to 33 without gaps, and the 4 bytes at 34 are put in before the
  // checksum over the first 34 is set. root, rootRecords and total are written as given, so a test
  // can state counts that its nodes do not hold.
  void header(uint64_t depth, uint64_t root, uint64_t rootRecords, uint64_t total) {
    image.putBytes(0, "BTHD").put(4, 0, 1).put(5, type_, 1).put(6, nodeSize_, 4).put(10, recordSize_, 2);
    image.put(12, depth, 2).put(14, 100, 1).put(15, 40, 1).put(16, root, 8).put(24, rootRecords, 2).put(26, total, 8);
    image.put(34, 0, 4);
    fixture::sealMetadata(image.bytes(), 0, 34);
  }
  // countWidth: N; totalWidth: T[depth] (0 for depth 1).
  void node(uint64_t position, uint64_t depth, const std::vector<std::string>& records,
            const std::vector<Child>& children = {}, uint64_t countWidth = 1, uint64_t totalWidth = 0) {
    // Signature, version 0 and type make a 6-byte prefix, which is why the tests below expect the
    // first record at node address + 6. The NUL is appended as a char because a string literal
    // would end at it.
    std::string bytes = std::string(depth > 0 ? "BTIN" : "BTLF") + '\0' + static_cast<char>(type_);
    for (const auto& r : records) bytes += r;
    for (const auto& c : children) bytes += le(c.address, 8) + le(c.records, countWidth) + le(c.total, totalWidth);
    // The length is taken before padding, since the checksum follows the last child pointer
    // directly and does not cover the zero fill up to the node size.
    const uint64_t checked = bytes.size();
    bytes.resize(nodeSize_, '\0');
    image.putBytes(position, bytes);
    // Content that leaves no room for the 4 checksum bytes stays unsealed, so sealing cannot write
    // past the node.
    if (checked + 4 <= nodeSize_) seal(position, checked);
  }
  // The checksum of a node whose records and child pointers take checked bytes.
  void seal(uint64_t position, uint64_t checked) { fixture::sealMetadata(image.bytes(), position, checked); }
  // Parses the header again on each call, so a header the reader refuses throws here, before a
  // node is looked at.
  H5BTreeVersion2 tree() const { return H5BTreeVersion2(image.file(), 0); }

  ByteImage image;

 private:
  uint8_t type_;
  uint64_t recordSize_;
  uint64_t nodeSize_;
};

// An 11-byte link name record: the 4-byte hash that orders the tree, then a 7-byte heap ID made of
// a zero byte, a 4-byte offset and a 2-byte length. The offset therefore sits at byte 5 of the
// record, where the tests read it back.
std::string linkRecord(uint32_t hash, uint64_t heapOffset = 0) {
  return le(hash, 4) + le(0, 1) + le(heapOffset, 4) + le(0, 2);
}

// Type 10 record for unfiltered chunks: address and one 8-byte scaled offset per dimension, so 8 +
// 2 * 8 = 24 bytes in two dimensions.
std::string chunkRecord10(uint64_t address, const std::vector<uint64_t>& offsets) {
  std::string bytes = le(address, 8);
  for (auto o : offsets) bytes += le(o, 8);
  return bytes;
}

// Type 11 record for filtered chunks: the stored size and filter mask stand between address and
// offsets. In two dimensions with a 3-byte size that is 8 + 3 + 4 + 16 = 31 bytes.
std::string chunkRecord11(uint64_t address, uint64_t size, uint64_t sizeWidth, uint32_t mask,
                          const std::vector<uint64_t>& offsets) {
  std::string bytes = le(address, 8) + le(size, sizeWidth) + le(mask, 4);
  for (auto o : offsets) bytes += le(o, 8);
  return bytes;
}

// These sizes follow from the header alone, so no node is written. A leaf loses 10 bytes to prefix
// and checksum: (512 - 10) / 11 gives 45 records. A child pointer at depth d takes 8 address
// bytes, the count width and the total width for d.
TEST(BTreeVersion2Sizes, LeafCapacityCountWidthAndTotalWidths) {
  struct Case {
    uint64_t nodeSize, recordSize, depth;
    uint64_t leafRecords, countWidth;
    std::vector<uint64_t> totals;
    std::vector<uint64_t> pointerSizes;  // P(1), P(2), ...
  };
  // The total width comes from the most records a child subtree can hold. For 512/11 a depth-1
  // node holds (502 - 9) / (11 + 9) = 24 records and 25 children, so 25 * 45 + 24 = 1149 records,
  // which need 2 bytes at depth 2. For 65536/8 the same sum is 3640 * 8190 + 3639 = 29815239,
  // which needs 4.
  const std::vector<Case> cases = {
      {512, 11, 0, 45, 1, {0}, {}},
      {512, 11, 3, 45, 1, {0, 0, 2, 2}, {9, 11, 11}},
      {4096, 24, 2, 170, 1, {0, 0, 2}, {9, 11}},
      {65536, 8, 2, 8190, 2, {0, 0, 4}, {10, 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.nodeSize) + "/" + std::to_string(c.recordSize) + "/" + std::to_string(c.depth));
    TreeImage t(5, c.recordSize, c.nodeSize);
    t.header(c.depth, 4096, 0, 0);
    const auto tree = t.tree();
    EXPECT_EQ(tree.maximumLeafRecords(), c.leafRecords);
    EXPECT_EQ(tree.getSizeOfTotalNumberOfRecordsForChildNode(), c.totals);
    // Starts at depth 1 because leaves have no child pointers; pointerSizes[0] belongs to depth 1.
    for (uint64_t d = 1; d <= c.depth; ++d) EXPECT_EQ(tree.getSizeOfChildPointerMultiplet(d), c.pointerSizes[d - 1]);
  }
  // Values on both sides of a byte boundary. Zero still takes one byte, and the largest 64-bit
  // value takes eight.
  const std::vector<std::pair<uint64_t, uint64_t>> widths = {{0, 1},     {1, 1},     {255, 1},         {256, 2},
                                                             {65535, 2}, {65536, 3}, {~uint64_t{0}, 8}};
  for (const auto& [value, width] : widths)
    EXPECT_EQ(H5BTreeVersion2::getNumberOfBytesNeededToStoreValue(value), width) << value;
}

TEST(BTreeVersion2Sizes, HeadersThatDescribeNoTreeAreRefused) {
  struct Case {
    std::string name;
    uint64_t nodeSize, recordSize, depth;
    std::string message;
  };
  // Each case fails at a different step. Record size 0 would be a divisor. Node size 20 leaves 10
  // bytes for an 11-byte record. Node size 30 leaves 20, enough for one leaf record, but an
  // internal node has 20 - 9 = 11 bytes to share between a record and its extra 9-byte pointer,
  // which together need 20. Depth 65 is one past the limit.
  const std::vector<Case> cases = {
      {"record size 0", 512, 0, 0, "malformed file: version-2 B-tree at 0x0: node size 512 holds no record of 0 bytes"},
      {"node smaller than one record", 20, 11, 0,
       "malformed file: version-2 B-tree at 0x0: node size 20 holds no record of 11 bytes"},
      {"internal node holding no record", 30, 11, 2,
       "malformed file: version-2 B-tree at 0x0: node size 30 holds no internal record at depth 1"},
      {"depth beyond the bound", 512, 11, 65, "malformed file: version-2 B-tree at 0x0: depth 65 exceeds 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeImage t(5, c.recordSize, c.nodeSize);
    t.header(c.depth, 4096, 0, 0);
    expectThrowWith<MalformedFileError>([&] { t.tree(); }, c.message);
  }
  ByteImage truncated;
  // The explicit length keeps the NUL version byte in the string; without it the image would end
  // after the signature and the failing field would be another one.
  truncated.putBytes(0, std::string("BTHD\0", 5));  // signature and version, then the end
  expectThrowWith<MalformedFileError>([&] { H5BTreeVersion2(truncated.file(), 0); },
                                      "malformed file: version-2 B-tree at 0x0: field at +0x5");
}

// Depth 1: root [100, 200] over leaves [50, 60], [150], [250, 0x80000000].
TreeImage linkTreeDepth1() {
  // The total of 7 is the 2 root records plus 2, 1 and 2 in the leaves. The hash 0x80000000 has
  // its top bit set, so a signed comparison would place it below 50 and miss it.
  TreeImage t(5, 11);
  t.header(1, 512, 2, 7);
  t.node(512, 1, {linkRecord(100), linkRecord(200)}, {{1024, 2, 0}, {1536, 1, 0}, {2048, 2, 0}});
  t.node(1024, 0, {linkRecord(50), linkRecord(60)});
  t.node(1536, 0, {linkRecord(150)});
  t.node(2048, 0, {linkRecord(250), linkRecord(0x80000000u)});
  return t;
}

TEST(BTreeVersion2LinkSearch, FirstRecordWithTheHash) {
  const TreeImage t = linkTreeDepth1();
  const auto tree = t.tree();
  const auto root = tree.getRootNode();
  // A record's address is its node's address + 6 for the prefix + 11 for each record before it.
  const std::vector<std::pair<uint32_t, uint64_t>> found = {{50, 1024 + 6},
                                                            {60, 1024 + 6 + 11},
                                                            {100, 512 + 6} /* internal record, no leaf visited */,
                                                            {150, 1536 + 6},
                                                            {200, 512 + 6 + 11},
                                                            {250, 2048 + 6},
                                                            {0x80000000u, 2048 + 6 + 11}};
  for (const auto& [hash, address] : found) {
    SCOPED_TRACE(hash);
    EXPECT_EQ(tree.getRecordAddressWithinInternalNodeFromLinkHash(hash, root), address);
  }
  // The misses cover the gaps: below the first record, between two records of a leaf, before a
  // leaf's first record, just above a root record, on both sides of the top-bit hash, and the
  // largest hash.
  for (uint32_t missing : {0u, 55u, 120u, 201u, 0x7fffffffu, 0x80000001u, 0xffffffffu}) {
    SCOPED_TRACE(missing);
    expectThrowWith<std::out_of_range>([&] { tree.getRecordAddressWithinInternalNodeFromLinkHash(missing, root); },
                                       "hash not found");
  }
}

TEST(BTreeVersion2LinkSearch, EveryRecordWithTheHashInKeyOrder) {
  // Equal hashes spread over an internal node's records and the children between them.
  TreeImage t(5, 11);
  // The heap offsets number the 8 records 0 to 7 in key order, so the list of offsets seen shows
  // the order of the walk. Hash 100 occurs in all three leaves and in both root records, so a walk
  // that follows a single child would lose some.
  t.header(1, 512, 2, 8);
  t.node(512, 1, {linkRecord(100, 2), linkRecord(100, 4)}, {{1024, 2, 0}, {1536, 1, 0}, {2048, 3, 0}});
  t.node(1024, 0, {linkRecord(50, 0), linkRecord(100, 1)});
  t.node(1536, 0, {linkRecord(100, 3)});
  t.node(2048, 0, {linkRecord(100, 5), linkRecord(100, 6), linkRecord(300, 7)});
  const auto tree = t.tree();
  // Collects the heap offsets of the matching records until stopAt is seen. No record has offset
  // 99, so passing 99 lets the walk run to its end.
  const auto heapOffsets = [&](uint32_t hash, uint64_t stopAt) {
    std::vector<uint64_t> seen;
    const bool stopped = tree.forEachRecordWithHash(hash, [&](uint64_t record) {
      seen.push_back(H5Object(t.image.file(), record).readIntegerAt(5, 4));
      return seen.back() == stopAt;
    });
    // The walk must return true exactly when the callback ended it, and false when it ran out of
    // records or found none.
    EXPECT_EQ(stopped, seen.size() > 0 && seen.back() == stopAt);
    return seen;
  };
  EXPECT_EQ(heapOffsets(100, 99), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(heapOffsets(100, 3), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(heapOffsets(50, 99), (std::vector<uint64_t>{0}));
  EXPECT_EQ(heapOffsets(300, 99), (std::vector<uint64_t>{7}));
  // 200 lies between two records of the last leaf and 7 lies below the whole tree; neither may
  // call the callback.
  EXPECT_TRUE(heapOffsets(200, 99).empty());
  EXPECT_TRUE(heapOffsets(7, 99).empty());
}

TEST(BTreeVersion2Faults, LoopsAndCountsEnd) {
  {
    SCOPED_TRACE("child pointing at its own node");
    TreeImage t(5, 11);
    t.header(2, 512, 1, 3);
    // Both children name the root itself, so whichever side the search takes leads back to 0x200.
    // The total width is 2 because that is what these sizes give at depth 2.
    t.node(512, 2, {linkRecord(100)}, {{512, 1, 1}, {512, 1, 1}}, 1, 2);
    const auto tree = t.tree();
    expectThrowWith<MalformedFileError>([&] { tree.forEachRecordWithHash(100, [](uint64_t) { return false; }); },
                                        "malformed file: version-2 B-tree at 0x0 reaches its node at 0x200 twice");
    // The first-match search is the same walk and refuses the loop too.
    expectThrowWith<MalformedFileError>(
        [&] { tree.getRecordAddressWithinInternalNodeFromLinkHash(5, tree.getRootNode()); },
        "malformed file: version-2 B-tree at 0x0 reaches its node at 0x200 twice");
  }
  {
    SCOPED_TRACE("root records beyond the node size");
    TreeImage t(5, 11);
    // 46 is one more than the 45 records a 512-byte leaf can hold.
    t.header(0, 512, 46, 46);
    // Sealed over its 6-byte prefix alone. The expected message is about the count, so the count
    // has to be refused before a checksum is looked for behind 46 records.
    t.node(512, 0, {});
    expectThrowWith<MalformedFileError>(
        [&] { t.tree().getRootNode(); },
        "malformed file: version-2 B-tree node at 0x200: 46 records at depth 0 exceed its node size 512");
  }
  {
    SCOPED_TRACE("child records beyond the node size");
    TreeImage t(5, 11);
    t.header(1, 512, 1, 3);
    // A count of 200 fits the 1-byte count field but not a leaf of 45. The expected message stops
    // before the address because the hash of "x" decides which of the two leaves is reached.
    t.node(512, 1, {linkRecord(100)}, {{1024, 200, 0}, {1536, 200, 0}});
    t.node(1024, 0, {});
    t.node(1536, 0, {});
    expectThrowWith<MalformedFileError>([&] { t.tree().getLinkAddressByName("x"); },
                                        "malformed file: version-2 B-tree node at 0x");
  }
  {
    SCOPED_TRACE("internal node records beyond the node size");
    TreeImage t(5, 11);
    // 25 records need 26 pointers: 6 + 25 * 11 + 26 * 9 + 4 = 519 bytes, 7 more than the node has.
    t.header(1, 512, 25, 100);
    t.node(512, 1, {});
    expectThrowWith<MalformedFileError>(
        [&] { t.tree().getRootNode(); },
        "malformed file: version-2 B-tree node at 0x200: 25 records at depth 1 exceed its node size 512");
    // The largest count that fits: 6 + 24 * 11 + 25 * 9 = 495 bytes, 499 with the checksum. node()
    // sealed the empty node right after its prefix, so it has to be sealed again at the end that
    // 24 records imply.
    TreeImage fits(5, 11);
    fits.header(1, 512, 24, 100);
    fits.node(512, 1, {});
    fits.seal(512, 6 + 24 * 11 + 25 * 9);  // 24 records, 25 child pointers of 8 + 1 bytes
    EXPECT_EQ(fits.tree().getRootNode().numberOfRecords, 24u);
  }
  {
    SCOPED_TRACE("node beyond the end of the file");
    TreeImage t(5, 11);
    // A 512-byte node at 400 would end at 912, beyond the 600 bytes the image is set to, so no
    // node has to be written.
    t.header(0, 400, 1, 1);
    t.image.resize(600);
    expectThrowWith<MalformedFileError>([&] { t.tree().getRootNode(); },
                                        "malformed file: version-2 B-tree node (512 bytes at offset 0x190)");
  }
  {
    SCOPED_TRACE("undefined child address");
    TreeImage t(5, 11);
    t.header(1, 512, 1, 3);
    // Hash 5 is below 100, so the search takes the first child, whose address is undefined. The
    // error is a std::out_of_range like a missing hash, and the message is what tells them apart.
    t.node(512, 1, {linkRecord(100)}, {{kUndefinedAddress, 1, 0}, {1536, 1, 0}});
    expectThrowWith<std::out_of_range>(
        [&] { t.tree().getRecordAddressWithinInternalNodeFromLinkHash(5, t.tree().getRootNode()); },
        "object pointing to invalid address");
  }
}

// A node is the tree's own: the signature of its depth, version 0 and the header's record type,
// each sealed so that the field itself is what refuses it; a changed byte unsealed is refused too.
TEST(BTreeVersion2Faults, NodesThatAreNotTheTreesOwn) {
  struct Case {
    std::string name;
    uint64_t position;  // in the leaf at 512
    char value;
    bool reseal;
    std::string message;
  };
  // Positions 3, 4 and 5 are the last signature letter, the version and the record type, while 6
  // is the first byte of the record's hash. The value 10 is a valid type for other trees, so it is
  // refused for differing from the header.
  const std::vector<Case> cases = {
      {"another signature at depth 0", 3, 'N', true,
       "malformed file: no version-2 B-tree node (signature BTLF) at 0x200"},
      {"version 1", 4, 1, true, "version-2 B-tree node version 1 not supported."},
      {"record type of another tree", 5, 10, true,
       "malformed file: version-2 B-tree node at 0x200 has record type 10, its tree 5"},
      {"a record's byte, unsealed", 6, 7, false, "malformed file: version-2 B-tree node at 0x200 has checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeImage t(5, 11);
    t.header(0, 512, 1, 1);
    t.node(512, 0, {linkRecord(100)});
    // Written after node() has sealed the leaf, so the checksum is stale until the next step
    // renews it.
    t.image.bytes().at(512 + c.position) = c.value;
    // Covers the prefix and one record. Without it the checksum would fail and hide the field
    // under test.
    if (c.reseal) t.seal(512, 6 + 11);
    // An unsupported version is expected as a std::runtime_error and the other faults as
    // MalformedFileError, so the message picks the type to check.
    if (c.message.find("not supported.") != std::string::npos)
      expectThrowWith<std::runtime_error>([&] { t.tree().getRootNode(); }, c.message);
    else
      expectThrowWith<MalformedFileError>([&] { t.tree().getRootNode(); }, c.message);
  }
}

// Chunk records of a 2-D dataset in both record types, at the same positions.
// Depth 1: root (1, 0) over leaves [(0, 0), (0, 1)] and [(1, 1), (2, 0)].
TreeImage chunkTree(uint8_t type) {
  // Type 11 gets a size of a tenth of the address and mask 0x5, so a test can work out the
  // expected size from the address it finds: 7000 gives 700.
  const auto record = [type](uint64_t address, std::vector<uint64_t> offsets) {
    return type == 10 ? chunkRecord10(address, offsets) : chunkRecord11(address, address / 10, 3, 0x5, offsets);
  };
  // The record sizes must match what the two record builders produce in two dimensions: 24 and 31
  // bytes.
  TreeImage t(type, type == 10 ? 24 : 31);
  t.header(1, 512, 1, 5);
  t.node(512, 1, {record(7000, {1, 0})}, {{1024, 2, 0}, {1536, 2, 0}});
  t.node(1024, 0, {record(5000, {0, 0}), record(6000, {0, 1})});
  t.node(1536, 0, {record(8000, {1, 1}), record(9000, {2, 0})});
  return t;
}

// The root record (1, 0) separates (0, 1) from (1, 1) only when the first dimension is compared
// first. With the last one leading, (0, 1) would sort after (1, 0) and be sought in the wrong
// leaf.
TEST(BTreeVersion2ChunkSearch, FirstDimensionMostSignificant) {
  for (uint8_t type : {uint8_t{10}, uint8_t{11}}) {
    SCOPED_TRACE(static_cast<int>(type));
    const TreeImage t = chunkTree(type);
    const auto tree = t.tree();
    const std::vector<std::pair<std::vector<uint64_t>, uint64_t>> found = {
        {{0, 0}, 5000}, {{0, 1}, 6000}, {{1, 0}, 7000}, {{1, 1}, 8000}, {{2, 0}, 9000}};
    for (const auto& [offsets, address] : found) {
      SCOPED_TRACE(::testing::PrintToString(offsets));
      const auto chunk = tree.findChunk(offsets);
      EXPECT_EQ(chunk.address, address);
      EXPECT_EQ(tree.getChunkAddressByOffset(offsets), address);
      // Type 10 records store neither size nor mask, and both must then read as 0.
      EXPECT_EQ(chunk.size, type == 11 ? address / 10 : 0);
      EXPECT_EQ(chunk.filterMask, type == 11 ? 5u : 0u);
    }
    // (0, 7) has to go left of (1, 0) despite its large second offset; the others end in gaps
    // within a leaf or past its last record.
    for (const std::vector<uint64_t>& missing : {std::vector<uint64_t>{0, 2}, {1, 2}, {2, 1}, {3, 0}, {0, 7}, {9, 9}}) {
      SCOPED_TRACE(::testing::PrintToString(missing));
      expectThrowWith<std::out_of_range>([&] { tree.findChunk(missing); }, "chunk not found");
    }
    // An empty offset vector compares nothing: the root's first record matches.
    EXPECT_EQ(tree.getChunkAddressByOffsetWithinInternalNode({}, tree.getRootNode()), 7000u);
    // Four offsets alone take 32 bytes, more than either record size, so reading them would run
    // into the next record.
    expectThrowWith<MalformedFileError>(
        [&] {
      tree.findChunk({0, 0, 0, 0});
        },
        "malformed file: version-2 B-tree at 0x0: record size");
    // The width of the size field is what the record has left: 31 - 8 - 4 - 16 = 3 bytes for two
    // dimensions. With one dimension 11 bytes would be left, more than a 64-bit size can take.
    if (type == 11) {
      expectThrowWith<MalformedFileError>(
          [&] { tree.findChunk({0}); },
          "malformed file: version-2 B-tree at 0x0: record size 31 leaves no chunk size field for 1 dimensions");
    }
  }
}

TEST(BTreeVersion2ChunkSearch, OtherTreeTypesAreRefused) {
  const TreeImage t = linkTreeDepth1();
  expectThrowWith<std::runtime_error>([&] { t.tree().findChunk({0}); },
                                      "btree type 5 not supported to extract data chunks.");
  // std::out_of_range is a logic_error, not a runtime_error, so the two handlers never overlap.
  // The searches report a missing chunk as out_of_range, and a refused type must stay distinct
  // from that.
  try {
    t.tree().getChunkAddressByOffset({0});
  } catch (const std::out_of_range&) {
    ADD_FAILURE() << "a refused type must not read as a missing chunk";
  } catch (const std::runtime_error&) {
  }
}

// The B-tree address from a dataset's layout message (version 4, chunk index type 5).
uint64_t btreeAddressOfDataset(const FileSpan& file, uint64_t headerAddress) {
  const H5ObjectHeader header(file, headerAddress);
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const auto message = header.headerMessage(i);
    if (message.type != H5ObjectHeader::kDataLayoutType) continue;
    const H5Object& layout = message.object;
    EXPECT_EQ(layout.readIntegerAt(0, 1), 4u) << "layout version";
    EXPECT_EQ(layout.readIntegerAt(1, 1), 2u) << "chunked";
    const uint64_t rank = layout.readIntegerAt(3, 1);
    const uint64_t width = layout.readIntegerAt(4, 1);
    // The dimension fields start at byte 5 and take width bytes each, so the index type follows
    // them. With 3 fields of 1 byte it is at 8.
    const uint64_t indexType = 5 + rank * width;
    EXPECT_EQ(layout.readIntegerAt(indexType, 1), 5u) << "version-2 B-tree chunk index";
    // Skips the index type byte, the 4-byte node size and the split and merge percentages to reach
    // the address, at 15 in the same example.
    return layout.readIntegerAt(indexType + 1 + 4 + 1 + 1, 8);
  }
  ADD_FAILURE() << "no layout message";
  // ADD_FAILURE records the failure but does not leave the function, so a value must still be
  // returned.
  return kUndefinedAddress;
}

// Asks libhdf5 for the address of the object's header, so the reader under test starts from a
// position it did not work out itself.
uint64_t objectAddress(const std::string& path, const std::string& object) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  H5O_info_t info{};
  H5Oget_info_by_name2(file, object.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT);
  H5Fclose(file);
  return info.addr;
}

// dims and chunk are in elements and need the same number of entries. expectType is 10 without a
// filter and 11 with one.
struct WrittenChunks {
  std::string name;
  std::vector<uint64_t> dims, chunk;
  fixture::Filter filter;
  uint8_t expectType;
};

class WrittenChunkTree : public ::testing::TestWithParam<WrittenChunks> {};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WrittenChunks; failures then show the case name.
void PrintTo(const WrittenChunks& c, std::ostream* os) { *os << c.name; }

TEST_P(WrittenChunkTree, EveryChunkOfLibhdf5IsFound) {
  const auto& c = GetParam();
  fixture::TempDir dir;
  const std::string path = dir.file("chunks.h5");
  uint64_t elements = 1;
  for (auto d : c.dims) elements *= d;
  // Two bytes per element, low byte first, to match the u16 dataset type.
  std::vector<char> data(elements * 2);
  for (uint64_t i = 0; i < elements; ++i) {
    data[2 * i] = static_cast<char>(i & 0xff);
    data[2 * i + 1] = static_cast<char>((i >> 8) & 0xff);
  }
  {
    // The inner block destroys the writer before the file is read back.
    fixture::H5Writer writer(path, fixture::Format::Latest);
    fixture::DatasetOptions options;
    options.layout = fixture::Layout::Chunked;
    options.chunk = c.chunk;
    // -1 makes a dimension unlimited. In its latest format libhdf5 uses a version-2 B-tree index
    // when more than one dimension is unlimited; with just one it picks another index, and
    // btreeAddressOfDataset would report the wrong type.
    options.maxDims.assign(c.dims.size(), -1);
    options.filter = c.filter;
    writer.dataset("/d", fixture::u16(), c.dims, data, options);
  }
  const auto bytes = fixture::readFileBytes(path);
  const FileSpan file(bytes.data(), bytes.size());
  const H5BTreeVersion2 tree(file, btreeAddressOfDataset(file, objectAddress(path, "/d")));
  EXPECT_EQ(tree.type(), c.expectType);
  EXPECT_GE(tree.depth(), 1u) << "the case must exercise internal nodes";

  const auto chunks = fixture::chunkInfoWithLibhdf5(path, "/d");
  ASSERT_EQ(tree.getNumberOfRecords(), chunks.size());
  std::set<std::vector<uint64_t>> present;
  for (const auto& info : chunks) {
    std::vector<uint64_t> scaled;
    // libhdf5 reports offsets in elements, while the tree's records hold chunk grid positions:
    // with 3 x 4 chunks, (39, 48) becomes (13, 12).
    for (size_t d = 0; d < info.offset.size(); ++d) scaled.push_back(info.offset[d] / c.chunk[d]);
    present.insert(scaled);
    SCOPED_TRACE(::testing::PrintToString(scaled));
    const auto record = tree.findChunk(scaled);
    EXPECT_EQ(record.address, info.address);
    EXPECT_EQ(record.filterMask, info.filterMask);
    // libhdf5 gives a size for unfiltered chunks too, but type 10 records have no such field, so 0
    // is expected there.
    EXPECT_EQ(record.size, c.expectType == 11 ? info.size : 0);
  }
  // Just outside the grid in each dimension.
  for (size_t d = 0; d < c.dims.size(); ++d) {
    std::vector<uint64_t> outside(c.dims.size(), 0);
    // Rounds up to the number of chunks in this dimension, which is the first unused index: (40 +
    // 3 - 1) / 3 = 14, with 0 to 13 in use. The other positions stay 0, so one dimension alone
    // causes the miss.
    outside[d] = (c.dims[d] + c.chunk[d] - 1) / c.chunk[d];
    ASSERT_EQ(present.count(outside), 0u);
    expectThrowWith<std::out_of_range>([&] { tree.findChunk(outside); }, "chunk not found");
  }
}

// The 2-D grids have 14 * 13 = 182 chunks and the 3-D one 30 * 3 * 5 = 450. The counts matter
// because the test demands a depth of at least 1; a much smaller grid could fit in a single leaf.
INSTANTIATE_TEST_SUITE_P(
    Latest, WrittenChunkTree,
    ::testing::Values(WrittenChunks{"grid_2d_unfiltered", {40, 50}, {3, 4}, fixture::Filter::None, 10},
                      WrittenChunks{"grid_2d_lz4", {40, 50}, {3, 4}, fixture::Filter::Lz4, 11},
                      WrittenChunks{"frames_3d_bitshuffle", {30, 20, 24}, {1, 7, 5}, fixture::Filter::Bitshuffle, 11}),
    [](const auto& param) { return param.param.name; });

// A dense group written by libhdf5: every link name is found by its hash, and its record
// leads to a link message of that name.
TEST(BTreeVersion2WrittenLinks, EveryNameOfADenseGroupIsFound) {
  fixture::TempDir dir;
  const std::string path = dir.file("dense.h5");
  std::vector<std::string> names;
  {
    fixture::H5Writer writer(path, fixture::Format::Latest);
    writer.group("/g");
    for (int i = 0; i < 2000; ++i) {
      // 7919 shares no factor with 100000, so the 2000 names are distinct while their numbers come
      // out of order: i = 13 gives 102947 and so link_2947.
      names.push_back("link_" + std::to_string(i * 7919 % 100000));
      writer.softLink("/g/" + names.back(), "/target_" + std::to_string(i));
    }
  }
  const auto bytes = fixture::readFileBytes(path);
  const FileSpan file(bytes.data(), bytes.size());
  const H5ObjectHeader group(file, objectAddress(path, "/g"));
  std::optional<H5LinkInfoMsg> info;
  for (int i = 0; i < group.numberOfMessages(); ++i)
    if (group.headerMessage(i).type == H5ObjectHeader::kLinkInfoType) info.emplace(group.headerMessage(i).object);
  // ASSERT leaves the test here, before the empty optional would be dereferenced below.
  ASSERT_TRUE(info.has_value());
  const H5BTreeVersion2 tree(file, info->getBTreeAddress());
  const H5FractalHeap heap(file, info->getFractalHeapAddress());
  EXPECT_EQ(tree.type(), H5BTreeVersion2::kLinkNameType);
  EXPECT_EQ(tree.getNumberOfRecords(), names.size());
  EXPECT_GE(tree.depth(), 1u);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const uint64_t record = tree.getLinkAddressByName(names[i]);
    // The record starts with the lookup3 hash of the name, computed with initial value 0; the same
    // value drives the search.
    EXPECT_EQ(H5Object(file, record).readIntegerAt(0, 4), JenkinsLookup3Checksum(names[i], 0));
    int matches = 0;
    // A hash alone does not prove a name, so the link message behind the record is read from the
    // heap and its name compared. Returning false keeps the walk going over further records with
    // this hash.
    tree.forEachRecordWithHash(JenkinsLookup3Checksum(names[i], 0), [&](uint64_t address) {
      const H5LinkMsg link(heap.getHeapObject(H5Object(file, address).readIntegerAt(5, 4)));
      matches += link.linkName() == names[i];
      // Checked for each record with the hash, not just the one whose name matches, so this also
      // requires that no two of the names share a hash. A changed name list with a collision would
      // fail here.
      EXPECT_EQ(link.targetPath(), "/target_" + std::to_string(i));
      return false;
    });
    EXPECT_EQ(matches, 1);
  }
  // A missing name shows up as a missing hash, which relies on this name's hash differing from
  // those of the 2000 links.
  expectThrowWith<std::out_of_range>([&] { tree.getLinkAddressByName("not_a_link"); }, "hash not found");
}

}  // namespace
