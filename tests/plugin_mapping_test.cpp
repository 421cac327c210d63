// An open series keeps each data file mapped between frame calls. A data file that changes
// under it is read as it is now: one replaced by another file or rewritten in place, of the
// same size or another, gives the new file's frames; one that shrank below a frame's chunk
// gives -2 for that frame instead of a fault on the pages past its end. A kept mapping holds no
// frame's pages resident once its call is done, whether the frame was read, failed part-way or
// came through a virtual master. Read-ahead across data files leaves the frames as they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PluginTestSupport.h"
#include "plugin/FramePageBatches.h"

namespace {

using endtoend::module;
using namespace fixture;

constexpr int kFrames = 4;
constexpr int kFramesPerFile = 2;

// A small series whose pixels depend on seed, so that two seeds give two different data files.
WrittenSeries writeSeeded(const TempDir& dir, uint64_t seed, Filter filter, Format dataFormat) {
  SeriesOptions series;
  series.nx = 24, series.ny = 16, series.frames = kFrames, series.framesPerFile = kFramesPerFile;
  series.filter = filter;
  series.dataFormat = dataFormat;
  series.pixel = [seed](int frame, int row, int column) {
    return static_cast<uint64_t>((seed * 7919 + static_cast<uint64_t>(frame * 384 + row * 24 + column)) % 4000);
  };
  return writeSeries(dir.path(), series);
}

// Frame index of the first data file as libhdf5 reads it, converted and masked for the host.
std::vector<int32_t> expectedFrame(const std::string& dataFile, uint64_t index, const std::vector<int32_t>& mask) {
  const DatasetBytes frames = readWithLibhdf5(dataFile, "/entry/data/data");
  return endtoend::expectedFrame(readFrameWithLibhdf5(dataFile, "/entry/data/data", index), frames.elementSize, mask);
}

std::vector<int32_t> moduleFrame(int32_t number, size_t pixelCount, int32_t* flag) {
  std::vector<int32_t> pixels(pixelCount);
  *flag = module().frame(number, pixels);
  return pixels;
}

// A case's name as a test name: its words joined by underscores.
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& param) {
  std::string name = param.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

struct Replacement {
  const char* name;
  Filter filter;
  Format newDataFormat;  // of the file put in place of the first data file
  bool inPlace;          // rewritten through the same inode, else renamed over it
  bool sameSize;
};

const Replacement kReplacements[] = {
    {"renamed over, another size", Filter::Bitshuffle, Format::Latest, false, false},
    {"renamed over, same size", Filter::None, Format::Earliest, false, true},
    {"rewritten in place, another size", Filter::Bitshuffle, Format::Latest, true, false},
    {"rewritten in place, same size", Filter::None, Format::Earliest, true, true},
};

class ReplacedDataFile : public testing::TestWithParam<Replacement> {};

TEST_P(ReplacedDataFile, IsReadAsTheNewFileBetweenFrameCalls) {
  const Replacement& replacement = GetParam();
  TempDir dir, other;
  const WrittenSeries series = writeSeeded(dir, 1, replacement.filter, Format::Earliest);
  const WrittenSeries newer = writeSeeded(other, 2, replacement.filter, replacement.newDataFormat);
  const std::string& dataFile = series.dataFiles[0];
  const uint64_t oldSize = std::filesystem::file_size(dataFile);
  ASSERT_EQ(std::filesystem::file_size(newer.dataFiles[0]) == oldSize, replacement.sameSize);

  ASSERT_EQ(module().open(series.master), 0);
  const host::Header header = module().header();
  ASSERT_EQ(header.error, 0);
  const std::vector<int32_t> mask = endtoend::expectedMask(series.master);
  for (int32_t number = 1; number <= kFramesPerFile; ++number) {
    int32_t flag = 0;
    const std::vector<int32_t> before = moduleFrame(number, mask.size(), &flag);
    ASSERT_EQ(flag, 0);
    ASSERT_EQ(before, expectedFrame(dataFile, static_cast<uint64_t>(number - 1), mask));
    ASSERT_NE(before, expectedFrame(newer.dataFiles[0], static_cast<uint64_t>(number - 1), mask))
        << "the two data files must differ for the test to tell them apart";
  }

  if (replacement.inPlace)
    writeFileBytes(dataFile, readFileBytes(newer.dataFiles[0]));
  else
    std::filesystem::rename(newer.dataFiles[0], dataFile);

  for (int32_t number = 1; number <= kFramesPerFile; ++number) {
    SCOPED_TRACE("frame " + std::to_string(number));
    int32_t flag = 0;
    const std::vector<int32_t> after = moduleFrame(number, mask.size(), &flag);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(after, expectedFrame(dataFile, static_cast<uint64_t>(number - 1), mask));
  }
  module().close();
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplacedDataFile, testing::ValuesIn(kReplacements), caseName<Replacement>);

// Where a data file is cut, given the stored chunk of the frame that must then fail.
struct Cut {
  const char* name;
  uint64_t (*length)(const ChunkInfo& chunk);
};

const Cut kCuts[] = {
    {"one byte into the frame's chunk", [](const ChunkInfo& chunk) { return chunk.address + 1; }},
    {"one byte short of the chunk's end", [](const ChunkInfo& chunk) { return chunk.address + chunk.size - 1; }},
    {"to nothing", [](const ChunkInfo&) { return uint64_t{0}; }},
};

class ShrunkDataFile : public testing::TestWithParam<Cut> {};

TEST_P(ShrunkDataFile, GivesMinusTwoForTheFrameWhoseChunkItCut) {
  const Cut& cut = GetParam();
  TempDir dir;
  const WrittenSeries series = writeSeeded(dir, 1, Filter::None, Format::Earliest);
  const std::string& dataFile = series.dataFiles[0];
  // The last frame of the first data file: its chunk lies after the other's.
  const uint64_t index = kFramesPerFile - 1;
  ChunkInfo frameChunk;
  for (const ChunkInfo& chunk : chunkInfoWithLibhdf5(dataFile, "/entry/data/data"))
    if (chunk.offset[0] == index) frameChunk = chunk;
  ASSERT_GT(frameChunk.size, 1u);

  ASSERT_EQ(module().open(series.master), 0);
  ASSERT_EQ(module().header().error, 0);
  const std::vector<int32_t> mask = endtoend::expectedMask(series.master);
  const auto number = static_cast<int32_t>(index + 1);
  int32_t flag = 0;
  ASSERT_EQ(moduleFrame(number, mask.size(), &flag), expectedFrame(dataFile, index, mask));
  ASSERT_EQ(flag, 0);

  ASSERT_EQ(::truncate(dataFile.c_str(), static_cast<off_t>(cut.length(frameChunk))), 0);
  {
    host::OutputCapture quiet;
    moduleFrame(number, mask.size(), &flag);
  }
  EXPECT_EQ(flag, -2);
  // The frames of the other data file are still read.
  const std::vector<int32_t> later = moduleFrame(kFramesPerFile + 1, mask.size(), &flag);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(later, expectedFrame(series.dataFiles[1], 0, mask));
  module().close();
}

INSTANTIATE_TEST_SUITE_P(Cuts, ShrunkDataFile, testing::ValuesIn(kCuts), caseName<Cut>);

// Resident kilobytes of the mappings of the file at path (/proc/self/smaps).
uint64_t residentKilobytesOf(const std::string& path) {
  std::ifstream smaps("/proc/self/smaps");
  uint64_t total = 0;
  bool inFile = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.empty()) continue;
    // A mapping's first line starts with its address range; its fields with a capitalised name.
    if (!std::isupper(static_cast<unsigned char>(line[0]))) {
      const size_t at = line.rfind(path);
      inFile = at != std::string::npos && at + path.size() == line.size();
    } else if (inFile && line.rfind("Rss:", 0) == 0) {
      total += std::stoull(line.substr(4));
    }
  }
  return total;
}

