// Damaged chunk indexes and group structures as the host meets them, in files libhdf5 wrote:
// a damaged structure refuses the frames whose lookups reach it (-2) and no others, never
// delivering another frame's pixels; the same damage with its checksum recomputed is read
// as what it says, and never crashes the module. Where each element, block, page and node
// lies is found through the reader's own views and libhdf5's chunk information.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DatasetMessages.h"
#include "PluginTestSupport.h"
#include "h5/btree/H5BLinkNode.h"
#include "h5/btree/H5BTreeVersion2.h"
#include "h5/chunks/H5ExtensibleArrayHeader.h"
#include "h5/chunks/H5FixedArrayHeader.h"
#include "h5/file/FileSpan.h"
#include "h5/header/H5SymbolTableMsg.h"
#include "h5/names/H5SymbolTableNode.h"
#include "support/H5Writer.h"
#include "support/HostModule.h"
#include "support/HostRun.h"
#include "support/IsolatedCases.h"
#include "support/MetadataSeal.h"

namespace {

using namespace fixture;

constexpr const char* kFramesPath = "/entry/data/data";
constexpr const char* kDetectorSpecific = "/entry/instrument/detector/detectorSpecific";

const host::HostModule& module() {
  static host::HostModule loaded;
  return loaded;
}

enum class Index {
  FixedArray,
  PagedFixedArray,
  ExtensibleArray,
  SecondaryBlocks,
  BTreeV1Earliest,
  BTreeV1V108,
  BTreeV2,  // two unlimited dimensions: a version-2 B-tree, a root over leaves
};

// One data file of frames, one chunk per frame, no filter, no masked pixel.
SeriesOptions seriesOf(Index index) {
  SeriesOptions setup;
  setup.format = index == Index::BTreeV1V108       ? Format::V108
                 : index == Index::BTreeV1Earliest ? Format::Earliest
                                                   : Format::Latest;
  setup.dataFormat = setup.format;
  setup.filter = Filter::None;
  setup.frameStorage.layout = Layout::Chunked;
  setup.mask = [](int, int) -> uint64_t { return 0; };
  setup.nx = 12;
  setup.ny = 4;
  switch (index) {
    case Index::FixedArray: setup.frames = 8; break;
    case Index::PagedFixedArray:  // above 1024 chunks: pages of 1024 elements
      setup.frames = 1100;
      setup.nx = setup.ny = 1;
      setup.pixel = [](int frame, int, int) { return static_cast<uint64_t>(frame); };
      break;
    case Index::ExtensibleArray:  // 4 elements in the index block, the rest in data blocks
      setup.frames = 40;
      setup.frameStorage.maxDims = {-1, 4, 12};
      break;
    case Index::SecondaryBlocks:  // data blocks listed in secondary blocks past the first 244 elements
      setup.frames = 2000;
      setup.nx = setup.ny = 1;
      setup.pixel = [](int frame, int, int) { return static_cast<uint64_t>(frame); };
      setup.frameStorage.maxDims = {-1, 1, 1};
      break;
    case Index::BTreeV1Earliest:
    case Index::BTreeV1V108:  // more chunks than one node holds: a root over leaves
      setup.frames = 100;
      break;
    case Index::BTreeV2:  // leaves of at most 63 records: a root with several records
      setup.frames = 200;
      setup.frameStorage.maxDims = {-1, -1, 12};
      break;
  }
  setup.framesPerFile = setup.frames;
  return setup;
}

std::vector<int32_t> framesToRead(Index index, int frames) {
  if (index == Index::PagedFixedArray) return {1, 2, 1024, 1025, 1026, 1031, 1100};
  if (index == Index::SecondaryBlocks) return {1, 4, 5, 100, 244, 245, 246, 500, 1000, 1500, 2000};
  return hostrun::framesOneTo(frames);
}

// A written file's bytes, changed in place, with the reader's views of them.
struct Image {
  std::vector<char> bytes;
  uint64_t index = 0;                       // the frames' chunk index (layout message)
  uint64_t keyOffsets = 0;                  // offsets per version-1 B-tree key (rank + 1)
  std::map<uint64_t, uint64_t> chunkFrame;  // chunk address -> frame number, from libhdf5
  std::vector<int32_t> frames;              // the frames the host reads

