// Reading virtual datasets: whole reads and frames of libhdf5-written virtual datasets compared
// with libhdf5's own reading of them (sources in data files under relative and absolute names, in
// the same file, behind gaps, themselves virtual), and the refusals: a source missing or never
// written on the frame path, a source selection outside its source, chains too deep.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "h5/data/Dataset.h"
#include "h5/data/VirtualStorage.h"
#include "h5/file/FormatErrors.h"
#include "support/CollectingSink.h"
#include "support/H5Writer.h"
#include "support/TestBytes.h"

using fixture::blockUnion;
using fixture::ElementType;
using fixture::Filter;
using fixture::Format;
using fixture::hyperslab;
using fixture::Selection;
using fixture::VirtualSource;

namespace {

constexpr uint64_t kNy = 4, kNx = 5, kFramesPerFile = 2, kFiles = 3;

Selection all() { return {}; }
Selection box(std::vector<uint64_t> start, std::vector<uint64_t> block) {
  Selection s;
  s.kind = Selection::Hyperslab;
  s.stride = std::vector<uint64_t>(start.size(), 1);
  s.count = std::vector<uint64_t>(start.size(), 1);
  s.start = std::move(start);
  s.block = std::move(block);
  return s;
}

// frames x kNy x kNx elements counting up from first (wrapping in the type), one frame per chunk.
void writeFrames(fixture::H5Writer& file, const std::string& path, ElementType type, Filter filter, uint64_t frames,
                 uint64_t first, std::vector<uint64_t> frame = {kNy, kNx}) {
  const uint64_t elements = frames * frame[0] * frame[1];
  std::vector<char> bytes(elements * static_cast<uint64_t>(type.size));
  for (uint64_t i = 0; i < elements; ++i)
    fixture::encodeElement(type, first + 7 * i, bytes.data() + i * static_cast<uint64_t>(type.size));
  fixture::DatasetOptions options;
  options.layout = fixture::Layout::Chunked;
  options.chunk = {1, frame[0], frame[1]};
  options.filter = filter;
  file.dataset(path, type, {frames, frame[0], frame[1]}, bytes, options);
}

// Data files data_00000N.h5 holding /entry/data/data, two frames each, and the mappings of a master
// onto them under the names given.
std::vector<VirtualSource> writeDataFiles(const fixture::TempDir& dir, Format format, ElementType type, Filter filter,
                                          const std::function<std::string(const std::string&)>& sourceName) {
  std::vector<VirtualSource> mappings;
  for (uint64_t i = 0; i < kFiles; ++i) {
    const std::string name = "data_00000" + std::to_string(i + 1) + ".h5";
    fixture::H5Writer data(dir.file(name), format);
    writeFrames(data, "/entry/data/data", type, filter, kFramesPerFile, 1000 * (i + 1));
    data.close();
    mappings.push_back({sourceName(name),
                        "/entry/data/data",
                        {kFramesPerFile, kNy, kNx},
                        {},
                        all(),
                        box({kFramesPerFile * i, 0, 0}, {kFramesPerFile, kNy, kNx})});
  }
  return mappings;
}

struct ReadCase {
  std::string name;
  Format format;
  ElementType type;
  Filter filter;
  // Writes the files in dir and returns the master's virtual dataset path.
  std::function<std::string(const fixture::TempDir& dir, Format, ElementType, Filter)> write;
};

const std::string kMaster = "master.h5";
const std::vector<uint64_t> kSeries = {kFramesPerFile * kFiles, kNy, kNx};

// A master whose /entry/data/data maps the three data files under the names sourceName gives.
std::string masterOverDataFiles(const fixture::TempDir& dir, Format format, ElementType type, Filter filter,
                                const std::function<std::string(const std::string&)>& sourceName) {
  const auto mappings = writeDataFiles(dir, format, type, filter, sourceName);
  fixture::H5Writer master(dir.file(kMaster), format);
  fixture::virtualDataset(master, "/entry/data/data", type, kSeries, {}, mappings);
  master.close();
  return "/entry/data/data";
}

std::string threeDataFiles(const fixture::TempDir& dir, Format format, ElementType type, Filter filter) {
  return masterOverDataFiles(dir, format, type, filter, [](const std::string& name) { return name; });
}

// Names as written on the facility's disks, a folder that does not exist here.
std::string absoluteNamesElsewhere(const fixture::TempDir& dir, Format format, ElementType type, Filter filter) {
  return masterOverDataFiles(dir, format, type, filter,
                             [](const std::string& name) { return "/zorbel-no-such-folder/run/" + name; });
}

// userBlock: bytes before the superblock, from which the mapping's heap address counts.
std::string sourceInTheSameFile(const fixture::TempDir& dir, Format format, ElementType type, Filter filter,
                                uint64_t userBlock) {
  fixture::H5Writer master(dir.file(kMaster), format, userBlock);
  writeFrames(master, "/entry/raw", type, filter, 4, 3);
  // Frames 1 and 2 of the raw data as frames 0 and 1, frame 0 as frame 2.
  fixture::virtualDataset(
      master, "/frames", type, {3, kNy, kNx}, {},
      {{".", "/entry/raw", {4, kNy, kNx}, {}, box({1, 0, 0}, {2, kNy, kNx}), box({0, 0, 0}, {2, kNy, kNx})},
       {".", "/entry/raw", {4, kNy, kNx}, {}, box({0, 0, 0}, {1, kNy, kNx}), box({2, 0, 0}, {1, kNy, kNx})}});
  master.close();
  return "/frames";
}

// Four modules of 2 x 3 pixels in a 2-frame image of 7 x 9 with gaps of one pixel between them and
// around; gaps read as the fill value.
std::string modulesWithGaps(const fixture::TempDir& dir, Format format, ElementType type, Filter filter,
                            std::optional<uint64_t> fill) {
  std::vector<VirtualSource> mappings;
  for (uint64_t m = 0; m < 4; ++m) {
    const std::string name = "module_" + std::to_string(m) + ".h5";
    fixture::H5Writer module(dir.file(name), format);
    writeFrames(module, "/data", type, filter, 2, 100 * m, {2, 3});
    module.close();
    mappings.push_back({name, "/data", {2, 2, 3}, {}, all(), box({0, 1 + 3 * (m / 2), 1 + 4 * (m % 2)}, {2, 2, 3})});
  }
  fixture::H5Writer master(dir.file(kMaster), format);
  fixture::virtualDataset(master, "/modules", type, {2, 7, 9}, {}, mappings, fill);
  master.close();
  return "/modules";
}

// A virtual dataset whose source is the virtual dataset over the three data files, shifted by one
// frame.
std::string virtualOfVirtual(const fixture::TempDir& dir, Format format, ElementType type, Filter filter) {
  const auto mappings = writeDataFiles(dir, format, type, filter, [](const std::string& name) { return name; });
  fixture::H5Writer master(dir.file(kMaster), format);
  fixture::virtualDataset(master, "/entry/data/data", type, kSeries, {}, mappings);
  fixture::virtualDataset(master, "/shifted", type, {5, kNy, kNx}, {},
                          {{".", "/entry/data/data", kSeries, {}, box({1, 0, 0}, {5, kNy, kNx}), all()}});
  master.close();
  return "/shifted";
}

Selection unlimitedCount(std::vector<uint64_t> start, std::vector<uint64_t> stride, std::vector<uint64_t> block) {
  Selection s = box(std::move(start), std::move(block));
  s.stride = std::move(stride);
  s.count[0] = fixture::kUnlimitedSelection;
  return s;
}
Selection unlimitedBlock(std::vector<uint64_t> start, std::vector<uint64_t> block) {
  Selection s = box(std::move(start), std::move(block));
  s.block[0] = fixture::kUnlimitedSelection;
  return s;
}
const std::vector<int64_t> kGrowing = {-1, static_cast<int64_t>(kNy), static_cast<int64_t>(kNx)};
const std::vector<uint64_t> kNoFrames = {0, kNy, kNx};

void writeSource(const fixture::TempDir& dir, const std::string& name, Format format, ElementType type, Filter filter,
                 uint64_t frames, uint64_t first) {
  fixture::H5Writer file(dir.file(name), format);
  writeFrames(file, "/data", type, filter, frames, first);
  file.close();
}

// Two frames in each of frames_0.h5 to frames_2.h5 and in frames_4.h5, mapped by one "%b" file
// name: the sources end at the first missing one, frames_3.h5.
std::string printfFileNames(const fixture::TempDir& dir, Format format, ElementType type, Filter filter) {
  for (uint64_t i : {0, 1, 2, 4})
    writeSource(dir, "frames_" + std::to_string(i) + ".h5", format, type, filter, kFramesPerFile, 100 * i + 1);
  fixture::H5Writer master(dir.file(kMaster), format);
  fixture::virtualDataset(master, "/entry/data/data", type, kNoFrames, kGrowing,
                          {{"frames_%b.h5",
                            "/data",
                            {kFramesPerFile, kNy, kNx},
                            {},
                            all(),
                            unlimitedCount({0, 0, 0}, {kFramesPerFile, 1, 1}, {kFramesPerFile, kNy, kNx})}});
  master.close();
  return "/entry/data/data";
}

// Sources in the same file named with "%%" and "%b", two frames every third from frame 1;
// the frames between read as the fill value.
std::string printfDatasetNamesWithStride(const fixture::TempDir& dir, Format format, ElementType type, Filter filter) {
  fixture::H5Writer master(dir.file(kMaster), format);
  for (uint64_t i = 0; i < 2; ++i) writeFrames(master, "/run%_" + std::to_string(i), type, filter, 2, 50 * i + 3);
  fixture::virtualDataset(
      master, "/frames", type, kNoFrames, kGrowing,
      {{".", "/run%%_%b", {2, kNy, kNx}, {}, all(), unlimitedCount({1, 0, 0}, {3, 1, 1}, {2, kNy, kNx})}}, 9);
  master.close();
  return "/frames";
}

// A virtual dataset whose one mapping takes the selection from of a five-frame source onto the
// unlimited selection onto.
std::function<std::string(const fixture::TempDir&, Format, ElementType, Filter)> overAFiveFrameSource(Selection from,
                                                                                                      Selection onto) {
  return [=](const fixture::TempDir& dir, Format format, ElementType type, Filter filter) {
    writeSource(dir, "growing.h5", format, type, filter, 5, 11);
    fixture::H5Writer master(dir.file(kMaster), format);
    fixture::virtualDataset(master, "/frames", type, kNoFrames, kGrowing,
                            {{"growing.h5", "/data", kNoFrames, kGrowing, from, onto}});
    master.close();
    return std::string("/frames");
  };
}

// Even frames from a source of three, odd frames from one of two: the extent is the longer.
std::string interleavedUnlimitedCounts(const fixture::TempDir& dir, Format format, ElementType type, Filter filter) {
  writeSource(dir, "even.h5", format, type, filter, 3, 1);
  writeSource(dir, "odd.h5", format, type, filter, 2, 500);
  std::vector<VirtualSource> mappings;
  for (uint64_t k = 0; k < 2; ++k)
    mappings.push_back({k == 0 ? "even.h5" : "odd.h5", "/data", kNoFrames, kGrowing,
                        unlimitedCount({0, 0, 0}, {1, 1, 1}, {1, kNy, kNx}),
                        unlimitedCount({k, 0, 0}, {2, 1, 1}, {1, kNy, kNx})});
  fixture::H5Writer master(dir.file(kMaster), format);
  fixture::virtualDataset(master, "/frames", type, kNoFrames, kGrowing, mappings);
  master.close();
  return "/frames";
}

// A printf-style mapping with one source and a bounded mapping at frame 7, stored as 10 frames:
// the extent reaches the bounded mapping, no further.
std::string boundedMappingBeyondTheUnlimited(const fixture::TempDir& dir, Format format, ElementType type,
                                             Filter filter) {
  writeSource(dir, "frames_0.h5", format, type, filter, kFramesPerFile, 1);
  writeSource(dir, "last.h5", format, type, filter, 1, 900);
  fixture::H5Writer master(dir.file(kMaster), format);
  fixture::virtualDataset(master, "/frames", type, {10, kNy, kNx}, kGrowing,
                          {{"frames_%b.h5",
                            "/data",
                            {kFramesPerFile, kNy, kNx},
                            {},
                            all(),
                            unlimitedCount({0, 0, 0}, {kFramesPerFile, 1, 1}, {kFramesPerFile, kNy, kNx})},
                           {"last.h5", "/data", {1, kNy, kNx}, {}, all(), box({7, 0, 0}, {1, kNy, kNx})}});
  master.close();
  return "/frames";
}

// A virtual dataset of dims whose one mapping takes the selection from of /raw (frames of
// rawFrame elements counting up, in the same file) onto the selection onto.
std::function<std::string(const fixture::TempDir&, Format, ElementType, Filter)> oneMappingOfRaw(
    uint64_t frames, std::vector<uint64_t> rawFrame, std::vector<uint64_t> dims, Selection from, Selection onto) {
  return [=](const fixture::TempDir& dir, Format format, ElementType type, Filter filter) {
    fixture::H5Writer master(dir.file(kMaster), format);
    writeFrames(master, "/raw", type, filter, frames, 7, rawFrame);
    fixture::virtualDataset(master, "/frames", type, dims, {},
                            {{".", "/raw", {frames, rawFrame[0], rawFrame[1]}, {}, from, onto}});
    master.close();
    return std::string("/frames");
  };
}

std::vector<ReadCase> readCases() {
  using namespace fixture;
  auto gaps = [](std::optional<uint64_t> fill) {
    return [fill](const TempDir& dir, Format format, ElementType type, Filter filter) {
      return modulesWithGaps(dir, format, type, filter, fill);
    };
  };
  auto sameFile = [](uint64_t userBlock) {
    return [userBlock](const TempDir& dir, Format format, ElementType type, Filter filter) {
      return sourceInTheSameFile(dir, format, type, filter, userBlock);
    };
  };
  return {
      {"three data files, bitshuffle, 16-bit, superblock 0", Format::Earliest, u16(), Filter::Bitshuffle,
       threeDataFiles},
      {"three data files, bitshuffle, 32-bit, superblock 3", Format::Latest, u32(), Filter::Bitshuffle, threeDataFiles},
      {"three data files, LZ4, 32-bit, superblock 0", Format::Earliest, u32(), Filter::Lz4, threeDataFiles},
      {"three data files, unfiltered, 16-bit, superblock 3", Format::Latest, u16(), Filter::None, threeDataFiles},
      {"absolute names of a folder elsewhere", Format::Earliest, u16(), Filter::Bitshuffle, absoluteNamesElsewhere},
      {"source in the same file", Format::Latest, u32(), Filter::Lz4, sameFile(0)},
      {"source in the same file, 512-byte user block", Format::Latest, u32(), Filter::Lz4, sameFile(512)},
      {"source in the same file, 4096-byte user block", Format::Earliest, u16(), Filter::None, sameFile(4096)},
      {"modules with gaps, fill 0", Format::Earliest, u16(), Filter::Bitshuffle, gaps(std::nullopt)},
      {"modules with gaps, fill 9", Format::Latest, u32(), Filter::None, gaps(9)},
      {"source itself virtual", Format::Latest, u16(), Filter::Bitshuffle, virtualOfVirtual},
      {"printf-style file names, up to the first missing", Format::Earliest, u16(), Filter::Bitshuffle,
       printfFileNames},
      {"printf-style dataset names with %% and a stride", Format::Latest, u32(), Filter::Lz4,
       printfDatasetNamesWithStride},
      {"unlimited block over frames 2 to 4 of a source, from frame 1 on", Format::Latest, u16(), Filter::None,
       overAFiveFrameSource(unlimitedBlock({2, 0, 0}, {1, kNy, kNx}), unlimitedBlock({1, 0, 0}, {1, kNy, kNx}))},
      {"unlimited count of two frames every third, the last block cut to one", Format::Earliest, u16(),
       Filter::Bitshuffle,
       overAFiveFrameSource(unlimitedBlock({0, 0, 0}, {1, kNy, kNx}),
                            unlimitedCount({0, 0, 0}, {3, 1, 1}, {2, kNy, kNx}))},
      {"interleaved unlimited counts", Format::Earliest, u32(), Filter::Bitshuffle, interleavedUnlimitedCounts},
      {"bounded mapping beyond the unlimited one", Format::Latest, u16(), Filter::Lz4,
       boundedMappingBeyondTheUnlimited},
      // Selections of equal element count and other shapes pair element by element in the C
      // order of each.
      {"reshaped source: 4 x 2 x 5 as 2 x 4 x 5", Format::Earliest, u16(), Filter::None,
       oneMappingOfRaw(4, {2, kNx}, {2, kNy, kNx}, all(), all())},
      {"irregular blocks of 20 and 18 elements onto a box of 2 x 19", Format::Latest, u32(), Filter::Bitshuffle,
       oneMappingOfRaw(1, {2, 19}, {4, kNy, kNx}, all(), blockUnion({{0, 0, 0, 1, 1, 4}, {2, 1, 1, 3, 3, 3}}))},
      {"boxes of 1 x 4 x 5 side by side as boxes of 2 x 2 x 5", Format::Latest, u16(), Filter::Lz4,
       oneMappingOfRaw(1, {kNy, 2 * kNx}, {4, kNy, kNx}, hyperslab({0, 0, 0}, {1, 1, kNx}, {1, 1, 2}, {1, kNy, kNx}),
                       hyperslab({0, 1, 0}, {2, 1, 1}, {2, 1, 1}, {2, 2, kNx}))},
      // Rows interleave: box i is not box i, element i is element i.
      {"stacked boxes as the same boxes side by side", Format::Earliest, u16(), Filter::Lz4,
       oneMappingOfRaw(1, {kNy, kNx}, {2, kNy, kNx}, hyperslab({0, 0, 0}, {1, 2, 1}, {1, 2, 1}, {1, 2, 2}),
                       hyperslab({0, 1, 0}, {1, 1, 3}, {1, 1, 2}, {1, 2, 2}))},
      {"box of 1 x 4 x 4 as a grid of 1 x 1 x 2 blocks", Format::Earliest, u32(), Filter::None,
       oneMappingOfRaw(1, {kNy, kNx}, {2, kNy, kNx}, box({0, 0, 1}, {1, kNy, 4}),
                       hyperslab({0, 0, 1}, {1, 2, 2}, {2, 2, 2}, {1, 1, 2}))},
      {"grid of 1 x 2 x 1 blocks as a grid of 1 x 1 x 2 blocks", Format::Latest, u16(), Filter::Bitshuffle,
       oneMappingOfRaw(2, {kNy, kNx}, {2, kNy, kNx}, hyperslab({0, 0, 0}, {1, 2, 3}, {2, 2, 2}, {1, 2, 1}),
                       hyperslab({0, 0, 1}, {1, 2, 2}, {2, 2, 2}, {1, 1, 2}))},
      {"grid of 1 x 1 x 2 blocks as a grid of 1 x 2 x 1 blocks", Format::Latest, u32(), Filter::None,
       oneMappingOfRaw(2, {kNy, kNx}, {2, kNy, kNx}, hyperslab({0, 0, 1}, {1, 2, 2}, {2, 2, 2}, {1, 1, 2}),
                       hyperslab({0, 0, 0}, {1, 2, 3}, {2, 2, 2}, {1, 2, 1}))},
  };
}

uint64_t product(const std::vector<uint64_t>& values) {
  uint64_t n = 1;
  for (uint64_t v : values) n *= v;
  return n;
}

TEST(VirtualRead, EqualsLibhdf5WholeAndFrameByFrame) {
  for (const ReadCase& c : readCases()) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    const std::string path = c.write(dir, c.format, c.type, c.filter);
    const std::string master = dir.file(kMaster);
    const fixture::DatasetBytes expected = fixture::readWithLibhdf5(master, path);
    const Dataset dataset(H5File(master), path);
    ASSERT_EQ(dataset.dim(), expected.dims);
    ASSERT_EQ(dataset.dataSize(), static_cast<uint64_t>(c.type.size));
    // libhdf5 fills what it cannot read: data all zeros would hide a wrong answer.
    ASSERT_NE(expected.data, std::vector<char>(expected.data.size(), 0));

    std::vector<char> whole(expected.data.size());
    dataset.readSelection(whole.data(), std::vector<uint64_t>(expected.dims.size(), 0), expected.dims);
    EXPECT_EQ(whole, expected.data);

    const std::vector<uint64_t> frame = {1, expected.dims[1], expected.dims[2]};
    const uint64_t frameBytes = product(frame) * dataset.dataSize();
    for (uint64_t f = 0; f < expected.dims[0]; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      fixture::CollectingSink sink(dataset.dataSize());
      dataset.readSelectionTo({f, 0, 0}, frame, sink, Dataset::NeverWritten::Refuse);
      EXPECT_EQ(sink.bytes,
                std::vector<char>(expected.data.begin() + static_cast<std::ptrdiff_t>(f * frameBytes),
                                  expected.data.begin() + static_cast<std::ptrdiff_t>((f + 1) * frameBytes)));
    }
    // A box across mappings and gaps, away from every edge.
    const std::vector<uint64_t> start = {expected.dims[0] / 2 - 1, 1, 1}, count = {2, expected.dims[1] - 2, 3};
    std::vector<char> part(product(count) * dataset.dataSize());
    dataset.readSelection(part.data(), start, count);
    for (uint64_t i = 0; i < product(count); ++i) {
      const uint64_t z = start[0] + i / (count[1] * count[2]), y = start[1] + i / count[2] % count[1],
                     x = start[2] + i % count[2];
      const uint64_t at = ((z * expected.dims[1] + y) * expected.dims[2] + x) * dataset.dataSize();
      ASSERT_EQ(std::memcmp(part.data() + i * dataset.dataSize(), expected.data.data() + at, dataset.dataSize()), 0)
          << "element " << i;
    }
  }
}

