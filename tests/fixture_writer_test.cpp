// Tests of the fixture writer: what it writes has the format generation, layout, chunk index
// and filter pipeline it claims (as libhdf5 itself reports them), and the oracle reads back
// exactly the bytes written.
#include "support/H5Writer.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fixture {
namespace {

// Writes small HDF5 files with H5Writer and writeSeries into temporary directories, then reads
// them back through libhdf5 and compares storage, links and bytes with what was asked for. The
// helpers at the top turn a format or filter into the superblock version or pipeline to expect,
// and frameBytes and maskBytes supply the expected pixels. A writer is closed or destroyed before
// its file is opened for reading. Where the tests call libhdf5 directly they hold libhdf5Mutex,
// and they take it only after the reading helpers have returned.
constexpr unsigned kLz4Id = 32004;
constexpr unsigned kBitshuffleId = 32008;

// The superblock version shows which generation of the file format libhdf5 used: 0 for Earliest, 2
// for V108 and 3 for Latest.
unsigned expectedSuperblock(Format format) {
  switch (format) {
    case Format::Earliest: return 0;
    case Format::V108: return 2;
    case Format::Latest: return 3;
  }
  // Reached only by a value outside the enumerators above. No superblock has version 99, so the
  // comparison in the calling test fails.
  return 99;
}

// The pipeline as libhdf5 must have stored it for a frame dataset of `elementSize` bytes.
std::vector<std::pair<unsigned, std::vector<unsigned>>> expectedPipeline(Filter filter, unsigned elementSize) {
  // The third bitshuffle value is the element size and the fourth the requested block size, which
  // is 0 here. A u16 dataset thus gives {0, 3, 2, 0, 2}. A case with another block size has to
  // spell out its own list.
  switch (filter) {
    case Filter::None: return {};
    case Filter::Lz4: return {{kLz4Id, {0}}};
    case Filter::Bitshuffle: return {{kBitshuffleId, {0, 3, elementSize, 0, 2}}};
    // A filter not listed above stops the test with its name, so it cannot be compared with an
    // empty pipeline by accident.
    default: throw std::invalid_argument(std::string("no expected pipeline for ") + filterName(filter));
  }
}

std::vector<std::pair<unsigned, std::vector<unsigned>>> pipelineOf(const StorageInfo& storage) {
  std::vector<std::pair<unsigned, std::vector<unsigned>>> pipeline;
  for (const auto& filter : storage.filters) {
    // The flags are checked here because the returned pairs drop them. libhdf5 may leave out an
    // optional filter that fails on a chunk, and the data would then be stored unfiltered without
    // an error.
    EXPECT_EQ(filter.flags, 0u) << "filter " << filter.id << " should be mandatory";
    pipeline.emplace_back(filter.id, filter.clientData);
  }
  return pipeline;
}

// Comparing names makes a failed check print readable text, and a missing index becomes a value
// that can be compared like the others.
std::string indexName(const std::optional<ChunkIndex>& index) { return index ? chunkIndexName(*index) : "not chunked"; }

// Joins the frames in the order a data file stores them. With first 4 and count 1, the last file
// of a five-frame series, the result is frame 4 alone.
std::vector<char> seriesBytes(const SeriesOptions& series, int first, int count) {
  std::vector<char> bytes;
  for (int frame = first; frame < first + count; ++frame) {
    const std::vector<char> one = frameBytes(series, frame);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

std::vector<char> u16Arange(uint64_t count) {
  std::vector<char> bytes(count * 2);
  // Element i holds 3i + 1, so 32 elements run 1, 4, 7 up to 94. None of these is 0, which keeps
  // written data apart from the zeros read from an unwritten dataset.
  for (uint64_t i = 0; i < count; ++i) encodeElement(u16(), 3 * i + 1, &bytes[2 * i]);
  return bytes;
}

// The argument's type decides the number of bytes, so callers must pass the stored type:
// uint32_t{5} gives 4 bytes and a double gives 8. T must be trivially copyable, as its bytes are
// copied directly.
template <typename T>
std::vector<char> littleEndianBytes(T value) {
  std::vector<char> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);  // the test machines are little-endian
  return bytes;
}

// (file name, object path) of an external link, read with libhdf5.
std::pair<std::string, std::string> externalLinkTarget(const std::string& file, const std::string& link) {
  std::lock_guard lock(libhdf5Mutex());
  const hid_t opened = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  // Failures come back as text in the pair and not as exceptions. The angle brackets keep them
  // from matching an expected file name, and the failed comparison prints the reason.
  if (opened < 0) return {"<cannot open " + file + ">", ""};
  std::pair<std::string, std::string> target{"<not an external link>", ""};
  H5L_info_t info{};
  if (H5Lget_info(opened, link.c_str(), &info, H5P_DEFAULT) >= 0 && info.type == H5L_TYPE_EXTERNAL) {
    // val_size is meaningful only for soft and user-defined links, external ones among them,
    // because the union holds an address for a hard link. The type is therefore tested before the
    // size is used.
    std::vector<char> value(info.u.val_size);
    unsigned flags = 0;
    const char* fileName = nullptr;
    const char* objectPath = nullptr;
    // Unpacking does not copy: fileName and objectPath point into value. They are turned into
    // strings in target before value goes out of scope.
    if (H5Lget_val(opened, link.c_str(), value.data(), value.size(), H5P_DEFAULT) >= 0 &&
        H5Lunpack_elink_val(value.data(), value.size(), &flags, &fileName, &objectPath) >= 0)
      target = {fileName, objectPath};
  }
  H5Fclose(opened);
  return target;
}

// ---------------------------------------------------------------------------------------------
// The default series in every format, with every filter.

class SeriesRoundTrip : public testing::TestWithParam<std::tuple<Format, Filter>> {};

// Five frames at two per file give data files of 2, 2 and 1 frames. The last one matters, since a
// dataset filled by a single chunk gets a different index in the latest format.
TEST_P(SeriesRoundTrip, HasTheClaimedFormatFilterAndValues) {
  const auto [format, filter] = GetParam();
  TempDir dir;
  SeriesOptions series;
  series.format = format;
  // The master and the data files have separate format settings. Both are set, because the
  // superblock of each file is checked against the same format.
  series.dataFormat = format;
  series.filter = filter;
  // The loop below has three files, two frames per file and five frames written into it, so
  // changed defaults must stop the test here.
  ASSERT_EQ(series.frames, 5);
  ASSERT_EQ(series.framesPerFile, 2);
  const WrittenSeries written = writeSeries(dir.path(), series);

  EXPECT_EQ(written.master, dir.file("series_master.h5"));
  EXPECT_EQ(superblockVersionWithLibhdf5(written.master), expectedSuperblock(format));
  ASSERT_EQ(written.dataFiles.size(), 3u);
  // File names count from 1 and frames from 0: files 1, 2 and 3 begin at frames 0, 2 and 4.
  for (int number = 1, first = 0; number <= 3; ++number, first += 2) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "data_%06d", number);
    const std::string file = written.dataFiles[number - 1];
    const std::string link = std::string("/entry/data/") + stem;
    // The last file gets min(2, 5 - 4) = 1 frame.
    const int frames = std::min(2, 5 - first);
    SCOPED_TRACE(file);
    EXPECT_EQ(file, dir.file(std::string(stem) + ".h5"));
    EXPECT_EQ(superblockVersionWithLibhdf5(file), expectedSuperblock(format));
    // The link must hold the bare file name without the temporary directory, so that a series
    // stays readable when its folder is moved.
    EXPECT_EQ(externalLinkTarget(written.master, link),
              std::make_pair(std::string(stem) + ".h5", std::string("/entry/data/data")));

    const StorageInfo storage = storageWithLibhdf5(file, "/entry/data/data");
    EXPECT_EQ(storage.dims, (std::vector<uint64_t>{uint64_t(frames), 16, 24}));
    // Maximum dimensions equal to the current ones mean that the dataset cannot grow. The choice
    // of chunk index below depends on this.
    EXPECT_EQ(storage.maxDims, (std::vector<int64_t>{frames, 16, 24}));
    EXPECT_EQ(storage.layout, Layout::Chunked);
    EXPECT_EQ(storage.chunk, (std::vector<uint64_t>{1, 16, 24}));
    EXPECT_EQ(pipelineOf(storage), expectedPipeline(filter, 2));
    // Fixed shape: a fixed array, or the single-chunk index when one frame fills the dataset.
    const ChunkIndex index = format != Format::Latest ? ChunkIndex::BtreeV1
                             : frames == 1            ? ChunkIndex::Single
                                                      : ChunkIndex::FixedArray;
    EXPECT_EQ(indexName(storage.chunkIndex), chunkIndexName(index));

    const std::vector<ChunkInfo> chunks = chunkInfoWithLibhdf5(file, "/entry/data/data");
    // The loop indexes chunks by frame, so a wrong count has to end the test before it.
    ASSERT_EQ(chunks.size(), size_t(frames));
    for (int k = 0; k < frames; ++k) {
      // A chunk's offset is counted in elements. With one frame per chunk, chunk k starts at {k,
      // 0, 0}.
      EXPECT_EQ(chunks[k].offset, (std::vector<uint64_t>{uint64_t(k), 0, 0}));
      // A set bit would mean that the filter was skipped for this chunk, even though the dataset
      // lists it.
      EXPECT_EQ(chunks[k].filterMask, 0u);
      // Only without a filter is the stored size known in advance: 16 x 24 pixels of 2 bytes are
      // 768 bytes. Compressed sizes depend on the encoder.
      if (filter == Filter::None) {
        EXPECT_EQ(chunks[k].size, 16u * 24u * 2u);
      }
    }

    const DatasetBytes data = readWithLibhdf5(file, "/entry/data/data");
    EXPECT_EQ(data.elementSize, 2);
    EXPECT_EQ(data.data, seriesBytes(series, first, frames));
    // The master's relative external link resolves beside the master.
    EXPECT_EQ(readFrameWithLibhdf5(written.master, link, uint64_t(frames - 1)), frameBytes(series, first + frames - 1));
  }