// Drops the file's pages from the page cache, so that the module's own faults read it in again
// (in folios of up to 2 MiB, which the kernel may map whole into the huge-advised mapping).
void evictFromPageCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::fdatasync(fd), 0);
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

// How the frames of a resident case are stored.
enum class FrameStorage {
  Plain,          // one chunk per frame, as it is
  Virtual,        // the same, reached through a virtual master
  SecondHalfBad,  // two deflated chunks per frame of content that does not compress, the
                  // second damaged: each read decodes the first, then fails in the second
};

struct ResidentCase {
  std::string name;
  int side;      // frames of side x side 32-bit pixels
  bool evicted;  // the data file out of the page cache before the first frame
  FrameStorage storage;
  bool threadPerFrame = false;  // each frame read by a thread of its own, which then ends
};

const ResidentCase kResidentCases[] = {
    {"frames_of_256_KiB_cached", 256, false, FrameStorage::Plain},
    {"frames_of_1_MiB_cached", 512, false, FrameStorage::Plain},
    {"frames_of_1_MiB_read_in_by_the_module", 512, true, FrameStorage::Plain},
    {"frames_of_1_MiB_through_a_virtual_master", 512, false, FrameStorage::Virtual},
    {"frames_of_1_MiB_failing_in_their_second_chunk", 512, false, FrameStorage::SecondHalfBad},
    // An ended thread's batch of pages to release passes to the next thread, which releases it.
    {"frames_of_256_KiB_by_threads_that_end", 256, false, FrameStorage::Plain, true},
};

