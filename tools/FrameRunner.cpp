#include "FrameRunner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

}  // namespace

FrameRun readFramesConcurrently(const HostSession& session, int32_t first, int32_t last, int threads, bool measure,
                                const std::vector<int32_t>& maskOverride,
                                const std::function<void(uint64_t done)>& progress) {
  const auto count = static_cast<uint64_t>(int64_t{last} - int64_t{first} + 1);
  const size_t pixelCount = session.header().pixelCount();
  FrameRun run;
  run.results.resize(count);
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};

  auto worker = [&] {
    std::vector<int32_t> pixels(pixelCount);
    for (uint64_t index = next++; index < count; index = next++) {
      FrameResult& result = run.results[index];
      result.code = session.readFrame(static_cast<int32_t>(int64_t{first} + static_cast<int64_t>(index)), pixels.data());
      if (result.code == 0 && measure) result.stats = measureFrame(pixels.data(), pixelCount, maskOverride);
      ++done;
    }
  };

  const auto start = std::chrono::steady_clock::now();
  const auto workers = static_cast<size_t>(std::clamp<uint64_t>(static_cast<uint64_t>(threads), 1, count));
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (size_t i = 0; i < workers; ++i) pool.emplace_back(worker);
  if (progress) {
    while (done.load() < count) {
      progress(done.load());
      std::this_thread::sleep_for(kProgressInterval);
    }
    progress(count);
  }
  for (std::thread& thread : pool) thread.join();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}
