// What plugin_close gives back: after many threads read frames decoded whole, the process's
// resident memory comes back to within a few MiB of what it was before plugin_open, while the
// reading threads still live and after they end. A test of the bound, not of a timing; run in a
// child process, whose memory no other test has touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "PluginTestSupport.h"
#include "support/IsolatedCases.h"

namespace {

using fixture::Filter;

// Resident bytes of this process (/proc/self/statm).
int64_t residentBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (!statm) return -1;
  const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
  std::fclose(statm);
  return read == 2 ? static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE) : -1;
}

constexpr int64_t kMiB = int64_t{1} << 20;
// "Within a few MiB": allocator arenas and the module's small per-thread state.
constexpr int64_t kAllowedAfterClose = 6 * kMiB;

struct MemoryCase {
  const char* name;
  Filter filter;
  int threads;
};
const MemoryCase kCases[] = {{"lz4_8_threads", Filter::Lz4, 8},
                             {"lz4_32_threads", Filter::Lz4, 32},
                             {"lz4_64_threads", Filter::Lz4, 64},
                             {"shuffle_deflate_8_threads", Filter::ShuffleDeflate, 8},
                             {"shuffle_deflate_32_threads", Filter::ShuffleDeflate, 32},
                             {"shuffle_deflate_64_threads", Filter::ShuffleDeflate, 64}};

// The threads read one frame each, then wait while the series is closed; resident memory before
// open, while the frames' rooms are held, after close and after the threads end.
std::string residentAroundClose(const std::string& master, int threads, int frames, size_t pixels) {
  const host::HostModule& module = endtoend::module();
  std::barrier step(threads + 1);
  std::vector<std::vector<int32_t>> arrays(static_cast<size_t>(threads), std::vector<int32_t>(pixels, 1));
  std::vector<int32_t> flags(static_cast<size_t>(threads), -99);
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; ++t)
    readers.emplace_back([&, t] {
      step.arrive_and_wait();  // created
      step.arrive_and_wait();  // the header is read
      flags[static_cast<size_t>(t)] = module.frame(t % frames + 1, arrays[static_cast<size_t>(t)]);
      step.arrive_and_wait();  // read
      step.arrive_and_wait();  // closed
    });
  step.arrive_and_wait();
  const int64_t before = residentBytes();
  host::OutputCapture quiet;
  if (module.open(master) != 0 || module.header().error != 0) return "the series does not open";
  step.arrive_and_wait();
  step.arrive_and_wait();
  const int64_t reading = residentBytes();
  module.close();
  const int64_t closed = residentBytes();
  step.arrive_and_wait();
  for (std::thread& reader : readers) reader.join();
  const int64_t ended = residentBytes();
  std::string verdict;
  for (const int32_t flag : flags)
    if (flag != 0) verdict = "a frame was refused; ";
  const auto mib = [](int64_t bytes) {
    return std::to_string(bytes / kMiB) + "." + std::to_string(bytes % kMiB * 10 / kMiB) + " MiB";
  };
  const std::string figures = "before open " + mib(before) + ", reading " + mib(reading) + ", after close " +
                              mib(closed) + ", after the threads ended " + mib(ended);
  // The rooms were there to be given back: at least one frame's worth while reading.
  if (reading - before < static_cast<int64_t>(pixels * 4)) verdict += "no room held while reading; ";
  if (closed - before > kAllowedAfterClose) verdict += "held after close; ";
  if (ended - before > kAllowedAfterClose) verdict += "held after the threads ended; ";
  return verdict.empty() ? "" : verdict + "(" + figures + ")";
}

TEST(CloseMemory, ResidentAfterCloseWithinAFewMiBOfBeforeOpen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine and shadow";
#endif
  for (const MemoryCase& memoryCase : kCases) {
    SCOPED_TRACE(memoryCase.name);
    fixture::TempDir dir;
    fixture::SeriesOptions series;
    series.nx = 1024;
    series.ny = 512;  // 2 MiB of int32 pixels per frame
    series.frames = 16;
    series.framesPerFile = 16;
    series.pixelType = fixture::u32();
    series.filter = memoryCase.filter;
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
    const isolated::CaseResult result = isolated::runIsolated(
        [&] {
      return residentAroundClose(written.master, memoryCase.threads, series.frames,
                                 static_cast<size_t>(series.nx) * static_cast<size_t>(series.ny));
        },
        std::chrono::seconds(60));
    EXPECT_EQ(result.describe(), "");
  }
}

}  // namespace