  const std::string detectorSpecific = "/entry/instrument/detector/detectorSpecific";
  EXPECT_EQ(readWithLibhdf5(written.master, detectorSpecific + "/pixel_mask").data, maskBytes(series));
  EXPECT_EQ(storageWithLibhdf5(written.master, detectorSpecific + "/pixel_mask").layout, Layout::Contiguous);
  EXPECT_EQ(readWithLibhdf5(written.master, detectorSpecific + "/nimages").data, littleEndianBytes(uint32_t{5}));
  EXPECT_EQ(readWithLibhdf5(written.master, detectorSpecific + "/ntrigger").data, littleEndianBytes(uint32_t{1}));
  const DatasetBytes pixelSize = readWithLibhdf5(written.master, "/entry/instrument/detector/x_pixel_size");
  // A scalar dataset has no dimensions, unlike an array with one element.
  EXPECT_TRUE(pixelSize.dims.empty());
  EXPECT_EQ(pixelSize.data, littleEndianBytes(7.5e-05));
}

INSTANTIATE_TEST_SUITE_P(AllFormatsAndFilters, SeriesRoundTrip,
                         testing::Combine(testing::ValuesIn(kAllFormats),
                                          testing::Values(Filter::None, Filter::Lz4, Filter::Bitshuffle)),
                         [](const auto& test) {
  // GoogleTest needs a unique name of letters, digits and underscores for each parameter, and
  // joining format and filter gives one for every pair.
  return std::string(formatName(std::get<0>(test.param))) + "_" + filterName(std::get<1>(test.param));
});

