// Every chunk index that libhdf5 writes, read through the data layout message and compared
// with libhdf5's own answer: each chunk's address, stored size and filter mask against
// H5Dget_chunk_info, and for unfiltered chunks the bytes at that address against H5Dread.
// Multi-dimensional chunk grids, grids over maximum sizes larger than the current ones, and
// datasets with only some chunks written prove the chunk numbering and the never-written cases.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "DatasetMessages.h"
#include "h5/chunks/ChunkIndex.h"
#include "h5/chunks/H5ExtensibleArrayHeader.h"
#include "h5/chunks/H5FixedArrayHeader.h"
#include "h5/header/H5DataLayoutMsg.h"
#include "support/H5Handle.h"
#include "support/H5Writer.h"
#include "support/MetadataSeal.h"

using IndexKind = fixture::ChunkIndex;
using fixture::DatasetOptions;
using fixture::Filter;
using fixture::Format;
using fixture::Layout;

namespace {

using Offsets = std::vector<uint64_t>;

// Gives 1 for an empty list, so a grid with no dimensions counts as one position, and 0 as soon as
// one value is 0, which forEachPosition relies on to recognise an empty grid.
uint64_t product(const std::vector<uint64_t>& values) {
  uint64_t p = 1;
  for (uint64_t v : values) p *= v;
  return p;
}

// Element i of every dataset: distinct in every chunk, so a misplaced chunk shows.
uint64_t valueOf(uint64_t i) { return i * 7 + 3; }

// Encodes the whole dataset in memory, with element i at byte i * size. Since i is the row-major
// position, linear() times the element size finds any element in the result, and writeChunks cuts
// its chunks out of it that way.
std::vector<char> datasetBytes(fixture::ElementType type, const std::vector<uint64_t>& dims) {
  const uint64_t size = static_cast<uint64_t>(type.size);
  std::vector<char> bytes(product(dims) * size);
  for (uint64_t i = 0; i < product(dims); ++i) fixture::encodeElement(type, valueOf(i), bytes.data() + i * size);
  return bytes;
}

// Row-major position of an element.
uint64_t linear(const Offsets& at, const std::vector<uint64_t>& dims) {
  uint64_t index = 0;
  // Each step scales what was gathered so far by the next dimension. For position {1, 2} in dims
  // {4, 5}: 0 * 4 + 1 = 1, then 1 * 5 + 2 = 7. No range is checked, so a coordinate beyond its
  // dimension would silently name an element of another row.
  for (size_t u = 0; u < dims.size(); ++u) index = index * dims[u] + at[u];
  return index;
}

// Calls visit with every position of a grid, row-major.
template <typename Visit>
void forEachPosition(const std::vector<uint64_t>& counts, Visit visit) {
  // A grid with a zero count has no position to visit. The carry below also needs counts of at
  // least 1: it tests for equality after incrementing, so a count of 0 would not be met on the way
  // up.
  if (product(counts) == 0) return;
  Offsets at(counts.size(), 0);
  for (;;) {
    visit(at);
    // Advances like an odometer, last dimension fastest: a coordinate that reaches its count
    // returns to 0 and carries into the one before it. With counts {2, 3}, {0, 2} becomes {1, 0}.
    size_t u = counts.size();
    while (u > 0 && ++at[u - 1] == counts[u - 1]) at[--u] = 0;
    // The carry ran out of the first dimension, so every position has been visited. Empty counts
    // end here too, after their single visit with an empty position.
    if (u == 0) return;
  }
}

// Writes the chunks that start at the given element offsets (clipped to the dataset) with
// the same values datasetBytes gives, into a dataset created without data.
void writeChunks(const std::string& file, const std::string& path, fixture::ElementType type,
                 const std::vector<uint64_t>& dims, const std::vector<uint64_t>& chunk,
                 const std::vector<Offsets>& starts) {
  // Held until the function returns, so that it covers all the direct libhdf5 calls below.
  fixture::detail::Libhdf5Lock lock;
  const std::vector<char> all = datasetBytes(type, dims);
  const hid_t opened = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  // A failed ASSERT returns from this function alone, which is why it has to return void.
  ASSERT_GE(opened, 0);
  const hid_t dataset = H5Dopen2(opened, path.c_str(), H5P_DEFAULT);
  ASSERT_GE(dataset, 0);
  // The file's own type also serves as the memory type in H5Dwrite, so libhdf5 converts nothing
  // and stores the bytes just as encodeElement laid them out.
  const hid_t fileType = H5Dget_type(dataset);
  const hid_t space = H5Dget_space(dataset);
  for (const Offsets& start : starts) {
    std::vector<hsize_t> first(start.begin(), start.end()), count(dims.size());
    // Cuts a chunk at the edge of the dataset: with 53 columns, a 16-wide chunk starting at 48
    // gets min(16, 5) = 5. Each start must lie inside the dataset, because the unsigned
    // subtraction would wrap otherwise.
    for (size_t u = 0; u < dims.size(); ++u) count[u] = std::min(chunk[u], dims[u] - start[u]);
    std::vector<char> bytes;
    const std::vector<uint64_t> counts(count.begin(), count.end());
    // Gathers the clipped block element by element into one dense row-major buffer. Its rows are
    // not adjacent in the full data, where a whole dataset row lies between the starts of two of
    // them.
    forEachPosition(counts, [&](const Offsets& at) {
      Offsets element(at.size());
      for (size_t u = 0; u < at.size(); ++u) element[u] = start[u] + at[u];
      const char* from = all.data() + linear(element, dims) * static_cast<uint64_t>(type.size);
      bytes.insert(bytes.end(), from, from + type.size);
    });
    // The memory space has exactly the clipped shape, with everything selected, so it holds as
    // many elements as the file selection made below. H5Dwrite requires the two counts to agree.
    const hid_t memory = H5Screate_simple(static_cast<int>(dims.size()), count.data(), nullptr);
    // H5S_SELECT_SET replaces the selection of the previous round, which lets one file space serve
    // all chunks. Without stride and block, count is simply a number of elements in each
    // dimension.
    ASSERT_GE(H5Sselect_hyperslab(space, H5S_SELECT_SET, first.data(), nullptr, count.data(), nullptr), 0);
    ASSERT_GE(H5Dwrite(dataset, fileType, memory, space, H5P_DEFAULT, bytes.data()), 0);
    H5Sclose(memory);
  }
  H5Sclose(space);
  H5Tclose(fileType);
  H5Dclose(dataset);
  // The space, type and dataset are closed first, so no open object keeps the file open past this
  // call. The callers then read the file afresh and depend on the data having reached it.
  ASSERT_GE(H5Fclose(opened), 0);
}

// An aggregate filled by position in indexCases, so the order of the fields is part of the table's
// format. A new field belongs at the end with a default value, or the existing rows change meaning
// or stop compiling.
struct IndexCase {
  std::string name;
  Format format;
  fixture::ElementType type;
  std::vector<uint64_t> dims;
  DatasetOptions options;
  std::optional<IndexKind> index;                              // the index libhdf5 must have chosen (chunked only)
  // No value and an empty list differ: std::nullopt has the whole dataset written at creation,
  // while an empty list creates the dataset and writes no chunk at all. The entries are element
  // offsets of chunk starts, not chunk numbers.
  std::optional<std::vector<Offsets>> written = std::nullopt;  // only these chunks written
  // libhdf5 1.10's chunk information calls (H5Dget_chunk_info, ..._by_coord) number the
  // elements of an extensible array without moving the unlimited dimension first, as its
  // read and write paths do: when that dimension is not the first, the offsets they report
  // are wrong (some beyond the dataset) while the addresses are right. Then the chunks are
  // compared as a set of (address, size, mask), and each chunk's bytes against H5Dread.
  bool libhdf5OffsetsUnswizzled = false;
  int dimensionWidth = 0;  // when not 0: the bytes per chunk size that libhdf5 must have chosen
};

// These settings steer libhdf5's choice of index. In the latest format one unlimited dimension (-1
// in maxDims) leads to an extensible array and two or more to a version-2 B-tree. Without any, the
// choice is a single chunk index, an implicit index (early allocation, no filter) or a fixed
// array.
DatasetOptions chunked(std::vector<uint64_t> chunk, std::vector<int64_t> maxDims = {}, Filter filter = Filter::None,
                       fixture::Allocation allocation = fixture::Allocation::Default) {
  DatasetOptions options;
  options.layout = Layout::Chunked;
  options.chunk = std::move(chunk);
  options.maxDims = std::move(maxDims);
  options.filter = filter;
  options.allocation = allocation;
  return options;
}
DatasetOptions unchunked(Layout layout) {
  DatasetOptions options;
  options.layout = layout;
  return options;
}

const auto u8 = fixture::u8();
const auto u16 = fixture::u16();
const auto i32 = fixture::i32();
const auto u32 = fixture::u32();
const auto f64 = fixture::f64();

// The shapes are picked for the chunk grids they give. 370 x 53 in chunks of 8 x 16 is 47 x 4 =
// 188 chunks, and 37 x 53 is 5 x 4 = 20 chunks, with partial chunks at both far edges. The 3000
// and 1100 chunks of the paged fixed arrays exceed the 1024 elements of one page.
std::vector<IndexCase> indexCases() {
  // Larger maximum sizes change the numbering and not just the limits. With maximum 45 x 90 the
  // fixed array spans a grid of 6 x 6, so the chunk at {8, 0} is number 6, where the current 5 x 4
  // grid would make it 4. The implicit index over 40 x 70 numbers in a 5 x 5 grid, which makes the
  // same chunk number 5.
  return {
      // Version-1 B-trees (layout message version 3): more chunks than a leaf holds.
      {"v1 B-tree, frame chunks, internal nodes",
       Format::Earliest,
       u16,
       {300, 4, 6},
       chunked({1, 4, 6}),
       IndexKind::BtreeV1},
      {"v1 B-tree, 2-d grid 47 x 4, internal nodes",
       Format::Earliest,
       i32,
       {370, 53},
       chunked({8, 16}),
       IndexKind::BtreeV1},
      {"v1 B-tree, two unlimited dimensions",
       Format::Earliest,
       u8,
       {37, 53},
       chunked({8, 16}, {-1, -1}),
       IndexKind::BtreeV1},
      {"v1 B-tree, LZ4, v108", Format::V108, u16, {300, 4, 6}, chunked({1, 4, 6}, {}, Filter::Lz4), IndexKind::BtreeV1},
      {"v1 B-tree, bitshuffle, 3-d grid",
       Format::V108,
       u32,
       {9, 10, 11},
       chunked({2, 3, 4}, {}, Filter::Bitshuffle),
       IndexKind::BtreeV1},
      {"v1 B-tree, some chunks written",
       Format::Earliest,
       u16,
       {370, 53},
       chunked({8, 16}),
       IndexKind::BtreeV1,
       std::vector<Offsets>{{0, 48}, {64, 0}, {368, 48}}},
      {"v1 B-tree, nothing written",
       Format::Earliest,
       u16,
       {37, 53},
       chunked({8, 16}),
       IndexKind::BtreeV1,
       std::vector<Offsets>{}},
      // Fixed arrays: fixed shapes of several chunks.
      {"fixed array, 2-d grid 5 x 4", Format::Latest, u16, {37, 53}, chunked({8, 16}), IndexKind::FixedArray},
      {"fixed array, grid over larger maximum sizes",
       Format::Latest,
       u16,
       {37, 53},
       chunked({8, 16}, {45, 90}),
       IndexKind::FixedArray},
      {"fixed array, LZ4", Format::Latest, u16, {37, 53}, chunked({8, 16}, {}, Filter::Lz4), IndexKind::FixedArray},
      {"fixed array, paged, 3000 chunks", Format::Latest, u8, {3000, 2, 2}, chunked({1, 2, 2}), IndexKind::FixedArray},
      {"fixed array, paged, bitshuffle",
       Format::Latest,
       u16,
       {1100, 4, 4},
       chunked({1, 4, 4}, {}, Filter::Bitshuffle),
       IndexKind::FixedArray},
      {"fixed array, paged, pages 0 and 2 written",
       Format::Latest,
       u8,
       {3000, 2, 2},
       chunked({1, 2, 2}),
       IndexKind::FixedArray,
       std::vector<Offsets>{{5, 0, 0}, {2500, 0, 0}, {2999, 0, 0}}},
      {"fixed array, 3-byte chunk sizes",
       Format::Latest,
       u8,
       {140001},
       chunked({70000}),
       IndexKind::FixedArray,
       std::nullopt,
       false,
       3},
      // Extensible arrays: one unlimited dimension.
      {"extensible array, 2000 frames: data and secondary blocks",
       Format::Latest,
       u16,
       {2000, 4, 3},
       chunked({1, 4, 3}, {-1, 4, 3}),
       IndexKind::ExtensibleArray},
      {"extensible array, 2000 frames, bitshuffle",
       Format::Latest,
       u16,
       {2000, 4, 3},
       chunked({1, 4, 3}, {-1, 4, 3}, Filter::Bitshuffle),
       IndexKind::ExtensibleArray},
      {"extensible array, 2000 frames, LZ4",
       Format::Latest,
       u32,
       {2000, 4, 3},
       chunked({1, 4, 3}, {-1, 4, 3}, Filter::Lz4),
       IndexKind::ExtensibleArray},
      {"extensible array, unlimited first, 2-d grid",
       Format::Latest,
       u16,
       {370, 53},
       chunked({8, 16}, {-1, 53}),
       IndexKind::ExtensibleArray},
      {"extensible array, unlimited first, larger maximum",
       Format::Latest,
       u16,
       {370, 53},
       chunked({8, 16}, {-1, 90}),
       IndexKind::ExtensibleArray},
      {"extensible array, unlimited second dimension",
       Format::Latest,
       u16,
       {37, 530},
       chunked({8, 16}, {37, -1}),
       IndexKind::ExtensibleArray,
       std::nullopt,
       true},
      {"extensible array, unlimited middle of three",
       Format::Latest,
       u8,
       {5, 70, 6},
       chunked({2, 3, 4}, {9, -1, 6}),
       IndexKind::ExtensibleArray,
       std::nullopt,
       true},
      {"extensible array, unlimited second dimension, LZ4",
       Format::Latest,
       u16,
       {37, 530},
       chunked({8, 16}, {37, -1}, Filter::Lz4),
       IndexKind::ExtensibleArray,
       std::nullopt,
       true},
      {"extensible array, some chunks written",
       Format::Latest,
       u16,
       {2000, 4, 3},
       chunked({1, 4, 3}, {-1, 4, 3}),
       IndexKind::ExtensibleArray,
       std::vector<Offsets>{{0, 0, 0}, {3, 0, 0}, {100, 0, 0}, {1500, 0, 0}}},
      {"extensible array, nothing written",
       Format::Latest,
       u16,
       {20, 4, 3},
       chunked({1, 4, 3}, {-1, 4, 3}),
       IndexKind::ExtensibleArray,
       std::vector<Offsets>{}},
      // Version-2 B-trees: two unlimited dimensions.
      {"v2 B-tree, 2-d grid", Format::Latest, u16, {370, 53}, chunked({8, 16}, {-1, -1}), IndexKind::BtreeV2},
      {"v2 B-tree, LZ4", Format::Latest, u32, {370, 53}, chunked({8, 16}, {-1, -1}, Filter::Lz4), IndexKind::BtreeV2},
      {"v2 B-tree, 3-d bitshuffle",
       Format::Latest,
       u16,
       {30, 5, 7},
       chunked({1, 5, 7}, {-1, -1, 7}, Filter::Bitshuffle),
       IndexKind::BtreeV2},
      {"v2 B-tree, some chunks written",
       Format::Latest,
       u16,
       {370, 53},
       chunked({8, 16}, {-1, -1}),
       IndexKind::BtreeV2,
       std::vector<Offsets>{{8, 16}, {360, 48}}},
      // Single chunk and implicit indexes.
      {"single chunk", Format::Latest, i32, {6, 7}, chunked({6, 7}), IndexKind::Single},
      {"single chunk, bitshuffle",
       Format::Latest,
       u16,
       {6, 7},
       chunked({6, 7}, {}, Filter::Bitshuffle),
       IndexKind::Single},
      {"single chunk, LZ4, 3-d",
       Format::Latest,
       u32,
       {1, 9, 7},
       chunked({1, 9, 7}, {}, Filter::Lz4),
       IndexKind::Single},
      {"single chunk, nothing written",
       Format::Latest,
       u16,
       {6, 7},
       chunked({6, 7}),
       IndexKind::Single,
       std::vector<Offsets>{}},
      {"implicit, early allocation",
       Format::Latest,
       u16,
       {37, 53},
       chunked({8, 16}, {}, Filter::None, fixture::Allocation::Early),
       IndexKind::Implicit},
      {"implicit, over larger maximum sizes",
       Format::Latest,
       u8,
       {37, 53},
       chunked({8, 16}, {40, 70}, Filter::None, fixture::Allocation::Early),
       IndexKind::Implicit},
      // Unchunked storage in every format.
      {"compact, earliest", Format::Earliest, u16, {4, 5}, unchunked(Layout::Compact), std::nullopt},
      {"compact, latest", Format::Latest, f64, {3}, unchunked(Layout::Compact), std::nullopt},
      {"contiguous, earliest", Format::Earliest, u32, {4, 5}, unchunked(Layout::Contiguous), std::nullopt},
      {"contiguous, v108", Format::V108, u8, {7, 3}, unchunked(Layout::Contiguous), std::nullopt},
      {"contiguous, latest", Format::Latest, i32, {2, 3, 4}, unchunked(Layout::Contiguous), std::nullopt},
  };
}

// The bytes of the chunk at start (a whole chunk, row-major) agree with libhdf5's data where
// the chunk lies inside the dataset.
void expectChunkBytes(const char* chunkBytes, const Offsets& start, const std::vector<uint64_t>& chunk,
                      const fixture::DatasetBytes& expected) {
  const uint64_t size = static_cast<uint64_t>(expected.elementSize);
  // Counted and reported once at the end, so a misplaced chunk gives one failure instead of one
  // for each element.
  uint64_t mismatches = 0;
  // Walks the full chunk shape and not the clipped one, because a chunk at the edge of the dataset
  // is still stored whole and its rows keep the full chunk width.
  forEachPosition(chunk, [&](const Offsets& at) {
    Offsets element(at.size());
    for (size_t u = 0; u < at.size(); ++u) {
      element[u] = start[u] + at[u];
      // Skips this one position, as the return leaves only the lambda. In the chunk at {0, 48} of
      // a dataset 53 wide, columns 48 to 52 are compared and the 11 beyond them are passed over,
      // since libhdf5 has no data to compare them with.
      if (element[u] >= expected.dims[u]) return;
    }
    const char* want = expected.data.data() + linear(element, expected.dims) * size;
    // The two sides use different strides: the position inside the chunk is numbered by the chunk
    // shape, the wanted element by the dataset shape. For {1, 2} in the 8 x 16 chunk at {8, 16} of
    // a dataset 53 wide, that is element 18 of the chunk against element 9 * 53 + 18 = 495.
    if (std::memcmp(chunkBytes + linear(at, chunk) * size, want, size) != 0) ++mismatches;
  });
  EXPECT_EQ(mismatches, 0u) << "elements differing in the chunk";
}

// For each case the file is written first, then libhdf5 is asked for its index, data and chunk
// list, and last findStoredData must arrive at the same chunks from the layout message alone. The
// comparison runs both ways: every grid position is looked up, and the chunks found must equal the
// chunks listed.
TEST(IndexKind, EveryChunkAgreesWithLibhdf5) {
  fixture::TempDir dir;
  int number = 0;
  for (const IndexCase& c : indexCases()) {
    SCOPED_TRACE(c.name);
    // Files are numbered because the case names contain spaces and commas. The names reach the
    // failure output through SCOPED_TRACE.
    const std::string name = dir.file("case" + std::to_string(number++) + ".h5");
    DatasetOptions options = c.options;
    options.writeData = !c.written.has_value();
    {
      // The writer lives in its own block and is closed before the file is used again, as
      // writeChunks reopens it for writing and the later steps read it.
      fixture::H5Writer writer(name, c.format);
      writer.dataset("/data", c.type, c.dims, options.writeData ? datasetBytes(c.type, c.dims) : std::vector<char>{},
                     options);
      writer.close();
    }
    // With an empty list there is nothing to add, and the file stays as created, with no chunk
    // written.
    if (c.written && !c.written->empty()) writeChunks(name, "/data", c.type, c.dims, c.options.chunk, *c.written);

    const fixture::StorageInfo storage = fixture::storageWithLibhdf5(name, "/data");
    // Stops here if libhdf5 picked another index, because everything below would then pass or fail
    // for an index the case does not name. For unchunked storage both sides have to be empty.
    ASSERT_EQ(storage.chunkIndex, c.index) << "libhdf5 chose another index";
    const fixture::DatasetBytes expected = fixture::readWithLibhdf5(name, "/data");
    const testing_messages::DatasetMessages messages(name, "/data");
    const H5DataLayoutMsg layout = messages.layout();
    const H5DataLayoutMsg::Extent extent = H5DataLayoutMsg::extentOf(messages.dataspace());
    const uint64_t elementSize = messages.datatype().dataSize();
    // Start of the file in memory. A returned pointer minus this value is an offset in the file,
    // which can be compared with the addresses libhdf5 reports.
    const uint64_t base = reinterpret_cast<uint64_t>(messages.file.fileSpan());

    if (!c.index) {
      ASSERT_FALSE(layout.isChunked());
      // Unchunked data is one block, so the offset is empty and the result has to cover the whole
      // dataset, byte for byte as libhdf5 reads it.
      const auto pointer = findStoredData(layout, elementSize, extent, {});
      ASSERT_EQ(pointer.size, expected.data.size());
      EXPECT_EQ(std::memcmp(pointer.data, expected.data.data(), pointer.size), 0);
      continue;
    }
    ASSERT_TRUE(layout.isChunked());
    // The layout message stores one dimension more than the dataset has, holding the element size.
    // chunkShape must come back without it to equal the shape asked for.
    ASSERT_EQ(layout.chunkShape(), c.options.chunk);
    // The case with chunks of 70000 elements sets this to 3: 70000 is above 65535, so two bytes
    // cannot hold it.
    if (c.dimensionWidth != 0) {
      EXPECT_EQ(layout.dimensionSize(), c.dimensionWidth);
    }
    const std::vector<fixture::ChunkInfo> infos = fixture::chunkInfoWithLibhdf5(name, "/data");
    std::map<Offsets, fixture::ChunkInfo> chunks;
    for (const auto& info : infos) chunks[info.offset] = info;
    // Filled from the list and not from the map. Where libhdf5 reports wrong offsets, two chunks
    // could share a key and one would be lost from the map. A multiset also shows a chunk that was
    // found twice.
    std::multiset<std::tuple<uint64_t, uint64_t, unsigned>> listed, ours;
    for (const auto& info : infos) listed.insert({info.address, info.size, info.filterMask});
    const bool filtered = c.options.filter != Filter::None;

    std::vector<uint64_t> grid;
    // Rounds up, so that a partial chunk at the edge counts: (53 + 15) / 16 = 4. The grid covers
    // the current sizes, since chunks that only the maximum sizes allow hold no elements yet.
    for (size_t u = 0; u < c.dims.size(); ++u)
      grid.push_back((c.dims[u] + c.options.chunk[u] - 1) / c.options.chunk[u]);
    uint64_t found = 0;
    forEachPosition(grid, [&](const Offsets& scaled) {
      Offsets start(scaled.size()), last(scaled.size());
      for (size_t u = 0; u < scaled.size(); ++u) {
        start[u] = scaled[u] * c.options.chunk[u];
        // The last element of the chunk that exists in the dataset: for start 48, chunk 16 and
        // size 53 it is min(64, 53) - 1 = 52. It tests the rounding down from an element to its
        // chunk.
        last[u] = std::min(start[u] + c.options.chunk[u], c.dims[u]) - 1;
      }
      const auto info = chunks.find(start);
      if (info == chunks.end() && !c.libhdf5OffsetsUnswizzled) {
        // A chunk libhdf5 does not list was never written, and that has its own answer,
        // std::out_of_range, distinct from the errors for a damaged file. Cases with unreliable
        // offsets cannot be checked this way, so each of them writes all its chunks.
        EXPECT_THROW(findStoredData(layout, elementSize, extent, start), std::out_of_range)
            << "chunk " << linear(scaled, grid);
        return;
      }
      ++found;
      const auto pointer = findStoredData(layout, elementSize, extent, start);
      const uint64_t address = reinterpret_cast<uint64_t>(pointer.data) - base;
      ours.insert({address, pointer.size, pointer.filterMask});
      // With the flag off, the return above guarantees that info points at an entry. With it on,
      // info may be the end of the map and must not be used, so the sets compared after the loop
      // take over.
      if (!c.libhdf5OffsetsUnswizzled) {
        // Inside the lambda a failed ASSERT ends this visit only, and the remaining chunks are
        // still checked.
        ASSERT_EQ(address, info->second.address) << "chunk " << linear(scaled, grid);
        EXPECT_EQ(pointer.size, info->second.size);
        EXPECT_EQ(pointer.filterMask, info->second.filterMask);
      }
      // The reader must report how many bytes lie between the start of the chunk and the end of
      // the file.
      EXPECT_EQ(pointer.available, messages.file.fileSize() - address);
      // The chunk's last element finds the same chunk.
      EXPECT_EQ(findStoredData(layout, elementSize, extent, last).data, pointer.data);
      // A filtered chunk holds encoded bytes that cannot be compared with elements, so there only
      // address, size and filter mask are checked.
      if (!filtered) expectChunkBytes(pointer.data, start, c.options.chunk, expected);
    });
    // Also catches what the loop cannot see: a chunk that libhdf5 lists at an offset outside the
    // grid.
    EXPECT_EQ(ours, listed) << "chunks found differ from the chunks libhdf5 lists";
    // Guards against a file with more or fewer chunks than the case asked for, which the
    // comparison with libhdf5 would accept. An implicit index is exempt because it has storage for
    // every chunk, written or not.
    if (c.written && c.index != IndexKind::Implicit) {
      EXPECT_EQ(found, c.written->size());
    }
  }
}

// Extensible array data blocks are paged above 1024 elements: with libhdf5's parameters
// from super block 13 on, chunk 131060 and later. 140000 chunks of one element, all
// written, then only a few of the paged region written (the pages of the others were never
// initialised). libhdf5's own answer for single chunks: H5Dget_chunk_info_by_coord.
TEST(IndexKind, ExtensibleArrayPagedDataBlocks) {
  constexpr uint64_t kChunks = 140000;
  // The index block holds 4 elements, and super blocks 0 to 12 hold 16 * (2^13 - 1) = 131056 more,
  // which together gives 131060. The data blocks of super block 13 hold 2048 elements each, more
  // than 1024, so each has two pages.
  constexpr uint64_t kFirstPaged = 131060;
  // Spread over pages and data blocks, counted from kFirstPaged: element 0 opens the first block,
  // 1029 is in that block's second page, 5048 is in the third block, and 8939, the last chunk, is
  // in the fifth. Pages and whole blocks between them stay unwritten.
  const std::vector<Offsets> someWritten = {
      {kFirstPaged}, {kFirstPaged + 1024 + 5}, {kFirstPaged + 2048 + 3000}, {kChunks - 1}};
  fixture::TempDir dir;
  for (const bool all : {true, false}) {
    SCOPED_TRACE(all ? "all chunks written" : "some chunks written");
    const std::string name = dir.file(all ? "all.h5" : "some.h5");
    // With one element in each chunk, the chunk number, the element offset and the index of the
    // expected value are the same number, which the loop below uses throughout.
    DatasetOptions options = chunked({1}, {-1});
    options.writeData = all;
    {
      fixture::H5Writer writer(name, Format::Latest);
      writer.dataset("/data", u32, {kChunks}, all ? datasetBytes(u32, {kChunks}) : std::vector<char>{}, options);
      writer.close();
    }
    if (!all) writeChunks(name, "/data", u32, {kChunks}, {1}, someWritten);
    ASSERT_EQ(fixture::storageWithLibhdf5(name, "/data").chunkIndex, IndexKind::ExtensibleArray);

    const testing_messages::DatasetMessages messages(name, "/data");
    const H5DataLayoutMsg layout = messages.layout();
    const H5DataLayoutMsg::Extent extent = H5DataLayoutMsg::extentOf(messages.dataspace());
    const uint64_t base = reinterpret_cast<uint64_t>(messages.file.fileSpan());
    const H5ExtensibleArrayHeader array(messages.file.extent(), layout.chunkIndexAddress());
    // Super blocks are numbered from 0, so a count above 13 means that number 13, the first with
    // pages, belongs to this array. Without it the test would pass and never meet a page.
    ASSERT_GT(array.superBlockCount(), 13u);

    // Taken only now, after writeChunks, which takes the same lock itself, has returned. It covers
    // the direct libhdf5 calls up to the end of this round.
    fixture::detail::Libhdf5Lock lock;
    const hid_t opened = H5Fopen(name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(opened, 0);
    const hid_t dataset = H5Dopen2(opened, "/data", H5P_DEFAULT);
    ASSERT_GE(dataset, 0);
    std::set<uint64_t> written;
    for (const auto& w : someWritten) written.insert(w[0]);
    uint64_t mismatches = 0, checkedWithLibhdf5 = 0;
    // The sparse file is checked from 100 chunks before the paged region to the end, 9040 lookups
    // of which 4 succeed, so both sides of the boundary are covered.
    for (uint64_t i = all ? 0 : kFirstPaged - 100; i < kChunks; ++i) {
      if (!all && written.count(i) == 0) {
        // Two situations must give the same answer: a chunk beside a written one, such as 131061,
        // whose page exists but whose entry is unset, and a chunk in a page that was never
        // initialised.
        EXPECT_THROW(findStoredData(layout, 4, extent, {i}), std::out_of_range) << "chunk " << i;
        continue;
      }
      const auto pointer = findStoredData(layout, 4, extent, {i});
      uint32_t value = 0;
      // Copied rather than read through a cast pointer, as nothing promises that the chunk's
      // address is aligned for a 4-byte integer.
      std::memcpy(&value, pointer.data, 4);
      // Counted and not reported one by one, since 140000 chunks could fail together. The largest
      // expected value, 139999 * 7 + 3 = 979996, fits the 32-bit element without wrapping.
      if (pointer.size != 4 || value != valueOf(i)) ++mismatches;
      // libhdf5's address for a sample (each such call of libhdf5 walks the whole index):
      // the first chunk of every page and data block, and a stride through the others.
      if (i % 1024 == 0 || i % 1021 == 5 || !all) {
        const hsize_t offset = i;
        unsigned mask = 0;
        haddr_t address = 0;
        hsize_t size = 0;
        ASSERT_GE(H5Dget_chunk_info_by_coord(dataset, &offset, &mask, &address, &size), 0);
        EXPECT_EQ(reinterpret_cast<uint64_t>(pointer.data) - base, address) << "chunk " << i;
        ++checkedWithLibhdf5;
      }
    }
    H5Dclose(dataset);
    H5Fclose(opened);
    EXPECT_EQ(mismatches, 0u);
    // Shows that the sampling above selected something, so the address comparison cannot pass by
    // never running.
    EXPECT_GT(checkedWithLibhdf5, 0u);
  }
}

// Indexes and data changed by hand in copies of libhdf5-written files: each fault is found
// where it lies, with its own error, and never read past.
TEST(IndexKind, DamagedIndexesAndTruncatedFiles) {
  struct Source {
    Format format;
    fixture::ElementType type;
    std::vector<uint64_t> dims;
    DatasetOptions options;
  };
  const std::vector<Source> sources = {
      {Format::Latest, u16, {37, 53}, chunked({8, 16})},                  // fixed array, 20 chunks
      {Format::Latest, u16, {20, 4, 3}, chunked({1, 4, 3}, {-1, 4, 3})},  // extensible array, 20 chunks
      {Format::Earliest, u16, {370, 53}, chunked({8, 16})},               // version-1 B-tree
      {Format::Latest, u32, {4, 5}, unchunked(Layout::Contiguous)},
  };
  // Separates a well-formed file that cannot be served (Runtime) from one whose structure is
  // broken (Malformed). Each case must end in the right one, not just in an error.
  enum Kind { Runtime, Malformed };
  using Change = std::function<void(std::vector<char>&, uint64_t index, uint64_t fileSize)>;
  // Writes little-endian, the byte order of HDF5 metadata: the value 10 in 8 bytes becomes 0a
  // followed by seven zeros. The bytes must already exist, because the vector is not grown.
  auto put = [](std::vector<char>& bytes, uint64_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  auto get = [](const std::vector<char>& bytes, uint64_t at, int width) {
    uint64_t value = 0;
    // Goes from the highest byte down, the reverse of put. The cast to unsigned char keeps a byte
    // of 0x80 or more from being sign-extended over the bytes already read.
    for (int i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  // The change receives the file's bytes, the address of the index (for contiguous storage, of the
  // data) and the file size before the change. The offset is the element then looked up, chosen so
  // that the lookup has to pass the damaged place.
  struct Case {
    std::string name;
    size_t source;
    Change change;
    Offsets offset;
    Kind kind;
    std::string text;  // exact runtime text, when not empty
  };
  // The changes address fields relative to the index. A fixed array header has its client id at 5,
  // element size at 6, element count at 8 and data block address at 16. An extensible array header
  // has its maximum elements bits at 7, minimum pointers at 10 and index block address at 60. A
  // version-1 B-tree node has its type at 4 and entry count at 6.
  const std::vector<Case> cases =
      {
          {"fixed array with fewer elements than chunks",
           0,
           [&](auto& b, uint64_t a, uint64_t) {
    // The data block sealed after its tenth element, as if it held ten.
    put(b, a + 8, 10, 8);
    // The checksum has to follow the shortened block directly: 14 bytes of prefix (signature 4,
    // version 1, client id 1, header address 8) plus ten elements. Without it the lookup would
    // stop at a checksum error. The chunk at {32, 48} is 4 * 4 + 3 = 19 in the grid, the index
    // named in the expected text.
    fixture::sealMetadata(b, get(b, a + 16, 8), 14 + 10 * get(b, a + 6, 1));
           },
           {32, 48},
           Runtime,
           "fixed array index 19 beyond its 10 elements"},
          {"fixed array signature", 0, [&](auto& b, uint64_t a, uint64_t) { b[a + 3] = 'X'; }, {0, 0}, Malformed, ""},
          {"fixed array client id",
           0,
           [&](auto& b, uint64_t a, uint64_t) { put(b, a + 5, 2, 1); },
           {0, 0},
           Runtime,
           "fixed array client id 2 not supported."},
          {"fixed array element size",
           0,
           [&](auto& b, uint64_t a, uint64_t) { put(b, a + 6, 9, 1); },
           {0, 0},
           Malformed,
           ""},
          {"fixed array data block beyond the file",
           0,
           [&](auto& b, uint64_t a, uint64_t size) { put(b, a + 16, size - 10, 8); },
           {0, 0},
           Malformed,
           ""},
          {"extensible array element size",
           1,
           [&](auto& b, uint64_t a, uint64_t) { put(b, a + 6, 7, 1); },
           {0, 0, 0},
           Malformed,
           ""},
          {"extensible array maximum elements bits 0",
           1,
           [&](auto& b, uint64_t a, uint64_t) { put(b, a + 7, 0, 1); },
           {0, 0, 0},
           Malformed,
           ""},
          {"extensible array minimum pointers not a power of 2",
           1,
           [&](auto& b, uint64_t a, uint64_t) { put(b, a + 10, 3, 1); },
           {0, 0, 0},
           Malformed,
           ""},
          {"extensible array index block beyond the file",
           1,
           [&](auto& b, uint64_t a, uint64_t size) { put(b, a + 60, size + 1, 8); },
           {19, 0, 0},
           Malformed,
           ""},
          {"extensible array file cut in the last chunk",
           1,
           [&](auto& b, uint64_t, uint64_t) { b.resize(b.size() - 1); },
           {19, 0, 0},
           Malformed,
           ""},
          {"version-1 B-tree node of group type",
           2,
           [&](auto& b, uint64_t a, uint64_t) { put(b, a + 4, 0, 1); },
           {0, 0},
           Malformed,
           ""},
          {"version-1 B-tree root with more entries than the file holds",
           2,
           [&](auto& b, uint64_t a, uint64_t) { put(b, a + 6, 0xffff, 2); },
           {0, 0},
           Malformed,
           ""},
          {"contiguous data cut by one byte",
           3,
           [&](auto& b, uint64_t, uint64_t) { b.resize(b.size() - 1); },
           {},
           Malformed,
           ""},
  };
  fixture::TempDir dir;
  std::vector<std::string> names;
  // Each source is written once and stays untouched, as the cases change copies. The position in
  // names matches the position in sources, which Case::source refers to.
  for (size_t s = 0; s < sources.size(); ++s) {
    names.push_back(dir.file("source" + std::to_string(s) + ".h5"));
    fixture::H5Writer writer(names.back(), sources[s].format);
    writer.dataset("/data", sources[s].type, sources[s].dims, datasetBytes(sources[s].type, sources[s].dims),
                   sources[s].options);
    writer.close();
  }
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& source = names[c.source];
    // Taken from the intact file and reused for the changed copy. No change moves any bytes, so
    // the object header is still at this address, and the copy can be opened without looking up
    // the path again.
    const uint64_t header = testing_messages::objectHeaderAddress(source, "/data");
    uint64_t index = 0;
    {
      const testing_messages::DatasetMessages original(source, header);
      const H5DataLayoutMsg layout = original.layout();
      index = layout.isChunked() ? layout.chunkIndexAddress() : layout.dataAddress();
    }
    std::vector<char> bytes = fixture::readFileBytes(source);
    c.change(bytes, index, bytes.size());
    // Array headers are resealed, so that each change is read as what it says.
    if (c.source == 0) fixture::sealMetadata(bytes, index, H5FixedArrayHeader::kCheckedLength);
    // Resealing needs the header and its 4-byte checksum to be inside the file, which the cases
    // that shorten the file might not leave. Version-1 B-tree nodes and contiguous data carry no
    // checksum, so sources 2 and 3 are not resealed.
    if (c.source == 1 && bytes.size() > index + H5ExtensibleArrayHeader::kCheckedLength + 4)
      fixture::sealMetadata(bytes, index, H5ExtensibleArrayHeader::kCheckedLength);
    const std::string changed = dir.file("changed" + std::to_string(number++) + ".h5");
    fixture::writeFileBytes(changed, bytes);

    // Built outside the try block: the object header is undamaged in every case, so reading the
    // messages has to succeed, and only the lookup may report the fault.
    const testing_messages::DatasetMessages messages(changed, header);
    const H5DataLayoutMsg layout = messages.layout();
    const auto extent = H5DataLayoutMsg::extentOf(messages.dataspace());
    const uint64_t elementSize = messages.datatype().dataSize();
    try {
      // A std::out_of_range, the answer for a chunk never written, is a logic_error that neither
      // handler catches, so it fails the test: damage must not pass for missing data.
      findStoredData(layout, elementSize, extent, c.offset);
      ADD_FAILURE() << "no error";
    } catch (const MalformedFileError& e) {
      EXPECT_EQ(c.kind, Malformed) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.kind, Runtime) << e.what();
      if (!c.text.empty()) {
        // Compares text and not pointers, because one side is a std::string.
        EXPECT_EQ(e.what(), c.text);
      }
    }
  }
}

}  // namespace
