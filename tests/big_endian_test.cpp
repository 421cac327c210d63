// Numbers stored big-endian, read as libhdf5 reads them into native types: generic reads of
// every element type and storage (whole, a box across chunks, a chunk handed to a sink, fill
// values where nothing was written), and a whole detector series through the module.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "PluginTestSupport.h"
#include "h5/data/ByteOrder.h"
#include "h5/data/Dataset.h"
#include "h5/file/H5File.h"
#include "support/CollectingSink.h"

namespace {

using fixture::asBigEndian;
using fixture::DatasetOptions;
using fixture::ElementType;
using fixture::Filter;
using fixture::Layout;

// An empty list gives 1, so a rank-0 shape counts as one element; {10, 9} gives 90. There is no
// overflow check, which the small shapes used here do not need.
uint64_t product(const std::vector<uint64_t>& values) {
  uint64_t result = 1;
  for (const uint64_t v : values) result *= v;
  return result;
}

using fixture::distinctElements;

// The box [start, start + count) of a C-order array of dims.
std::vector<char> crop(const std::vector<char>& whole, const std::vector<uint64_t>& dims, size_t elementSize,
                       const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) {
  // Built one element at a time with none of the reader's chunk logic, so it can serve as the
  // expected value for box reads. The caller must keep start + count within dims, since nothing is
  // checked here.
  std::vector<char> box;
  // Position inside the box, relative to start, with the last dimension moving fastest.
  std::vector<uint64_t> at(dims.size(), 0);
  for (uint64_t n = 0; n < product(count); ++n) {
    uint64_t index = 0;
    // Row-major index, folded one dimension at a time. With dims {10, 9}, start {3, 3} and at {0,
    // 0} it goes 0 * 10 + 3 = 3, then 3 * 9 + 3 = 30.
    for (size_t d = 0; d < dims.size(); ++d) index = index * dims[d] + start[d] + at[d];
    box.insert(box.end(), whole.begin() + static_cast<long>(index * elementSize),
               whole.begin() + static_cast<long>((index + 1) * elementSize));
    // Counts up like an odometer: the last dimension advances, and one that reaches its count
    // returns to 0 and carries into the dimension before it. After the final element all positions
    // wrap to 0, and the loop over n ends the walk.
    for (size_t d = dims.size(); d-- > 0;) {
      if (++at[d] < count[d]) break;
      at[d] = 0;
    }
  }
  return box;
}

// Each element reversed in place, the widths with a fast path and those without, and nothing
// touched past the last element.
TEST(BigEndian, ElementsReversedInPlace) {
  // Where count * elementSize is less than 32, the remaining letters must stay in order: 15
  // elements of 2 bytes reverse 30 bytes and leave "45#". In the rows that use all 32 bytes, only
  // the canary shows an overrun.
  const struct {
    size_t elementSize;
    size_t count;
    std::string expected;  // of "abcdefghijklmnopqrstuvwxyz012345" and the canary '#'
  } cases[] = {
      {1, 32, "abcdefghijklmnopqrstuvwxyz012345#"},
      {2, 15,
       "badcfehgjilknmporqtsvuxwzy1032"
       "45#"},
      {3, 10,
       "cbafedihglkjonmrqputsxwv0zy321"
       "45#"},
      {4, 7,
       "dcbahgfelkjiponmtsrqxwvu10zy"
       "2345#"},
      {8, 3,
       "hgfedcbaponmlkjixwvutsrq"
       "yz012345#"},
      {16, 2, "ponmlkjihgfedcba543210zyxwvutsrq#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elementSize);
    // A fresh string for each case, because the reversal overwrites its input.
    std::string bytes = "abcdefghijklmnopqrstuvwxyz012345#";
    zorbel::reverseElementBytes(bytes.data(), c.count, c.elementSize);
    EXPECT_EQ(bytes, c.expected);
  }
}

// The chunk shape needs one extent per dataset dimension, so {4, 4} goes with a two-dimensional
// dataset.
DatasetOptions chunked(std::vector<uint64_t> chunk, Filter filter = Filter::None) {
  DatasetOptions options;
  options.layout = Layout::Chunked;
  options.chunk = std::move(chunk);
  options.filter = filter;
  return options;
}

// One dataset of the generic read test. The type is given in its plain form, and the test applies
// asBigEndian when it writes; name is both the dataset's path below the root and the trace label.
struct StoredCase {
  std::string name;
  ElementType type;
  std::vector<uint64_t> dims;
  DatasetOptions options;
};

// The shapes are chosen for partial edges: {10, 9} in chunks of {4, 4} needs 3 by 3 chunks, the
// last of which holds 2 rows and 1 column of data, and 12 elements in chunks of 5 leave 2 in the
// last.
std::vector<StoredCase> storedCases() {
  DatasetOptions compact;
  compact.layout = Layout::Compact;
  DatasetOptions fillOnly = chunked({4, 4});
  fillOnly.writeData = false;
  fillOnly.fill = fixture::FillValue::Set;
  // The two bytes differ, so a fill value handed out unswapped would appear as 0x3412 and fail the
  // comparison.
  fillOnly.fillValue = 0x1234;
  DatasetOptions contiguousFill;
  // With late allocation libhdf5 reserves no storage until the first write, so this dataset has no
  // data in the file and its values must come from the fill value alone.
  contiguousFill.allocation = fixture::Allocation::Late;
  contiguousFill.writeData = false;
  contiguousFill.fill = fixture::FillValue::Set;
  contiguousFill.fillValue = 0x0a0b0c0d;
  return {
      {"u16_contiguous", fixture::u16(), {5, 7}, {}},
      {"i16_compact", fixture::i16(), {33}, compact},
      {"u32_chunked_edges", fixture::u32(), {10, 9}, chunked({4, 4})},
      {"i32_deflate", fixture::i32(), {10, 9}, chunked({4, 4}, Filter::Deflate)},
      {"u64_shuffle_deflate", fixture::u64(), {10, 9}, chunked({4, 4}, Filter::ShuffleDeflate)},
      {"i64_contiguous", fixture::i64(), {17}, {}},
      {"f32_lz4", fixture::f32(), {10, 9}, chunked({4, 4}, Filter::Lz4)},
      {"f64_compact", fixture::f64(), {6}, compact},
      {"f64_fletcher_deflate", fixture::f64(), {12}, chunked({5}, Filter::Fletcher32Deflate)},
      {"u16_bitshuffle_frames", fixture::u16(), {3, 8, 8}, chunked({1, 8, 8}, Filter::Bitshuffle)},
      {"u32_bitshuffle_frames", fixture::u32(), {3, 8, 8}, chunked({1, 8, 8}, Filter::Bitshuffle)},
      {"u16_lz4_frames", fixture::u16(), {3, 8, 8}, chunked({1, 8, 8}, Filter::Lz4)},
      {"u32_unfiltered_frames", fixture::u32(), {3, 8, 8}, chunked({1, 8, 8})},
      {"u8_contiguous", fixture::u8(), {9}, {}},
      {"u16_fill_never_written", fixture::u16(), {8, 8}, fillOnly},
      {"u32_contiguous_fill", fixture::u32(), {6}, contiguousFill},
  };
}

// Whole, a box that crosses chunk edges, and the first chunk (or all) through a sink: each
// equals what libhdf5 reads into the native type, in every format generation.
TEST(BigEndian, GenericReadsEqualLibhdf5) {
  fixture::TempDir dir;
  for (const fixture::Format format : fixture::kAllFormats) {
    const std::string path = dir.file(std::string("big_endian_") + fixture::formatName(format) + ".h5");
    // The same list drives the writing and the reading loop, so every dataset written is also
    // checked.
    const std::vector<StoredCase> cases = storedCases();
    {
      fixture::H5Writer writer(path, format);
      for (const StoredCase& c : cases)
        writer.dataset("/" + c.name, asBigEndian(c.type), c.dims, distinctElements(c.type, product(c.dims)), c.options);
      // The file must be complete on disk before H5File and libhdf5 open it for the comparisons
      // below.
      writer.close();
    }
    const H5File file(path);
    for (const StoredCase& c : cases) {
      SCOPED_TRACE(std::string(fixture::formatName(format)) + " " + c.name);
      // The expectation is read back from the file, not taken from the generated bytes, so it also
      // holds for the cases that write no data and return fill values.
      const fixture::DatasetBytes expected = fixture::readWithLibhdf5(path, "/" + c.name);
      // Guards the test itself: had the writer stored little-endian numbers, the comparisons below
      // could pass without a single swap.
      ASSERT_TRUE(fixture::storageWithLibhdf5(path, "/" + c.name).type.bigEndian);
      const size_t size = static_cast<size_t>(c.type.size);
      const Dataset dataset(file, "/" + c.name);

      std::vector<char> whole(expected.data.size());
      dataset.readSelection(whole.data(), std::vector<uint64_t>(c.dims.size(), 0), c.dims);
      EXPECT_EQ(whole, expected.data);

      std::vector<uint64_t> start, count;
      for (const uint64_t extent : c.dims) {
        // The box starts a third of the way in and, for extents above 3, stops one short of the
        // end. Extent 10 gives start 3 and count 6, so rows 3 to 8, which touch three chunks of 4;
        // extent 3 gives start 1 and count 2.
        start.push_back(extent / 3);
        count.push_back(extent - extent / 3 - (extent > 3 ? 1 : 0));
      }
      std::vector<char> box(product(count) * size);
      dataset.readSelection(box.data(), start, count);
      EXPECT_EQ(box, crop(expected.data, c.dims, size, start, count));
      fixture::CollectingSink boxSink(size);
      dataset.readSelectionTo(start, count, boxSink);  // gathered from several chunks first
      EXPECT_EQ(boxSink.bytes, box);

      // Starts as the full shape, which is what unchunked datasets keep. For chunked ones each
      // extent is cut to the chunk's, so {10, 9} becomes {4, 4}; the minimum keeps the box inside
      // the dataset even for a chunk larger than it.
      std::vector<uint64_t> first = c.dims;
      if (dataset.isChunked())
        for (size_t d = 0; d < first.size(); ++d) first[d] = std::min(first[d], dataset.chunkShape()[d]);
      const std::vector<uint64_t> origin(c.dims.size(), 0);
      fixture::CollectingSink sink(size);
      dataset.readSelectionTo(origin, first, sink);
      EXPECT_EQ(sink.bytes, crop(expected.data, c.dims, size, origin, first));
      // The whole first chunk (all the data, unchunked) decoded by read, where it lies inside.
      if (dataset.chunkDataSize() == sink.bytes.size()) {
        std::vector<char> chunk(sink.bytes.size());
        dataset.read(chunk.data(), std::vector<size_t>(c.dims.size(), 0));
        EXPECT_EQ(chunk, sink.bytes);
      }
    }
  }
}

// A one-dimensional run expressed as a hyperslab of one block: box(4, 4) selects elements 4 to 7.
fixture::Selection box(uint64_t start, uint64_t size) {
  fixture::Selection s;
  s.kind = fixture::Selection::Hyperslab;
  s.start = {start}, s.stride = {1}, s.count = {1}, s.block = {size};
  return s;
}

// A virtual dataset hands out its sources' values and its own fill value in the machine's
// order, whichever order each of them stores: big-endian over a little- and a big-endian
// source with an unmapped tail, and little-endian over a big-endian source.
TEST(BigEndian, VirtualDatasetsOverSourcesOfEitherOrder) {
  fixture::TempDir dir;
  const std::string path = dir.file("virtual.h5");
  const ElementType type = fixture::u32();
  {
    fixture::H5Writer writer(path, fixture::Format::Latest);
    // Both sources are given the same elements and differ only in stored byte order, so a swap
    // applied to the wrong source shows up in the values.
    writer.dataset("/little", type, {4}, distinctElements(type, 4));
    writer.dataset("/big", asBigEndian(type), {4}, distinctElements(type, 4));
    const fixture::VirtualSource little{".", "/little", {4}, {}, {}, box(0, 4)};
    const fixture::VirtualSource big{".", "/big", {4}, {}, {}, box(4, 4)};
    // Elements 0 to 3 come from the little-endian source, 4 to 7 from the big-endian one, and 8 to
    // 11 are unmapped and take the fill value. The "." in a source names the file that holds the
    // virtual dataset.
    fixture::virtualDataset(writer, "/big_over_both", asBigEndian(type), {12}, {}, {little, big}, 0x01020304);
    const fixture::VirtualSource bigFirst{".", "/big", {4}, {}, {}, box(0, 4)};
    // Here elements 0 to 3 are mapped and 4 and 5 take the fill value.
    fixture::virtualDataset(writer, "/little_over_big", type, {6}, {}, {bigFirst}, 0x0a0b0c0d);
    writer.close();
  }
  const H5File file(path);
  for (const char* name : {"/big_over_both", "/little_over_big"}) {
    SCOPED_TRACE(name);
    const fixture::DatasetBytes expected = fixture::readWithLibhdf5(path, name);
    const Dataset dataset(file, name);
    std::vector<char> whole(expected.data.size());
    dataset.readSelection(whole.data(), {0}, dataset.dim());
    EXPECT_EQ(whole, expected.data);
    fixture::CollectingSink sink(4);
    dataset.readSelectionTo({0}, dataset.dim(), sink);
    EXPECT_EQ(sink.bytes, expected.data);
    // A box one source holds whole goes to that source's own path.
    fixture::CollectingSink inOneSource(4);
    // Elements 1 and 2 lie within the first source of either dataset. That source's byte order is
    // the opposite of the virtual dataset's, so swapping by the virtual dataset's type would give
    // wrong values.
    dataset.readSelectionTo({1}, {2}, inOneSource);
    EXPECT_EQ(inOneSource.bytes, crop(expected.data, dataset.dim(), 4, {1}, {2}));
  }
}

// Types are listed in their plain order; the test writes them once as they are and once through
// asBigEndian.
struct SeriesCase {
  std::string name;
  ElementType pixelType;
  Filter filter;
  ElementType maskType;
  ElementType pixelSizeType;
};

// The module reads a series whose every number is stored big-endian (pixels, mask, pixel
// sizes, counts) exactly as the same series stored little-endian.
TEST(BigEndian, SeriesThroughTheModuleEqualsItsLittleEndianTwin) {
  // Both pixel widths meet each of the four filters, while mask and pixel size types vary along
  // the way.
  const std::vector<SeriesCase> cases = {
      {"u16 bitshuffle", fixture::u16(), Filter::Bitshuffle, fixture::u32(), fixture::f64()},
      {"u32 bitshuffle", fixture::u32(), Filter::Bitshuffle, fixture::u16(), fixture::f32()},
      {"u16 LZ4", fixture::u16(), Filter::Lz4, fixture::u64(), fixture::f64()},
      {"u32 LZ4", fixture::u32(), Filter::Lz4, fixture::u32(), fixture::f64()},
      {"u16 deflate", fixture::u16(), Filter::Deflate, fixture::u32(), fixture::f32()},
      {"u32 deflate", fixture::u32(), Filter::Deflate, fixture::u32(), fixture::f64()},
      {"u16 unfiltered", fixture::u16(), Filter::None, fixture::u16(), fixture::f64()},
      {"u32 unfiltered", fixture::u32(), Filter::None, fixture::u32(), fixture::f32()},
  };
  const host::HostModule& module = endtoend::module();
  for (const SeriesCase& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir littleDir, bigDir;
    fixture::SeriesOptions series;
    series.pixelType = c.pixelType;
    series.filter = c.filter;
    series.maskType = c.maskType;
    series.pixelSizeType = c.pixelSizeType;
    // Written before the types are changed: the same options object then produces the twin, so the
    // two series differ in nothing but byte order.
    const fixture::WrittenSeries little = fixture::writeSeries(littleDir.path(), series);
    series.pixelType = asBigEndian(c.pixelType);
    series.maskType = asBigEndian(c.maskType);
    series.pixelSizeType = asBigEndian(c.pixelSizeType);
    // The count type keeps its default width and only changes order. The options are created anew
    // for each case, so the change is applied once.
    series.countType = asBigEndian(series.countType);
    const fixture::WrittenSeries big = fixture::writeSeries(bigDir.path(), series);

    ASSERT_EQ(module.open(little.master), 0);
    const host::Header expected = module.header();
    const size_t pixels = static_cast<size_t>(series.nx) * static_cast<size_t>(series.ny);
    // The module numbers frames from 1, so frame f is kept at index f - 1.
    std::vector<std::vector<int32_t>> expectedFrames(static_cast<size_t>(series.frames), std::vector<int32_t>(pixels));
    for (int frame = 1; frame <= series.frames; ++frame)
      ASSERT_EQ(module.frame(frame, expectedFrames[static_cast<size_t>(frame - 1)]), 0);
    // The module is one shared instance for the whole test program, so the first series is closed
    // before its twin is opened.
    module.close();
    ASSERT_EQ(expected.error, 0);

    ASSERT_EQ(module.open(big.master), 0);
    const host::Header header = module.header();
    EXPECT_EQ(header.error, 0);
    EXPECT_EQ(header.nx, expected.nx);
    EXPECT_EQ(header.ny, expected.ny);
    EXPECT_EQ(header.bytesPerPixel, expected.bytesPerPixel);
    EXPECT_EQ(header.frameCount, expected.frameCount);
    // Compared exactly, without a tolerance: the same stored number in either order must convert
    // to the same value.
    EXPECT_EQ(header.xPixelSize, expected.xPixelSize);
    EXPECT_EQ(header.yPixelSize, expected.yPixelSize);
    // Read by libhdf5 from the big-endian master, so the overrides do not depend on the module's
    // own reading of the mask.
    const std::vector<int32_t> mask = endtoend::expectedMask(big.master);
    for (int frame = 1; frame <= series.frames; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      // Prefilled with a pattern so that a pixel the module leaves unwritten fails the comparison
      // instead of passing as a zero.
      std::vector<int32_t> delivered(pixels, 0x5a5a5a5a);
      EXPECT_EQ(module.frame(frame, delivered), 0);
      EXPECT_EQ(delivered, expectedFrames[static_cast<size_t>(frame - 1)]);
      // Frames run on across the data files. With 2 frames per file, frame 3 would be file 2 / 2 =
      // 1 and position 2 % 2 = 0 within it.
      const size_t file = static_cast<size_t>((frame - 1) / series.framesPerFile);
      const auto raw = fixture::readFrameWithLibhdf5(big.dataFiles[file], "/entry/data/data",
                                                     static_cast<uint64_t>((frame - 1) % series.framesPerFile));
      // Matching the twin alone would not reveal an error common to both series, so the frame is
      // also checked against libhdf5's raw pixels with the mask applied.
      EXPECT_EQ(delivered, endtoend::expectedFrame(raw, c.pixelType.size, mask));
    }
    module.close();
  }
}

}  // namespace