  FileSpan span() const { return FileSpan(bytes.data(), bytes.size()); }
  uint64_t get(uint64_t at, int width) const {
    uint64_t value = 0;
    for (int i = width; i-- > 0;)
      value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<uint64_t>(i)));
    return value;
  }
  void put(uint64_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
      bytes.at(at + static_cast<uint64_t>(i)) = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  std::set<int32_t> all() const { return {frames.begin(), frames.end()}; }

  // Arrays: where frame n's element lies, and the frames read whose elements share its block or page.
  H5ChunkArrayElementPlace place(int32_t frame) const {
    const auto chunk = static_cast<uint64_t>(frame - 1);
    if (bytes.at(index) == 'F') return H5FixedArrayHeader(span(), index).place(chunk);
    return H5ExtensibleArrayHeader(span(), index).place(chunk);
  }
  std::set<int32_t> sharingChecksumWith(int32_t frame) const {
    const uint64_t start = place(frame).checkedStart;
    std::set<int32_t> sharing;
    for (int32_t f : frames)
      if (place(f).checkedStart == start) sharing.insert(f);
    return sharing;
  }
  void reseal(const H5ChunkArrayElementPlace& where) {
    fixture::sealMetadata(bytes, where.checkedStart, where.checkedLength);
  }

  // Version-1 B-tree of chunks (HDF5 file format, "Version 1 B-trees"): key k of a node at
  // the first key + k * (key + child address); a key is the chunk size (4), the filter mask
  // (4) and the offsets (8 each); the child address follows it.
  uint64_t keySize() const { return 8 + 8 * keyOffsets; }
  uint64_t key(uint64_t node, uint64_t k) const { return node + H5BLinkNode::kFirstKey + k * (keySize() + 8); }
  uint64_t child(uint64_t node, uint64_t k) const { return get(key(node, k) + keySize(), 8); }
  // The last leaf below the root, and the frames whose chunks it holds.
  uint64_t lastLeaf() const {
    const H5BLinkNode root(span(), index);
    if (root.nodeLevel() != 1) throw std::logic_error("the chunk B-tree is not a root over leaves");
    return child(index, root.entriesUsed() - 1u);
  }
  std::set<int32_t> framesBelow(uint64_t leaf) const {
    std::set<int32_t> below;
    for (uint64_t k = 0; k < H5BLinkNode(span(), leaf).entriesUsed(); ++k)
      below.insert(static_cast<int32_t>(chunkFrame.at(child(leaf, k))));
    return below;
  }
  void copyKeyOffsets(uint64_t node, uint64_t from, uint64_t to) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(key(node, from) + 8), 8 * keyOffsets,
                bytes.begin() + static_cast<std::ptrdiff_t>(key(node, to) + 8));
  }
  std::set<int32_t> framesOfChildren(uint64_t node, const std::vector<uint64_t>& keys) const {
    std::set<int32_t> found;
    for (uint64_t k : keys) found.insert(static_cast<int32_t>(chunkFrame.at(child(node, k))));
    return found;
  }

  // Version-2 B-tree of chunks (HDF5 file format, "Version 2 B-trees", record type 10): a
  // record is the chunk address (8) and one scaled offset per dimension (8 each).
  H5BTreeVersion2 tree() const { return H5BTreeVersion2(span(), index); }
  H5BTreeVersion2::Node v2Root() const {
    const H5BTreeVersion2 t = tree();
    if (t.depth() != 1 || t.type() != H5BTreeVersion2::kChunkType)
      throw std::logic_error("the chunk B-tree is not a root over leaves of unfiltered chunks");
    return t.getRootNode();
  }
  H5BTreeVersion2::Node v2Leaf(uint64_t child) const { return tree().getChildNode(v2Root(), child); }
  uint64_t v2LastChild() const { return v2Root().numberOfRecords; }
  uint64_t recordKey(const H5BTreeVersion2::Node& node, uint64_t j) const { return tree().recordAddress(node, j) + 8; }
  int32_t recordFrame(const H5BTreeVersion2::Node& node, uint64_t j) const {
    return static_cast<int32_t>(chunkFrame.at(get(tree().recordAddress(node, j), 8)));
  }
  std::set<int32_t> framesOfRecords(const H5BTreeVersion2::Node& node, std::initializer_list<uint64_t> records) const {
    std::set<int32_t> found;
    for (uint64_t j : records) found.insert(recordFrame(node, j));
    return found;
  }
  std::set<int32_t> framesBelow(const H5BTreeVersion2::Node& root, uint64_t child) const {
    const H5BTreeVersion2::Node leaf = tree().getChildNode(root, child);
    std::set<int32_t> found;
    for (uint64_t j = 0; j < leaf.numberOfRecords; ++j) found.insert(recordFrame(leaf, j));
    return found;
  }
  // Copies the scaled offsets of record from (of node source) over those of record to (of node target).
  void copyRecordKey(const H5BTreeVersion2::Node& source, uint64_t from, const H5BTreeVersion2::Node& target,
                     uint64_t to) {
    const uint64_t width = tree().recordSize() - 8;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(recordKey(source, from)), width,
                bytes.begin() + static_cast<std::ptrdiff_t>(recordKey(target, to)));
  }
  // The node's checksum recomputed over its records (and child pointers).
  void resealNode(const H5BTreeVersion2::Node& node) {
    const H5BTreeVersion2 t = tree();
    const uint64_t pointers =
        node.depth > 0 ? (node.numberOfRecords + 1) * t.getSizeOfChildPointerMultiplet(node.depth) : 0;
    fixture::sealMetadata(bytes, node.address(), 6 + node.numberOfRecords * t.recordSize() + pointers);
  }
};

