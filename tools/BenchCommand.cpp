// zorbel bench MASTER [--threads 1,2,4,8]
// Frames per second and output MB/s through the module, per thread count, on a warm cache.
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>

#include "Arguments.h"
#include "Commands.h"
#include "FailureCause.h"
#include "FrameRunner.h"
#include "HostSession.h"
#include "ToolError.h"

namespace {

constexpr int kMaxThreads = 1024;
// Each thread count reads the series repeatedly for at least this long, so that small
// series still give a measurable time.
constexpr double kMinimumSeconds = 1.0;
constexpr uint64_t kMaximumPasses = 100000;
constexpr int kMaxRounds = 4;
constexpr double kBytesPerMegabyte = 1e6;

// The first failing frame of a run, as an error with its cause: a speed measured over
// failures means nothing.
void requireAllRead(const HostSession& session, const std::string& master, const FrameRun& run, int32_t first,
                    int32_t last) {
  const auto span = static_cast<size_t>(int64_t{last} - int64_t{first} + 1);
  for (size_t i = 0; i < run.results.size(); ++i) {
    if (run.results[i].code == 0) continue;
    const auto number = static_cast<int32_t>(int64_t{first} + static_cast<int64_t>(i % span));
    std::vector<int32_t> pixels(session.header().pixelCount());
    std::string lines;
    const int32_t again = session.readFrameCapturingMessages(number, pixels.data(), lines);
    const FrameFailure failure =
        frameFailure(master, session.header(), number, again == 0 ? run.results[i].code : again, lines);
    throw ToolError(failureText(failure) + "\nzorbel: no speed measured; zorbel stats shows every failure");
  }
}

}  // namespace

int runBench(const BenchOptions& options, const std::string& modulePath) {
  const std::vector<int> threadCounts = parseCountList(options.threads, "--threads");
  for (const int count : threadCounts)
    if (count > kMaxThreads) throw UsageError("--threads must be at most " + std::to_string(kMaxThreads));

  HostSession session(modulePath);
  const ModuleHeader header = session.openSeries(options.master);
  if (header.frameCount < 1)
    throw ToolError("the series has no frames (the module reports " + std::to_string(header.frameCount) + ")");
  const int32_t first = 1, last = header.frameCount;
  const double frameMegabytes = static_cast<double>(header.pixelCount() * sizeof(int32_t)) / kBytesPerMegabyte;

  // Warm-up: brings the files into the page cache and checks that every frame reads.
  requireAllRead(session, options.master, readFramesConcurrently(session, first, last, 1, false, {}), first, last);

  std::cout << framesInWords(header.frameCount) << " of " << header.nx << " x " << header.ny << " pixels ("
            << std::fixed << std::setprecision(2) << frameMegabytes
            << " MB each as delivered): the host call alone (plugin_get_data into a buffer of the thread's), "
               "warm cache, the series read over until a run lasts a second; zorbel stats adds each frame's "
               "statistics and reads once, with the cache as it finds it\n";
  std::cout << std::setw(8) << "threads" << std::setw(8) << "passes" << std::setw(10) << "seconds" << std::setw(12)
            << "frames/s" << std::setw(10) << "MB/s" << std::setw(10) << "speed-up"
            << "\n";
  double singleRate = 0;  // speed-ups are shown once a one-thread row has been measured
  for (const int threads : threadCounts) {
    // Each run reads the series `passes` times over with the threads started once; the count
    // of passes grows from one until a run fills the minimum time (a few rounds at most).
    uint64_t passes = 1;
    FrameRun run;
    for (int round = 0; round < kMaxRounds; ++round) {
      run = readFramesConcurrently(session, first, last, threads, false, {}, {}, passes);
      requireAllRead(session, options.master, run, first, last);
      if (run.seconds >= kMinimumSeconds || passes == kMaximumPasses) break;
      const double scale = 1.2 * kMinimumSeconds / std::max(run.seconds, 1e-6);
      passes = static_cast<uint64_t>(
          std::clamp(std::ceil(static_cast<double>(passes) * scale), 1.0, static_cast<double>(kMaximumPasses)));
    }
    const double rate = static_cast<double>(run.results.size()) / std::max(run.seconds, 1e-9);
    if (threads == 1) singleRate = rate;
    std::cout << std::setw(8) << threads << std::setw(8) << passes << std::setw(10) << std::setprecision(3)
              << run.seconds << std::setw(12) << std::setprecision(1) << rate << std::setw(10) << rate * frameMegabytes;
    if (singleRate > 0) std::cout << std::setw(9) << std::setprecision(2) << rate / singleRate << "x";
    std::cout << "\n";
  }
  return kExitOk;
}