// Overwrites the middle of every chunk that holds the lower half of a frame.
void damageSecondHalves(const std::string& dataFile, uint64_t halfRows) {
  std::vector<char> bytes = readFileBytes(dataFile);
  for (const ChunkInfo& chunk : chunkInfoWithLibhdf5(dataFile, "/entry/data/data"))
    if (chunk.offset[1] == halfRows)
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(chunk.address + chunk.size / 2), 64, '\x5a');
  writeFileBytes(dataFile, bytes);
}

SeriesOptions residentSeries(const ResidentCase& c) {
  SeriesOptions options;
  options.nx = options.ny = c.side;
  options.pixelType = u32();
  options.filter = Filter::None;
  // Frames enough to fill a thread's batch of pages to release (FramePageBatches) more than once.
  const auto frameBytes = static_cast<uint64_t>(c.side) * static_cast<uint64_t>(c.side) * 4;
  options.frames = options.framesPerFile = static_cast<int>(3 * zorbel::FramePageBatches::kBatchBytes / frameBytes / 2);
  options.virtualFrames = c.storage == FrameStorage::Virtual;
  if (c.storage == FrameStorage::SecondHalfBad) {
    const auto side = static_cast<uint64_t>(c.side);
    options.filter = Filter::Deflate;
    options.frameStorage.layout = Layout::Chunked;
    options.frameStorage.chunk = {1, side / 2, side};
    options.pixel = [](int frame, int row, int column) {
      uint64_t x =
          static_cast<uint64_t>(frame) << 40 ^ static_cast<uint64_t>(row) << 20 ^ static_cast<uint64_t>(column);
      x *= 0x9e3779b97f4a7c15u;
      return x >> 32;
    };
  }
  return options;
}

class KeptMapping : public testing::TestWithParam<ResidentCase> {};