enum class Outcome {
  Refused,        // the affected frames -2, every other frame delivered as before
  ReadAsItSays,   // the affected frames delivered or -2, every other frame as before; no crash
  HeaderRefused,  // the header call fails with -4 and the error line
};

struct Case {
  std::string name;
  Index index;
  bool master = false;  // the damage is in the master file (groups), not in the data file
  // Changes the image and says which frames it affects.
  std::function<std::set<int32_t>(Image&)> damage;
  Outcome outcome;
  std::string line = {};  // text the module's standard error must contain
};

// Fixed array: an element's chunk address, unsealed or resealed.
std::set<int32_t> changeElement(Image& image, int32_t frame, bool reseal) {
  const H5ChunkArrayElementPlace where = image.place(frame);
  const std::set<int32_t> affected = reseal ? std::set<int32_t>{frame} : image.sharingChecksumWith(frame);
  image.put(where.position, image.get(where.position, 8) + 1, 8);
  if (reseal) image.reseal(where);
  return affected;
}

// Two frames' chunk addresses swapped within one block.
std::set<int32_t> swapElements(Image& image, int32_t a, int32_t b, bool reseal) {
  const H5ChunkArrayElementPlace first = image.place(a), second = image.place(b);
  const std::set<int32_t> affected = reseal ? std::set<int32_t>{a, b} : image.sharingChecksumWith(a);
  const uint64_t address = image.get(first.position, 8);
  image.put(first.position, image.get(second.position, 8), 8);
  image.put(second.position, address, 8);
  if (reseal) image.reseal(first);
  return affected;
}

// The header address every array block holds after its signature, version and client id.
constexpr uint64_t kBlockHeaderAddress = 6;

