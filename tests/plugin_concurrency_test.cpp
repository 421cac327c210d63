// Frames read from many threads at once, sharing the series' kept mappings, equal the
// single-threaded result; repeated sessions leave no mapping and no file descriptor behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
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

// Lines of /proc/self/maps that map the file at path.
int mappingsOf(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.rfind(path);
    count += at != std::string::npos && at + path.size() == line.size();
  }
  return count;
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
          if (module().frame(frame, pixels) != 0)
            ++failures;
          else if (pixels != reference[frame])
            ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // All threads shared one mapping of each data file.
  for (const std::string& file : written.dataFiles) EXPECT_EQ(mappingsOf(file), 1) << file;
  module().close();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

// Failing reads print their lines from many threads at once: each line must come out whole
// (a line written in pieces mixes with the lines of other threads), and none may be lost.
TEST(PluginConcurrency, SixteenThreadsFailingAtOncePrintWholeLines) {
  fixture::TempDir dir;
  constexpr int kFrames = 28;  // four data files of 7 frames
  const fixture::WrittenSeries written = writeSmallSeries(dir, kFrames);
  ASSERT_EQ(written.dataFiles.size(), 4u);
  // Frames 8 to 21 live in the second and third data file, which are gone.
  ASSERT_EQ(std::remove(written.dataFiles[1].c_str()), 0);
  ASSERT_EQ(std::remove(written.dataFiles[2].c_str()), 0);
  constexpr int kFirstMissing = 8, kLastMissing = 21;
  ASSERT_EQ(module().open(written.master), 0);
  const host::Header header = module().header();
  ASSERT_EQ(header.error, 0);
  const size_t pixelCount = static_cast<size_t>(header.nx) * static_cast<size_t>(header.ny);

  std::set<std::string> expected = {"ZORBEL ERROR: OPENING FILE RETURNED ERROR CODE: 2",
                                    "exception during path resolve: Cannot open file"};
  for (int frame = kFirstMissing; frame <= kLastMissing; ++frame)
    expected.insert("ZORBEL ERROR: CANNOT OPEN FRAME " + std::to_string(frame));

  constexpr int kThreads = 16;
  constexpr int kReadsPerThread = 40;
  std::atomic<int> unexpectedFlags{0};
  std::string captured;
  {
    host::OutputCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<int32_t> pixels(pixelCount);
        for (int k = 0; k < kReadsPerThread; ++k) {
          const int frame = kFirstMissing + (k + t) % (kLastMissing - kFirstMissing + 1);
          if (module().frame(frame, pixels) != -2) ++unexpectedFlags;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    captured = capture.err();
  }
  module().close();
  EXPECT_EQ(unexpectedFlags.load(), 0);
  ASSERT_FALSE(captured.empty());
  EXPECT_EQ(captured.back(), '\n');
  const std::vector<std::string> lines = endtoend::lines(captured);
  // Each failed read prints the file's open failure, the path resolution and the frame's line.
  EXPECT_EQ(lines.size(), size_t{3} * kThreads * kReadsPerThread);
  size_t mixed = 0;
  for (const std::string& line : lines) {
    if (expected.count(line)) continue;
    if (++mixed <= 5) ADD_FAILURE() << "a line that is none of the expected ones: '" << line << "'";
  }
  EXPECT_EQ(mixed, 0u);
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
    // Kept until plugin_close, once per file however many frames and failures used it.
    for (const std::string& file : written.dataFiles) EXPECT_EQ(mappingsOf(file), 1) << file;
    module().close();
    EXPECT_FALSE(anyMappingUnder(dir.path())) << "a mapping outlived plugin_close";
  }
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

}  // namespace