// What the frame path refuses and what a generic read fills as libhdf5 does.
TEST(VirtualRead, MissingSourcesAndFramesNeverWritten) {
  fixture::TempDir dir;
  threeDataFiles(dir, Format::Earliest, fixture::u16(), Filter::Bitshuffle);
  const std::string master = dir.file(kMaster);
  ASSERT_EQ(std::remove(dir.file("data_000002.h5").c_str()), 0);
  const fixture::DatasetBytes expected = fixture::readWithLibhdf5(master, "/entry/data/data");
  const Dataset dataset(H5File(master), "/entry/data/data");
  std::vector<char> whole(expected.data.size());
  dataset.readSelection(whole.data(), {0, 0, 0}, kSeries);
  EXPECT_EQ(whole, expected.data);

  for (uint64_t f = 0; f < kSeries[0]; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    fixture::CollectingSink sink(2);
    auto read = [&] { dataset.readSelectionTo({f, 0, 0}, {1, kNy, kNx}, sink, Dataset::NeverWritten::Refuse); };
    if (f / kFramesPerFile == 1)
      expectThrowWith<std::out_of_range>(read,
                                         "virtual dataset source /entry/data/data in file data_000002.h5 "
                                         "cannot be read: no file ");
    else
      EXPECT_NO_THROW(read());
  }

  // A source dataset missing from its file: the same.
  {
    fixture::H5Writer file(dir.file("other.h5"), Format::Earliest);
    fixture::virtualDataset(file, "/v", fixture::u16(), {1, kNy, kNx}, {},
                            {{".", "/nothing", {1, kNy, kNx}, {}, all(), all()}});
    file.close();
  }
  const Dataset withoutSource(H5File(dir.file("other.h5")), "/v");
  fixture::CollectingSink unread(2);
  expectThrowWith<std::out_of_range>(
      [&] {
    withoutSource.readSelectionTo({0, 0, 0}, {1, kNy, kNx}, unread, Dataset::NeverWritten::Refuse);
      },
      "virtual dataset source /nothing in file . cannot be read: ");
  EXPECT_TRUE(unread.bytes.empty());

  // Checking a selection before room is allocated for it refuses the same way.
  EXPECT_NO_THROW(dataset.requireStoredSelection({0, 0, 0}, {2, kNy, kNx}));
  expectThrowWith<std::out_of_range>(
      [&] {
    dataset.requireStoredSelection({1, 0, 0}, {2, kNy, kNx});
      },
      "virtual dataset source /entry/data/data in file data_000002.h5 ");

  // A source chunk never written: refused on the frame path, the fill value elsewhere.
  fixture::TempDir sparse;
  {
    fixture::H5Writer data(sparse.file("data.h5"), Format::Latest);
    fixture::DatasetOptions options;
    options.layout = fixture::Layout::Chunked;
    options.chunk = {1, kNy, kNx};
    options.maxDims = {-1, static_cast<int64_t>(kNy), static_cast<int64_t>(kNx)};
    options.writeData = false;
    data.dataset("/data", fixture::u16(), {2, kNy, kNx}, {}, options);
    std::vector<char> frame(kNy * kNx * 2, 5);
    data.writeEntries("/data", fixture::u16(), 1, 1, frame);
    data.close();
    fixture::H5Writer file(sparse.file(kMaster), Format::Latest);
    fixture::virtualDataset(file, "/v", fixture::u16(), {2, kNy, kNx}, {},
                            {{"data.h5", "/data", {2, kNy, kNx}, {}, all(), all()}});
    file.close();
  }
  const Dataset overSparse(H5File(sparse.file(kMaster)), "/v");
  const fixture::DatasetBytes sparseExpected = fixture::readWithLibhdf5(sparse.file(kMaster), "/v");
  std::vector<char> sparseWhole(sparseExpected.data.size());
  overSparse.readSelection(sparseWhole.data(), {0, 0, 0}, {2, kNy, kNx});
  EXPECT_EQ(sparseWhole, sparseExpected.data);
  fixture::CollectingSink sink(2);
  expectThrowWith<std::out_of_range>(
      [&] {
    overSparse.readSelectionTo({0, 0, 0}, {1, kNy, kNx}, sink, Dataset::NeverWritten::Refuse);
      },
      "virtual dataset source /data in file data.h5 cannot be read: ");
  EXPECT_NO_THROW(overSparse.readSelectionTo({1, 0, 0}, {1, kNy, kNx}, sink, Dataset::NeverWritten::Refuse));
}

