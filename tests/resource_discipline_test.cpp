// Resource discipline under errors: 10,000 failing calls of one kind through the module (frames
// past the end, frames whose data file is missing, damaged chunks of both filters, a header
// that fails, an open of a missing file) leave the process with no more heap, resident memory,
// file descriptors or mappings than after the first hundred of them.
//
// Heap in use comes from mallinfo2, or from the sanitizer's allocator when one replaces malloc:
// mallinfo2 would see nothing then, and the resident set and the mappings include the
// sanitizer's quarantine and allocator regions, so those two are compared only without one;
// the mappings of the series' files are compared always. The module's error lines are discarded while
// the calls run, so that collecting them costs no memory. The series keeps each of its files
// mapped from the first call that needs it until plugin_close: the series' mappings are compared
// from the hundredth call on, and none may outlive the close.
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/H5Writer.h"
#include "support/HostModule.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using namespace fixture;

const host::HostModule& module() {
  static host::HostModule loaded;
  return loaded;
}

constexpr int kCalls = 10000;
constexpr int kSettled = 100;  // the call after which the process is measured first
// Growth allowed between call 100 and call 10,000: far below one byte per call.
constexpr int64_t kHeapTolerance = 4096;
constexpr int64_t kResidentTolerance = 256 * 1024;

// Counts of what the process holds.
struct Holdings {
  int64_t heapInUse = 0;
  int64_t residentBytes = 0;
  int fileDescriptors = 0;
  int mappings = 0;        // all of them (a sanitizer's allocator adds its own as it grows)
  int seriesMappings = 0;  // those of the series' files
};

