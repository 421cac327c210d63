/*
 * Each worker draws read indices from one shared atomic counter and writes its result into that
 * index's own slot of a vector sized beforehand, so the results need no lock and stand in frame
 * order whichever thread did the read. The calling thread polls a second counter to report
 * progress, then joins the pool. The time of the last finish is the one value the workers share
 * under a mutex.
 */
#include "FrameRunner.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

}  // namespace

// The CPUs this process may run on (its affinity, which a batch system or taskset narrows),
// not the machine's count.
int defaultReadThreads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

FrameRun readFramesConcurrently(const HostSession& session, int32_t first, int32_t last, int threads, bool measure,
                                const std::vector<int32_t>& maskOverride,
                                const std::function<void(uint64_t done)>& progress, uint64_t passes) {
  // Widened before the subtraction, so that a range as wide as int32_t allows does not overflow.
  const auto span = static_cast<uint64_t>(int64_t{last} - int64_t{first} + 1);
  const uint64_t count = span * passes;
  const size_t pixelCount = session.header().pixelCount();
  FrameRun run;
  run.results.resize(count);
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};
  using Clock = std::chrono::steady_clock;
  std::mutex finishLock;
  Clock::time_point lastFinish{};

  auto worker = [&] {
    std::vector<int32_t> pixels(pixelCount);
    for (uint64_t index = next++; index < count; index = next++) {
      FrameResult& result = run.results[index];
      // With first 5, last 7 and two passes, span is 3 and index 4 gives 5 + 4 % 3 = 6, the second
      // frame of the second pass.
      const auto number = static_cast<int32_t>(int64_t{first} + static_cast<int64_t>(index % span));
      result.code = session.readFrame(number, pixels.data());
      if (result.code == 0 && measure) result.stats = measureFrame(pixels.data(), pixelCount, maskOverride);
      ++done;
    }
    // The time of the last read to end, not of the join: the caller may be drawing progress.
    const std::lock_guard<std::mutex> hold(finishLock);
    lastFinish = std::max(lastFinish, Clock::now());
  };

  const auto start = Clock::now();
  // No more threads than reads: 8 threads asked for 3 reads start 3.
  const auto workers = static_cast<size_t>(std::clamp<uint64_t>(static_cast<uint64_t>(threads), 1, count));
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (size_t i = 0; i < workers; ++i) pool.emplace_back(worker);
  if (progress) {
    // Failed reads are counted in done too, so the loop ends even when frames cannot be read.
    while (done.load() < count) {
      progress(done.load());
      std::this_thread::sleep_for(kProgressInterval);
    }
    progress(count);
  }
  for (std::thread& thread : pool) thread.join();
  run.seconds = std::chrono::duration<double>(lastFinish - start).count();
  return run;
}