// Selections outside a source, chains of virtual datasets, sources of another type or rank.
TEST(VirtualRead, RefusedMappings) {
  fixture::TempDir dir;
  const ElementType type = fixture::u16();
  {
    fixture::H5Writer data(dir.file("short.h5"), Format::Earliest);
    writeFrames(data, "/data", type, Filter::None, 1, 0);
    data.close();
    fixture::H5Writer master(dir.file(kMaster), Format::Earliest);
    writeFrames(master, "/raw", type, Filter::None, 1, 0);
    writeFrames(master, "/raw32", fixture::u32(), Filter::None, 1, 0);
    // The mapping says two frames; the source holds one.
    fixture::virtualDataset(master, "/beyond", type, {2, kNy, kNx}, {},
                            {{"short.h5", "/data", {2, kNy, kNx}, {}, box({0, 0, 0}, {2, kNy, kNx}), all()}});
    const std::vector<uint64_t> one = {1, kNy, kNx};
    fixture::virtualDataset(master, "/v0", type, one, {}, {{".", "/raw", one, {}, all(), all()}});
    for (int i = 1; i <= 9; ++i)
      fixture::virtualDataset(master, "/v" + std::to_string(i), type, one, {},
                              {{".", "/v" + std::to_string(i - 1), one, {}, all(), all()}});
    fixture::virtualDataset(master, "/other_type", type, one, {}, {{".", "/raw32", one, {}, all(), all()}});
    fixture::virtualDataset(master, "/reshaped", type, {kNy, kNx}, {}, {{".", "/raw", one, {}, all(), all()}});
    master.close();
  }
  const H5File master(dir.file(kMaster));
  std::vector<char> out(2 * kNy * kNx * 4);
  auto read = [&](const std::string& path) {
    const Dataset dataset(master, path);
    dataset.readSelection(out.data(), std::vector<uint64_t>(dataset.dim().size(), 0), dataset.dim());
  };
  // /v8 reaches /raw through nine virtual datasets (depth 0 to 8); /v9 through ten.
  EXPECT_NO_THROW(read("/v8"));
  expectThrowWith<std::runtime_error>([&] { read("/v9"); }, "virtual dataset sources nested more than 8 deep");
  // A source shorter than its selection is one still being written: what it holds is read, the
  // rest is fill values as libhdf5 reads it, and storage not written yet for a frame.
  read("/beyond");
  const fixture::DatasetBytes beyond = fixture::readWithLibhdf5(dir.file(kMaster), "/beyond");
  EXPECT_EQ(std::vector<char>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(beyond.data.size())), beyond.data);
  {
    const Dataset dataset(master, "/beyond");
    fixture::CollectingSink sink(2);
    EXPECT_NO_THROW(dataset.readSelectionTo({0, 0, 0}, {1, kNy, kNx}, sink, Dataset::NeverWritten::Refuse));
    EXPECT_THROW(dataset.readSelectionTo({1, 0, 0}, {1, kNy, kNx}, sink, Dataset::NeverWritten::Refuse),
                 std::out_of_range);
  }
  expectThrowWith<std::runtime_error>([&] { read("/other_type"); },
                                      "virtual dataset source of another element type not supported.");
  // A source of another rank pairs element by element, as libhdf5 reads it.
  read("/reshaped");
  const fixture::DatasetBytes reshaped = fixture::readWithLibhdf5(dir.file(kMaster), "/reshaped");
  EXPECT_EQ(std::vector<char>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(reshaped.data.size())),
            reshaped.data);
}