// ---------------------------------------------------------------------------------------------
// Every element type, frames in the master, bitshuffle (whose transform depends on the size).

TEST(SeriesElementTypes, StoredAsRequestedWithBoundaryValues) {
  struct Case {
    const char* name;
    ElementType type;
  };
  const Case cases[] = {{"u8", u8()},   {"u16", u16()}, {"u32", u32()}, {"u64", u64()}, {"i8", i8()},
                        {"i16", i16()}, {"i32", i32()}, {"i64", i64()}, {"f32", f32()}, {"f64", f64()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SeriesOptions series;
    series.format = Format::Latest;
    // Zero frames per file puts the frames into the master itself, so no data files and no
    // external links are made.
    series.framesPerFile = 0;
    series.pixelType = c.type;
    // The mask holds integer flags, so the floating-point pixel types use u32 for it.
    series.maskType = c.type.cls == ElementType::Integer ? c.type : u32();
    const WrittenSeries written = writeSeries(dir.path(), series);
    EXPECT_TRUE(written.dataFiles.empty());
    // Counts the directory entries: the master must be the only file, even if a stray data file
    // went unlisted in dataFiles.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

    const StorageInfo storage = storageWithLibhdf5(written.master, "/entry/data/data");
    EXPECT_EQ(storage.type.cls, c.type.cls);
    EXPECT_EQ(storage.type.size, c.type.size);
    EXPECT_EQ(storage.type.isSigned, c.type.isSigned);
    // The filter is left at the series default, which this line expects to be bitshuffle with the
    // element size of the type under test.
    EXPECT_EQ(pipelineOf(storage), expectedPipeline(Filter::Bitshuffle, unsigned(c.type.size)));

    const DatasetBytes data = readWithLibhdf5(written.master, "/entry/data/data");
    EXPECT_EQ(data.dims, (std::vector<uint64_t>{5, 16, 24}));
    EXPECT_EQ(data.elementSize, c.type.size);
    ASSERT_EQ(data.data, seriesBytes(series, 0, 5));
    EXPECT_EQ(readWithLibhdf5(written.master, "/entry/instrument/detector/detectorSpecific/pixel_mask").data,
              maskBytes(series));

    // Each frame differs from every other, so a misplaced chunk shows.
    for (int a = 0; a < 5; ++a)
      for (int b = a + 1; b < 5; ++b) EXPECT_NE(frameBytes(series, a), frameBytes(series, b)) << a << " " << b;

    // The boundary values of this type are stored in every frame.
    const size_t size = size_t(c.type.size);
    // Byte patterns to look for in each frame, in the little-endian order of the file. For a
    // 2-byte integer they are ff ff, ff 7f and 00 80.
    std::vector<std::vector<char>> wanted;
    if (c.type.cls == ElementType::Integer) {
      wanted.push_back(std::vector<char>(size, char(0xff)));  // unsigned maximum, -1 signed
      std::vector<char> signedMax(size, char(0xff)), signedMin(size, 0);
      // The last byte is the most significant one, so changing it alone turns all ones into the
      // signed maximum and all zeros into the signed minimum. For an unsigned type the same
      // patterns are the two values around the middle of its range.
      signedMax.back() = 0x7f;
      signedMin.back() = char(0x80);
      wanted.push_back(signedMax);
      wanted.push_back(signedMin);
    } else {
      // Floating-point frames are searched for -1 alone, encoded at the width of the type.
      wanted.push_back(c.type.size == 4 ? littleEndianBytes(-1.0f) : littleEndianBytes(-1.0));
    }
    for (int frame = 0; frame < 5; ++frame) {
      const std::vector<char> stored = readFrameWithLibhdf5(written.master, "/entry/data/data", uint64_t(frame));
      for (const auto& value : wanted) {
        // The search moves by whole elements. A match that began inside one element and ended in
        // the next would prove nothing about a stored value.
        bool found = false;
        for (size_t at = 0; at + size <= stored.size() && !found; at += size)
          found = std::equal(value.begin(), value.end(), stored.begin() + long(at));
        EXPECT_TRUE(found) << "frame " << frame << " lacks a boundary value";
      }
    }
  }
}

TEST(DefaultMask, HoldsEachFlagAndIsMostlyZero) {
  std::vector<int> flagCount(6, 0);
  int nonZero = 0;
  for (int row = 0; row < 16; ++row) {
    for (int column = 0; column < 24; ++column) {
      const uint64_t value = defaultMask(row, column);
      if (value == 0) continue;
      ++nonZero;
      int flag = 0;
      while (flag < 6 && value != (uint64_t{1} << flag)) ++flag;
      // The search stops at 6 when the value is none of 1, 2, 4, 8, 16 and 32. The test must end
      // then, because flagCount has no element 6.
      ASSERT_LT(flag, 6) << "mask value " << value << " is not one of the six flags";
      ++flagCount[flag];
    }
  }
  for (int i = 0; i < 6; ++i) EXPECT_GT(flagCount[i], 0) << "flag " << (1 << i) << " missing";
  // The division is done in integers: 384 / 10 is 38, so at most 37 pixels may be flagged.
  EXPECT_LT(nonZero, 16 * 24 / 10);
}

// ---------------------------------------------------------------------------------------------
// Dataset options: layout and the chunk index libhdf5 picks for them.

TEST(DatasetStorage, LayoutAndChunkIndexAsRequested) {
  struct Case {
    const char* name;
    Format format;
    DatasetOptions options;
    Layout layout;
    std::optional<ChunkIndex> index;
    int chunks;  // -1: not chunked
  };
  // In maxDims, -1 stands for an unlimited dimension, and an empty list leaves the shape fixed. An
  // empty chunk shape is passed on as it is; the SingleChunk case expects it to cover the whole
  // dataset.
  auto chunked = [](std::vector<uint64_t> chunk, std::vector<int64_t> maxDims = {}) {
    DatasetOptions options;
    options.layout = Layout::Chunked;
    options.chunk = std::move(chunk);
    options.maxDims = std::move(maxDims);
    return options;
  };
  // Takes the options by value and changes that copy, so a case can vary a shared setup within the
  // table.
  auto with = [](DatasetOptions options, const std::function<void(DatasetOptions&)>& change) {
    change(options);
    return options;
  };
  DatasetOptions compact;
  compact.layout = Layout::Compact;
  // In the latest format libhdf5 chooses the index from the shape: no unlimited dimension gives a
  // fixed array, one an extensible array, two or more a version-2 B-tree. One chunk filling a
  // fixed dataset gets the single-chunk index, and early allocation without a filter the implicit
  // one. The older formats use the version-1 B-tree for all of these.
  const Case cases[] =
      {
          {"CompactLatest", Format::Latest, compact, Layout::Compact, std::nullopt, -1},
          {"ContiguousEarliest", Format::Earliest, DatasetOptions{}, Layout::Contiguous, std::nullopt, -1},
          {"ChunkedEarliest", Format::Earliest, chunked({1, 8}), Layout::Chunked, ChunkIndex::BtreeV1, 4},
          {"ChunkedV108", Format::V108, chunked({1, 8}, {-1, 8}), Layout::Chunked, ChunkIndex::BtreeV1, 4},
          {"FixedArray", Format::Latest, chunked({1, 8}), Layout::Chunked, ChunkIndex::FixedArray, 4},
          {"ExtensibleArray", Format::Latest, chunked({1, 8}, {-1, 8}), Layout::Chunked, ChunkIndex::ExtensibleArray,
           4},
          {"BtreeV2", Format::Latest, chunked({1, 8}, {-1, -1}), Layout::Chunked, ChunkIndex::BtreeV2, 4},
          {"SingleChunk", Format::Latest, chunked({}), Layout::Chunked, ChunkIndex::Single, 1},
          {"Implicit", Format::Latest, with(chunked({1, 8}), [](auto& o) { o.allocation = Allocation::Early; }),
           Layout::Chunked, ChunkIndex::Implicit, 4},
          {"Lz4ExtensibleArray", Format::Latest,
           with(chunked({2, 4}, {-1, 8}), [](auto& o) { o.filter = Filter::Lz4; }), Layout::Chunked,
           ChunkIndex::ExtensibleArray, 4},
          {"BitshuffleBlockSize", Format::V108,
           with(
               chunked({2, 8}),
               [](auto& o) {
    o.filter = Filter::Bitshuffle;
    o.bitshuffleBlockSize = 16;
               }),
           Layout::Chunked, ChunkIndex::BtreeV1, 2},
          {"Unwritten", Format::Latest, with(chunked({1, 8}), [](auto& o) { o.writeData = false; }), Layout::Chunked,
           ChunkIndex::FixedArray, 0},
  };
  // The chunk counts in the table follow from this shape: {1, 8} cuts 4 x 8 elements into 4
  // chunks, {2, 4} into 2 x 2 = 4, and {2, 8} into 2.
  const std::vector<uint64_t> dims = {4, 8};
  const std::vector<char> values = u16Arange(32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file(std::string(c.name) + ".h5");
    {
      H5Writer writer(file, c.format);
      writer.dataset("/group/values", u16(), dims, values, c.options);
      writer.close();
    }
    EXPECT_EQ(superblockVersionWithLibhdf5(file), expectedSuperblock(c.format));
    const StorageInfo storage = storageWithLibhdf5(file, "/group/values");
    EXPECT_EQ(storage.layout, c.layout);
    EXPECT_EQ(indexName(storage.chunkIndex), indexName(c.index));
    // Asking for the chunks of a dataset that is not chunked is an error in libhdf5, so -1 skips
    // the question. The unwritten dataset is asked and must report 0.
    if (c.chunks >= 0) {
      EXPECT_EQ(chunkInfoWithLibhdf5(file, "/group/values").size(), size_t(c.chunks));
    }
    if (c.options.filter == Filter::Bitshuffle) {
      // Written out in full because expectedPipeline assumes block size 0, while one case here
      // asks for 16.
      EXPECT_EQ(pipelineOf(storage), (std::vector<std::pair<unsigned, std::vector<unsigned>>>{
                                         {kBitshuffleId, {0, 3, 2, c.options.bitshuffleBlockSize, 2}}}));
    }
    const DatasetBytes read = readWithLibhdf5(file, "/group/values");
    EXPECT_EQ(read.dims, dims);
    // libhdf5 returns its default fill value, zero, for chunks that were never stored.
    EXPECT_EQ(read.data, c.options.writeData ? values : std::vector<char>(values.size(), 0));
  }
}

// ---------------------------------------------------------------------------------------------
// The frame storage rule of writeSeries.

TEST(SeriesFrameStorage, FollowsTheDocumentedRule) {
  struct Case {
    const char* name;
    std::function<void(SeriesOptions&)> change;
    Layout layout;
    std::vector<uint64_t> chunk;  // of the first data file (2 frames)
    std::vector<int64_t> maxDims;
    std::optional<ChunkIndex> index;
  };
  const Case cases[] =
      {
          {"Untouched", [](SeriesOptions&) {}, Layout::Chunked, {1, 16, 24}, {2, 16, 24}, ChunkIndex::FixedArray},
          {"ChunkedTwoFramesHalfRows",
           [](SeriesOptions& s) {
    s.frameStorage.layout = Layout::Chunked;
    s.frameStorage.chunk = {2, 8, 24};
           },
           Layout::Chunked,
           {2, 8, 24},
           {2, 16, 24},
           ChunkIndex::FixedArray},
          {"ChunkWithoutLayout",
           [](SeriesOptions& s) {
    // Giving a chunk shape without a layout must be enough to select the chunked layout.
    s.frameStorage.chunk = {1, 8, 12};
           },
           Layout::Chunked,
           {1, 8, 12},
           {2, 16, 24},
           ChunkIndex::FixedArray},
             {"UnlimitedFrames",
              [](SeriesOptions& s) {
    // One unlimited dimension changes the index from a fixed to an extensible array, while the
    // chunk shape stays at one frame.
    s.frameStorage.maxDims = {-1, 16, 24};
              },
              Layout::Chunked,
              {1, 16, 24},
              {-1, 16, 24},
              ChunkIndex::ExtensibleArray},
      {"EarlyAllocationUnfiltered",
       [](SeriesOptions& s) {
    // The default filter has to go first: filtered chunks vary in size, and the implicit index
    // finds chunks by calculation alone, which needs equal sizes.
    s.filter = Filter::None;
    s.frameStorage.allocation = Allocation::Early;
       },
       Layout::Chunked,
       {1, 16, 24},
       {2, 16, 24},
       ChunkIndex::Implicit},
      {"Contiguous",
       [](SeriesOptions& s) {
    // Contiguous data cannot be filtered, so leaving the default filter on would make writeSeries
    // refuse the request.
    s.filter = Filter::None;
    s.contiguousFrames = true;
       },
       Layout::Contiguous,
       {},
       {2, 16, 24},
       std::nullopt},
      {"Compact",
       [](SeriesOptions& s) {
    s.filter = Filter::None;
    // Compact data lives in the object header, which limits it to less than 64 KiB. Two frames of
    // 16 x 24 pixels at 2 bytes are 1536 bytes and fit.
    s.frameStorage.layout = Layout::Compact;
       },
       Layout::Compact,
       {},
       {2, 16, 24},
       std::nullopt},
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SeriesOptions series;
    series.format = series.dataFormat = Format::Latest;
    c.change(series);
    const WrittenSeries written = writeSeries(dir.path(), series);
    ASSERT_EQ(written.dataFiles.size(), 3u);
    const StorageInfo storage = storageWithLibhdf5(written.dataFiles[0], "/entry/data/data");
    EXPECT_EQ(storage.layout, c.layout);
    EXPECT_EQ(storage.chunk, c.chunk);
    EXPECT_EQ(storage.maxDims, c.maxDims);
    EXPECT_EQ(indexName(storage.chunkIndex), indexName(c.index));
    // Read after the case has changed the options, so the expected pipeline is empty where the
    // case removed the filter.
    EXPECT_EQ(pipelineOf(storage), expectedPipeline(series.filter, 2));
    for (size_t i = 0; i < written.dataFiles.size(); ++i) {
      // Files hold frames 0-1, 2-3 and 4. Only the first file's storage is checked above, but the
      // values of all three are read.
      const int first = 2 * int(i);
      EXPECT_EQ(readWithLibhdf5(written.dataFiles[i], "/entry/data/data").data,
                seriesBytes(series, first, std::min(2, 5 - first)));
    }
  }
}

TEST(SeriesFrameStorage, UnwrittenFramesLeaveNoChunks) {
  TempDir dir;
  SeriesOptions series;
  series.format = series.dataFormat = Format::Latest;
  // The datasets are still created, but no frame is written to them, so libhdf5 has no reason to
  // allocate chunks.
  series.frameStorage.writeData = false;
  const WrittenSeries written = writeSeries(dir.path(), series);
  for (const auto& file : written.dataFiles) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(chunkInfoWithLibhdf5(file, "/entry/data/data").empty());
  }
  // The metadata is written all the same.
  EXPECT_EQ(readWithLibhdf5(written.master, "/entry/instrument/detector/detectorSpecific/pixel_mask").data,
            maskBytes(series));
}

