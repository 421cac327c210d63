// One process of N threads against N processes of one thread, for builds of the module: the
// same frames read either way, so that what the threads of one process pay each other (TLB
// shootdowns when pages leave the shared address space, contention in the kernel's memory map)
// shows as the ratio of the two rates. Each way runs in child processes of its own, in
// alternating rounds; every worker reads one frame first (untimed, as module_ab does), then all
// start together. TLB shootdown interrupts are counted machine-wide (/proc/interrupts, the "TLB"
// line) over the timed part, per frame read.
//
// usage: process_scaling MASTER WORKERS ROUNDS FRAMES_PER_WORKER MODULE...
// Several builds of the module take their rounds in turn, as in module_ab. Prints, per build and
// way, the median frames/s of its rounds, the lowest and the highest, and the median TLB
// shootdowns per frame; then, per build, the ratio of the medians (threads / processes).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugin/ModuleLoader.h"
#include "plugin/OutputCapture.h"

namespace {

using zorbel::host::ModuleLoader;

// The sum over all CPUs of the "TLB" line of /proc/interrupts (0 where there is none).
uint64_t tlbShootdowns() {
  std::ifstream interrupts("/proc/interrupts");
  std::string line;
  while (std::getline(interrupts, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name != "TLB:") continue;
    uint64_t sum = 0;
    for (uint64_t count = 0; fields >> count;) sum += count;
    return sum;
  }
  return 0;
}

struct Series {
  ModuleLoader module;
  zorbel::host::Header header;
  Series(const std::string& modulePath, const std::string& master) : module(modulePath) {
    int32_t info[zorbel::host::kInfoSlots];
    int32_t error = 0;
    {
      const zorbel::host::DescriptorCapture banner(STDOUT_FILENO);
      error = module.open(master, info);
    }
    if (error != 0 || module.header(header, info) != 0) throw std::runtime_error("the series does not open");
  }
  ~Series() { module.close(); }
};

// Pipes between the parent and its children: each child writes a byte when all its workers
// are ready and one when all have read their frames; closing "go" starts every worker at once
// (each reads its end of file).
struct Signals {
  int ready[2], go[2], done[2];
  Signals() {
    if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe");
  }
  ~Signals() {
    for (const int fd : {ready[0], ready[1], go[0], go[1], done[0], done[1]}) ::close(fd);
  }
};

void say(int fd) {
  const char byte = 1;
  if (::write(fd, &byte, 1) != 1) std::_Exit(3);
}
void hear(int fd, int times) {
  char byte = 0;
  for (int i = 0; i < times; ++i)
    if (::read(fd, &byte, 1) != 1) throw std::runtime_error("a child ended early");
}

// In a child: threads workers read frames of the series, the k-th read of worker w being frame
// (w + k * stride) of the series.
int readInChild(const std::string& modulePath, const std::string& master, int threads, int firstWorker, int stride,
                int perWorker, const Signals& signals) {
  try {
    const Series series(modulePath, master);
    const int32_t frames = series.header.frameCount;
    const size_t pixels = series.header.pixelCount();
    std::atomic<bool> failed{false};
    std::barrier ready(threads, [&]() noexcept { say(signals.ready[1]); });
    std::barrier done(threads, [&]() noexcept { say(signals.done[1]); });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, worker = firstWorker + t] {
        std::vector<int32_t> out(pixels);
        int32_t info[zorbel::host::kInfoSlots];
        if (series.module.frame(worker % frames + 1, out.data(), info) != 0) failed = true;
        ready.arrive_and_wait();
        char byte = 0;
        if (::read(signals.go[0], &byte, 1) != 0) failed = true;
        for (int k = 0; k < perWorker; ++k) {
          const auto frame = static_cast<int32_t>((worker + int64_t{k} * stride) % frames + 1);
          if (series.module.frame(frame, out.data(), info) != 0) failed = true;
        }
        done.arrive_and_wait();
      });
    }
    for (std::thread& w : workers) w.join();
    return failed ? 1 : 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "process_scaling: %s\n", error.what());
    return 1;
  }
}

struct Round {
  double framesPerSecond;
  double shootdownsPerFrame;
};

// One round: processes children of threadsEach workers each (workers in all).
Round runRound(const std::string& modulePath, const std::string& master, int processes, int threadsEach,
               int perWorker) {
  const Signals signals;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
      ::close(signals.go[1]);
      std::_Exit(
          readInChild(modulePath, master, threadsEach, p * threadsEach, processes * threadsEach, perWorker, signals));
    }
    children.push_back(child);
  }
  hear(signals.ready[0], processes);
  const uint64_t shootdownsBefore = tlbShootdowns();
  const auto start = std::chrono::steady_clock::now();
  ::close(signals.go[1]);
  hear(signals.done[0], processes);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  const uint64_t shootdowns = tlbShootdowns() - shootdownsBefore;
  bool failed = false;
  for (const pid_t child : children) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
  }
  if (failed) throw std::runtime_error("a child failed");
  const double frames = double(processes) * threadsEach * perWorker;
  return {frames / seconds.count(), double(shootdowns) / frames};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 6) {
    std::fprintf(stderr, "usage: process_scaling MASTER WORKERS ROUNDS FRAMES_PER_WORKER MODULE...\n");
    return 2;
  }
  const std::string master = argv[1];
  const int workers = std::stoi(argv[2]), rounds = std::stoi(argv[3]), perWorker = std::stoi(argv[4]);
  if (workers < 1 || rounds < 1 || perWorker < 1) throw std::runtime_error("counts must be positive");
  struct Way {
    std::string module;
    const char* name;
    int processes, threadsEach;
    std::vector<double> rates, shootdowns;
  };
  std::vector<Way> ways;
  for (int m = 5; m < argc; ++m) {
    ways.push_back({argv[m], "1 process of threads", 1, workers, {}, {}});
    ways.push_back({argv[m], "processes of 1 thread", workers, 1, {}, {}});
  }
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < ways.size(); ++i) {
      Way& way = ways[(i + static_cast<size_t>(round)) % ways.size()];  // a different order each round
      const Round r = runRound(way.module, master, way.processes, way.threadsEach, perWorker);
      way.rates.push_back(r.framesPerSecond);
      way.shootdowns.push_back(r.shootdownsPerFrame);
    }
  }
  for (size_t i = 0; i < ways.size(); ++i) {
    const Way& way = ways[i];
    const auto [low, high] = std::minmax_element(way.rates.begin(), way.rates.end());
    std::printf("N=%d %s, %s: %.1f frames/s (median of %d rounds, %.1f - %.1f), %.2f TLB shootdowns per frame\n",
                workers, way.module.c_str(), way.name, median(way.rates), rounds, *low, *high, median(way.shootdowns));
    if (i % 2 == 1)
      std::printf("N=%d %s: threads / processes %.3f\n", workers, way.module.c_str(),
                  median(ways[i - 1].rates) / median(way.rates));
  }
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "process_scaling: %s\n", error.what());
  return 1;
}
