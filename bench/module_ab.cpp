// Two or more builds of the module compared in one process: every module opens the same series,
// and the same worker threads read its frames through plugin_get_data module after module, in
// alternating rounds, so that the machine's load drifts over all of them alike. Separate runs of
// frame_bench on a shared machine vary more between runs than such builds differ.
//
// usage: module_ab MASTER THREADS ROUNDS FRAMES_PER_ROUND MODULE MODULE...
// Prints, per module, the median frames/s of its rounds, the lowest and the highest. The first
// round of each module is not counted (first touch of the threads' memory). Before each round
// the module opens the series afresh and the round starts at its first frame, as a host opens a
// data set it reads once: a pass claims the read-ahead of every frame it reads, so a round over
// a series left open would ask the kernel for nothing ahead. Before the clock starts, each worker
// reads one frame of the reopened series, so that the decode rooms plugin_close gave back are the
// worker's again (as frame_bench does): a host pays that first touch once per data set, a round
// of a dozen frames per thread would pay it every round.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugin/ModuleLoader.h"
#include "plugin/OutputCapture.h"

namespace {

using zorbel::host::ModuleLoader;

struct Opened {
  std::string path;
  std::unique_ptr<ModuleLoader> module;
  zorbel::host::Header header;
};

// plugin_open and plugin_get_header of master (the banner silenced).
void open(Opened& opened, const std::string& master) {
  int32_t info[zorbel::host::kInfoSlots];
  int32_t error = 0;
  {
    const zorbel::host::DescriptorCapture banner(STDOUT_FILENO);
    error = opened.module->open(master, info);
  }
  if (error != 0 || opened.module->header(opened.header, info) != 0)
    throw std::runtime_error(opened.path + ": the series does not open");
}

Opened openSeries(const std::string& path, const std::string& master) {
  Opened opened{path, std::make_unique<ModuleLoader>(path), {}};
  open(opened, master);
  return opened;
}

// Every module must deliver the first module's frames.
void requireSameFrames(const std::vector<Opened>& modules) {
  const size_t pixels = modules.front().header.pixelCount();
  int32_t info[zorbel::host::kInfoSlots];
  for (int32_t frame = 1; frame <= std::min(3, modules.front().header.frameCount); ++frame) {
    std::vector<int32_t> first(pixels), other(pixels);
    if (modules.front().module->frame(frame, first.data(), info) != 0) throw std::runtime_error("frame read failed");
    for (const Opened& m : modules) {
      if (m.header != modules.front().header || m.module->frame(frame, other.data(), info) != 0 || other != first)
        throw std::runtime_error("the modules deliver different frames");
    }
  }
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 7) {
    std::fprintf(stderr, "usage: module_ab MASTER THREADS ROUNDS FRAMES_PER_ROUND MODULE MODULE...\n");
    return 2;
  }
  const std::string master = argv[1];
  const int threads = std::stoi(argv[2]), rounds = std::stoi(argv[3]), perRound = std::stoi(argv[4]);
  if (threads < 1 || rounds < 1 || perRound < 1) throw std::runtime_error("counts must be positive");
  std::vector<Opened> modules;
  for (int i = 5; i < argc; ++i) modules.push_back(openSeries(argv[i], master));
  requireSameFrames(modules);
  const int32_t frames = modules.front().header.frameCount;
  const size_t pixels = modules.front().header.pixelCount();

  // Each round: the main thread picks the module, the workers read perRound frames each
  // (the next frame from one counter, as a host hands them out), the main thread takes the time.
  std::barrier sync(threads + 1);
  std::atomic<size_t> current{0};
  std::atomic<int64_t> next{0};
  std::atomic<bool> stop{false}, failed{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<int32_t> out(pixels);
      int32_t info[zorbel::host::kInfoSlots];
      for (;;) {
        sync.arrive_and_wait();
        if (stop) return;
        const ModuleLoader& module = *modules[current].module;
        if (module.frame(static_cast<int32_t>(next.fetch_add(1) % frames + 1), out.data(), info) != 0) failed = true;
        sync.arrive_and_wait();  // the clock starts
        for (int k = 0; k < perRound; ++k) {
          const auto frame = static_cast<int32_t>(next.fetch_add(1) % frames + 1);
          if (module.frame(frame, out.data(), info) != 0) failed = true;
        }
        sync.arrive_and_wait();
      }
    });
  }
  std::vector<std::vector<double>> rates(modules.size());
  for (int round = 0; round <= rounds; ++round) {
    for (size_t i = 0; i < modules.size(); ++i) {
      current = (i + static_cast<size_t>(round)) % modules.size();  // a different order each round
      Opened& opened = modules[current];
      opened.module->close();
      open(opened, master);
      next = 0;
      sync.arrive_and_wait();  // the workers read one frame each
      sync.arrive_and_wait();
      const auto start = std::chrono::steady_clock::now();
      sync.arrive_and_wait();
      const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
      if (round > 0) rates[current].push_back(threads * perRound / seconds.count());
    }
  }
  stop = true;
  sync.arrive_and_wait();
  for (std::thread& w : workers) w.join();
  if (failed) throw std::runtime_error("plugin_get_data failed");
  for (size_t m = 0; m < modules.size(); ++m) {
    std::vector<double>& r = rates[m];
    std::sort(r.begin(), r.end());
    std::printf("T=%d %s: %.1f frames/s (median of %zu rounds, %.1f - %.1f)\n", threads, argv[5 + m], r[r.size() / 2],
                r.size(), r.front(), r.back());
  }
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "module_ab: %s\n", error.what());
  return 1;
}