TEST(SeriesFrameStorage, ContradictoryRequestsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(SeriesOptions&)> change;
  };
  const Case cases[] =
      {
          {"FrameStorageFilterDiffers", [](SeriesOptions& s) { s.frameStorage.filter = Filter::Lz4; }},
          {"ContiguousWithFilter", [](SeriesOptions& s) { s.contiguousFrames = true; }},
          {"ContiguousWithChunk",
           [](SeriesOptions& s) {
    // The filter is removed so that only the chunk shape contradicts the contiguous layout;
    // otherwise the case would be refused for the same reason as the one above.
    s.filter = Filter::None;
    s.contiguousFrames = true;
    s.frameStorage.chunk = {1, 16, 24};
           }},
          {"ChunkOfRankTwo",
           [](SeriesOptions& s) {
    // Frame datasets have three dimensions, frame, row and column, so a chunk shape of two does
    // not fit.
    s.frameStorage.chunk = {16, 24};
           }},
             {"CompactWithFilter", [](SeriesOptions& s) { s.frameStorage.layout = Layout::Compact; }},
             };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SeriesOptions series;
    c.change(series);
    EXPECT_THROW(writeSeries(dir.path(), series), std::invalid_argument);
  }
}

// ---------------------------------------------------------------------------------------------
// Groups, links and attributes.

