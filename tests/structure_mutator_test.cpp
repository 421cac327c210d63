// The fuzzers' structure-aware mutator (fuzz/StructureMap.h, fuzz/StructureMutator.h) over
// files that libhdf5 wrote. libhdf5's stored checksums are the ground truth: the map must find
// every kind of checksummed structure in them and recompute each stored checksum exactly, which
// proves that it covers exactly the right bytes for each kind. Then resealing after damage,
// entry swaps that keep every checksum valid, and mutation of truncated images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/StructureMap.h"
#include "fuzz/StructureMutator.h"
#include "support/H5Writer.h"

using namespace fixture;
using structfuzz::EntryRun;
using structfuzz::IndexKind;
using structfuzz::Sealed;
using structfuzz::SealedKind;
using structfuzz::StructureMap;

namespace {

using Image = std::vector<uint8_t>;

std::vector<char> counting(uint64_t bytes) {
  std::vector<char> data(bytes);
  for (uint64_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 7 + 3);
  return data;
}

DatasetOptions chunked(std::vector<uint64_t> chunk, std::vector<int64_t> maxDims = {}, Filter filter = Filter::None) {
  DatasetOptions options;
  options.layout = Layout::Chunked;
  options.chunk = std::move(chunk);
  options.maxDims = std::move(maxDims);
  options.filter = filter;
  return options;
}

// Every chunk index of the latest format (filtered and not), a paged fixed array, an
// extensible array with secondary blocks, v2 B-trees of depth 1, a dense group whose link heap
// has an indirect root, continuation blocks and a virtual dataset's mapping list.
Image latestFile(const TempDir& dir) {
  const std::string path = dir.file("latest.h5");
  {
    H5Writer writer(path, Format::Latest);
    writer.dataset("/fixed", u16(), {8, 16}, counting(8 * 16 * 2), chunked({1, 16}));
    writer.dataset("/fixed_lz4", u16(), {8, 16}, counting(8 * 16 * 2), chunked({1, 16}, {}, Filter::Lz4));
    writer.dataset("/fixed_paged", u8(), {1100}, counting(1100), chunked({1}));
    writer.dataset("/extensible", u8(), {300, 1}, counting(300), chunked({1, 1}, {-1, 1}));
    writer.dataset("/extensible_lz4", u16(), {12, 16}, counting(12 * 16 * 2), chunked({1, 16}, {-1, 16}, Filter::Lz4));
    writer.dataset("/btree", u8(), {20, 20}, counting(400), chunked({1, 1}, {-1, -1}));
    writer.dataset("/btree_lz4", u16(), {6, 16}, counting(6 * 16 * 2), chunked({1, 16}, {-1, -1}, Filter::Lz4));
    GroupOptions dense;
    dense.linkPhaseChange = std::make_pair(0u, 0u);
    writer.group("/dense", dense);
    for (int i = 0; i < 300; ++i) writer.softLink("/dense/link_" + std::to_string(i), "/fixed");
    writer.attributes("/fixed", 12, 24);
    Selection rows;  // the first 4 rows of /fixed
    rows.kind = Selection::Hyperslab;
    rows.start = {0, 0};
    rows.stride = rows.count = {1, 1};
    rows.block = {4, 16};
    virtualDataset(writer, "/dense/virtual", u16(), {4, 16}, {}, {{".", "/fixed", {8, 16}, {}, rows, rows}});
    writer.close();
  }
  const std::vector<char> bytes = readFileBytes(path);
  return Image(bytes.begin(), bytes.end());
}

// A version-1 B-tree chunk index (superblock 0, no checksums).
Image earliestFile(const TempDir& dir) {
  const std::string path = dir.file("earliest.h5");
  {
    H5Writer writer(path, Format::Earliest);
    writer.dataset("/chunks", u8(), {40, 3}, counting(120), chunked({1, 3}));
    writer.close();
  }
  const std::vector<char> bytes = readFileBytes(path);
  return Image(bytes.begin(), bytes.end());
}

class StructureMutatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory = new TempDir();
    latest = new Image(latestFile(*directory));
    earliest = new Image(earliestFile(*directory));
  }
  static void TearDownTestSuite() {
    delete latest;
    delete earliest;
    delete directory;
  }
  static TempDir* directory;
  static Image* latest;
  static Image* earliest;
};
TempDir* StructureMutatorTest::directory = nullptr;
Image* StructureMutatorTest::latest = nullptr;
Image* StructureMutatorTest::earliest = nullptr;