std::vector<Case> cases() {
  std::vector<Case> rows;
  // ---- Fixed array, unpaged: one checksum over all elements ----
  rows.push_back({"FAHD signature", Index::FixedArray, false,
                  [](Image& i) {
    i.bytes.at(i.index + 2) = 'X';
    return i.all();
                  },
                  Outcome::Refused, "(signature FAHD)"});
  rows.push_back({"FAHD element size, unsealed", Index::FixedArray, false,
                  [](Image& i) {
    i.put(i.index + 6, i.get(i.index + 6, 1) + 1, 1);
    return i.all();
                  },
                  Outcome::Refused, "fixed array header at"});
  rows.push_back({"FAHD page bits 0, resealed", Index::FixedArray, false,
                  [](Image& i) {
    i.put(i.index + 7, 0, 1);
    fixture::sealMetadata(i.bytes, i.index, H5FixedArrayHeader::kCheckedLength);
    return i.all();
                  },
                  Outcome::ReadAsItSays});
  rows.push_back({"FADB signature", Index::FixedArray, false,
                  [](Image& i) {
    i.bytes.at(i.place(1).checkedStart + 1) = 'X';
    return i.all();
                  },
                  Outcome::Refused, "(signature FADB)"});
  rows.push_back({"FADB element, unsealed", Index::FixedArray, false,
                  [](Image& i) { return changeElement(i, 3, false); }, Outcome::Refused, "fixed array data block at"});
  rows.push_back({"FADB element, resealed (the other frames prove the check exact)", Index::FixedArray, false,
                  [](Image& i) { return changeElement(i, 3, true); }, Outcome::ReadAsItSays});
  rows.push_back({"FADB two addresses swapped, unsealed", Index::FixedArray, false,
                  [](Image& i) { return swapElements(i, 2, 5, false); }, Outcome::Refused,
                  "incorrect metadata checksum"});
  rows.push_back({"FADB two addresses swapped, resealed", Index::FixedArray, false,
                  [](Image& i) { return swapElements(i, 2, 5, true); }, Outcome::ReadAsItSays});
  rows.push_back({"FADB header address, resealed", Index::FixedArray, false,
                  [](Image& i) {
    const H5ChunkArrayElementPlace where = i.place(1);
    i.put(where.checkedStart + kBlockHeaderAddress, i.index + 8, 8);
    i.reseal(where);
    return i.all();
                  },
                  Outcome::Refused, "names its header at"});

  // ---- Fixed array, paged: each page its own checksum ----
  rows.push_back({"FADB page 1 element, unsealed", Index::PagedFixedArray, false,
                  [](Image& i) { return changeElement(i, 1031, false); }, Outcome::Refused,
                  "fixed array data block page at"});
  rows.push_back({"FADB page 1 element, resealed", Index::PagedFixedArray, false,
                  [](Image& i) { return changeElement(i, 1031, true); }, Outcome::ReadAsItSays});
  rows.push_back({"FADB page 0 element, unsealed (page 1 still read)", Index::PagedFixedArray, false,
                  [](Image& i) { return changeElement(i, 2, false); }, Outcome::Refused});
  // The page bitmap's bit of a page the array does not have.
  const auto unusedBitmapBit = [](Image& i) {
    const uint64_t block = H5FixedArrayHeader(i.span(), i.index).block().address();
    i.put(block + 14, i.get(block + 14, 1) ^ 0x01, 1);  // after signature, version, client id, header address
    return block;
  };
  rows.push_back({"FADB page bitmap, unsealed", Index::PagedFixedArray, false,
                  [=](Image& i) {
    unusedBitmapBit(i);
    return i.all();
                  },
                  Outcome::Refused, "fixed array data block at"});
  rows.push_back({"FADB page bitmap, resealed (nothing used changed)", Index::PagedFixedArray, false,
                  [=](Image& i) {
    const H5FixedArrayHeader header(i.span(), i.index);
    const uint64_t pagesBitmapEnd = 14 + (header.block().pageCount() + 7) / 8;
    const uint64_t block = unusedBitmapBit(i);
    fixture::sealMetadata(i.bytes, block, pagesBitmapEnd);
    return std::set<int32_t>{};
                  },
                  Outcome::Refused});

  // ---- Extensible array ----
  rows.push_back({"EAHD statistics, unsealed", Index::ExtensibleArray, false,
                  [](Image& i) {
    i.put(i.index + 12, i.get(i.index + 12, 1) + 1, 1);
    return i.all();
                  },
                  Outcome::Refused, "extensible array header at"});
  rows.push_back({"EAHD statistics, resealed (not used by lookups)", Index::ExtensibleArray, false,
                  [](Image& i) {
    i.put(i.index + 12, i.get(i.index + 12, 1) + 1, 1);
    fixture::sealMetadata(i.bytes, i.index, H5ExtensibleArrayHeader::kCheckedLength);
    return std::set<int32_t>{};
                  },
                  Outcome::Refused});
  rows.push_back({"EAIB signature", Index::ExtensibleArray, false,
                  [](Image& i) {
    i.bytes.at(i.place(1).checkedStart + 3) = 'X';
    return i.all();
                  },
                  Outcome::Refused, "(signature EAIB)"});
  // Every lookup passes the index block.
  rows.push_back({"EAIB element, unsealed", Index::ExtensibleArray, false,
                  [](Image& i) {
    changeElement(i, 2, false);
    return i.all();
                  },
                  Outcome::Refused, "extensible array index block at"});
  rows.push_back({"EAIB element, resealed", Index::ExtensibleArray, false,
                  [](Image& i) { return changeElement(i, 2, true); }, Outcome::ReadAsItSays});
  rows.push_back({"EADB element, unsealed (other blocks still read)", Index::ExtensibleArray, false,
                  [](Image& i) { return changeElement(i, 10, false); }, Outcome::Refused,
                  "extensible array data block at"});
  rows.push_back({"EADB element, resealed", Index::ExtensibleArray, false,
                  [](Image& i) { return changeElement(i, 10, true); }, Outcome::ReadAsItSays});
  rows.push_back({"EADB signature", Index::ExtensibleArray, false,
                  [](Image& i) {
    const std::set<int32_t> affected = i.sharingChecksumWith(10);
    i.bytes.at(i.place(10).checkedStart) = 'X';
    return affected;
                  },
                  Outcome::Refused, "(signature EADB)"});
  rows.push_back({"EADB header address, resealed", Index::ExtensibleArray, false,
                  [](Image& i) {
    const std::set<int32_t> affected = i.sharingChecksumWith(10);
    const H5ChunkArrayElementPlace where = i.place(10);
    i.put(where.checkedStart + kBlockHeaderAddress, i.index + 8, 8);
    i.reseal(where);
    return affected;
                  },
                  Outcome::Refused, "names its header at"});

  // ---- Extensible array secondary blocks: every one damaged ----
  const auto inEverySecondaryBlock = [](uint64_t field, char value) {
    return [=](Image& i) {
      const H5ExtensibleArrayIndexBlock index = H5ExtensibleArrayHeader(i.span(), i.index).index();
      std::set<uint64_t> listed = {index.address()};
      for (uint64_t k = 0; k < index.dataBlockCount(); ++k) listed.insert(index.dataBlockAddress(k));
      std::set<int32_t> affected;
      for (int32_t f : i.frames)
        if (listed.count(i.place(f).checkedStart) == 0) affected.insert(f);
      for (uint64_t k = 0; k < index.secondaryBlockCount(); ++k)
        if (index.secondaryBlockAddress(k) != kUndefinedAddress)
          i.bytes.at(index.secondaryBlockAddress(k) + field) = value;
      return affected;
    };
  };
  rows.push_back({"EASB signature", Index::SecondaryBlocks, false, inEverySecondaryBlock(3, 'X'), Outcome::Refused,
                  "(signature EASB)"});
  rows.push_back({"EASB version", Index::SecondaryBlocks, false, inEverySecondaryBlock(4, 1), Outcome::Refused,
                  "extensible array secondary block version 1 not supported."});
  rows.push_back({"FADB version, resealed", Index::FixedArray, false,
                  [](Image& i) {
    const H5ChunkArrayElementPlace where = i.place(1);
    i.put(where.checkedStart + 4, 1, 1);  // after the signature
    i.reseal(where);
    return i.all();
                  },
                  Outcome::Refused, "fixed array data block version 1 not supported."});

  // ---- Version-1 B-tree of chunks (no checksums): the last leaf below the root ----
  for (const Index index : {Index::BTreeV1Earliest, Index::BTreeV1V108}) {
    const std::string format = index == Index::BTreeV1Earliest ? " (Earliest)" : " (V108)";
    const auto inLastLeaf = [](std::function<void(Image&, uint64_t)> change) {
      return [change](Image& i) {
        const uint64_t leaf = i.lastLeaf();
        const std::set<int32_t> affected = i.framesBelow(leaf);
        change(i, leaf);
        return affected;
      };
    };
    // Keys out of place cost the chunks they may hold (their own and those of the gaps they
    // stand in), every other chunk of the node is still found.
    const auto inLastLeafKeys = [](std::vector<uint64_t> keys, std::function<void(Image&, uint64_t)> change) {
      return [keys, change](Image& i) {
        const uint64_t leaf = i.lastLeaf();
        const std::set<int32_t> affected = i.framesOfChildren(leaf, keys);
        change(i, leaf);
        return affected;
      };
    };
    rows.push_back({"TREE key duplicating the next key" + format, index, false,
                    inLastLeafKeys({2, 3}, [](Image& i, uint64_t leaf) { i.copyKeyOffsets(leaf, 2, 3); }),
                    Outcome::Refused, "key 2 is out of order among the keys of its node"});
    rows.push_back({"TREE key duplicating the previous key" + format, index, false,
                    inLastLeafKeys({1, 2}, [](Image& i, uint64_t leaf) { i.copyKeyOffsets(leaf, 1, 2); }),
                    Outcome::Refused, "key 1 is out of order among the keys of its node"});
    rows.push_back({"TREE two keys swapped with their children" + format, index, false,
                    inLastLeafKeys(
                        {1, 2},
                        [](Image& i, uint64_t leaf) {
      const auto first = static_cast<std::ptrdiff_t>(i.key(leaf, 1));
      const auto stride = static_cast<std::ptrdiff_t>(i.keySize() + 8);
      std::swap_ranges(i.bytes.begin() + first, i.bytes.begin() + first + stride, i.bytes.begin() + first + stride);
                        }),
                    Outcome::Refused, "key 1 is out of order among the keys of its node"});
    rows.push_back({"TREE two keys swapped, children kept" + format, index, false,
                    inLastLeafKeys(
                        {1, 2},
                        [](Image& i, uint64_t leaf) {
      const auto first = static_cast<std::ptrdiff_t>(i.key(leaf, 1) + 8);
      const auto second = static_cast<std::ptrdiff_t>(i.key(leaf, 2) + 8);
      std::swap_ranges(i.bytes.begin() + first, i.bytes.begin() + first + static_cast<std::ptrdiff_t>(8 * i.keyOffsets),
                       i.bytes.begin() + second);
                        }),
                    Outcome::Refused, "key 1 is out of order among the keys of its node"});
    rows.push_back({"TREE leaf key 0 below the leaf's key in the root" + format, index, false,
                    inLastLeafKeys(
                        {0},
                        [](Image& i, uint64_t leaf) {
      // Key 1 of the first leaf: below every key of the last leaf and below the
      // root's key for it, so the leaf's own keys still increase.
      const uint64_t first = i.child(i.index, 0);
      std::copy_n(i.bytes.begin() + static_cast<std::ptrdiff_t>(i.key(first, 1) + 8), 8 * i.keyOffsets,
                  i.bytes.begin() + static_cast<std::ptrdiff_t>(i.key(leaf, 0) + 8));
                        }),
                    Outcome::Refused, "key 0 lies outside its keys in the parent node"});
    rows.push_back({"TREE leaf key above the leaf's last key in the root" + format, index, false,
                    inLastLeafKeys(
                        {1},
                        [](Image& i, uint64_t leaf) {
      const uint64_t last = H5BLinkNode(i.span(), i.index).entriesUsed();
      const uint64_t at = i.key(leaf, 1) + 8;
      i.put(at, i.get(i.key(i.index, last) + 8, 8) + 1, 8);
                        }),
                    Outcome::Refused, "key 1 lies outside its keys in the parent node"});
    rows.push_back({"TREE root key duplicating the next key" + format, index, false,
                    [](Image& i) {
      // Keys 1 and 2 of the root equal: either may be the damaged one, so the chunks of
      // the children they bound (0 to 2) are in doubt.
      std::set<int32_t> affected;
      const uint64_t children = H5BLinkNode(i.span(), i.index).entriesUsed();
      for (uint64_t k = 0; k < std::min<uint64_t>(3, children); ++k)
        for (int32_t f : i.framesBelow(i.child(i.index, k))) affected.insert(f);
      i.copyKeyOffsets(i.index, 2, 1);
      return affected;
                    },
                    Outcome::Refused, "is out of order among the keys of its node"});
    rows.push_back({"TREE leaf level disagreeing with the root" + format, index, false,
                    inLastLeaf([](Image& i, uint64_t leaf) { i.put(leaf + 5, 1, 1); }), Outcome::Refused,
                    "below a node of level 1"});
    rows.push_back({"TREE signature" + format, index, false,
                    inLastLeaf([](Image& i, uint64_t leaf) { i.bytes.at(leaf + 2) = 'X'; }), Outcome::Refused,
                    "(signature TREE)"});
    rows.push_back({"TREE right sibling address (not used by lookups)" + format, index, false,
                    [](Image& i) {
      i.put(i.lastLeaf() + 16, 0x1234, 8);  // after signature, type, level, entries, left sibling
      return std::set<int32_t>{};
                    },
                    Outcome::Refused});
  }

  // ---- Version-2 B-tree of chunks, resealed: records out of place cost their chunks ----
  const auto inLeaf = [](bool last, std::function<std::set<int32_t>(Image&, const H5BTreeVersion2::Node&)> change) {
    return [=](Image& i) {
      const H5BTreeVersion2::Node leaf = i.v2Leaf(last ? i.v2LastChild() : 0);
      const std::set<int32_t> affected = change(i, leaf);
      i.resealNode(leaf);
      return affected;
    };
  };
  rows.push_back({"BTLF record key duplicating its neighbour", Index::BTreeV2, false,
                  inLeaf(
                      false,
                      [](Image& i, const H5BTreeVersion2::Node& leaf) {
    const std::set<int32_t> affected = i.framesOfRecords(leaf, {2, 3});
    i.copyRecordKey(leaf, 2, leaf, 3);
    return affected;
                      }),
                  Outcome::Refused, "record 2 is out of order among the records of its node"});
  rows.push_back({"BTLF two record keys swapped, addresses kept", Index::BTreeV2, false,
                  inLeaf(
                      false,
                      [](Image& i, const H5BTreeVersion2::Node& leaf) {
    const std::set<int32_t> affected = i.framesOfRecords(leaf, {1, 2});
    const auto first = static_cast<std::ptrdiff_t>(i.recordKey(leaf, 1));
    const auto second = static_cast<std::ptrdiff_t>(i.recordKey(leaf, 2));
    std::swap_ranges(i.bytes.begin() + first, i.bytes.begin() + first + 24, i.bytes.begin() + second);
    return affected;
                      }),
                  Outcome::Refused, "record 1 is out of order among the records of its node"});
  rows.push_back({"BTLF record key below the parent's bounds", Index::BTreeV2, false,
                  inLeaf(
                      true,
                      [](Image& i, const H5BTreeVersion2::Node& leaf) {
    // The first leaf's first key: the last leaf's own records still increase.
    const std::set<int32_t> affected = i.framesOfRecords(leaf, {0});
    i.copyRecordKey(i.v2Leaf(0), 0, leaf, 0);
    return affected;
                      }),
                  Outcome::Refused, "record 0 lies outside its records in the parent node"});
  rows.push_back({"BTIN record key duplicating its neighbour", Index::BTreeV2, false,
                  [](Image& i) {
    // Records 0 and 1 of the root out of place: the chunks below and between them are in doubt.
    const H5BTreeVersion2::Node root = i.v2Root();
    std::set<int32_t> affected = i.framesOfRecords(root, {0, 1});
    for (uint64_t child : {0, 1, 2})
      for (int32_t f : i.framesBelow(root, child)) affected.insert(f);
    i.copyRecordKey(root, 0, root, 1);
    i.resealNode(root);
    return affected;
                  },
                  Outcome::Refused, "record 0 is out of order among the records of its node"});
  rows.push_back({"BTLF last record key beyond every chunk (still in order)", Index::BTreeV2, false,
                  inLeaf(
                      true,
                      [](Image& i, const H5BTreeVersion2::Node& leaf) {
    const uint64_t last = leaf.numberOfRecords - 1;
    const std::set<int32_t> affected = i.framesOfRecords(leaf, {last});
    i.put(i.recordKey(leaf, last), 1000, 8);
    return affected;
                      }),
                  Outcome::Refused});

  // ---- Symbol-table groups of the master (superblock 0): the pixel mask's group ----
  rows.push_back({"SNOD signature", Index::BTreeV1Earliest, true,
                  [](Image& i) {
    const uint64_t tree = H5SymbolTableMsg(H5Object(i.span(), i.index)).getAddressOfBTree();
    i.bytes.at(H5BLinkNode(i.span(), tree).groupChildAddress(0) + 1) = 'X';
    return std::set<int32_t>{};
                  },
                  Outcome::HeaderRefused, "(signature SNOD)"});
  rows.push_back({"HEAP signature", Index::BTreeV1Earliest, true,
                  [](Image& i) {
    i.bytes.at(H5SymbolTableMsg(H5Object(i.span(), i.index)).getAddressOfHeap() + 1) = 'X';
    return std::set<int32_t>{};
                  },
                  Outcome::HeaderRefused, "(signature HEAP)"});
  rows.push_back({"group TREE signature", Index::BTreeV1Earliest, true,
                  [](Image& i) {
    i.bytes.at(H5SymbolTableMsg(H5Object(i.span(), i.index)).getAddressOfBTree() + 1) = 'X';
    return std::set<int32_t>{};
                  },
                  Outcome::HeaderRefused, "(signature TREE)"});
  rows.push_back({"symbol table entries of an unknown cache type", Index::BTreeV1Earliest, true,
                  [](Image& i) {
    const uint64_t tree = H5SymbolTableMsg(H5Object(i.span(), i.index)).getAddressOfBTree();
    const H5SymbolTableNode symbols(i.span(), H5BLinkNode(i.span(), tree).groupChildAddress(0));
    for (int k = 0; k < symbols.numberOfSymbols(); ++k)
      i.put(symbols.entry(k).address() + 16, 3, 4);  // after name offset and header address
    return std::set<int32_t>{};
                  },
                  Outcome::HeaderRefused, "has cache type 3"});
  return rows;
}