TEST(Groups, StorageFollowsFormatAndOptions) {
  struct Case {
    const char* name;
    Format format;
    GroupOptions options;
    int links;
    H5G_storage_type_t storage;
  };
  GroupOptions creationOrder;
  // The old symbol table cannot record creation order. Asking for it makes libhdf5 use the newer
  // group storage, even in the earliest format.
  creationOrder.trackLinkCreationOrder = true;
  GroupOptions earlyDense;
  // The pair holds the most links kept compact and the fewest kept dense. With a limit of 2, the
  // third link moves the group to dense storage.
  earlyDense.linkPhaseChange = std::make_pair(2u, 1u);
  GroupOptions times;
  times.trackTimes = true;
  // The V108 cases stand on both sides of libhdf5's default limit: 8 links stay compact and the
  // ninth makes the group dense.
  const Case cases[] = {
      {"EarliestSymbolTable", Format::Earliest, {}, 3, H5G_STORAGE_TYPE_SYMBOL_TABLE},
      {"EarliestCreationOrderIsCompact", Format::Earliest, creationOrder, 3, H5G_STORAGE_TYPE_COMPACT},
      {"V108Compact", Format::V108, {}, 8, H5G_STORAGE_TYPE_COMPACT},
      {"V108DenseAboveEight", Format::V108, {}, 9, H5G_STORAGE_TYPE_DENSE},
      {"LatestPhaseChange", Format::Latest, earlyDense, 3, H5G_STORAGE_TYPE_DENSE},
      {"LatestTimes", Format::Latest, times, 3, H5G_STORAGE_TYPE_COMPACT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("groups.h5");
    {
      H5Writer writer(file, c.format);
      writer.group("/a/b/g", c.options);
      // Links are added from the highest number down, so that creation order and name order
      // differ. The target need not exist, because a soft link stores only a path.
      for (int i = c.links - 1; i >= 0; --i) writer.softLink("/a/b/g/link_" + std::to_string(i), "/nowhere");
      writer.close();
    }
    std::lock_guard lock(libhdf5Mutex());
    const hid_t opened = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(opened, 0);
    const hid_t group = H5Gopen2(opened, "/a/b/g", H5P_DEFAULT);
    ASSERT_GE(group, 0);
    H5G_info_t info{};
    ASSERT_GE(H5Gget_info(group, &info), 0);
    EXPECT_EQ(info.storage_type, c.storage);
    EXPECT_EQ(info.nlinks, hsize_t(c.links));
    H5O_info_t object{};
    // Only the times are asked for, so the other fields of object must not be relied on.
    ASSERT_GE(H5Oget_info2(group, &object, H5O_INFO_TIME), 0);
    // libhdf5 reports 0 for a time that was not stored, which shows whether tracking was on.
    EXPECT_EQ(object.ctime != 0, c.options.trackTimes);
    if (c.options.trackLinkCreationOrder) {
      // Links were created last to first: creation order is the reverse of name order.
      char name[32] = {};
      // Position 0 in increasing creation order is the link made first: link_2 in a group of
      // three. By name it would be link_0.
      ASSERT_GT(
          H5Lget_name_by_idx(opened, "/a/b/g", H5_INDEX_CRT_ORDER, H5_ITER_INC, 0, name, sizeof name, H5P_DEFAULT), 0);
      EXPECT_STREQ(name, ("link_" + std::to_string(c.links - 1)).c_str());
    }
    H5Gclose(group);
    H5Fclose(opened);
  }
}

TEST(Links, SoftHardAndExternalResolveAndAttributesAreStored) {
  for (Format format : kAllFormats) {
    SCOPED_TRACE(formatName(format));
    TempDir dir;
    const std::vector<char> values = u16Arange(12);
    {
      // A second file for the external link to point at. It lies in the same directory, since the
      // link stores only its name.
      H5Writer other(dir.file("other.h5"), format);
      other.dataset("/x/values", u16(), {3, 4}, values);
      other.close();
      H5Writer writer(dir.file("links.h5"), format);
      writer.dataset("/a/values", u16(), {3, 4}, values);
      writer.softLink("/s/soft", "/a/values");
      writer.hardLink("/h/hard", "/a/values");
      writer.externalLink("/e/external", "other.h5", "/x/values");
      writer.attributes("/a/values", 20, 100);
      writer.close();
    }
    const std::string file = dir.file("links.h5");
    for (const char* path : {"/a/values", "/s/soft", "/h/hard", "/e/external"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(readWithLibhdf5(file, path).data, values);
    }
    EXPECT_EQ(externalLinkTarget(file, "/e/external"),
              std::make_pair(std::string("other.h5"), std::string("/x/values")));

    // Taken only now because externalLinkTarget above locks the same mutex itself.
    std::lock_guard lock(libhdf5Mutex());
    const hid_t opened = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(opened, 0);
    H5O_info_t original{}, viaHard{};
    ASSERT_GE(H5Oget_info_by_name2(opened, "/a/values", &original, H5O_INFO_BASIC | H5O_INFO_NUM_ATTRS, H5P_DEFAULT),
              0);
    ASSERT_GE(H5Oget_info_by_name2(opened, "/h/hard", &viaHard, H5O_INFO_BASIC, H5P_DEFAULT), 0);
    // Equal addresses prove that both paths lead to one object and not to a copy with the same
    // values.
    EXPECT_EQ(viaHard.addr, original.addr);
    // The reference count covers hard links only: /a/values and /h/hard make 2, while the soft and
    // external links add nothing.
    EXPECT_EQ(original.rc, 2u);
    EXPECT_EQ(original.num_attrs, 20u);
    H5L_info_t soft{};
    ASSERT_GE(H5Lget_info(opened, "/s/soft", &soft, H5P_DEFAULT), 0);
    EXPECT_EQ(soft.type, H5L_TYPE_SOFT);
    const hid_t attribute = H5Aopen_by_name(opened, "/a/values", "attr_0013", H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(attribute, 0);
    std::vector<unsigned char> bytes(100);
    ASSERT_GE(H5Aread(attribute, H5T_NATIVE_UCHAR, bytes.data()), 0);
    // Byte j of attribute 13 is 13 x 7 + j, so the values run from 91 to 190 and fit into a byte
    // without wrapping.
    for (int j = 0; j < 100; ++j) EXPECT_EQ(bytes[j], static_cast<unsigned char>(13 * 7 + j)) << j;
    H5Aclose(attribute);
    H5Fclose(opened);
  }
}

// ---------------------------------------------------------------------------------------------
// Errors.

TEST(WriterErrors, NameTheCallAndThePlace) {
  TempDir dir;
  const std::string file = dir.file("errors.h5");
  H5Writer writer(file, Format::Latest);
  // This dataset has to exist first: the cases below create it again, put a group in its place and
  // ask for its chunks.
  writer.dataset("/d", u16(), {2}, u16Arange(2));
  struct Case {
    const char* name;
    std::function<void()> action;
    std::vector<std::string> inMessage;
  };
  // The cases share one writer and run in order. The one that closes it comes after those that
  // still write, and the later ones only read the file or try to create another.
  const Case cases[] =
      {
          {"DatasetTwice", [&] { writer.dataset("/d", u16(), {2}, u16Arange(2)); }, {"H5Dcreate2", "'/d'", file}},
          {"GroupOverDataset", [&] { writer.group("/d"); }, {"H5Gcreate2", "'/d'"}},
          {"AttributesOfMissing", [&] { writer.attributes("/missing", 1); }, {"H5Oopen", "'/missing'"}},
          {"OracleMissingFile", [&] { readWithLibhdf5(dir.file("absent.h5"), "/d"); }, {"H5Fopen", "absent.h5"}},
          {"OracleMissingDataset",
           [&] {
    // The file is closed before the reader opens it, so that the missing dataset is what fails and
    // not the opening of a file still being written.
    writer.close();
    readWithLibhdf5(file, "/nothing");
           },
           {"H5Dopen2", "'/nothing'"}},
          {"ChunkInfoOfContiguous", [&] { chunkInfoWithLibhdf5(file, "/d"); }, {"H5Dget_num_chunks", "'/d'"}},
          {"CreateInMissingFolder", [&] { H5Writer(dir.file("no/such/dir.h5"), Format::Earliest); }, {"H5Fcreate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.action();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      // Each part is looked for separately, so the test fixes the call, the object and the file
      // named in the message but not the wording around them.
      for (const auto& part : c.inMessage)
        EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << error.what();
    }
  }
}

// Requests that contradict themselves must be reported as std::invalid_argument. That is not a
// std::runtime_error, the type the failed libhdf5 calls above are caught as, so a caller can tell
// the two apart.
TEST(WriterErrors, MisuseIsAnInvalidArgument) {
  TempDir dir;
  H5Writer writer(dir.file("misuse.h5"), Format::Latest);
  DatasetOptions filteredContiguous;
  // The layout stays at its default, contiguous, which cannot carry a filter.
  filteredContiguous.filter = Filter::Lz4;
  DatasetOptions chunkRank;
  chunkRank.layout = Layout::Chunked;
  chunkRank.chunk = {1};
  // Three values are given for four elements; accepting them would mean reading past the end of
  // the buffer.
  EXPECT_THROW(writer.dataset("/short", u16(), {4}, u16Arange(3)), std::invalid_argument);
  EXPECT_THROW(writer.dataset("/filtered", u16(), {4}, u16Arange(4), filteredContiguous), std::invalid_argument);
  EXPECT_THROW(writer.dataset("/rank", u16(), {2, 2}, u16Arange(4), chunkRank), std::invalid_argument);
  // Three bytes are passed for one element, so the amount of data agrees and only the integer size
  // itself can be refused.
  EXPECT_THROW(writer.dataset("/size3", ElementType{ElementType::Integer, 3, false}, {1}, {1, 2, 3}),
               std::invalid_argument);
}

// With plugin loading switched off, no filter plugin can be found: the writer must throw, and
// leave no dataset behind, rather than write the data unfiltered. Runs in a fresh process,
// where no plugin has been loaded yet.
[[noreturn]] void writeWithPluginsSwitchedOff(Filter filter) {
  // The exit code tells the parent what happened: 0 for the expected exception with no dataset
  // left, 2 for no exception, 3 for a dataset found or a file that does not open, and 10 if plugin
  // loading could not be switched off.
  int code = 1;
  {
    // std::exit does not destroy local objects. The directory lives in an inner block so that it
    // is removed before the exit at the end.
    TempDir dir;
    const std::string file = dir.file("unfiltered.h5");
    {
      std::lock_guard lock(libhdf5Mutex());
      if (H5PLset_loading_state(0) < 0) std::exit(10);
    }
    try {
      H5Writer writer(file, Format::Latest);
      DatasetOptions options;
      options.layout = Layout::Chunked;
      options.chunk = {1, 8};
      options.filter = filter;
      writer.dataset("/d", u16(), {2, 8}, u16Arange(16), options);
      std::fprintf(stderr, "no exception\n");
      code = 2;
    } catch (const std::runtime_error& error) {
      // The parent process matches its pattern against what is printed to stderr here.
      std::fprintf(stderr, "%s\n", error.what());
      code = 0;
    }
    // The exception has already destroyed the writer, so its file is closed and can be opened
    // again for the check.
    if (code == 0) {
      std::lock_guard lock(libhdf5Mutex());
      const hid_t opened = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
      // H5Lexists returns 0 only when the link is absent; a positive result means it exists and a
      // negative one that the check failed, and both count as wrong.
      if (opened < 0 || H5Lexists(opened, "/d", H5P_DEFAULT) != 0) code = 3;
      if (opened >= 0) H5Fclose(opened);
    }
  }
  std::exit(code);
}

TEST(WriterFilterPluginDeathTest, MissingPluginThrowsInsteadOfWritingUnfiltered) {
  // This style starts the test program again for the child process. A plain fork would inherit any
  // plugins that earlier tests had loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text is a regular expression, so its parentheses are escaped. Each filter gets a child
  // process of its own.
  EXPECT_EXIT(writeWithPluginsSwitchedOff(Filter::Lz4), testing::ExitedWithCode(0),
              "HDF5 filter plugin Lz4 \\(id 32004\\) not available");
  EXPECT_EXIT(writeWithPluginsSwitchedOff(Filter::Bitshuffle), testing::ExitedWithCode(0),
              "HDF5 filter plugin Bitshuffle \\(id 32008\\) not available");
}

// ---------------------------------------------------------------------------------------------
// Thread safety and the file helpers.

TEST(Concurrency, SeriesWrittenFromSeveralThreadsReadBack) {
  struct Job {
    Format format;
    Filter filter;
    ElementType type;
  };
  const Job jobs[] = {{Format::Earliest, Filter::Bitshuffle, u16()},
                      {Format::V108, Filter::Lz4, u32()},
                      {Format::Latest, Filter::Bitshuffle, i32()},
                      {Format::Latest, Filter::None, u8()}};
  // All made before any thread starts: the threads read the vector while it would grow.
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (size_t i = 0; i < std::size(jobs); ++i) dirs.push_back(std::make_unique<TempDir>());
  std::vector<SeriesOptions> series(std::size(jobs));
  // Each thread writes only to its own element of these vectors. They have their full length
  // before the first thread starts and are not resized, so the elements need no lock.
  std::vector<WrittenSeries> written(std::size(jobs));
  std::vector<std::string> failures(std::size(jobs));
  std::vector<std::string> provoked(std::size(jobs));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(jobs); ++i) {
    series[i].format = series[i].dataFormat = jobs[i].format;
    series[i].filter = jobs[i].filter;
    series[i].pixelType = jobs[i].type;
    series[i].frames = 12;
    // Twelve frames at five per file give files of 5, 5 and 2 frames.
    series[i].framesPerFile = 5;
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The vectors are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      try {
        // Writing three times into the same directory lengthens the overlap between threads and
        // also replaces existing files. An exception leaving a thread would end the program, so
        // its text is kept for the main thread.
        for (int repeat = 0; repeat < 3; ++repeat) written[i] = writeSeries(dirs[i]->path(), series[i]);
      } catch (const std::exception& error) {
        failures[i] = error.what();
      }
      // libhdf5's error stack is per thread: the message must still carry its innermost entry.
      try {
        H5Writer writer(dirs[i]->file("twice.h5"), jobs[i].format);
        writer.group("/g");
        // The second creation of the same group fails on purpose.
        writer.group("/g");
      } catch (const std::runtime_error& error) {
        provoked[i] = error.what();
      }
    });
  }
  // The results may be read only after every thread has finished.
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < std::size(jobs); ++i) {
    SCOPED_TRACE(i);
    // A failed job has no complete list of files, so the test ends here before the list is
    // indexed.
    ASSERT_EQ(failures[i], "");
    EXPECT_NE(provoked[i].find("H5Gcreate2 failed for '/g'"), std::string::npos) << provoked[i];
    EXPECT_NE(provoked[i].find("already exists"), std::string::npos) << provoked[i];
    ASSERT_EQ(written[i].dataFiles.size(), 3u);
    for (size_t f = 0; f < 3; ++f) {
      const int first = 5 * int(f);
      EXPECT_EQ(readWithLibhdf5(written[i].dataFiles[f], "/entry/data/data").data,
                seriesBytes(series[i], first, std::min(5, 12 - first)));
    }
  }
}