std::string where(const Sealed& structure) {
  return std::string(structfuzz::sealedKindName(structure.kind)) + " at " + std::to_string(structure.begin);
}

// Every structure whose stored checksum is not lookup3 of its covered bytes.
std::vector<std::string> unsealed(const Image& image) {
  std::vector<std::string> wrong;
  const StructureMap map(image.data(), image.size());
  for (const Sealed& s : map.sealed())
    if (structfuzz::storedChecksum(image.data(), s) != structfuzz::computedChecksum(image.data(), s))
      wrong.push_back(where(s));
  return wrong;
}

std::vector<structfuzz::ImageRange> wholeImage(const uint8_t*, size_t size) { return {{0, size}}; }

TEST_F(StructureMutatorTest, ReproducesEveryChecksumLibhdf5Stored) {
  const StructureMap map(latest->data(), latest->size());
  std::map<SealedKind, int> found;
  for (const Sealed& s : map.sealed()) {
    SCOPED_TRACE(where(s));
    ++found[s.kind];
    EXPECT_EQ(structfuzz::storedChecksum(latest->data(), s), structfuzz::computedChecksum(latest->data(), s));
  }
  // Every kind but the extensible array page, which needs data blocks of more than 1024
  // elements (about 130000 chunks).
  for (const SealedKind kind :
       {SealedKind::Superblock, SealedKind::ObjectHeader, SealedKind::HeaderContinuation, SealedKind::FixedArrayHeader,
        SealedKind::FixedArrayDataBlock, SealedKind::FixedArrayPage, SealedKind::ExtensibleArrayHeader,
        SealedKind::ExtensibleArrayIndexBlock, SealedKind::ExtensibleArraySecondaryBlock,
        SealedKind::ExtensibleArrayDataBlock, SealedKind::BTreeHeader, SealedKind::BTreeInternalNode,
        SealedKind::BTreeLeaf, SealedKind::FractalHeapHeader, SealedKind::FractalHeapIndirectBlock,
        SealedKind::FractalHeapDirectBlock, SealedKind::VirtualMapping})
    EXPECT_GT(found[kind], 0) << structfuzz::sealedKindName(kind);
  EXPECT_EQ(found[SealedKind::FixedArrayPage], 2);  // 1100 elements in pages of 1024
}

TEST_F(StructureMutatorTest, FindsTheEntriesOfEveryIndex) {
  std::map<IndexKind, std::set<size_t>> widths;
  for (const Image* image : {latest, earliest}) {
    const StructureMap map(image->data(), image->size());
    for (const EntryRun& run : map.entryRuns()) widths[run.kind].insert(run.width);
  }
  // Element widths: an address, or address, 2-byte chunk size and filter mask (small chunks).
  EXPECT_EQ(widths[IndexKind::FixedArrayElements], (std::set<size_t>{8, 14}));
  EXPECT_EQ(widths[IndexKind::ExtensibleArrayElements], (std::set<size_t>{8, 14}));
  // Records: link-name hash and heap id (4 + 7); address and 2 scaled offsets; address, chunk
  // size, filter mask and 2 scaled offsets.
  EXPECT_TRUE(widths[IndexKind::BTreeV2Records].count(11));
  EXPECT_TRUE(widths[IndexKind::BTreeV2Records].count(24));
  // Key (chunk size, filter mask, 3 offsets of 8 bytes) and child address.
  EXPECT_EQ(widths[IndexKind::BTreeV1ChunkNode], (std::set<size_t>{40}));
}

TEST_F(StructureMutatorTest, ResealsExactlyTheDamagedStructure) {
  const std::vector<Sealed> structures = StructureMap(latest->data(), latest->size()).sealed();
  for (const Sealed& s : structures) {
    SCOPED_TRACE(where(s));
    Image damaged = *latest;
    // The last covered byte that is not the checksum field itself.
    size_t at = s.begin + s.length - 1;
    if (at >= s.checksumAt && at < s.checksumAt + 4) at = s.checksumAt - 1;
    damaged[at] ^= 0x01;
    const size_t resealed =
        structfuzz::resealTouched(damaged.data(), damaged.size(), {{0, damaged.size()}}, {{at, at + 1}});
    EXPECT_GE(resealed, 1u);
    EXPECT_EQ(structfuzz::storedChecksum(damaged.data(), s), structfuzz::computedChecksum(damaged.data(), s));
    EXPECT_NE(structfuzz::storedChecksum(damaged.data(), s), structfuzz::storedChecksum(latest->data(), s));
    // Nothing but the damaged byte and the checksum field changed.
    for (size_t i = 0; i < damaged.size(); ++i)
      if (i != at && (i < s.checksumAt || i >= s.checksumAt + 4)) {
        ASSERT_EQ(damaged[i], (*latest)[i]) << "byte " << i;
      }
  }
}