// What the host receives, against the undamaged run.
std::string verdict(const Case& c, const hostrun::HostRun& before, const hostrun::HostRun& after,
                    const std::set<int32_t>& affected) {
  std::ostringstream problem;
  if (!after.brokenPromises.empty()) problem << "broken promise: " << after.brokenPromises.front() << "; ";
  if (c.outcome == Outcome::HeaderRefused) {
    if (after.openFlag != 0 || after.header.error != -4)
      problem << "header flag " << after.header.error << ", expected -4; ";
  } else if (!after.headerRead()) {
    problem << "header not read; ";
  } else {
    for (size_t k = 0; k < after.frames.size(); ++k) {
      const hostrun::FrameResult& frame = after.frames[k];
      const bool hit = affected.count(frame.number) != 0;
      if (hit && c.outcome == Outcome::Refused && frame.flag != -2)
        problem << "frame " << frame.number << " flag " << frame.flag << ", expected -2; ";
      if (hit && frame.flag != 0 && frame.flag != -2)
        problem << "frame " << frame.number << " flag " << frame.flag << "; ";
      if (!hit && (frame.flag != 0 || frame.pixels != before.frames[k].pixels))
        problem << "frame " << frame.number << " not delivered as before; ";
    }
  }
  if (!c.line.empty() && after.errorOutput.find(c.line) == std::string::npos) problem << "no \"" << c.line << "\"; ";
  const std::string text = problem.str();
  return text.empty() ? "ok" : text + "standard error:\n" + after.errorOutput;
}

