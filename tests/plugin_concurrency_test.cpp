// Frames read from many threads at once equal the single-threaded result; repeated
// sessions leave no mapping and no file descriptor behind.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PluginTestSupport.h"

namespace {

using endtoend::module;

fixture::WrittenSeries writeSmallSeries(const fixture::TempDir& dir, int frames) {
  fixture::SeriesOptions series;
  series.nx = 40, series.ny = 30, series.frames = frames, series.framesPerFile = 7;
  series.format = series.dataFormat = fixture::Format::Latest;
  return fixture::writeSeries(dir.path(), series);
}

TEST(PluginConcurrency, SixteenThreadsReadEveryFrameAsOneThreadDoes) {
  fixture::TempDir dir;
  constexpr int kFrames = 48;
  const fixture::WrittenSeries written = writeSmallSeries(dir, kFrames);
  ASSERT_EQ(module().open(written.master), 0);
  const host::Header header = module().header();
  ASSERT_EQ(header.error, 0);
  const size_t pixelCount = static_cast<size_t>(header.nx) * static_cast<size_t>(header.ny);

  std::vector<std::vector<int32_t>> reference(kFrames + 1, std::vector<int32_t>(pixelCount));
  for (int frame = 1; frame <= kFrames; ++frame) ASSERT_EQ(module().frame(frame, reference[frame]), 0);

  constexpr int kThreads = 16;
  constexpr int kPasses = 4;
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int32_t> pixels(pixelCount);
      for (int pass = 0; pass < kPasses; ++pass) {
        // Interleaved: neighbouring threads read neighbouring frames (different caches, the same data files).
        for (int k = 0; k < kFrames; ++k) {
          const int frame = 1 + (k * kThreads + t + pass) % kFrames;
          if (module().frame(frame, pixels) != 0) ++failures;
          else if (pixels != reference[frame]) ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  module().close();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

int openDescriptors() {
  int count = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (readdir(fds)) ++count;
    closedir(fds);
  }
  return count;
}

bool anyMappingUnder(const std::string& directory) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(directory) != std::string::npos) return true;
  return false;
}

TEST(PluginResources, RepeatedSessionsLeaveNoMappingOrDescriptorBehind) {
  fixture::TempDir dir;
  const fixture::WrittenSeries written = writeSmallSeries(dir, 20);
  const int descriptorsBefore = openDescriptors();
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(module().open(written.master), 0);
    const host::Header header = module().header();
    ASSERT_EQ(header.error, 0);
    std::vector<int32_t> pixels(static_cast<size_t>(header.nx) * static_cast<size_t>(header.ny));
    for (int frame = 1; frame <= 20; ++frame) ASSERT_EQ(module().frame(frame, pixels), 0);
    {
      host::OutputCapture quiet;
      EXPECT_EQ(module().frame(21, pixels), -2);  // failures release what they took too
    }
    EXPECT_FALSE(anyMappingUnder(dir.path() + "/data_")) << "a data file stayed mapped after its frame";
    module().close();
    EXPECT_FALSE(anyMappingUnder(dir.path())) << "a mapping outlived plugin_close";
  }
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

}  // namespace