TEST(TempFiles, DirectoryIsRemovedWithItsContentAndBytesRoundTrip) {
  // Declared outside the block so that the path can still be checked after the directory object is
  // gone.
  std::string kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    std::filesystem::create_directories(dir.file("nested/deeper"));
    // A zero byte, 0xff and a newline would be lost or changed by code that treats the content as
    // a C string or as text.
    const std::vector<char> bytes = {'\0', 'a', char(0xff), '\n', 'z'};
    writeFileBytes(dir.file("nested/deeper/blob"), bytes);
    EXPECT_EQ(readFileBytes(dir.file("nested/deeper/blob")), bytes);
    // The second content is shorter than the first, so any of the old five bytes left behind would
    // show.
    writeFileBytes(dir.file("nested/deeper/blob"), {'x'});
    EXPECT_EQ(readFileBytes(dir.file("nested/deeper/blob")), std::vector<char>{'x'});
    TempDir other;
    // Two directories alive at the same time must not share a path, or removing one would delete
    // the other's files.
    EXPECT_NE(other.path(), kept);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_THROW(readFileBytes(kept + "/nested/deeper/blob"), std::runtime_error);
  // Writing does not create missing folders; the removed directory must cause an error and not
  // come back.
  EXPECT_THROW(writeFileBytes(kept + "/nested/blob", {'x'}), std::runtime_error);
}

}  // namespace
}  // namespace fixture