TEST(ChunkIndexIntegrity, DamageRefusesTheFramesItReachesAndNoOthers) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const SeriesOptions setup = seriesOf(c.index);
    const WrittenSeries written = writeSeries(dir.path(), setup);
    const std::string& changed = c.master ? written.master : written.dataFiles.at(0);
    Image image;
    image.frames = framesToRead(c.index, setup.frames);
    if (c.master) {
      const testing_messages::DatasetMessages group(changed, kDetectorSpecific);
      image.index = group.message(H5ObjectHeader::kSymbolTableType).address();
    } else {
      const testing_messages::DatasetMessages frames(changed, kFramesPath);
      const H5DataLayoutMsg layout = frames.layout();
      image.index = layout.chunkIndexAddress();
      image.keyOffsets = layout.chunkDims();
      for (const ChunkInfo& chunk : chunkInfoWithLibhdf5(changed, kFramesPath))
        image.chunkFrame[chunk.address] = chunk.offset[0] + 1;
    }
    image.bytes = readFileBytes(changed);

    const hostrun::HostRun before = hostrun::runHostSequence(module(), written.master, image.frames);
    ASSERT_TRUE(before.headerRead());
    std::set<std::vector<int32_t>> distinct;
    for (const hostrun::FrameResult& frame : before.frames) {
      ASSERT_EQ(frame.flag, 0) << "frame " << frame.number << " of the undamaged series";
      distinct.insert(frame.pixels);
    }
    ASSERT_EQ(distinct.size(), before.frames.size()) << "frames must differ, so that one read as another shows";
    // Every row compares with the undamaged run, which must be what libhdf5 reads.
    const std::vector<int32_t> mask = endtoend::expectedMask(written.master);
    for (const hostrun::FrameResult& frame : before.frames) {
      const std::vector<char> raw =
          readFrameWithLibhdf5(written.dataFiles.at(0), kFramesPath, static_cast<uint64_t>(frame.number - 1));
      ASSERT_EQ(frame.pixels, endtoend::expectedFrame(raw, static_cast<int>(raw.size() / mask.size()), mask))
          << "frame " << frame.number << " of the undamaged series";
    }

    const std::set<int32_t> affected = c.damage(image);
    writeFileBytes(changed, image.bytes);
    const isolated::CaseResult result = isolated::runIsolated(
        [&] { return verdict(c, before, hostrun::runHostSequence(module(), written.master, image.frames), affected); });
    EXPECT_TRUE(result.finished()) << result.describe();
    EXPECT_EQ(result.text, "ok");
  }
}

}  // namespace