int countEntries(const char* folder) {
  int n = 0;
  if (DIR* dir = opendir(folder)) {
    while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n - 1;  // the descriptor of the listing itself
}

// Lines of /proc/self/maps, and those that map a file in folder.
std::pair<int, int> countMappings(const std::string& folder) {
  std::ifstream in("/proc/self/maps");
  int all = 0, inFolder = 0;
  for (std::string line; std::getline(in, line);) {
    ++all;
    inFolder += line.find(folder + "/") != std::string::npos;
  }
  return {all, inFolder};
}

bool underSanitizer() { return __sanitizer_get_current_allocated_bytes != nullptr; }

Holdings holdings(const std::string& folder) {
  Holdings h;
  h.heapInUse = underSanitizer() ? static_cast<int64_t>(__sanitizer_get_current_allocated_bytes())
                                 : static_cast<int64_t>(mallinfo2().uordblks);
  std::ifstream statm("/proc/self/statm");
  int64_t sizePages = 0, residentPages = 0;
  statm >> sizePages >> residentPages;
  h.residentBytes = residentPages * sysconf(_SC_PAGESIZE);
  h.fileDescriptors = countEntries("/proc/self/fd");
  std::tie(h.mappings, h.seriesMappings) = countMappings(folder);
  return h;
}

// The stored chunk of frame index i of a data file, its first block length (big-endian, after
// the 12-byte header of both filters) set beyond the chunk.
void damageChunk(const std::string& file, uint64_t frameIndex) {
  for (const ChunkInfo& chunk : chunkInfoWithLibhdf5(file, "/entry/data/data")) {
    if (chunk.offset[0] != frameIndex) continue;
    std::vector<char> bytes = readFileBytes(file);
    for (int i = 0; i < 4; ++i) bytes[chunk.address + 12 + i] = static_cast<char>(0x7f);
    writeFileBytes(file, bytes);
    return;
  }
  throw std::logic_error("no chunk of frame index " + std::to_string(frameIndex));
}

struct FailureKind {
  const char* name;
  Filter filter;
  // Prepares the series (after writing) and returns the failing call; the module has the master
  // open and its header read when it runs, unless the call is an open.
  std::function<std::function<int32_t()>(const WrittenSeries&)> prepare;
  int32_t expectedFlag;
  bool headerRead = true;
};

std::function<int32_t()> frameCall(int32_t number) {
  return [number] {
    std::vector<int32_t> pixels(16 * 24);
    return module().frame(number, pixels);
  };
}

const FailureKind kKinds[] =
    {
        {"frame past the end of the last data file", Filter::Bitshuffle,
         [](const WrittenSeries&) { return frameCall(4); }, -2},
        {"frame whose data file is missing", Filter::Lz4,
         [](const WrittenSeries& w) {
  std::remove(w.dataFiles[1].c_str());
  return frameCall(3);
         },
         -2},
        {"damaged bitshuffle chunk", Filter::Bitshuffle,
         [](const WrittenSeries& w) {
  damageChunk(w.dataFiles[0], 1);
  return frameCall(2);
         },
         -2},
                  {"damaged LZ4 chunk", Filter::Lz4,
                   [](const WrittenSeries& w) {
  damageChunk(w.dataFiles[0], 1);
  return frameCall(2);
                   },
                   -2},
    {"header whose frame datasets cannot be opened", Filter::Bitshuffle,
     [](const WrittenSeries& w) {
  std::remove(w.dataFiles[0].c_str());
  return std::function<int32_t()>([] { return module().header().error; });
     },
     -4, false},
    {"open of a missing master file", Filter::Bitshuffle,
     [](const WrittenSeries& w) {
  const std::string missing = w.master + ".missing";
  return std::function<int32_t()>([missing] {
    const int32_t flag = module().open(missing);
    module().close();
    return flag;
  });
     },
     -4, false},
    };

class ResourceDiscipline : public testing::TestWithParam<FailureKind> {};

TEST_P(ResourceDiscipline, TenThousandFailingCallsHoldNothingMore) {
  const FailureKind& kind = GetParam();
  TempDir dir;
  SeriesOptions setup;
  setup.format = setup.dataFormat = Format::Latest;
  setup.frames = 3;
  setup.framesPerFile = 2;
  setup.filter = kind.filter;
  const WrittenSeries written = writeSeries(dir.path(), setup);
  const std::function<int32_t()> call = kind.prepare(written);

  const bool opens = std::string(kind.name).find("open of") == 0;
  Holdings before, settled, after, closed;
  int wrongFlags = 0;
  {
    host::OutputCapture quiet;  // the module's error lines, unkept
    if (!opens) {
      ASSERT_EQ(module().open(written.master), 0);
      if (kind.headerRead) {
        ASSERT_EQ(module().header().error, 0);
      }
    }
    before = holdings(dir.path());
    for (int i = 1; i <= kCalls; ++i) {
      wrongFlags += call() != kind.expectedFlag;
      if (i == kSettled) settled = holdings(dir.path());
    }
    after = holdings(dir.path());
    if (!opens) module().close();
    closed = holdings(dir.path());
  }
  SCOPED_TRACE(kind.name);
  EXPECT_EQ(wrongFlags, 0) << "calls that did not fail with " << kind.expectedFlag;
  EXPECT_LE(after.heapInUse - settled.heapInUse, kHeapTolerance)
      << "heap in use after " << kSettled << " calls: " << settled.heapInUse << ", after " << kCalls << ": "
      << after.heapInUse;
  if (!underSanitizer()) {
    EXPECT_LE(after.residentBytes - settled.residentBytes, kResidentTolerance)
        << "resident set after " << kSettled << " calls: " << settled.residentBytes << ", after " << kCalls << ": "
        << after.residentBytes;
  }
  EXPECT_EQ(after.fileDescriptors, before.fileDescriptors) << "file descriptors before the calls and after them";
  EXPECT_EQ(after.seriesMappings, settled.seriesMappings)
      << "mappings of the series' files after " << kSettled << " calls and after " << kCalls;
  EXPECT_EQ(closed.seriesMappings, 0) << "mappings of the series' files after plugin_close";
  // The first calls may map what the C library loads once (locale data for error texts).
  if (!underSanitizer()) {
    EXPECT_EQ(after.mappings, settled.mappings) << "mappings after " << kSettled << " calls and after " << kCalls;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ResourceDiscipline, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<FailureKind>& param) {
  std::string name = param.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

}  // namespace