// The search for the sources of a printf-style mapping ends at its bound: one source more than
// it allows (hard links to one dataset, so the file stays small) is refused, not followed.
TEST(VirtualRead, PrintfSearchEndsAtItsBound) {
  fixture::TempDir dir;
  const ElementType type = fixture::u16();
  {
    fixture::H5Writer master(dir.file(kMaster), Format::Latest);
    writeFrames(master, "/raw", type, Filter::None, 1, 0);
    master.group("/f");
    for (uint64_t i = 0; i <= VirtualStorage::kMaxPrintfSources; ++i)
      master.hardLink("/f/" + std::to_string(i), "/raw");
    fixture::virtualDataset(
        master, "/frames", type, kNoFrames, kGrowing,
        {{".", "/f/%b", {1, kNy, kNx}, {}, all(), unlimitedCount({0, 0, 0}, {1, 1, 1}, {1, kNy, kNx})}});
    master.close();
  }
  expectThrowWith<std::runtime_error>([&] { Dataset(H5File(dir.file(kMaster)), "/frames"); },
                                      "virtual dataset printf-style mapping of more than 16384 sources not supported.");
}

// Records the runs a read hands out: a frame decoded straight into the sink arrives in the
// decoder's blocks, a frame gathered first in runs of deliverInRuns.
class RunRecorder final : public zorbel::ElementSink {
 public:
  explicit RunRecorder(size_t elementSize) : elementSize_(elementSize) {}
  char* target(uint64_t firstElement, size_t count) override {
    bytes.resize((firstElement + count) * elementSize_);
    return bytes.data() + firstElement * elementSize_;
  }
  void delivered(uint64_t, size_t count) override { runs.push_back(count); }

