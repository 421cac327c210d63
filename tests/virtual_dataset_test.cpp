// Virtual datasets: the mapping list that libhdf5 writes (its global heap object, the source
// names and the selections in each serialisation version), compared with what libhdf5 itself
// reports; damaged lists; and the mappings whose data are not read (virtual_read_test reads).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "DatasetMessages.h"
#include "h5/chunks/ChunkIndex.h"
#include "h5/data/Dataset.h"
#include "h5/data/DataspaceSelection.h"
#include "h5/data/VirtualMapping.h"
#include "h5/data/VirtualStorage.h"
#include "h5/file/MetadataChecksum.h"
#include "h5/heap/H5GlobalHeap.h"
#include "support/H5Writer.h"
#include "support/TestBytes.h"

using fixture::blockUnion;
using fixture::Format;
using fixture::hyperslab;
using fixture::Selection;
using fixture::VirtualSource;
using Kind = DataspaceSelection::Kind;

namespace {

// The value stands for a count or a block size without end, and the same constant is looked for in
// both places when a test decides whether a written selection was unlimited.
constexpr uint64_t kUnlimited = fixture::kUnlimitedSelection;

// A default-constructed Selection selects the whole dataspace, so a mapping that takes its source
// entire needs no coordinates.
Selection all() { return {}; }
// Mappings cannot carry a point selection through libhdf5, so this one is encoded on its own and
// then spliced into an existing mapping list by SelectionsInEveryEncoding.
[[maybe_unused]] Selection points(std::vector<std::vector<uint64_t>> coordinates) {
  Selection s;
  s.kind = Selection::Points;
  s.points = std::move(coordinates);
  return s;
}

// One virtual dataset of the fixture: its sizes and mappings.
struct VirtualCase {
  std::string path;
  std::vector<uint64_t> dims;
  // Left empty for a dataset of fixed size. An entry of -1 marks a dimension that may grow, and
  // the current size in dims is then 0 in that dimension.
  std::vector<int64_t> maxDims;
  // Kept in the order written, because the tests compare entry i of the decoded list with
  // mappings[i].
  std::vector<VirtualSource> mappings;
};

// A detector-like master: frames over three data files with relative names, a source in the
// same file, a printf-style unlimited mapping, an unlimited block, four modules with gaps,
// and an irregular selection (libhdf5 takes no point selections in mappings).
std::vector<VirtualCase> virtualCases() {
  std::vector<VirtualCase> cases;
  VirtualCase frames{"/entry/data/data", {6, 4, 5}, {}, {}};
  // Each file fills two frames of the six: with i = 1 the block starts at frame 2 and covers
  // frames 2 and 3 from data_000002.h5. The arguments of hyperslab are start, stride, count and
  // block, one value per dimension.
  for (uint64_t i = 0; i < 3; ++i)
    frames.mappings.push_back({"data_00000" + std::to_string(i + 1) + ".h5",
                               "/entry/data/data",
                               {2, 4, 5},
                               {},
                               all(),
                               hyperslab({2 * i, 0, 0}, {1, 1, 1}, {1, 1, 1}, {2, 4, 5})});
  cases.push_back(frames);
  // The source takes rows 0, 2 and 4 and two blocks of two columns starting at columns 1 and 3,
  // while the target packs them into rows 0 to 2 and columns 0 to 3. Both sides must select the
  // same number of elements, here 3 * 2 * 2 = 12.
  cases.push_back({"/same_file",
                   {3, 4},
                   {},
                   {{".",
                     "/entry/raw",
                     {6, 8},
                     {},
                     hyperslab({0, 1}, {2, 2}, {3, 2}, {1, 2}),
                     hyperslab({0, 0}, {1, 2}, {3, 2}, {1, 2})}}});
  // The count is unlimited in the frame dimension with stride 2 and block 2, so block k starts at
  // frame 2k and comes from the file whose name has k in place of %b. One source of two frames
  // fills one block.
  cases.push_back({"/printf",
                   {0, 4, 5},
                   {-1, 4, 5},
                   {{"frames_%b.h5",
                     "/data",
                     {2, 4, 5},
                     {},
                     all(),
                     hyperslab({0, 0, 0}, {2, 1, 1}, {kUnlimited, 1, 1}, {2, 4, 5})}}});
  // Here the single block is unlimited, not the count, on the source and the virtual side alike:
  // both grow together along dimension 0 and no %b is needed, since there is one source.
  cases.push_back({"/unlimited_block",
                   {0, 4},
                   {-1, 4},
                   {{"growing.h5",
                     "/data",
                     {0, 4},
                     {-1, 4},
                     hyperslab({0, 0}, {1, 1}, {1, 1}, {kUnlimited, 4}),
                     hyperslab({0, 0}, {1, 1}, {1, 1}, {kUnlimited, 4})}}});
  // Modules of 4 x 5 pixels start at rows 0 and 6 and columns 0 and 7 of a 10 x 12 frame, which
  // leaves rows 4 and 5 and columns 5 and 6 unmapped. Entry 3, at (0, 6, 7), touches the frame's
  // far corner, which the extent tests rely on.
  VirtualCase modules{"/modules", {1, 10, 12}, {}, {}};
  for (uint64_t row = 0; row < 2; ++row)
    for (uint64_t column = 0; column < 2; ++column)
      modules.mappings.push_back({"module_" + std::to_string(2 * row + column) + ".h5",
                                  "/data",
                                  {1, 4, 5},
                                  {},
                                  all(),
                                  hyperslab({0, 6 * row, 7 * column}, {1, 1, 1}, {1, 1, 1}, {1, 4, 5})});
  cases.push_back(modules);
  // Each block is its first corner followed by its last corner, both inclusive: {0, 0, 0, 3} is
  // four elements of row 0 and {2, 1, 4, 2} is rows 2 to 4 of columns 1 and 2. The sum of 4 + 6
  // elements matches the 2 x 5 source, and no single start, stride, count and block describes the
  // pair.
  cases.push_back({"/irregular",
                   {5, 6},
                   {},
                   {{"pieces.h5", "/data", {2, 5}, {}, all(), blockUnion({{0, 0, 0, 3}, {2, 1, 4, 2}})}}});
  return cases;
}

// The raw dataset is real because the mapping of /same_file names it in this very file. The other
// source files are not written here, since the mapping list can be stored and decoded without
// them. The file is closed before the tests open it again by name.
void writeMaster(const std::string& name, Format format) {
  fixture::H5Writer file(name, format);
  file.dataset("/entry/raw", fixture::u16(), {6, 8}, std::vector<char>(6 * 8 * 2, 1));
  for (const VirtualCase& c : virtualCases())
    fixture::virtualDataset(file, c.path, fixture::u16(), c.dims, c.maxDims, c.mappings);
  file.close();
}

// The decoded list of a virtual dataset, found through its layout message.
std::vector<VirtualMappingEntry> decodedMapping(const std::string& name, const std::string& path) {
  const testing_messages::DatasetMessages dataset(name, path);
  const H5DataLayoutMsg layout = dataset.layout();
  // These are EXPECT and not ASSERT checks because a fatal assertion can stand only in a function
  // that returns void. The layout message gives just a heap address and an object index, and the
  // list itself is read from the global heap there.
  EXPECT_EQ(layout.version(), 4);
  EXPECT_EQ(layout.layoutClass(), H5DataLayoutMsg::kVirtual);
  const auto object = layout.virtualMappingObject();
  return VirtualMapping(dataset.file.extent(), object.heapAddress, object.index).entries();
}

// Puts a box into the form of libhdf5's block list, the first corner and then the inclusive last
// corner. A box with start {2, 1} and count {3, 2} becomes {2, 1, 4, 2}. A count of 0 would wrap
// below the start, so boxes passed in must not be empty.
std::vector<uint64_t> corners(const DataspaceSelection::Region& box) {
  std::vector<uint64_t> values = box.start;
  for (size_t u = 0; u < box.start.size(); ++u) values.push_back(box.start[u] + box.count[u] - 1);
  return values;
}

// The decoded selection against libhdf5's report of the same selection over extent.
void expectSameSelection(const DataspaceSelection& decoded, const Selection& reported, int64_t reportedElements,
                         const std::vector<uint64_t>& extent) {
  // The kinds are compared as numbers, so the enumerators of the decoder and of the fixture must
  // keep equal values. A failure here leaves this helper only, and the calling test goes on with
  // its next selection.
  ASSERT_EQ(static_cast<int>(decoded.kind), static_cast<int>(reported.kind));
  EXPECT_EQ(decoded.points, reported.points);
  if (decoded.kind == Kind::Hyperslab) {
    EXPECT_EQ(decoded.rank, extent.size());
    if (decoded.regular) {
      EXPECT_EQ(decoded.hyperslab.start, reported.start);
      EXPECT_EQ(decoded.hyperslab.stride, reported.stride);
      EXPECT_EQ(decoded.hyperslab.count, reported.count);
      EXPECT_EQ(decoded.hyperslab.block, reported.block);
    } else {
      // An irregular selection is compared block by block in stored order. Start and end corner
      // are joined into one row because the report holds them so, and both sides count the end
      // corner as selected.
      std::vector<std::vector<uint64_t>> stored;
      for (const auto& block : decoded.blocks) {
        stored.push_back(block.start);
        stored.back().insert(stored.back().end(), block.end.begin(), block.end.end());
      }
      EXPECT_EQ(stored, reported.blocks);
    }
  }
  // Unlimited: libhdf5 lists no blocks. All: the list keeps no extent, and libhdf5 counts
  // over the one it makes up.
  if (reportedElements < 0 || decoded.kind == Kind::All) return;
  // From here on the test no longer looks at stored fields but at what they mean over an extent:
  // elementCount, regionCount and region have to agree with libhdf5's own count and list, for
  // regular and irregular hyperslabs alike.
  EXPECT_EQ(decoded.elementCount(extent), static_cast<uint64_t>(reportedElements));
  if (decoded.kind == Kind::Hyperslab) {
    // The boxes in order are libhdf5's block list.
    std::vector<std::vector<uint64_t>> boxes;
    for (uint64_t i = 0; i < decoded.regionCount(extent); ++i) boxes.push_back(corners(decoded.region(i, extent)));
    EXPECT_EQ(boxes, reported.blocks);
  }
}

class VirtualMappingOfLibhdf5 : public testing::TestWithParam<Format> {};

TEST_P(VirtualMappingOfLibhdf5, EqualsWhatLibhdf5Reports) {
  fixture::TempDir dir;
  const std::string name = dir.file("master.h5");
  writeMaster(name, GetParam());
  // Confirms that the format parameter took effect, superblock 0 for the earliest format and 3 for
  // the latest; otherwise both parameter values could test the same kind of file unnoticed.
  EXPECT_EQ(fixture::superblockVersionWithLibhdf5(name), GetParam() == Format::Earliest ? 0u : 3u);
  // Collected over all mappings and checked after the loop, so that the test fails if the fixture
  // ever ceases to produce one of the encodings it is meant to cover.
  std::set<std::pair<int, uint32_t>> versions;  // (kind, version) met
  for (const VirtualCase& c : virtualCases()) {
    SCOPED_TRACE(c.path);
    const std::vector<VirtualMappingEntry> decoded = decodedMapping(name, c.path);
    const std::vector<fixture::VirtualMappingReport> reported = fixture::virtualMappingWithLibhdf5(name, c.path);
    ASSERT_EQ(decoded.size(), reported.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
      SCOPED_TRACE("mapping " + std::to_string(i));
      EXPECT_EQ(decoded[i].sourceFile, reported[i].file);
      EXPECT_EQ(decoded[i].sourceDataset, reported[i].dataset);
      {
        SCOPED_TRACE("source selection");
        // The source's extent comes from the case table, since an all selection stores none and a
        // hyperslab stores just its rank. The virtual side below uses the dataset's own dims.
        expectSameSelection(decoded[i].sourceSelection, reported[i].source, reported[i].sourceElements,
                            c.mappings[i].sourceDims);
      }
      {
        SCOPED_TRACE("virtual selection");
        expectSameSelection(decoded[i].virtualSelection, reported[i].target, reported[i].targetElements, c.dims);
      }
      // libhdf5 1.10 writes block lists (version 1) in every format unless a count or block
      // is unlimited (version 2); version 3 and points version 2 come from newer libraries.
      const std::pair<const DataspaceSelection*, const Selection*> pairs[] = {
          {&decoded[i].sourceSelection, &c.mappings[i].source}, {&decoded[i].virtualSelection, &c.mappings[i].target}};
      for (const auto& [selection, written] : pairs) {
        versions.insert({static_cast<int>(selection->kind), selection->version});
        if (selection->kind != Kind::Hyperslab) continue;
        // The expected version is derived from what was written, not from the decoded values, so a
        // decoder that lost the unlimited mark could not make the check agree with itself. One
        // unlimited entry in count or block is enough for version 2.
        const bool unlimited = std::count(written->count.begin(), written->count.end(), kUnlimited) +
                                   std::count(written->block.begin(), written->block.end(), kUnlimited) >
                               0;
        EXPECT_EQ(selection->version, unlimited ? 2u : 1u);
      }
    }
  }
  const int hyperslab = static_cast<int>(Kind::Hyperslab);
  EXPECT_EQ(versions.count({hyperslab, 1}), 1u);
  EXPECT_EQ(versions.count({hyperslab, 2}), 1u);
  EXPECT_EQ(versions.count({static_cast<int>(Kind::All), 1}), 1u);
}

INSTANTIATE_TEST_SUITE_P(Formats, VirtualMappingOfLibhdf5, testing::Values(Format::Earliest, Format::Latest),
                         [](const auto& param) { return std::string(fixture::formatName(param.param)); });

// ---- Blobs taken from libhdf5's files and changed by hand ----

// The mapping list object of a virtual dataset, as libhdf5 wrote it.
std::string libhdf5Blob(const std::string& name, const std::string& path) {
  const testing_messages::DatasetMessages dataset(name, path);
  const auto object = dataset.layout().virtualMappingObject();
  // The object's bytes lie in the file opened by dataset, so they are copied into a string that
  // outlives it and that the tests may change at will.
  const H5GlobalHeap::Object blob =
      H5GlobalHeap(dataset.file.extent(), object.heapAddress).object(static_cast<uint16_t>(object.index));
  return std::string(blob.data, blob.size);
}

// Global heap object header fields, relative to the object.
constexpr uint64_t kObjectHeaderSize = 16;  // index (2), reference count (2), reserved (4), size (8)
constexpr uint64_t kCollectionHeaderSize = 16;
// The size field follows the four signature bytes, one version byte and three reserved bytes, 4 +
// 1 + 3 = 8.
constexpr uint64_t kCollectionSizeAt = 8;
// Within the object header the size follows index, reference count and reserved bytes, 2 + 2 + 4 =
// 8, so the first object's size lies at byte 16 + 8 = 24 of the collection.
constexpr uint64_t kFirstObjectSizeAt = kCollectionHeaderSize + 8;

// A collection holding blob as object 1, then the free space.
std::string collectionOf(const std::string& blob) {
  // Objects start at multiples of 8 bytes: a blob of 13 bytes gets 3 bytes of padding and one of
  // 16 gets none, which the outer remainder ensures. The size field keeps the unpadded length,
  // because the list's checksum is sought in its last four bytes.
  const std::string padding((8 - blob.size() % 8) % 8, '\0');
  const std::string object = le(1, 2) + le(1, 2) + le(0, 4) + le(blob.size(), 8) + blob + padding;
  // Object 0 is the free space. Its size counts its own header, so an empty remainder is stored as
  // 16, and the collection size below includes these bytes too.
  const std::string freeSpace = le(0, 2) + le(0, 2) + le(0, 4) + le(kObjectHeaderSize, 8);
  const uint64_t size = kCollectionHeaderSize + object.size() + freeSpace.size();
  return "GCOL" + le(1, 1) + std::string(3, '\0') + le(size, 8) + object + freeSpace;
}

// The checksum covers everything before the last four bytes and is stored in them, little-endian.
// The blob must hold at least four bytes, or the unsigned subtraction would wrap. A change made
// without this step would be refused for its checksum before the changed field is reached.
void reseal(std::string& blob) {
  const uint32_t checksum = metadataChecksum(blob.data(), blob.size() - 4);
  blob.replace(blob.size() - 4, 4, le(checksum, 4));
}

// The span points into the local string, so the list is decoded and its entries are returned by
// value while the string still lives. The collection lies at address 0 of this small file, and the
// blob is its object 1.
std::vector<VirtualMappingEntry> decodeBlob(const std::string& blob, uint32_t index = 1) {
  const std::string bytes = collectionOf(blob);
  return VirtualMapping(FileSpan(bytes.data(), bytes.size()), 0, index).entries();
}

// Where each selection of the list lies: [begin, end) in the blob, source then virtual.
std::vector<std::pair<uint64_t, uint64_t>> selectionSpans(const std::string& blob) {
  // Finds the offsets by walking the list with the decoder itself, so the blob must be a valid
  // one. One version byte and an 8-byte count come first, then two names and two selections per
  // entry; entry i's source span is at index 2i and its virtual span at 2i + 1.
  const H5Object view(FileSpan(blob.data(), blob.size()), 0);
  BlobCursor cursor(view, 0, blob.size(), "mapping list");
  cursor.integer(1, "version");
  const uint64_t count = cursor.integer(8, "count");
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (uint64_t i = 0; i < count; ++i) {
    cursor.string("file");
    cursor.string("dataset");
    for (int k = 0; k < 2; ++k) {
      const uint64_t begin = cursor.consumed();
      DataspaceSelection::decode(cursor);
      spans.push_back({begin, cursor.consumed()});
    }
  }
  return spans;
}

// The blob with the virtual selection of its first entry replaced, resealed.
std::string withVirtualSelection(std::string blob, const std::string& selection) {
  // The replacement may be longer or shorter than the selection it displaces. The checksum bytes
  // move with the end of the blob, which is why resealing comes last.
  const auto span = selectionSpans(blob).at(1);
  blob.replace(span.first, span.second - span.first, selection);
  reseal(blob);
  return blob;
}

// Encodings that libhdf5 1.10 does not write (newer libraries do), from the published format.
std::string pointsVersion2(const std::vector<std::vector<uint64_t>>& list, uint64_t rank, uint64_t width) {
  // Type 1 and version 2 are followed by the width of the values, the rank, and the number of
  // points in that width. Four points of rank 2 at width 2 take 15 bytes of header and 4 * 2 * 2 =
  // 16 bytes of coordinates.
  std::string bytes = le(1, 4) + le(2, 4) + le(width, 1) + le(rank, 4) + le(list.size(), width);
  for (const auto& point : list)
    for (uint64_t value : point) bytes += le(value, width);
  return bytes;
}
// All ones in the width stands for unlimited, which le() gives by truncation.
std::string hyperslabVersion3(const DataspaceSelection& s, uint64_t width) {
  // The flags byte lies at offset 8 and the width at offset 9, ahead of the rank. A regular
  // selection interleaves start, stride, count and block per dimension; an irregular one stores
  // the number of blocks and then both corners of each.
  std::string bytes = le(2, 4) + le(3, 4) + le(s.regular ? 1 : 0, 1) + le(width, 1) + le(s.rank, 4);
  if (s.regular) {
    for (size_t u = 0; u < s.rank; ++u)
      bytes += le(s.hyperslab.start[u], width) + le(s.hyperslab.stride[u], width) + le(s.hyperslab.count[u], width) +
               le(s.hyperslab.block[u], width);
    return bytes;
  }
  bytes += le(s.blocks.size(), width);
  for (const auto& block : s.blocks) {
    for (uint64_t value : block.start) bytes += le(value, width);
    for (uint64_t value : block.end) bytes += le(value, width);
  }
  return bytes;
}

// The version is left out on purpose of this comparison: the same selection may be stored in
// several encodings, so the caller checks the version by itself.
void expectSameValue(const DataspaceSelection& decoded, const DataspaceSelection& expected) {
  EXPECT_EQ(static_cast<int>(decoded.kind), static_cast<int>(expected.kind));
  EXPECT_EQ(decoded.rank, expected.rank);
  EXPECT_EQ(decoded.regular, expected.regular);
  EXPECT_EQ(decoded.hyperslab, expected.hyperslab);
  EXPECT_EQ(decoded.blocks, expected.blocks);
  EXPECT_EQ(decoded.points, expected.points);
}

// The fixture written once for the tests below.
class VirtualBlobs : public testing::Test {
 protected:
  // The master is shared by the whole suite, so tests must treat it as read-only; they change
  // copies of its blobs in memory. The directory is held by a pointer because it has to be created
  // and destroyed at the suite's start and end, not during static initialisation.
  static void SetUpTestSuite() {
    dir_ = new fixture::TempDir;
    writeMaster(dir_->file("master.h5"), Format::Earliest);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string master() { return dir_->file("master.h5"); }
  static fixture::TempDir* dir_;
};
fixture::TempDir* VirtualBlobs::dir_ = nullptr;

TEST_F(VirtualBlobs, SelectionsInEveryEncoding) {
  const std::string irregular = libhdf5Blob(master(), "/irregular");
  // Decoded from libhdf5's own bytes, these two selections serve twice: as the input to the
  // version 3 encoder and as the value expected back. The assertions below make sure that they
  // take different branches of that encoder.
  const DataspaceSelection blockList = decodeBlob(irregular).at(0).virtualSelection;
  const DataspaceSelection unlimited = decodeBlob(libhdf5Blob(master(), "/printf")).at(0).virtualSelection;
  ASSERT_FALSE(blockList.regular);
  ASSERT_TRUE(unlimited.regular);
  // The points are not sorted, so a decoder that reordered them would fail: their order decides
  // which source element goes where.
  const std::vector<std::vector<uint64_t>> list = {{4, 5}, {0, 5}, {3, 4}, {0, 0}};
  DataspaceSelection pointList;
  pointList.kind = Kind::Points;
  pointList.rank = 2;
  pointList.points = list;
  // A default-constructed DataspaceSelection selects nothing, which is just what the none case
  // expects.
  const DataspaceSelection none;
  DataspaceSelection everything;
  everything.kind = Kind::All;
  Selection nothing;
  nothing.kind = Selection::None;

  struct Case {
    std::string name;
    std::string selection;  // the bytes put in place of the virtual selection
    DataspaceSelection expected;
    uint32_t version;
  };
  std::vector<Case> cases = {
      {"points version 1 by libhdf5", fixture::encodedSelectionWithLibhdf5({5, 6}, points(list)), pointList, 1},
      {"none by libhdf5", fixture::encodedSelectionWithLibhdf5({5, 6}, nothing), none, 1},
      {"all by libhdf5", fixture::encodedSelectionWithLibhdf5({5, 6}, all()), everything, 1},
  };
  // The same values are stored at each width the format allows here. In two bytes the unlimited
  // count is 0xffff, yet it has to come back equal to the 64-bit mark held by unlimited and not as
  // a count of 65535.
  for (uint64_t width : {2, 4, 8}) {
    const std::string bytes = std::to_string(width) + "-byte values";
    cases.push_back({"points version 2, " + bytes, pointsVersion2(list, 2, width), pointList, 2});
    cases.push_back({"hyperslab version 3 block list, " + bytes, hyperslabVersion3(blockList, width), blockList, 3});
    cases.push_back(
        {"hyperslab version 3 regular unlimited, " + bytes, hyperslabVersion3(unlimited, width), unlimited, 3});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<VirtualMappingEntry> entries = decodeBlob(withVirtualSelection(irregular, c.selection));
    ASSERT_EQ(entries.size(), 1u);
    expectSameValue(entries[0].virtualSelection, c.expected);
    EXPECT_EQ(entries[0].virtualSelection.version, c.version);
    // The source name precedes the replaced bytes; that it still reads right shows the splice left
    // the rest of the entry alone.
    EXPECT_EQ(entries[0].sourceFile, "pieces.h5");
  }
}

// Version-1 hyperslab fields, relative to the selection.
constexpr uint64_t kV1RankAt = 16;
// The number of blocks is a 4-byte field right after the rank in this version.
constexpr uint64_t kV1BlockCountAt = 20;
// Each block stores its start corner and then its end corner in 4-byte values. At rank 2 the first
// block's start row is at 24, its start column at 28, its end row at 32 and its end column at 36.
constexpr uint64_t kV1BlocksAt = 24;

TEST_F(VirtualBlobs, DamagedListsFailCleanly) {
  const std::string original = libhdf5Blob(master(), "/irregular");
  const auto spans = selectionSpans(original);
  // The offsets are taken from the unchanged blob. They hold for the rows below because put
  // overwrites a field with the same number of bytes, and the rows that insert or erase do so near
  // the end.
  const uint64_t source = spans.at(0).first, target = spans.at(1).first;
  auto put = [](std::string& bytes, uint64_t at, uint64_t value, uint64_t width) {
    bytes.replace(at, width, le(value, width));
  };
  // Malformed means a MalformedFileError, for bytes that contradict themselves; Runtime means
  // another runtime_error, for a version or type that is well formed but not supported.
  enum Expect { Malformed, Runtime };
  struct Case {
    std::string name;
    std::function<void(std::string&)> blob;        // changes the list (resealed after)
    // Runs after the blob was sealed and wrapped, so a change made here to the blob's own bytes
    // leaves a stale checksum. The first row uses that to reach the checksum error, and later rows
    // damage the collection header.
    std::function<void(std::string&)> collection;  // changes the collection holding it
    Expect expect;
    std::string message;  // a part of the message (runtime errors: all of it)
    uint32_t index = 1;
  };
  // The numbers in the messages include the checksum's four bytes. Four zeros inserted before it
  // give 8 bytes after the entries. With the last four content bytes erased, the checksum is read
  // as the last block value and 0 bytes remain. An erasure of eight leaves too few bytes for the
  // blocks even so.
  const std::vector<Case> cases =
      {
          {"bad checksum", nullptr, [&](std::string& c) { c[kCollectionHeaderSize + kObjectHeaderSize + 10] ^= 1; },
           Malformed, "(incorrect metadata checksum)"},
          {"list version 1", [](std::string& b) { b[0] = 1; }, nullptr, Runtime,
           "Virtual Dataset Global Heap Block version 1 not supported."},
          {"entry count beyond the blob", [&](std::string& b) { put(b, 1, 1000, 8); }, nullptr, Malformed,
           "has 1000 entries"},
          {"entry count of 2^64 - 1", [&](std::string& b) { put(b, 1, ~uint64_t{0}, 8); }, nullptr, Malformed,
           "has 18446744073709551615 entries"},
          {"names without a NUL", [&](std::string& b) { std::fill(b.begin() + 9, b.end() - 4, 'x'); }, nullptr,
           Malformed, "without a terminating NUL"},
          {"block count beyond the blob", [&](std::string& b) { put(b, target + kV1BlockCountAt, 3, 4); }, nullptr,
           Malformed, "hyperslab blocks values"},
          {"block count of 2^32 - 1", [&](std::string& b) { put(b, target + kV1BlockCountAt, 0xffffffff, 4); }, nullptr,
           Malformed, "hyperslab blocks values"},
          {"rank 0", [&](std::string& b) { put(b, target + kV1RankAt, 0, 4); }, nullptr, Malformed, "rank 0 (1 to 32)"},
          {"rank 33", [&](std::string& b) { put(b, target + kV1RankAt, 33, 4); }, nullptr, Malformed,
           "rank 33 (1 to 32)"},
          {"block ending before its start",
           [&](std::string& b) {
    // Offset 8 into the blocks is the first block's end row, since two start values of 4 bytes
    // precede it. With the end row 0 and the start row 1 the block runs backwards.
    put(b, target + kV1BlocksAt + 8, 0, 4);
    put(b, target + kV1BlocksAt, 1, 4);
           },
           nullptr, Malformed, "before its start"},
          {"selection type 7", [&](std::string& b) { put(b, source, 7, 4); }, nullptr, Runtime,
           "dataspace selection type 7 not supported."},
          {"all selection version 2", [&](std::string& b) { put(b, source + 4, 2, 4); }, nullptr, Runtime,
           "all selection version 2 not supported."},
          {"hyperslab version 4", [&](std::string& b) { put(b, target + 4, 4, 4); }, nullptr, Runtime,
           "hyperslab selection version 4 not supported."},
          {"points version 3",
           [&](std::string& b) {
    // The virtual selection was written as a hyperslab, so its type has to become 1 as well; a
    // version of 3 alone would be taken as a hyperslab version that is supported.
    put(b, target, 1, 4);
    put(b, target + 4, 3, 4);
           },
           nullptr, Runtime, "point selection version 3 not supported."},
                          {"value width 3",
                           [&](std::string& b) {
    // Only version 3 has a width byte at offset 9; in version 1 that byte belongs to a reserved
    // field, so the version must be changed along with it.
    put(b, target + 4, 3, 4);
    put(b, target + 9, 3, 1);
                           },
                           nullptr, Malformed, "value width of 3 bytes"},
      {"bytes between the last entry and the checksum", [](std::string& b) { b.insert(b.size() - 4, 4, '\0'); },
       nullptr, Malformed, "has 8 bytes after its 1 entries"},
      {"list cut in its blocks", [](std::string& b) { b.erase(b.size() - 12, 8); }, nullptr, Malformed,
       "hyperslab blocks values"},
      {"list cut by the checksum's width", [](std::string& b) { b.erase(b.size() - 8, 4); }, nullptr, Malformed,
       "has 0 bytes after its 1 entries"},
      {"object beyond the collection", nullptr, [&](std::string& c) { put(c, kFirstObjectSizeAt, 1 << 20, 8); },
       Malformed, "beyond its"},
      {"no object 2", nullptr, nullptr, Malformed, "holds no object 2", 2},
      {"no object 0 (the free space)", nullptr, nullptr, Malformed, "holds no object 0", 0},
      {"object index above 16 bits", nullptr, nullptr, Malformed, "above 65535", 65536},
      {"no signature", nullptr, [](std::string& c) { c[0] = 'X'; }, Malformed,
       "no global heap collection (signature GCOL)"},
      {"collection version 2", nullptr, [](std::string& c) { c[4] = 2; }, Runtime,
       "Global Heap Collection version 2 not supported."},
      {"collection beyond the file", nullptr, [&](std::string& c) { put(c, kCollectionSizeAt, 1 << 20, 8); }, Malformed,
       "beyond the end of the file"},
      {"collection below its header", nullptr, [&](std::string& c) { put(c, kCollectionSizeAt, 8, 8); }, Malformed,
       "below its header"},
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string blob = original;
    if (c.blob) {
      c.blob(blob);
      reseal(blob);
    }
    std::string collection = collectionOf(blob);
    if (c.collection) c.collection(collection);
    try {
      // Constructing the mapping is enough to provoke the error, so damage is found before the
      // entries are asked for.
      VirtualMapping(FileSpan(collection.data(), collection.size()), 0, c.index);
      ADD_FAILURE() << "no exception";
    } catch (const MalformedFileError& e) {
      EXPECT_EQ(c.expect, Malformed) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.expect, Runtime) << e.what();
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The original passes, so each row fails for its own change.
  EXPECT_EQ(decodeBlob(original).size(), 1u);
}

// Every shorter list (resealed) fails cleanly, and every byte changed (resealed) either
// decodes or fails cleanly: never a read outside the object (the sanitizer builds watch).
TEST_F(VirtualBlobs, EveryCutAndEveryByteChange) {
  // The three lists differ in shape: a block list, an unlimited hyperslab in version 2, and a list
  // of four entries.
  for (const std::string path : {"/irregular", "/printf", "/modules"}) {
    SCOPED_TRACE(path);
    const std::string original = libhdf5Blob(master(), path);
    for (size_t length = 4; length < original.size(); ++length) {
      // The four dots hold the place of the checksum, which reseal then writes over them. At
      // length 4 the blob is a valid checksum over nothing, and the longest cut is one byte short
      // of the original.
      std::string cut = original.substr(0, length - 4) + "....";
      reseal(cut);
      EXPECT_THROW(decodeBlob(cut), std::runtime_error) << "cut to " << length << " bytes";
    }
    // The last four bytes are passed over because reseal would overwrite a change made there.
    for (size_t at = 0; at + 4 < original.size(); ++at) {
      // These values turn a byte into zero, one, the largest positive signed value and all ones,
      // so counts, versions and widths become empty, tiny or huge.
      for (const char value : {'\0', '\x01', '\x7f', '\xff'}) {
        std::string changed = original;
        changed[at] = value;
        reseal(changed);
        try {
          decodeBlob(changed);
        } catch (const std::runtime_error&) {  // MalformedFileError among them: a clean refusal
        } catch (const std::exception& e) {
          // An allocation sized from a damaged count would end here, as std::bad_alloc or
          // std::length_error are not runtime errors.
          ADD_FAILURE() << "byte " << at << " set to " << int(value) << ": " << e.what();
        }
      }
    }
  }
}

// Selected boxes over a dataspace: clipping of unlimited selections and selections that do
// not fit the dataspace.
TEST_F(VirtualBlobs, SelectionsOverAnExtent) {
  const DataspaceSelection module = decodeBlob(libhdf5Blob(master(), "/modules")).at(3).virtualSelection;
  const DataspaceSelection pieces = decodeBlob(libhdf5Blob(master(), "/irregular")).at(0).virtualSelection;
  const DataspaceSelection frames = decodeBlob(libhdf5Blob(master(), "/printf")).at(0).virtualSelection;
  const DataspaceSelection growing = decodeBlob(libhdf5Blob(master(), "/unlimited_block")).at(0).virtualSelection;
  using Region = DataspaceSelection::Region;
  // A row holds either the expected boxes and element count or an error text; when error is not
  // empty, regions and elements are not looked at.
  struct Case {
    std::string name;
    const DataspaceSelection* selection;
    std::vector<uint64_t> extent;
    std::vector<Region> regions;  // expected boxes, when no error
    uint64_t elements;
    std::string error;  // a part of the MalformedFileError message
  };
  // The bounds follow from the fixture: the last module ends at column 7 + 5 = 12, one more than
  // 11, and the second piece ends in row 4, which needs 5 rows. For 5 frames the blocks start at
  // 0, 2 and 4 and the last is clipped to one frame, so 40 + 40 + 20 = 100 elements.
  const std::vector<Case> cases = {
      {"a module in its frame", &module, {1, 10, 12}, {{{0, 6, 7}, {1, 4, 5}}}, 20, ""},
      {"a module one column outside", &module, {1, 10, 11}, {}, 0, "reaches element 7 + 5 in dimension 2 of size 11"},
      {"a module for a rank-2 dataspace", &module, {10, 12}, {}, 0, "of rank 3 for a dataspace of rank 2"},
      {"a block list one row outside", &pieces, {4, 6}, {}, 0, "in dimension 0 of size 4"},
      // Blocks of 2 frames at every second frame: the third block is cut to 1 frame.
      {"unlimited count over 5 frames",
       &frames,
       {5, 4, 5},
       {{{0, 0, 0}, {2, 4, 5}}, {{2, 0, 0}, {2, 4, 5}}, {{4, 0, 0}, {1, 4, 5}}},
       100,
       ""},
      {"unlimited count over no frames", &frames, {0, 4, 5}, {}, 0, ""},
      {"unlimited block over 3 rows", &growing, {3, 4}, {{{0, 0}, {3, 4}}}, 12, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error.empty()) {
      try {
        // The error may come from the count or from any of the boxes, so all three calls are made
        // and the first to throw ends the attempt.
        c.selection->elementCount(c.extent);
        for (uint64_t i = 0; i < c.selection->regionCount(c.extent); ++i) c.selection->region(i, c.extent);
        ADD_FAILURE() << "no exception";
      } catch (const MalformedFileError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    std::vector<Region> regions;
    for (uint64_t i = 0; i < c.selection->regionCount(c.extent); ++i)
      regions.push_back(c.selection->region(i, c.extent));
    EXPECT_EQ(regions, c.regions);
    EXPECT_EQ(c.selection->elementCount(c.extent), c.elements);
  }
}

// Unlimited mappings whose sources do not exist: no frames, as libhdf5 reports, whatever the
// stored sizes say.
TEST_F(VirtualBlobs, UnlimitedMappingsWithoutSourcesHoldNothing) {
  const H5File file(master());
  for (const std::string path : {"/printf", "/unlimited_block"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Dataset(file, path).dim(), fixture::readWithLibhdf5(master(), path).dims);
  }
}

// Source names that libhdf5 does not expand or does not define with their mapping: refused
// before any source is looked for.
TEST_F(VirtualBlobs, SourceNamesThatDoNotExpand) {
  auto renamed = [](const std::string& path, const std::string& from, const std::string& to) {
    // The new name has the same length as the old, so the rest of the list stays where it was, and
    // the checksum is renewed so that the name itself is what gets judged. The first match is the
    // one replaced, which is the first entry's file name.
    std::string blob = libhdf5Blob(master(), path);
    const size_t at = blob.find(from);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(from.size(), to.size());
    blob.replace(at, from.size(), to);
    reseal(blob);
    return blob;
  };
  struct NameCase {
    std::string name, blob;
    std::vector<uint64_t> dims;
    // Chooses the exception type: true for a name that breaks the % syntax, false for a
    // well-formed name in a mapping where it is not supported.
    bool malformed;
    std::string message;
  };
  const std::vector<NameCase> cases = {
      {"a %-sequence other than %b and %%",
       renamed("/printf", "frames_%b.h5", "frames_%x.h5"),
       {0, 4, 5},
       true,
       "malformed file: virtual dataset source name \"frames_%x.h5\" has a \"%\" before neither \"b\" nor \"%\""},
      {"a name ending in %",
       renamed("/printf", "frames_%b.h5", "frames_.h5_%"),
       {0, 4, 5},
       true,
       "malformed file: virtual dataset source name \"frames_.h5_%\" has a \"%\" before neither \"b\" nor \"%\""},
      // Every block would be the same source: the search would not end.
      {"an unlimited count without %b",
       renamed("/printf", "frames_%b.h5", "frames_%%.h5"),
       {0, 4, 5},
       false,
       "virtual dataset mapping with an unlimited count and no %b in its source names not supported."},
      {"%b in a bounded mapping",
       renamed("/entry/data/data", "data_000001.h5", "data_0000%b.h5"),
       {6, 4, 5},
       false,
       "virtual dataset source name with %b in a mapping without an unlimited count not supported."},
  };
  const H5File file(master());
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = collectionOf(c.blob);
    // The mapping is built outside the checked call, so these names have to pass the list decoder
    // and be refused by VirtualStorage. The byte string is declared before it because the span
    // does not own its bytes.
    const VirtualMapping mapping(FileSpan(bytes.data(), bytes.size()), 0, 1);
    auto open = [&] { VirtualStorage(file, mapping, c.dims, 0); };
    if (c.malformed)
      expectThrowWith<MalformedFileError>(open, c.message);
    else
      expectThrowWith<std::runtime_error>(open, c.message);
  }
}

// The virtual layout (version 4, class 3) built by hand: the two fields (every byte distinct, so
// that a field read at the wrong width or place shows), a message cut short,
// and the refusal to hand out data bytes.
TEST(VirtualLayoutMessage, NamesTheMappingObject) {
  // Version 4 and class 3 take one byte each, the heap address 8 and the object index 4, so the
  // message has 14 bytes. Read in little-endian order, the bytes after the class run from 01 to
  // 0c.
  const std::string message = le(4, 1) + le(3, 1) + le(0x0807060504030201, 8) + le(0x0c0b0a09, 4);
  const H5DataLayoutMsg layout(FileSpan(message.data(), message.size()), 0);
  EXPECT_FALSE(layout.isChunked());
  EXPECT_EQ(layout.virtualMappingObject().heapAddress, 0x0807060504030201u);
  EXPECT_EQ(layout.virtualMappingObject().index, 0x0c0b0a09u);
  expectThrowWith<std::runtime_error>(
      [&] {
    findStoredData(layout, 2, {{4}, {}}, {});
      },
      "Data Layout Message layout class 3 not supported.");
  expectThrowWith<std::runtime_error>([&] { layout.dataAddress(); }, "wrong layout class");

  // One byte less leaves the index field with three of its four bytes; the error must name the
  // shortened length of 13.
  const std::string cut = message.substr(0, message.size() - 1);
  expectThrowWith<MalformedFileError>([&] { H5DataLayoutMsg(FileSpan(cut.data(), cut.size()), 0); },
                                      "malformed file: data layout message at 0x0 of 13 bytes ends before its "
                                      "global heap address and index");
  // The reverse case: a contiguous layout, class 1 with 16 bytes of address and size, is accepted
  // as a message but has no mapping object to give.
  const std::string contiguous = le(4, 1) + le(1, 1) + std::string(16, '\0');
  expectThrowWith<std::runtime_error>(
      [&] { H5DataLayoutMsg(FileSpan(contiguous.data(), contiguous.size()), 0).virtualMappingObject(); },
      "wrong layout class");
}

}  // namespace
