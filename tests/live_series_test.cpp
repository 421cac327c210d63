// Series read while they are written. A writer in this process (libhdf5 with the real
// bitshuffle+LZ4 plugin) appends frames step by step; the module, loaded as a host loads it,
// keeps one series open across the steps and asks for every frame at each; libhdf5 reading
// beside the writer in a process of its own (a SWMR reader where the file allows it) is the
// oracle of what is readable at each step.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PluginTestSupport.h"
#include "support/H5Handle.h"
#include "support/H5Writer.h"
#include "support/LiveSeries.h"
#include "support/MetadataSeal.h"

namespace {

using endtoend::module;
using namespace live;

// What libhdf5, in a process of its own, reads of the frame stack at path in file now: the
// hash of each frame it reads, by index.
std::map<uint64_t, uint64_t> oracleFrames(const std::string& file, const std::string& path) {
  std::map<uint64_t, uint64_t> frames;
  const std::string command = std::string(ZORBEL_SWMR_ORACLE) + " '" + file + "' '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return frames;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) {
    unsigned long long index = 0, hash = 0;
    if (std::sscanf(line, "%llu %llu", &index, &hash) == 2) frames[index] = hash;
  }
  pclose(pipe);
  return frames;
}

// Lines of /proc/self/maps that map the file at path.
int mappingsOf(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) ++count;
  return count;
}

struct LiveCase {
  Writer writer;
  bool numbers;
};

class LiveSeriesRead : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LiveSeriesRead, EveryFrameReadableIsDeliveredAndNoneWrong) {
  const LiveCase c = GetParam();
  fixture::TempDir dir;
  LiveSeries series(dir.path(), c.writer, c.numbers);
  // The module's lines are its own business here: kept from the test's output.
  auto quietly = [](auto call) {
    host::OutputCapture capture;
    return call();
  };
  ASSERT_EQ(quietly([&] { return module().open(series.master()); }), 0);
  bool headerRead = false;
  std::set<int> delivered;  // frames (from 0) delivered at some state
  for (const State state : kStates) {
    SCOPED_TRACE(stateName(state));
    series.advanceTo(state);
    if (!headerRead) {
      const host::Header header = quietly([] { return module().header(); });
      headerRead = header.error == 0;
      if (headerRead) {
        EXPECT_EQ(header.frameCount, kFrames);
      }
    }
    std::set<int> deliveredNow;
    if (headerRead) {
      for (int f = 0; f < kFrames; ++f) {
        std::vector<int32_t> pixels(kNx * kNy, 0x5a5a5a5a);
        const int32_t flag = quietly([&] { return module().frame(f + 1, pixels); });
        if (flag == 0) {
          EXPECT_EQ(pixels, expectedFrame(f)) << "frame " << f + 1 << " delivered with wrong pixels";
          deliveredNow.insert(f);
          delivered.insert(f);
        } else {
          EXPECT_EQ(flag, -2) << "frame " << f + 1;
        }
      }
    }
    // Every frame libhdf5 reads with its written pixels is delivered too. libhdf5 reads each
    // data file alone; after a killed writer's file without frame numbers nothing tells where
    // the next file's frames lie in the series.
    for (int k = 0; k < kFiles; ++k) {
      const bool isVirtual = c.writer == Writer::VirtualOverSwmr;
      if (isVirtual && k > 0) break;
      if (c.writer == Writer::SwmrKilled && !c.numbers && k > 0) break;
      const std::map<uint64_t, uint64_t> read =
          isVirtual ? oracleFrames(series.master(), kFramesPath) : oracleFrames(series.dataPath(k), kFramesPath);
      for (const auto& [index, hash] : read) {
        const int f = isVirtual ? static_cast<int>(index) : k * kFramesPerFile + static_cast<int>(index);
        if (f >= kFrames || hash != fnv1a(framePixels(f))) continue;
        EXPECT_TRUE(deliveredNow.count(f)) << "libhdf5 reads frame " << f + 1 << " but the module did not";
      }
    }
  }
  ASSERT_TRUE(headerRead);
  // In the end every frame written is delivered: each one refused at an earlier state is read
  // at a later one. Only a killed writer's file without frame numbers leaves the frames per
  // file unknown, so that the frames of the files after it have no place.
  for (int f = 0; f < kFrames; ++f) {
    const bool expected = c.writer != Writer::SwmrKilled || f < kKilledAfter || (c.numbers && f >= kFramesPerFile);
    EXPECT_EQ(delivered.count(f) == 1, expected) << "frame " << f + 1;
  }
  for (int k = 0; k < kFiles; ++k) EXPECT_LE(mappingsOf(series.dataPath(k)), 2) << series.dataPath(k);
  module().close();
}

std::vector<LiveCase> liveCases() {
  std::vector<LiveCase> cases;
  for (const Writer writer : {Writer::SwmrInOrder, Writer::SwmrWithGaps, Writer::FlushedInPlace,
                              Writer::LatestWithoutSwmr, Writer::VirtualOverSwmr, Writer::SwmrKilled})
    for (const bool numbers : {false, true}) cases.push_back({writer, numbers});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Writers, LiveSeriesRead, ::testing::ValuesIn(liveCases()), [](const auto& param) {
  return std::string(writerName(param.param.writer)) + (param.param.numbers ? "_with_frame_numbers" : "");
});

// A metadata rewrite seen half done. Two snapshots of one SWMR data file, after three frames (A)
// and after four (B); the file read is A, turned into B as a writer would: the new bytes past
// A's end first, then each block that differs, in two halves with a pause between. Readers in
// other threads meanwhile get the true pixels or -2, never other pixels. A tear left in place
// gives -2, flagged for SWMR writing (after its bounded retry) or not (at once).
struct Snapshots {
  std::vector<char> before, after;
};