  std::vector<char> bytes;
  std::vector<size_t> runs;

 private:
  size_t elementSize_;
};

// A virtual frame that one frame of one source (one frame per bitshuffle chunk of two blocks)
// holds whole takes that source's fused decode; a frame that two sources share is gathered.
TEST(VirtualRead, AFrameOneSourceHoldsIsDecodedStraightIntoTheSink) {
  constexpr uint64_t kSide = 64;  // 64 x 64 elements of 4 bytes: two 8192-byte bitshuffle blocks
  const ElementType type = fixture::u32();
  fixture::TempDir dir;
  {
    fixture::H5Writer data(dir.file("data.h5"), Format::Latest);
    writeFrames(data, "/data", type, Filter::Bitshuffle, 2, 5, {kSide, kSide});
    data.close();
    fixture::H5Writer master(dir.file(kMaster), Format::Latest);
    const std::vector<uint64_t> frames = {2, kSide, kSide};
    fixture::virtualDataset(master, "/whole", type, frames, {}, {{"data.h5", "/data", frames, {}, all(), all()}});
    // Frame 0 from the upper half of source frame 1 and the lower half of source frame 0.
    const std::vector<uint64_t> half = {1, kSide / 2, kSide};
    fixture::virtualDataset(
        master, "/halves", type, {1, kSide, kSide}, {},
        {{"data.h5", "/data", frames, {}, box({1, 0, 0}, half), box({0, 0, 0}, half)},
         {"data.h5", "/data", frames, {}, box({0, kSide / 2, 0}, half), box({0, kSide / 2, 0}, half)}});
    master.close();
  }
  const std::vector<uint64_t> frame = {1, kSide, kSide};
  const Dataset source(H5File(dir.file("data.h5")), "/data");
  RunRecorder direct(4);
  source.readSelectionTo({1, 0, 0}, frame, direct, Dataset::NeverWritten::Refuse);
  ASSERT_EQ(direct.runs, (std::vector<size_t>{2048, 2048})) << "the source's own frame arrives block by block";

  const Dataset whole(H5File(dir.file(kMaster)), "/whole");
  RunRecorder fused(4);
  whole.readSelectionTo({1, 0, 0}, frame, fused, Dataset::NeverWritten::Refuse);
  EXPECT_EQ(fused.runs, direct.runs);
  EXPECT_EQ(fused.bytes, fixture::readFrameWithLibhdf5(dir.file(kMaster), "/whole", 1));

  const Dataset halves(H5File(dir.file(kMaster)), "/halves");
  RunRecorder gathered(4);
  halves.readSelectionTo({0, 0, 0}, frame, gathered, Dataset::NeverWritten::Refuse);
  EXPECT_EQ(gathered.runs, (std::vector<size_t>{4096}));
  EXPECT_EQ(gathered.bytes, fixture::readFrameWithLibhdf5(dir.file(kMaster), "/halves", 0));
}

// Interleaved boxes pair row by row; a selection of more rows than are listed is refused
// before any is, whatever the read asks for.
TEST(VirtualRead, PairingByElementListsBoundedRows) {
  constexpr uint64_t kRows = (uint64_t{1} << 21) + 1;  // two boxes side by side: 2^22 + 2 rows
  fixture::TempDir dir;
  {
    fixture::H5Writer master(dir.file(kMaster), Format::Latest);
    Selection sideBySide = box({0, 0, 0}, {1, kRows, 2});
    sideBySide.count[2] = 2, sideBySide.stride[2] = 3;
    fixture::virtualDataset(master, "/tall", fixture::u16(), {1, kRows, 5}, {},
                            {{"absent.h5", "/data", {1, kRows, 4}, {}, all(), sideBySide}});
    master.close();
  }
  const Dataset tall(H5File(dir.file(kMaster)), "/tall");
  std::vector<char> out(8);
  expectThrowWith<std::runtime_error>(
      [&] {
    tall.readSelection(out.data(), {0, 0, 0}, {1, 1, 4});
      },
      "virtual dataset selection of more than 4194304 boxes or rows to pair element by element not supported.");
}

}  // namespace