// A byte mutation that flips one byte of the fixed array's first data block element.
size_t flipElementByte(uint8_t* data, size_t size, size_t) {
  const StructureMap map(data, size);
  for (const Sealed& s : map.sealed())
    if (s.kind == SealedKind::FixedArrayDataBlock) {
      data[s.begin + s.length - 1] ^= 0x40;
      break;
    }
  return size;
}
size_t leaveAlone(uint8_t*, size_t size, size_t) { return size; }

TEST_F(StructureMutatorTest, ResealsAfterTheMutationInHalfOfTheRuns) {
  int resealed = 0;
  constexpr int kRuns = 64;
  for (unsigned seed = 0; seed < kRuns; ++seed) {
    Image image = *latest;
    structfuzz::mutateStructured(image.data(), image.size(), image.size(), seed, flipElementByte, wholeImage);
    const std::vector<std::string> wrong = unsealed(image);
    if (wrong.empty()) {
      ++resealed;
    } else {
      ASSERT_EQ(wrong.size(), 1u) << "seed " << seed;
      EXPECT_EQ(wrong[0].rfind(structfuzz::sealedKindName(SealedKind::FixedArrayDataBlock), 0), 0u) << wrong[0];
    }
  }
  EXPECT_GT(resealed, kRuns / 4);
  EXPECT_LT(resealed, 3 * kRuns / 4);
}

TEST_F(StructureMutatorTest, SwapsWholeEntriesAndKeepsEveryChecksum) {
  for (const Image* original : {latest, earliest}) {
    const StructureMap map(original->data(), original->size());
    // Where a swap may write: entries and checksum fields.
    std::vector<std::pair<size_t, size_t>> writable;
    for (const EntryRun& run : map.entryRuns()) writable.emplace_back(run.first, run.first + run.count * run.width);
    for (const Sealed& s : map.sealed()) writable.emplace_back(s.checksumAt, s.checksumAt + 4);
    int swapped = 0;
    for (unsigned seed = 0; seed < 64; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      Image image = *original;
      structfuzz::mutateStructured(image.data(), image.size(), image.size(), seed, leaveAlone, wholeImage);
      EXPECT_EQ(unsealed(image), std::vector<std::string>{});
      if (image == *original) continue;
      ++swapped;
      for (size_t i = 0; i < image.size(); ++i) {
        if (image[i] == (*original)[i]) continue;
        EXPECT_TRUE(
            std::any_of(writable.begin(), writable.end(), [i](const auto& r) { return i >= r.first && i < r.second; }))
            << "byte " << i << " changed outside every entry and checksum";
      }
    }
    EXPECT_GT(swapped, 0);
  }
}

// Cut anywhere, the images still map and mutate inside their bounds (the sanitizer builds see
// any read or write outside them).
TEST_F(StructureMutatorTest, TruncatedImagesStayInBounds) {
  for (size_t length = 0; length < latest->size(); length += 61) {
    Image image(latest->begin(), latest->begin() + static_cast<std::ptrdiff_t>(length));
    image.shrink_to_fit();
    for (unsigned seed = 0; seed < 4; ++seed)
      EXPECT_EQ(
          structfuzz::mutateStructured(image.data(), image.size(), image.size(), seed, flipElementByte, wholeImage),
          length);
  }
}

// Fields that wrap a 64-bit sum must not make a structure seem to fit.
TEST(StructureMapTest, SizesThatWrapAroundAreRefused) {
  const struct {
    const char* name;
    Image bytes;
  } cases[] = {
      // Version 2, 8-byte chunk size of 2^64 - 8: the header's end would wrap to 6.
      {"object header chunk size",
       {'O', 'H', 'D', 'R', 2, 0x03, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x10, 0x10, 0,
        0,   0,   0,   0,   0, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = c.bytes;
    image.shrink_to_fit();
    EXPECT_TRUE(StructureMap(image.data(), image.size()).sealed().empty());
  }
}

}  // namespace