Snapshots swmrSnapshots(const std::string& dir, bool openForSwmr) {
  const std::string path = dir + "/snapshot.h5";
  Snapshots snapshots;
  {
    LiveDataFile file(path, Writer::SwmrInOrder, false, 0);
    for (int i = 0; i < 3; ++i) file.write(i);
    snapshots.before = fixture::readFileBytes(path);
    file.write(3);
    snapshots.after = fixture::readFileBytes(path);
  }
  if (!openForSwmr) {
    // As if closed: no consistency flags (superblock 3: byte 11, checksum over bytes 0 to 43).
    for (std::vector<char>* bytes : {&snapshots.before, &snapshots.after}) {
      (*bytes)[11] = 0;
      fixture::sealMetadata(*bytes, 0, 44);
    }
  }
  return snapshots;
}

// The byte ranges [first, last) in which two files differ, inside the shorter one; ranges less
// than 16 bytes apart are one.
std::vector<std::pair<size_t, size_t>> differingRanges(const std::vector<char>& a, const std::vector<char>& b) {
  std::vector<std::pair<size_t, size_t>> ranges;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (!ranges.empty() && i - ranges.back().second < 16)
      ranges.back().second = i + 1;
    else
      ranges.push_back({i, i + 1});
  }
  return ranges;
}

void writeAt(const std::string& path, size_t offset, const char* bytes, size_t size) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes, static_cast<std::streamsize>(size));
}

class TornMetadata : public ::testing::TestWithParam<bool> {};

TEST_P(TornMetadata, GivesTheTruePixelsOrMinusTwo) {
  const bool openForSwmr = GetParam();
  fixture::TempDir dir;
  const Snapshots snapshots = swmrSnapshots(dir.path(), openForSwmr);
  const std::vector<std::pair<size_t, size_t>> ranges = differingRanges(snapshots.before, snapshots.after);
  ASSERT_FALSE(ranges.empty());
  {
    fixture::H5Writer master(dir.file("torn_master.h5"), fixture::Format::Earliest);
    master.dataset("/entry/instrument/detector/detectorSpecific/pixel_mask", fixture::u32(), {kNy, kNx},
                   std::vector<char>(kNx * kNy * 4, 0));
    master.scalarInt("/entry/instrument/detector/detectorSpecific/nimages", fixture::u32(), 4);
    master.externalLink("/entry/data/data_000001", "data_000001.h5", kFramesPath);
    master.close();
  }
  const std::string data = dir.file("data_000001.h5");
  fixture::writeFileBytes(data, snapshots.before);
  const std::vector<int32_t> noMask(kNx * kNy, 0);
  // The module's lines are kept from the test's output; what is checked is checked after.
  std::optional<host::OutputCapture> capture(std::in_place);
  const int32_t opened = module().open(dir.file("torn_master.h5"));
  const int32_t headerFlag = module().header().error;

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, delivered{0};
  auto reader = [&] {
    while (!done.load()) {
      for (int32_t f = 1; f <= 4; ++f) {
        std::vector<int32_t> pixels(kNx * kNy, 0x5a5a5a5a);
        const int32_t flag = module().frame(f, pixels);
        if (flag == 0) {
          ++delivered;
          if (pixels != endtoend::expectedFrame(framePixels(f - 1), 2, noMask)) ++wrong;
        } else if (flag != -2) {
          ++wrong;
        }
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  const std::vector<char>& after = snapshots.after;
  writeAt(data, snapshots.before.size(), after.data() + snapshots.before.size(),
          after.size() - snapshots.before.size());
  for (const auto& [first, last] : ranges) {
    const size_t middle = first + (last - first) / 2;
    writeAt(data, first, after.data() + first, middle - first);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    writeAt(data, middle, after.data() + middle, last - middle);
  }
  done = true;
  for (std::thread& thread : readers) thread.join();

  // Left torn: every frame whose lookup reads the torn block is -2, none is wrong.
  fixture::writeFileBytes(data, snapshots.before);
  std::vector<char> torn = snapshots.before;
  torn.insert(torn.end(), after.begin() + static_cast<std::ptrdiff_t>(torn.size()), after.end());
  for (const auto& [first, last] : ranges) {
    const size_t middle = first + (last - first) / 2;
    std::copy(after.begin() + static_cast<std::ptrdiff_t>(first), after.begin() + static_cast<std::ptrdiff_t>(middle),
              torn.begin() + static_cast<std::ptrdiff_t>(first));
  }
  fixture::writeFileBytes(data, torn);
  int refused = 0, wrongWhenTorn = 0;
  for (int32_t f = 1; f <= 4; ++f) {
    std::vector<int32_t> pixels(kNx * kNy, 0x5a5a5a5a);
    const int32_t flag = module().frame(f, pixels);
    if (flag != 0) ++refused;
    if (flag == 0 && pixels != endtoend::expectedFrame(framePixels(f - 1), 2, noMask)) ++wrongWhenTorn;
  }
  module().close();
  capture.reset();
  ASSERT_EQ(opened, 0);
  ASSERT_EQ(headerFlag, 0);
  EXPECT_EQ(wrong.load(), 0) << "frames delivered with other pixels while the metadata was rewritten";
  EXPECT_GT(delivered.load(), 0);
  EXPECT_EQ(wrongWhenTorn, 0);
  EXPECT_GT(refused, 0) << "no frame read the torn metadata";
}

INSTANTIATE_TEST_SUITE_P(Files, TornMetadata, ::testing::Bool(), [](const auto& param) {
  return std::string(param.param ? "open_for_swmr_writing" : "closed");
});

}  // namespace
