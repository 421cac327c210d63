// zorbel bench MASTER [--threads 1,2,4,8]
// Frames per second and output MB/s through the module, per thread count, on a warm cache.
#include <iomanip>
#include <iostream>

#include "Arguments.h"
#include "Commands.h"
#include "FrameRunner.h"
#include "HostSession.h"
#include "StreamRedirect.h"
#include "ToolError.h"

namespace {

constexpr int kMaxThreads = 1024;
// Each thread count reads the series repeatedly for at least this long, so that small
// series still give a measurable time.
constexpr double kMinimumSeconds = 1.0;
constexpr int kMaximumPasses = 100000;
constexpr double kBytesPerMegabyte = 1e6;

// The first failing frame of a run, as an error: a speed measured over failures means nothing.
void requireAllRead(const FrameRun& run, int32_t first) {
  for (size_t i = 0; i < run.results.size(); ++i)
    if (run.results[i].code != 0)
      throw ToolError("frame " + std::to_string(int64_t{first} + static_cast<int64_t>(i)) + " cannot be read (code " +
                      std::to_string(run.results[i].code) + ": " + explainCode(EntryPoint::Data, run.results[i].code) +
                      "); run zorbel stats to see every failure");
}

}  // namespace

int runBench(const Words& words, const std::string& modulePath) {
  const Arguments arguments(words, {}, {"--threads"});
  arguments.requirePositional(1, "MASTER");
  const std::vector<int> threadCounts = parseCountList(arguments.value("--threads").value_or("1,2,4,8"), "--threads");
  for (const int count : threadCounts)
    if (count > kMaxThreads) throw UsageError("--threads must be at most " + std::to_string(kMaxThreads));

  HostSession session(modulePath);
  const ModuleHeader header = session.openSeries(arguments.positional()[0]);
  if (header.frameCount < 1) throw ToolError("the series has no frames (the module reports " +
                                             std::to_string(header.frameCount) + ")");
  const int32_t first = 1, last = header.frameCount;
  const double frameMegabytes = static_cast<double>(header.pixelCount() * sizeof(int32_t)) / kBytesPerMegabyte;

  // Warm-up: brings the files into the page cache and checks that every frame reads.
  requireAllRead(readFramesConcurrently(session, first, last, 1, false, {}), first);

  std::cout << header.frameCount << " frames of " << header.nx << " x " << header.ny << " pixels (" << std::fixed
            << std::setprecision(2) << frameMegabytes << " MB each as delivered), warm cache\n";
  std::cout << std::setw(8) << "threads" << std::setw(8) << "passes" << std::setw(10) << "seconds" << std::setw(12)
            << "frames/s" << std::setw(10) << "MB/s" << std::setw(10) << "speed-up" << "\n";
  double singleRate = 0;  // speed-ups are shown once a one-thread row has been measured
  for (const int threads : threadCounts) {
    double seconds = 0;
    int passes = 0;
    while ((seconds < kMinimumSeconds && passes < kMaximumPasses) || passes == 0) {
      const FrameRun run = readFramesConcurrently(session, first, last, threads, false, {});
      requireAllRead(run, first);
      seconds += run.seconds;
      ++passes;
    }
    const double rate = static_cast<double>(header.frameCount) * passes / std::max(seconds, 1e-9);
    if (threads == 1) singleRate = rate;
    std::cout << std::setw(8) << threads << std::setw(8) << passes << std::setw(10) << std::setprecision(3) << seconds
              << std::setw(12) << std::setprecision(1) << rate << std::setw(10) << rate * frameMegabytes;
    if (singleRate > 0)
      std::cout << std::setw(9) << std::setprecision(2) << rate / singleRate << "x";
    std::cout << "\n";
  }
  return kExitOk;
}