TEST_P(KeptMapping, HoldsAtMostABatchOfFramePagesResident) {
  const ResidentCase& c = GetParam();
  TempDir dir;
  const SeriesOptions options = residentSeries(c);
  const WrittenSeries series = writeSeries(dir.path(), options);
  const bool damaged = c.storage == FrameStorage::SecondHalfBad;
  if (damaged) damageSecondHalves(series.dataFiles[0], static_cast<uint64_t>(c.side) / 2);
  if (c.evicted) evictFromPageCache(series.dataFiles[0]);
  ASSERT_EQ(module().open(series.master), 0);
  const host::Header header = module().header();
  ASSERT_EQ(header.error, 0);
  std::vector<int32_t> pixels(static_cast<size_t>(header.nx) * static_cast<size_t>(header.ny));
  const auto frameKilobytes = static_cast<uint64_t>(c.side) * static_cast<uint64_t>(c.side) * 4 / 1024;
  uint64_t mostResident = 0;
  for (int32_t number = 1; number <= options.frames; ++number) {
    host::OutputCapture lines;
    int32_t flag = 0;
    if (c.threadPerFrame)
      std::thread([&] { flag = module().frame(number, pixels); }).join();
    else
      flag = module().frame(number, pixels);
    ASSERT_EQ(flag, damaged ? -2 : 0) << lines.errSoFar();
    mostResident = std::max(mostResident, residentKilobytesOf(series.dataFiles[0]));
  }
  // The file stays mapped, but what stays in the process after a call does not grow with the
  // frames read: the thread's batch of pages still to release, one frame, and the metadata
  // every call reads, which the kernel may map as one whole folio of up to 2 MiB.
  const uint64_t bound = zorbel::FramePageBatches::kBatchBytes / 1024 + frameKilobytes + 2048;
  const uint64_t readKilobytes = frameKilobytes * static_cast<uint64_t>(options.frames);
  ASSERT_GT(readKilobytes, bound);
  EXPECT_LT(mostResident, bound) << "kilobytes resident at most of the " << readKilobytes << " read";
  EXPECT_LT(residentKilobytesOf(series.dataFiles[0]), bound)
      << "kilobytes resident after the last frame of the " << readKilobytes << " read";
  module().close();
}

INSTANTIATE_TEST_SUITE_P(Frames, KeptMapping, testing::ValuesIn(kResidentCases), caseName<ResidentCase>);

// Read-ahead claims the frames up to 16 ahead, here across several data files and, through a
// virtual master, inside one dataset; the frames read afterwards are libhdf5's.
struct AheadCase {
  const char* name;
  bool virtualMaster;
};

const AheadCase kAheadCases[] = {{"data files through links", false}, {"a virtual master", true}};

class ReadAheadAcross : public testing::TestWithParam<AheadCase> {};

TEST_P(ReadAheadAcross, LeavesEveryFrameAsLibhdf5ReadsIt) {
  TempDir dir;
  SeriesOptions options;
  options.frames = 24;
  options.framesPerFile = 3;
  options.filter = Filter::Lz4;
  options.virtualFrames = GetParam().virtualMaster;
  const WrittenSeries series = writeSeries(dir.path(), options);
  ASSERT_EQ(module().open(series.master), 0);
  ASSERT_EQ(module().header().error, 0);
  const std::vector<int32_t> mask = endtoend::expectedMask(series.master);
  // In order, then a jump back into frames claimed long ago.
  std::vector<int32_t> numbers;
  for (int32_t number = 1; number <= options.frames; ++number) numbers.push_back(number);
  numbers.push_back(2);
  for (const int32_t number : numbers) {
    SCOPED_TRACE("frame " + std::to_string(number));
    const auto f = static_cast<size_t>(number - 1);
    const auto perFile = static_cast<size_t>(options.framesPerFile);
    int32_t flag = 0;
    EXPECT_EQ(moduleFrame(number, mask.size(), &flag), expectedFrame(series.dataFiles[f / perFile], f % perFile, mask));
    EXPECT_EQ(flag, 0);
  }
  module().close();
}

INSTANTIATE_TEST_SUITE_P(Series, ReadAheadAcross, testing::ValuesIn(kAheadCases), caseName<AheadCase>);

}  // namespace
