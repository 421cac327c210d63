// Frame-throughput benchmark: how fast the host gets whole frames of a realistic series from
// the module, against libhdf5's read paths, the best decode the libraries offer, zorbel's own
// decode limit and the memory bandwidth ceiling, for every kind of frame series (pixel type,
// compression, frame size; see kindTable). Series are written once into a cache folder (see
// BenchSeries.h) and read on warm page cache. Rows:
//   1 zorbel: the module loaded with dlopen, plugin_get_data for every frame, 1..8 threads
//   2 libhdf5 H5Dread of one frame hyperslab through the filter pipeline + conversion and mask
//   3 H5Dread_chunk under one lock + the libraries' best decode outside it + conversion, 1..8 threads
//   4 the libraries' best decode + conversion, compressed chunks already in memory
//   5 zorbel's filter pipeline decode + conversion, compressed chunks already in memory
//   5f the ceiling: the same chunks through zorbel's fused decode (FusedCeiling.h), 1..8 threads
//   6 memcpy of the output size per frame
// Besides: plugin_open + plugin_get_header time, the peak resident memory of a 16-thread read of
// the whole series (in a child process), the mapping alone (map, touch the chunk, unmap) over
// threads, and a breakdown of one frame request into its steps (bitshuffle+LZ4 kinds). On the
// main kind: the module and H5Dread on a virtual master over the same data files, a cold pass
// (the files evicted from the page cache before each run), and many single-thread processes.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSeries.h"
#include "FrameConversion.h"
#include "FusedCeiling.h"
#include "LibraryFrames.h"
#include "ReaderStages.h"
#include "compression/BitshuffleLz4.h"
#include "compression/FilterPipeline.h"
#include "h5/file/H5File.h"
#include "plugin/ModuleLoader.h"
#include "plugin/OutputCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- the kinds of series ----

// One kind of series and what is measured on it: every row of the standard bitshuffle+LZ4
// series (full), the virtual master and many processes besides on the main one, the cold pass
// where cold is set, only plugin_open + plugin_get_header on a header kind. A header kind of
// many data files names the kind of two data files and the same geometry whose header it is
// compared with, so that the data files' share shows apart from the mask's.
struct Kind {
  std::string name;
  bench::SeriesKey key;
  bool full = false, main = false, headerOnly = false, cold = false, written = false;
  std::string fewerFiles = {};
};

// frames: the frame count of the standard series; the others are smaller (their files are
// larger per frame, or they need fewer frames to be measured).
std::vector<Kind> kindTable(int frames) {
  using bench::Codec;
  auto key = [](Codec codec, int e, bool latest, int n, int perFile, int columns = bench::kColumns,
                int rows = bench::kRows) { return bench::SeriesKey{codec, e, latest, n, perFile, columns, rows}; };
  const int few = std::min(frames, 200);
  constexpr int kSmall = 256;  // the header kinds' small detector: a 64 Kpixel mask
  return {
      {.name = "bslz4-u32",
       .key = key(Codec::BitshuffleLz4, 4, false, frames, 100),
       .full = true,
       .main = true,
       .cold = true,
       .written = true},
      {.name = "bslz4-u32-latest", .key = key(Codec::BitshuffleLz4, 4, true, frames, 100), .full = true},
      {.name = "bslz4-u16", .key = key(Codec::BitshuffleLz4, 2, false, frames, 100), .full = true},
      {.name = "bslz4-u16-latest", .key = key(Codec::BitshuffleLz4, 2, true, frames, 100), .full = true},
      {"bslz4-u8", key(Codec::BitshuffleLz4, 1, false, std::min(frames, 400), 100)},
      {"lz4-u16", key(Codec::Lz4, 2, false, few, 100)},
      {.name = "lz4-u32", .key = key(Codec::Lz4, 4, false, few, 100), .written = true},
      {.name = "none-u32", .key = key(Codec::None, 4, false, std::min(frames, 100), 50), .cold = true, .written = true},
      {.name = "none-u16", .key = key(Codec::None, 2, false, std::min(frames, 100), 50), .written = true},
      {"bslz4-u32-18M", key(Codec::BitshuffleLz4, 4, false, std::min(frames, 100), 50, 4148, 4362)},
      {"deflate-u32", key(Codec::Deflate, 4, false, few, 100)},
      {"shuf-deflate-u32", key(Codec::ShuffleDeflate, 4, false, few, 100)},
      {"zstd-u32", key(Codec::Zstd, 4, false, few, 100)},
      {"bszstd-u32", key(Codec::BitshuffleZstd, 4, false, few, 100)},
      // The filters of other writers: fewer frames, since libhdf5 writes some of them slowly.
      {"szip-u16", key(Codec::Szip, 2, false, std::min(frames, 40), 20)},
      {"szip-u32", key(Codec::Szip, 4, false, std::min(frames, 40), 20)},
      {"nbit-u16", key(Codec::Nbit, 2, false, std::min(frames, 40), 20)},
      {"scaleoffset-u16", key(Codec::ScaleOffset, 2, false, std::min(frames, 40), 20)},
      {"scaleoffset-u32", key(Codec::ScaleOffset, 4, false, std::min(frames, 40), 20)},
      {"bzip2-u16", key(Codec::Bzip2, 2, false, std::min(frames, 40), 20)},
      {"blosc-u32", key(Codec::Blosc, 4, false, std::min(frames, 40), 20)},
      {"blosc-u16", key(Codec::Blosc, 2, false, std::min(frames, 40), 20)},
      {"zfp-u32", key(Codec::Zfp, 4, false, std::min(frames, 40), 20)},
      {"lzo-u16", key(Codec::Lzo, 2, false, std::min(frames, 40), 20)},
      {"jpeg-u8", key(Codec::Jpeg, 1, false, std::min(frames, 40), 20)},
      {.name = "bslz4-u32-30files",
       .key = key(Codec::BitshuffleLz4, 4, false, std::min(frames, 300), 10),
       .headerOnly = true,
       .fewerFiles = "bslz4-u32-2files"},
      {.name = "bslz4-u32-2files", .key = key(Codec::BitshuffleLz4, 4, false, 20, 10), .headerOnly = true},
      {.name = "bslz4-u32-small-30files",
       .key = key(Codec::BitshuffleLz4, 4, false, 300, 10, kSmall, kSmall),
       .headerOnly = true,
       .fewerFiles = "bslz4-u32-small-2files"},
      {.name = "bslz4-u32-small-2files",
       .key = key(Codec::BitshuffleLz4, 4, false, 20, 10, kSmall, kSmall),
       .headerOnly = true},
  };
}

// ---- options ----

struct Options {
  std::string cacheDir;
  std::string module = ZORBEL_MODULE_PATH;
  int frames = 1000;
  int framesPerFile = 100;
  int reps = 3;
  int h5dreadFrames = 100;  // row 2 reads this many frames, spread over the series, per repetition
  int memoryFrames = 200;   // rows 4 to 6 hold this many chunks in memory
  int rssThreads = 16;
  int processFrames = 300;  // frames each process of the many-process row reads
  std::vector<int> threads;
  std::vector<int> processCounts = {1, 4, 8, 14};
  std::vector<std::string> kinds;           // empty: every kind
  std::vector<std::string> types, formats;  // empty: any
  std::vector<std::string> rows = {"zorbel",      "h5dread", "direct",  "libdecode", "zorbeldecode",
                                   "zorbelfused", "memcpy",  "mapping", "breakdown", "rss",
                                   "virtual",     "cold",    "written", "processes"};
  bool wants(const std::string& row) const { return std::find(rows.begin(), rows.end(), row) != rows.end(); }
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

[[noreturn]] void usage(const char* problem) {
  std::fprintf(
      stderr,
      "%s\nusage: frame_bench [--kinds bslz4-u32,...] [--types u32,u16,u8] [--formats earliest,latest]\n"
      "  [--frames N] [--reps N] [--threads 1,8]\n"
      "  [--rows zorbel,h5dread,direct,libdecode,zorbeldecode,zorbelfused,memcpy,mapping,breakdown,rss,virtual,cold,"
      "written,"
      "processes | none]\n"
      "  [--h5dread-frames N] [--memory-frames N] [--rss-threads N] [--processes 1,4,8,14] [--process-frames N]\n"
      "  [--cache DIR] [--module PATH]\nkinds:",
      problem);
  for (const Kind& kind : kindTable(1000)) std::fprintf(stderr, " %s", kind.name.c_str());
  std::fprintf(stderr, "\n");
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int t : {1, 8})
    if (t <= cores) o.threads.push_back(t);
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help") usage("frame_bench: frames per second of the module against its references");
    if (i + 1 >= argc) usage(("missing value after " + name).c_str());
    const std::string value = argv[++i];
    auto number = [&] {
      const int n = std::atoi(value.c_str());
      if (n < 1) usage(("need a positive number after " + name).c_str());
      return n;
    };
    if (name == "--frames")
      o.frames = number();
    else if (name == "--reps")
      o.reps = number();
    else if (name == "--h5dread-frames")
      o.h5dreadFrames = number();
    else if (name == "--memory-frames")
      o.memoryFrames = number();
    else if (name == "--rss-threads")
      o.rssThreads = number();
    else if (name == "--cache")
      o.cacheDir = value;
    else if (name == "--module")
      o.module = value;
    else if (name == "--threads") {
      o.threads.clear();
      for (const std::string& t : split(value)) o.threads.push_back(std::max(1, std::atoi(t.c_str())));
    } else if (name == "--kinds") {
      o.kinds = split(value);
    } else if (name == "--types") {
      o.types = split(value);
    } else if (name == "--formats") {
      o.formats = split(value);
    } else if (name == "--processes") {
      o.processCounts.clear();
      for (const std::string& p : split(value)) o.processCounts.push_back(std::max(1, std::atoi(p.c_str())));
    } else if (name == "--process-frames") {
      o.processFrames = number();
    } else if (name == "--rows") {
      o.rows = value == "none" ? std::vector<std::string>{} : split(value);
    } else {
      usage(("unknown option " + name).c_str());
    }
  }
  if (o.threads.empty() || std::find(o.threads.begin(), o.threads.end(), 1) == o.threads.end())
    usage("--threads must include 1 (the ratios refer to the single-thread row)");
  if (o.cacheDir.empty()) o.cacheDir = bench::defaultCacheDir();
  return o;
}

// ---- the module, loaded as the host loads it ----

class Module {
 public:
  explicit Module(const std::string& path) : loader_(path) {}

  // plugin_open + plugin_get_header (the banner silenced); returns nx * ny after checking them.
  size_t openSeries(const std::string& master, const bench::SeriesKey& key) const {
    int32_t info[zorbel::host::kInfoSlots];
    int32_t error = 0;
    {
      const zorbel::host::DescriptorCapture banner(STDOUT_FILENO);
      error = loader_.open(master, info);
    }
    if (error != 0) throw std::runtime_error("plugin_open failed: " + std::to_string(error));
    zorbel::host::Header header;
    error = loader_.header(header, info);
    if (error != 0) throw std::runtime_error("plugin_get_header failed: " + std::to_string(error));
    if (header.nx != key.columns || header.ny != key.rows || header.frameCount != key.frames)
      throw std::runtime_error("plugin_get_header reports an unexpected geometry or frame count");
    return header.pixelCount();
  }
  void close() const { loader_.close(); }
  void readFrame(int32_t frameNumber, int32_t* pixels) const {
    int32_t info[zorbel::host::kInfoSlots];
    if (loader_.frame(frameNumber, pixels, info) != 0)
      throw std::runtime_error("plugin_get_data failed for frame " + std::to_string(frameNumber));
  }

 private:
  zorbel::host::ModuleLoader loader_;
};

void readFrame(const Module& module, int32_t frameNumber, int32_t* pixels) { module.readFrame(frameNumber, pixels); }

// ---- measuring ----

struct Spread {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

struct ThreadUsage {
  long minorFaults = 0, majorFaults = 0, voluntary = 0, involuntary = 0;
};
ThreadUsage threadUsage() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return {u.ru_minflt, u.ru_majflt, u.ru_nvcsw, u.ru_nivcsw};
}
double cpuSeconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; }

struct RunResult {
  int frames = 0;
  double seconds = 0;
  ThreadUsage usage;            // summed over the workers
  double user = 0, system = 0;  // process CPU seconds during the run
};

// Runs work(i) for i in [0, count) on `threads` threads taking the next i from one counter, as
// a host hands out frames. make(t) builds each worker's state (buffers: allocated and touched
// before the clock starts) and returns its work function; beforeClock, if given, runs once all
// workers are built, before the clock starts. Workers are named "w-<row>-<threads>" (at most 15
// characters), so that a profile can be cut to one row (perf report --sort comm).
using Work = std::function<void(int)>;
RunResult runThreads(const std::string& row, int threads, int count, const std::function<Work(int)>& make,
                     const std::function<void()>& beforeClock = {}) {
  const std::string threadName = ("w-" + row + "-" + std::to_string(threads)).substr(0, 15);
  std::latch ready(threads + 1), go(1);
  std::atomic<int> next{0};
  std::vector<ThreadUsage> usage(static_cast<size_t>(threads));
  std::mutex errorMutex;
  std::exception_ptr error;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      bool arrived = false;
      pthread_setname_np(pthread_self(), threadName.c_str());
      try {
        const Work work = make(t);
        ready.arrive_and_wait();
        arrived = true;
        go.wait();
        const ThreadUsage before = threadUsage();
        for (int i; (i = next.fetch_add(1)) < count;) work(i);
        const ThreadUsage after = threadUsage();
        usage[size_t(t)] = {after.minorFaults - before.minorFaults, after.majorFaults - before.majorFaults,
                            after.voluntary - before.voluntary, after.involuntary - before.involuntary};
      } catch (...) {
        if (!arrived) ready.count_down();
        next.store(count);
        const std::lock_guard lock(errorMutex);
        if (!error) error = std::current_exception();
      }
    });
  }
  rusage before{}, after{};
  ready.arrive_and_wait();  // every worker built; the clock starts before any of them works
  if (beforeClock) beforeClock();
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  go.count_down();
  for (std::thread& w : workers) w.join();
  RunResult result;
  result.frames = count;
  result.seconds = since(start);
  getrusage(RUSAGE_SELF, &after);
  if (error) std::rethrow_exception(error);
  for (const ThreadUsage& u : usage) {
    result.usage.minorFaults += u.minorFaults;
    result.usage.majorFaults += u.majorFaults;
    result.usage.voluntary += u.voluntary;
    result.usage.involuntary += u.involuntary;
  }
  result.user = cpuSeconds(after.ru_utime) - cpuSeconds(before.ru_utime);
  result.system = cpuSeconds(after.ru_stime) - cpuSeconds(before.ru_stime);
  return result;
}

// `count` frame indexes (from 0) spread evenly over the series.
std::vector<int> spreadFrames(int frames, int count) {
  count = std::min(count, frames);
  std::vector<int> picked;
  for (int k = 0; k < count; ++k) picked.push_back(int(int64_t(k) * frames / count));
  return picked;
}

std::vector<std::string> seriesFileNames(const bench::SeriesFiles& files) {
  std::vector<std::string> all = files.dataFiles;
  all.push_back(files.master);
  all.push_back(files.virtualMaster);
  return all;
}

// The share of the files' pages in the page cache; bytes receives their total size.
double residentShare(const bench::SeriesFiles& files, uint64_t& bytes) {
  uint64_t pages = 0, resident = 0;
  bytes = 0;
  for (const std::string& name : seriesFileNames(files)) {
    const int fd = ::open(name.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + name);
    struct stat st {};
    fstat(fd, &st);
    const size_t length = size_t(st.st_size);
    bytes += length;
    void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) throw std::runtime_error("cannot map " + name);
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> in((length + size_t(page) - 1) / size_t(page));
    if (mincore(map, length, in.data()) == 0) {
      pages += in.size();
      for (unsigned char c : in) resident += c & 1;
    }
    munmap(map, length);
  }
  return pages ? double(resident) / double(pages) : 0;
}

// Drops the files' pages from the page cache (those no process maps at the moment) and returns
// the share still resident.
double evictPageCache(const bench::SeriesFiles& files) {
  for (const std::string& name : seriesFileNames(files)) {
    const int fd = ::open(name.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + name);
    const int status = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    if (status != 0) throw std::runtime_error("posix_fadvise failed for " + name);
  }
  uint64_t bytes = 0;
  return residentShare(files, bytes);
}

// Reads every file once (warm page cache) and returns the share of its pages resident after.
// The files are evicted first, so that their pages are cached as one sequential read caches
// them (in large folios, which a mapping maps 2 MiB per fault), whatever read them before: pages
// a cold pass's read-ahead brought in are small folios, mapped 64 KiB per fault, and would slow
// every warm row after it, the header's mask included.
double warmPageCache(const bench::SeriesFiles& files, uint64_t& bytes) {
  evictPageCache(files);
  std::vector<char> buffer(1 << 20);
  for (const std::string& name : seriesFileNames(files)) {
    const int fd = ::open(name.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + name);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  return residentShare(files, bytes);
}

// Copies every data file anew as cp does (copy_file_range into a new file, renamed over the old
// one), so that the page cache holds the frames as that write left them, in 4 KiB folios: a host
// reading a series right after it was written meets them so, where a read after an eviction
// meets the large folios of one sequential read. (Measured: a copy by write() calls of 1 MiB
// leaves large folios on this machine's ext4, about as fast to map as re-read pages.) Falls back
// to read and write where the kernel cannot copy between the files. The series must be closed.
void copyDataFilesAnew(const bench::SeriesFiles& files) {
  std::vector<char> buffer(1 << 20);
  for (const std::string& name : files.dataFiles) {
    const std::string fresh = name + ".fresh";
    const int in = ::open(name.c_str(), O_RDONLY);
    const int out = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) throw std::runtime_error("cannot copy " + name);
    ssize_t copied = 0;
    while ((copied = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0)) > 0) {
    }
    if (copied < 0) {
      if (lseek(in, 0, SEEK_SET) != 0 || ftruncate(out, 0) != 0 || lseek(out, 0, SEEK_SET) != 0)
        throw std::runtime_error("cannot copy " + name);
      for (ssize_t got; (got = ::read(in, buffer.data(), buffer.size())) > 0;)
        if (::write(out, buffer.data(), size_t(got)) != got) throw std::runtime_error("cannot write " + fresh);
    }
    ::close(in);
    if (::close(out) != 0 || std::rename(fresh.c_str(), name.c_str()) != 0)
      throw std::runtime_error("cannot replace " + name);
  }
}

// ---- peak resident memory of a many-thread read, in a child process ----

// A field of /proc/self/status in KiB ("VmRSS:", "RssAnon:", "RssFile:"), or 0.
long statusKiB(const char* field) {
  long value = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, field, length) == 0) value = std::atol(line + length);
    std::fclose(f);
  }
  return value;
}

// The child: host arrays allocated and touched, then the baseline, then the header, then the
// whole series read by `threads` threads while a monitor samples the resident memory every
// millisecond, split into anonymous memory and mapped file pages (the page cache that the
// mappings show). Prints "baseline after_header peak peak_anon peak_file" in KiB. The peak is the
// address space's own high-water mark (VmHWM): getrusage's ru_maxrss would not do, because
// Linux carries the peak of the image replaced by execve (here the forked copy of the whole
// benchmark) into the new program's ru_maxrss.
int rssChild(const std::string& module, const std::string& master, const bench::SeriesKey& key, int threads) {
  const Module m(module);
  const int frames = key.frames;
  const size_t pixels = size_t(key.columns) * size_t(key.rows);
  std::vector<std::vector<int32_t>> host(size_t(threads), std::vector<int32_t>(pixels, 1));
  const long baseline = statusKiB("VmRSS:");
  m.openSeries(master, key);
  const long afterHeader = statusKiB("VmRSS:");
  std::atomic<bool> done{false};
  long peakAnon = 0, peakFile = 0;
  std::thread monitor([&] {
    while (!done.load()) {
      peakAnon = std::max(peakAnon, statusKiB("RssAnon:"));
      peakFile = std::max(peakFile, statusKiB("RssFile:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  runThreads("rss", threads, frames, [&](int t) -> Work {
    int32_t* out = host[size_t(t)].data();
    return [&m, out](int i) { readFrame(m, i + 1, out); };
  });
  done.store(true);
  monitor.join();
  const long peak = statusKiB("VmHWM:");
  m.close();
  std::printf("%ld %ld %ld %ld %ld\n", baseline, afterHeader, peak, peakAnon, peakFile);
  return 0;
}

struct RssResult {
  long baselineKiB = 0, afterHeaderKiB = 0, peakKiB = 0, peakAnonKiB = 0, peakFileKiB = 0;
};
RssResult measureRss(const bench::SeriesKey& key, const Options& o, const std::string& master, int threads) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    const std::string f = std::to_string(key.frames), t = std::to_string(threads);
    const std::string c = std::to_string(key.columns), r = std::to_string(key.rows);
    execl("/proc/self/exe", "frame_bench", "--rss-child", o.module.c_str(), master.c_str(), f.c_str(), c.c_str(),
          r.c_str(), t.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(pipeFds[1]);
  std::string text;
  char chunk[256];
  for (ssize_t got; (got = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(got));
  ::close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  RssResult r;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%ld %ld %ld %ld %ld", &r.baselineKiB, &r.afterHeaderKiB, &r.peakKiB, &r.peakAnonKiB,
                  &r.peakFileKiB) != 5)
    throw std::runtime_error("the memory measurement child failed");
  return r;
}

// ---- many single-thread processes reading one series ----

double steadySeconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// A process of the many-process row: opens the series, writes "ready", waits until its standard
// input closes (the start for every process at once), reads count frames from frame first on
// (wrapping), and prints "start end peak cpu": the steady clock (CLOCK_MONOTONIC, common to the
// processes) in seconds, its own VmHWM in KiB and the CPU seconds of the read.
int processChild(const std::string& module, const std::string& master, const bench::SeriesKey& key, int first,
                 int count) {
  const Module m(module);
  m.openSeries(master, key);
  std::vector<int32_t> out(size_t(key.columns) * size_t(key.rows), 1);
  std::printf("ready\n");
  std::fflush(stdout);
  char ignored = 0;
  while (::read(STDIN_FILENO, &ignored, 1) > 0) {
  }
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const double start = steadySeconds();
  for (int k = 0; k < count; ++k) readFrame(m, (first + k) % key.frames + 1, out.data());
  const double end = steadySeconds();
  getrusage(RUSAGE_SELF, &after);
  const double cpu = cpuSeconds(after.ru_utime) + cpuSeconds(after.ru_stime) - cpuSeconds(before.ru_utime) -
                     cpuSeconds(before.ru_stime);
  std::printf("%.6f %.6f %ld %.6f\n", start, end, statusKiB("VmHWM:"), cpu);
  m.close();
  return 0;
}

struct ProcessesResult {
  double framesPerSecond = 0;        // all frames of all processes over the span from first start to last end
  long peakKiB = 0, maxPeakKiB = 0;  // median and largest VmHWM of the processes
  // Frames per CPU second of the processes: falls when they slow each other down on a shared
  // resource (memory bandwidth, caches, kernel locks), not when they only wait for a core.
  double framesPerCpuSecond = 0;
};

ProcessesResult runProcesses(const Options& o, const bench::SeriesKey& key, const std::string& master, int processes) {
  struct Child {
    pid_t pid = -1;
    int go = -1, out = -1;
  };
  std::vector<Child> children;
  const int count = std::min(o.processFrames, key.frames);
  std::fflush(nullptr);
  for (int p = 0; p < processes; ++p) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      const std::string f = std::to_string(key.frames), c = std::to_string(key.columns), r = std::to_string(key.rows);
      const std::string first = std::to_string(int64_t(p) * key.frames / processes), n = std::to_string(count);
      execl("/proc/self/exe", "frame_bench", "--process-child", o.module.c_str(), master.c_str(), f.c_str(), c.c_str(),
            r.c_str(), first.c_str(), n.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    children.push_back({child, in[1], out[0]});
  }
  auto readAll = [](int fd, size_t until) {
    std::string text;
    char c = 0;
    while (text.size() < until && ::read(fd, &c, 1) == 1) text += c;
    return text;
  };
  for (const Child& c : children)
    if (readAll(c.out, 6) != "ready\n") throw std::runtime_error("a reading process did not start");
  for (const Child& c : children) ::close(c.go);  // every process starts now
  double first = 1e300, last = 0, cpuSum = 0;
  std::vector<long> peaks;
  bool failed = false;
  for (const Child& c : children) {
    const std::string text = readAll(c.out, 256);
    ::close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    double start = 0, end = 0, cpu = 0;
    long peak = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "%lf %lf %ld %lf", &start, &end, &peak, &cpu) != 4)
      failed = true;
    cpuSum += cpu;
    first = std::min(first, start);
    last = std::max(last, end);
    peaks.push_back(peak);
  }
  if (failed) throw std::runtime_error("a reading process failed");
  std::sort(peaks.begin(), peaks.end());
  const double frames = double(count) * processes;
  return {frames / (last - first), peaks[peaks.size() / 2], peaks.back(), cpuSum > 0 ? frames / cpuSum : 0};
}

// ---- one series ----

struct RowKey {
  std::string row;
  int threads = 1;
  bool operator<(const RowKey& o) const { return row != o.row ? row < o.row : threads < o.threads; }
};

struct SeriesResult {
  Kind kind;
  bench::SeriesKey key;
  Spread openHeader;              // seconds
  std::map<RowKey, Spread> rate;  // frames/s
  std::map<RowKey, RunResult> lastRun;
  double compressedBytes = 0;  // mean stored chunk size
  double resident = 0;
  uint64_t fileBytes = 0;
  RssResult rss;
  bool hasRss = false;
  double stageSeconds[bench::kStageCount] = {};
  double stageFaults = 0;
  int stageFrames = 0;
  size_t frameBytes = 0;               // decoded frame
  Spread coldResident;                 // share of the files' pages still cached after each eviction
  std::map<int, Spread> coldRatio;     // by threads: cold / warm rate of each repetition
  Spread coldMappedMiB;                // file pages this process maps when they are evicted
  std::map<int, Spread> writtenRatio;  // by threads: as-written / re-read rate of each repetition
  struct Processes {
    Spread framesPerSecond, peakMiB, maxPeakMiB, framesPerCpuSecond;
  };
  std::map<int, Processes> processes;  // by process count
};

std::string rowTitle(const std::string& row) {
  if (row == "zorbel") return "1 zorbel plugin_get_data (dlopen)";
  if (row == "h5dread") return "2 libhdf5 H5Dread hyperslab + conversion";
  if (row == "direct") return "3 H5Dread_chunk (lock) + lib decode + conv.";
  if (row == "libdecode") return "4 lib decode + conversion, chunks in memory";
  if (row == "zorbeldecode") return "5 zorbel decode + conversion, in memory";
  if (row == "zorbelfused") return "5f zorbel fused decode (ceiling), in memory";
  if (row == "memcpy") return "6 memcpy of the output";
  if (row == "mapping") return "- map + touch chunk + unmap only";
  if (row == "virtual") return "1v zorbel, virtual master";
  if (row == "virtualh5dread") return "2v libhdf5 H5Dread, virtual master";
  if (row == "cold") return "1c zorbel, files evicted before the run";
  if (row == "written") return "1w zorbel, data files copied anew before";
  return row;
}
const char* const kRateRows[] = {"zorbel", "virtual",   "cold",         "written",     "h5dread", "virtualh5dread",
                                 "direct", "libdecode", "zorbeldecode", "zorbelfused", "memcpy",  "mapping"};

void requireEqual(const std::vector<int32_t>& expected, const std::vector<int32_t>& got, const char* what, int frame) {
  if (expected != got)
    throw std::runtime_error(std::string(what) + " delivered frame " + std::to_string(frame) +
                             " differently from the module");
}

// The chunks the in-memory rows decode: up to memoryFrames spread over the series, at most
// about 400 MB together (well beyond the caches; large frames stored plain are big).
std::vector<std::vector<char>> chunksInMemory(const Options& o, const bench::LibrarySeries& library, int frames) {
  constexpr double kMemoryBudget = 400e6;
  std::vector<char> first;
  const double size = double(library.readChunk(0, first));
  const int count = std::max(4, std::min(o.memoryFrames, int(kMemoryBudget / size)));
  const std::vector<int> picked = spreadFrames(frames, count);
  std::vector<std::vector<char>> chunks(picked.size());
  for (size_t k = 0; k < picked.size(); ++k) chunks[k].resize(library.readChunk(picked[k], chunks[k]));
  return chunks;
}

// ---- the rows of one series ----

// What the rows of one series share: the series, the module, the reference readers' handles,
// the mask, zorbel's filter pipeline, the chunks held in memory, and where the figures go.
struct SeriesContext {
  const Options& o;
  const Module& module;
  const Kind& kind;
  const bench::SeriesFiles& files;
  const bench::SeriesKey& key;
  size_t e = 0, n = 0;  // element size, pixels per frame
  const bench::LibrarySeries& library;
  const bench::LibrarySeries* virtualLibrary;  // H5Dread on the virtual master, where its row runs
  const int32_t* mask;
  const zorbel::pixels::MaskRuns& runs;
  const zorbel::FilterPipeline& pipeline;
  const std::vector<std::vector<char>>& chunks;
  const std::vector<int>& h5dreadFrames;
  const std::vector<bench::ChunkPlace>& places;  // every frame's chunk, where the mapping row runs
  bool libraryDecodes = false;
  SeriesResult& result;

  int held() const { return int(chunks.size()); }

  void record(const std::string& row, int threads, int frames, const RunResult& run) const {
    result.rate[{row, threads}].add(frames / run.seconds);
    result.lastRun[{row, threads}] = run;
  }

  // A pass of the module over master. Each worker first reads a frame, as a host's threads have
  // read frames before (the module's decode rooms are then theirs, as the ceiling's buffers are
  // touched before the clock). The series is then opened afresh, with whileClosed run between
  // the close and the open, as a host opens a data set it reads once: a pass claims the
  // read-ahead of every frame, so a pass over a series left open would ask nothing ahead.
  void moduleRow(const std::string& row, const std::string& master, int t,
                 const std::function<void()>& whileClosed = {}) const {
    module.close();
    module.openSeries(master, key);
    const auto reopen = [&] {
      module.close();
      if (whileClosed) whileClosed();
      module.openSeries(master, key);
    };
    record(row, t, key.frames,
           runThreads(
               row, t, key.frames,
               [&](int w) -> Work {
                 auto out = std::make_shared<std::vector<int32_t>>(n, 1);
                 readFrame(module, w % key.frames + 1, out->data());
                 return [this, out](int i) { readFrame(module, i + 1, out->data()); };
               },
               reopen));
  }

  void h5dreadRow(const std::string& row, const bench::LibrarySeries& series) const {
    record(row, 1, int(h5dreadFrames.size()), runThreads(row, 1, int(h5dreadFrames.size()), [&](int) -> Work {
             auto frame = std::make_shared<std::vector<char>>(n * e, 1);
             auto out = std::make_shared<std::vector<int32_t>>(n, 1);
             return [&, frame, out](int i) {
               series.readFrame(h5dreadFrames[size_t(i)], frame->data());
               bench::convertFrame(e, frame->data(), mask, out->data(), n);
             };
           }));
  }
};

void zorbelRow(const SeriesContext& c, const std::string& row) {
  for (int t : c.o.threads) c.moduleRow(row, c.files.master, t);
}

void virtualRow(const SeriesContext& c, const std::string& row) {
  for (int t : c.o.threads) c.moduleRow(row, c.files.virtualMaster, t);
}

void coldRow(const SeriesContext& c, const std::string& row) {
  SeriesResult& result = c.result;
  for (int t : c.o.threads) {
    if (t != 1 && t != c.o.threads.back()) continue;  // the single thread and the most threads
    // Evicted while the series is closed: a kept mapping holds pages, which the eviction could
    // not drop (the workers' first frames among them).
    c.moduleRow(row, c.files.master, t, [&] {
      result.coldMappedMiB.add(double(statusKiB("RssFile:")) / 1024);
      result.coldResident.add(evictPageCache(c.files));
    });
    // Against the warm pass of the same repetition: the load changes less within one.
    const auto warm = result.rate.find({"zorbel", t});
    if (warm != result.rate.end())
      result.coldRatio[t].add(result.rate.at({row, t}).values.back() / warm->second.values.back());
  }
  uint64_t bytes = 0;
  warmPageCache(c.files, bytes);
}

void writtenRow(const SeriesContext& c, const std::string& row) {
  SeriesResult& result = c.result;
  for (int t : c.o.threads) {
    c.moduleRow(row, c.files.master, t, [&] { copyDataFilesAnew(c.files); });
    const auto reread = result.rate.find({"zorbel", t});
    if (reread != result.rate.end())
      result.writtenRatio[t].add(result.rate.at({row, t}).values.back() / reread->second.values.back());
  }
  // The rows after it read the files as re-read after an eviction again.
  uint64_t bytes = 0;
  warmPageCache(c.files, bytes);
}

void h5dreadRow(const SeriesContext& c, const std::string& row) { c.h5dreadRow(row, c.library); }

void virtualH5dreadRow(const SeriesContext& c, const std::string& row) { c.h5dreadRow(row, *c.virtualLibrary); }

void directRow(const SeriesContext& c, const std::string& row) {
  const size_t e = c.e, n = c.n;
  std::mutex libhdf5Lock;
  struct State {
    State(const bench::SeriesKey& k, size_t chunkBytes, size_t pixels)
        : chunk(chunkBytes, 1),
          frame(pixels * size_t(k.elementSize), 1),
          out(pixels, 1),
          decoder(k.codec, size_t(k.elementSize)) {}
    std::vector<char> chunk, frame;
    std::vector<int32_t> out;
    bench::LibraryDecoder decoder;
  };
  for (int t : c.o.threads) {
    c.record(row, t, c.key.frames, runThreads(row, t, c.key.frames, [&](int) -> Work {
               auto s = std::make_shared<State>(c.key, size_t(c.result.compressedBytes * 2), n);
               return [&, s](int i) {
                 size_t size = 0;
                 {
                   const std::lock_guard lock(libhdf5Lock);
                   size = c.library.readChunk(i, s->chunk);
                 }
                 const char* decoded = s->decoder.decode(s->chunk.data(), size, s->frame.data(), s->frame.size());
                 bench::convertFrame(e, decoded, c.mask, s->out.data(), n);
               };
             }));
  }
}

void libdecodeRow(const SeriesContext& c, const std::string& row) {
  const size_t e = c.e, n = c.n;
  c.record(row, 1, c.held(), runThreads(row, 1, c.held(), [&](int) -> Work {
             auto frame = std::make_shared<std::vector<char>>(n * e, 1);
             auto out = std::make_shared<std::vector<int32_t>>(n, 1);
             auto decoder = std::make_shared<bench::LibraryDecoder>(c.key.codec, e);
             return [&, frame, out, decoder](int i) {
               const std::vector<char>& chunk = c.chunks[size_t(i)];
               bench::convertFrame(e, decoder->decode(chunk.data(), chunk.size(), frame->data(), frame->size()), c.mask,
                                   out->data(), n);
             };
           }));
}

void zorbeldecodeRow(const SeriesContext& c, const std::string& row) {
  const size_t e = c.e, n = c.n;
  c.record(row, 1, c.held(), runThreads(row, 1, c.held(), [&](int) -> Work {
             auto frame = std::make_shared<std::vector<char>>(n * e, 1);
             auto out = std::make_shared<std::vector<int32_t>>(n, 1);
             return [&, frame, out](int i) {
               const std::vector<char>& chunk = c.chunks[size_t(i)];
               c.pipeline.decode(chunk.data(), chunk.size(), frame->data(), frame->size(), 0);
               bench::convertFrame(e, frame->data(), c.mask, out->data(), n);
             };
           }));
}

void zorbelfusedRow(const SeriesContext& c, const std::string& row) {
  const int held = c.held();
  for (int t : c.o.threads) {
    const int count = held * t;  // each thread about as many chunks as the single thread
    c.record(row, t, count, runThreads(row, t, count, [&](int) -> Work {
               auto out = std::make_shared<std::vector<int32_t>>(c.n, 1);
               auto ceiling = std::make_shared<bench::FusedCeiling>(c.pipeline, c.runs, c.e, c.n);
               return [&, out, ceiling](int i) {
                 const std::vector<char>& chunk = c.chunks[size_t(i % held)];
                 ceiling->deliver(chunk.data(), chunk.size(), out->data());
               };
             }));
  }
}

void memcpyRow(const SeriesContext& c, const std::string& row) {
  c.record(row, 1, c.held(), runThreads(row, 1, c.held(), [&](int) -> Work {
             auto from = std::make_shared<std::vector<int32_t>>(c.n, 3);
             auto to = std::make_shared<std::vector<int32_t>>(c.n, 1);
             return [from, to](int) {
               std::memcpy(to->data(), from->data(), to->size() * sizeof(int32_t));
               std::atomic_signal_fence(std::memory_order_seq_cst);
             };
           }));
}

void mappingRow(const SeriesContext& c, const std::string& row) {
  for (int t : c.o.threads) {
    c.record(row, t, c.key.frames, runThreads(row, t, c.key.frames, [&](int) -> Work {
               return [&](int i) {
                 const bench::ChunkPlace& place = c.places[size_t(i)];
                 const H5File data(place.dataFile);
                 bench::touchPages(data.fileSpan() + place.address, place.size);
               };
             }));
  }
}

void processesRow(const SeriesContext& c, const std::string&) {
  for (int p : c.o.processCounts) {
    const ProcessesResult r = runProcesses(c.o, c.key, c.files.master, p);
    SeriesResult::Processes& into = c.result.processes[p];
    into.framesPerSecond.add(r.framesPerSecond);
    into.peakMiB.add(double(r.peakKiB) / 1024);
    into.maxPeakMiB.add(double(r.maxPeakKiB) / 1024);
    into.framesPerCpuSecond.add(r.framesPerCpuSecond);
  }
}

// The rows of a series in the order they run in each repetition: the name they are recorded
// under, when they run, and what measures them.
struct SeriesRow {
  const char* name;
  bool (*runs)(const SeriesContext&);
  void (*measure)(const SeriesContext&, const std::string& row);
};
const SeriesRow kSeriesRows[] = {
    {"zorbel", [](const SeriesContext& c) { return c.o.wants("zorbel"); }, zorbelRow},
    {"virtual", [](const SeriesContext& c) { return c.kind.main && c.o.wants("virtual"); }, virtualRow},
    {"cold", [](const SeriesContext& c) { return c.kind.cold && c.o.wants("cold"); }, coldRow},
    {"written", [](const SeriesContext& c) { return c.kind.written && c.o.wants("written"); }, writtenRow},
    // Every kind's filters decode in libhdf5: Debian's plugins, the fixture writer's zstd filter,
    // and for bitshuffle's zstd mode the filter LibrarySeries registers.
    {"h5dread", [](const SeriesContext& c) { return c.o.wants("h5dread"); }, h5dreadRow},
    // Opened on the main kind where both the virtual and the h5dread rows are wanted.
    {"virtualh5dread", [](const SeriesContext& c) { return c.virtualLibrary != nullptr; }, virtualH5dreadRow},
    // Rows 3 and 4 need a decoder outside libhdf5.
    {"direct", [](const SeriesContext& c) { return c.o.wants("direct") && c.libraryDecodes; }, directRow},
    {"libdecode", [](const SeriesContext& c) { return c.o.wants("libdecode") && c.libraryDecodes; }, libdecodeRow},
    {"zorbeldecode", [](const SeriesContext& c) { return c.o.wants("zorbeldecode"); }, zorbeldecodeRow},
    {"zorbelfused", [](const SeriesContext& c) { return c.o.wants("zorbelfused"); }, zorbelfusedRow},
    {"memcpy", [](const SeriesContext& c) { return c.o.wants("memcpy"); }, memcpyRow},
    // Located on full kinds where the mapping row is wanted.
    {"mapping", [](const SeriesContext& c) { return !c.places.empty(); }, mappingRow},
    {"processes", [](const SeriesContext& c) { return c.kind.main && c.o.wants("processes"); }, processesRow},
};

SeriesResult measureSeries(const Options& o, const Module& module, const Kind& kind, const bench::SeriesFiles& files) {
  SeriesResult result;
  result.kind = kind;
  const bench::SeriesKey& key = kind.key;
  result.key = key;
  const size_t e = size_t(key.elementSize);
  const bool bitshuffleLz4 = key.codec == bench::Codec::BitshuffleLz4;
  result.resident = warmPageCache(files, result.fileBytes);

  // Header, then the reference readers' handles and in-memory chunks. A header kind is there to
  // be compared with another to well under a millisecond: more samples for a steadier median.
  const int headerSamples = std::max(o.reps, kind.headerOnly ? 21 : 5);
  for (int r = 0; r < headerSamples; ++r) {
    module.close();
    const auto start = Clock::now();
    module.openSeries(files.master, key);
    result.openHeader.add(since(start));
  }
  if (kind.headerOnly) return result;
  const bench::LibrarySeries library(files.master, key.frames, key.framesPerFile);
  if (library.elementSize() != e) throw std::runtime_error("series of an unexpected element size");
  const size_t n = library.pixels();
  result.frameBytes = n * e;
  const int32_t* mask = library.mask().data();
  const zorbel::pixels::MaskRuns runs(mask, n);
  const zorbel::FilterPipeline pipeline(library.filters());
  const std::vector<std::vector<char>> chunks = chunksInMemory(o, library, key.frames);
  double stored = 0;
  for (const std::vector<char>& c : chunks) stored += double(c.size());
  result.compressedBytes = stored / double(chunks.size());
  const bool libraryDecodes = bench::LibraryDecoder::decodes(key.codec);
  const std::vector<int> h5dreadFrames = spreadFrames(key.frames, o.h5dreadFrames);
  const bool virtualRows = kind.main && o.wants("virtual");
  std::unique_ptr<bench::LibrarySeries> virtualLibrary;
  if (virtualRows && o.wants("h5dread"))
    virtualLibrary = std::make_unique<bench::LibrarySeries>(files.virtualMaster, key.frames, 0);

  // Every reader must deliver what the module delivers.
  {
    std::vector<int32_t> fromModule(n), other(n);
    std::vector<char> frame(n * e), chunk;
    bench::LibraryDecoder decoder(key.codec, e);
    bench::FusedCeiling ceiling(pipeline, runs, e, n);
    for (int f : {0, key.frames / 2 + 1, key.frames - 1}) {
      readFrame(module, f + 1, fromModule.data());
      library.readFrame(f, frame.data());
      bench::convertFrame(e, frame.data(), mask, other.data(), n);
      requireEqual(fromModule, other, "H5Dread", f);
      std::fill(other.begin(), other.end(), 7);
      if (virtualLibrary) {
        virtualLibrary->readFrame(f, frame.data());
        bench::convertFrame(e, frame.data(), mask, other.data(), n);
        requireEqual(fromModule, other, "H5Dread on the virtual master", f);
        std::fill(other.begin(), other.end(), 7);
      }
      const size_t size = library.readChunk(f, chunk);
      if (libraryDecodes) {
        bench::convertFrame(e, decoder.decode(chunk.data(), size, frame.data(), frame.size()), mask, other.data(), n);
        requireEqual(fromModule, other, "the library decode", f);
        std::fill(other.begin(), other.end(), 7);
      }
      pipeline.decode(chunk.data(), size, frame.data(), frame.size(), 0);
      bench::convertFrame(e, frame.data(), mask, other.data(), n);
      requireEqual(fromModule, other, "zorbel's decoder", f);
      std::fill(other.begin(), other.end(), 7);
      ceiling.deliver(chunk.data(), size, other.data());
      requireEqual(fromModule, other, "zorbel's fused decode", f);
    }
    if (virtualRows) {
      module.close();
      module.openSeries(files.virtualMaster, key);
      for (int f : {0, key.frames / 2 + 1, key.frames - 1}) {
        readFrame(module, f + 1, other.data());
        library.readFrame(f, frame.data());
        bench::convertFrame(e, frame.data(), mask, fromModule.data(), n);
        requireEqual(fromModule, other, "the virtual master", f);
      }
      module.close();
      module.openSeries(files.master, key);
    }
  }

  std::unique_ptr<bench::ReaderStages> stages;
  std::vector<bench::ChunkPlace> places;
  if (kind.full && (o.wants("mapping") || o.wants("breakdown")))
    stages = std::make_unique<bench::ReaderStages>(files.master, e, n, key.framesPerFile);
  if (stages && o.wants("mapping"))
    for (int f = 0; f < key.frames; ++f) places.push_back(stages->locate(f));

  const SeriesContext context{.o = o,
                              .module = module,
                              .kind = kind,
                              .files = files,
                              .key = key,
                              .e = e,
                              .n = n,
                              .library = library,
                              .virtualLibrary = virtualLibrary.get(),
                              .mask = mask,
                              .runs = runs,
                              .pipeline = pipeline,
                              .chunks = chunks,
                              .h5dreadFrames = h5dreadFrames,
                              .places = places,
                              .libraryDecodes = libraryDecodes,
                              .result = result};
  // Repetitions outside, rows inside: a change of machine load touches every row alike.
  for (int rep = 0; rep < o.reps; ++rep) {
    std::printf("  %s: repetition %d of %d\n", key.label().c_str(), rep + 1, o.reps);
    std::fflush(stdout);
    for (const SeriesRow& row : kSeriesRows)
      if (row.runs(context)) row.measure(context, row.name);
  }

  if (stages && o.wants("breakdown") && bitshuffleLz4) {
    std::vector<int32_t> out(n);
    for (int f = 0; f < key.frames; ++f) {
      long faults = 0;
      stages->deliver(f, mask, out.data(), result.stageSeconds, faults);
      result.stageFaults += double(faults);
    }
    result.stageFrames = key.frames;
  }
  if (kind.full && o.wants("rss")) {
    module.close();
    result.rss = measureRss(key, o, files.master, o.rssThreads);
    result.hasRss = true;
    module.openSeries(files.master, key);
  }
  return result;
}

// ---- reporting ----

double rate(const SeriesResult& s, const std::string& row, int threads) {
  auto it = s.rate.find({row, threads});
  return it == s.rate.end() ? 0 : it->second.median();
}

int dataFileCount(const bench::SeriesKey& key) { return (key.frames + key.framesPerFile - 1) / key.framesPerFile; }

void printSeries(const Options& o, const SeriesResult& s) {
  const bench::SeriesKey& k = s.key;
  std::printf("\n== %s (%s): %d frames of %d x %d, %d-bit, in %d data files of %d; %s\n", s.kind.name.c_str(),
              k.label().c_str(), k.frames, k.columns, k.rows, k.elementSize * 8, dataFileCount(k), k.framesPerFile,
              k.latest ? "latest format (superblock 3, fixed array chunk index)"
                       : "superblock 0 (version-1 B-tree chunk index)");
  if (s.compressedBytes > 0)
    std::printf("   chunk %.2f MB stored on average (ratio %.1f); ", s.compressedBytes / 1e6,
                double(s.frameBytes) / s.compressedBytes);
  std::printf("files %.2f GB, %.1f %% resident after warming\n", double(s.fileBytes) / 1e9, 100 * s.resident);
  std::printf("   plugin_open + plugin_get_header: %.1f ms (median of %zu, %.1f to %.1f)\n",
              1e3 * s.openHeader.median(), s.openHeader.values.size(), 1e3 * s.openHeader.min(),
              1e3 * s.openHeader.max());
  const double base = rate(s, "zorbel", 1);
  std::printf("   %-46s %3s %9s %19s %8s %8s %7s %7s\n", "row", "T", "frames/s", "(min - max)", "vs 1 T=1", "faults/f",
              "csw/f", "sys %");
  for (const char* row : kRateRows) {
    for (int t : o.threads) {
      auto it = s.rate.find({row, t});
      if (it == s.rate.end()) continue;
      const RunResult& run = s.lastRun.at({row, t});
      const double frames = std::max(1, run.frames);
      const double cpu = run.user + run.system;
      std::printf("   %-46s %3d %9.1f %9.1f - %7.1f %7.2fx %8.0f %7.2f %6.1f%%\n", rowTitle(row).c_str(), t,
                  it->second.median(), it->second.min(), it->second.max(), base > 0 ? it->second.median() / base : 0,
                  double(run.usage.minorFaults) / frames, double(run.usage.voluntary + run.usage.involuntary) / frames,
                  cpu > 0 ? 100 * run.system / cpu : 0);
    }
  }
  if (!s.coldResident.values.empty())
    std::printf(
        "   cold rows: %.1f %% to %.1f %% of the files' pages still cached after eviction; this process mapped "
        "%.0f to %.0f MiB of file pages before it (the program and its libraries)\n",
        100 * s.coldResident.min(), 100 * s.coldResident.max(), s.coldMappedMiB.min(), s.coldMappedMiB.max());
  const bool single = s.processes.count(1) != 0;
  const double singleRate = single ? s.processes.at(1).framesPerSecond.median() : 0;
  const double singleCpuRate = single ? s.processes.at(1).framesPerCpuSecond.median() : 0;
  for (const auto& [count, p] : s.processes)
    std::printf(
        "   %2d single-thread processes: %8.1f frames/s in all (%.1f - %.1f), %6.1f per process (%.2f of one "
        "process alone); %.1f frames per CPU second (%.2f of one alone); peak memory per process (VmHWM) median "
        "%.0f MiB, largest %.0f MiB\n",
        count, p.framesPerSecond.median(), p.framesPerSecond.min(), p.framesPerSecond.max(),
        p.framesPerSecond.median() / count, singleRate > 0 ? p.framesPerSecond.median() / count / singleRate : 0,
        p.framesPerCpuSecond.median(), singleCpuRate > 0 ? p.framesPerCpuSecond.median() / singleCpuRate : 0,
        p.peakMiB.median(), p.maxPeakMiB.max());
  if (s.hasRss) {
    const double frameMB = double(s.frameBytes) / (1 << 20);
    const double bound = 16 * frameMB + 64;
    const double used = double(s.rss.peakKiB - s.rss.baselineKiB) / 1024;
    std::printf(
        "   peak RSS (VmHWM of a child process), %d threads over the whole series: %.0f MiB, of which %.0f MiB above "
        "the "
        "process with the host's arrays (%.0f MiB of it after plugin_get_header); bound 16 x %.1f + 64 = %.0f "
        "MiB: %s\n",
        o.rssThreads, double(s.rss.peakKiB) / 1024, used, double(s.rss.afterHeaderKiB - s.rss.baselineKiB) / 1024,
        frameMB, bound, used < bound ? "met" : "NOT met");
    std::printf(
        "   sampled peaks during the read: anonymous %.0f MiB (the host's arrays %.0f MiB of it), mapped file "
        "pages %.0f MiB\n",
        double(s.rss.peakAnonKiB) / 1024, o.rssThreads * double(s.frameBytes / s.key.elementSize * 4) / (1 << 20),
        double(s.rss.peakFileKiB) / 1024);
  }
  if (s.stageFrames > 0) {
    double total = 0;
    for (double v : s.stageSeconds) total += v;
    std::printf(
        "   one frame request, step by step (single thread, mean over %d frames; %.2f ms in all, "
        "%.1f frames/s; module row 1 T=1: %.2f ms):\n",
        s.stageFrames, 1e3 * total / s.stageFrames, s.stageFrames / total, base > 0 ? 1e3 / base : 0);
    for (size_t st = 0; st < bench::kStageCount; ++st) {
      std::printf("     %-46s %8.3f ms %5.1f %%", bench::stageName(bench::Stage(st)),
                  1e3 * s.stageSeconds[st] / s.stageFrames, 100 * s.stageSeconds[st] / total);
      if (st == bench::kTouchChunk) std::printf("   (%.0f page faults per frame)", s.stageFaults / s.stageFrames);
      std::printf("\n");
    }
  }
  std::fflush(stdout);
}

enum class Goal { AtLeast, AtMost };

// One figure against its goal, one line; nothing when a row it needs was not measured.
void check(const std::string& label, const std::string& what, double value, double goal, Goal kind = Goal::AtLeast) {
  if (!std::isfinite(value) || value <= 0) return;
  const bool met = kind == Goal::AtLeast ? value >= goal : value <= goal;
  std::printf("  %-23s %-44s %7.2f  goal %s %5.2f  %s\n", label.c_str(), what.c_str(), value,
              kind == Goal::AtLeast ? ">=" : "<=", goal, met ? "met" : "NOT met");
}

// A figure without a goal, in the same columns.
void note(const std::string& label, const std::string& what, double value, const std::string& besides) {
  std::printf("  %-23s %-44s %7.2f  %s\n", label.c_str(), what.c_str(), value, besides.c_str());
}

const SeriesResult* findKind(const std::vector<SeriesResult>& all, const std::string& name) {
  for (const SeriesResult& s : all)
    if (s.kind.name == name) return &s;
  return nullptr;
}

// The header of many data files: the whole header with a small mask, against its goal of 1 ms
// (what many data files cost beside a mask that costs little), and against the kind of two data
// files and the same geometry, what the further data files add (medians, in ms).
void printHeaderTargets(const std::vector<SeriesResult>& all) {
  for (const SeriesResult& s : all) {
    if (s.kind.fewerFiles.empty()) continue;
    const int files = dataFileCount(s.key);
    const std::string name = s.kind.name;
    const double ms = 1e3 * s.openHeader.median();
    if (!s.key.standardGeometry())
      check(name,
            "header, " + std::to_string(files) + " data files, " + std::to_string(s.key.columns) + "x" +
                std::to_string(s.key.rows) + " mask (ms)",
            ms, 1.0, Goal::AtMost);
    const SeriesResult* fewer = findKind(all, s.kind.fewerFiles);
    if (!fewer) continue;
    const int fewerCount = dataFileCount(fewer->key);
    const double difference = ms - 1e3 * fewer->openHeader.median();
    char besides[96];
    std::snprintf(besides, sizeof besides, "(%.2f ms against %.2f ms)", ms, 1e3 * fewer->openHeader.median());
    // No verdict on the difference: with a large mask the header varies by more between runs.
    note(name, "header: " + std::to_string(files) + " - " + std::to_string(fewerCount) + " data files (ms)", difference,
         besides);
  }
}

void printSummary(const Options& o, const std::vector<SeriesResult>& all) {
  const int most = o.threads.back();
  const std::string tm = "T=" + std::to_string(most);
  std::printf(
      "\nSummary: frames/s (median of %d repetitions); z = zorbel row 1, r3 = row 3 (H5Dread_chunk + library "
      "decode), 5f = the fused ceiling, r2 = row 2 (H5Dread), at T=1 and %s\n",
      o.reps, tm.c_str());
  std::printf("%-23s %9s %9s %9s %9s %9s %9s %9s %7s %7s %7s %7s %7s %8s\n", "kind", "z T=1", ("z " + tm).c_str(),
              "r3 T=1", ("r3 " + tm).c_str(), "5f T=1", ("5f " + tm).c_str(), "r2 T=1", "z/r3 1",
              ("z/r3 " + std::to_string(most)).c_str(), "z/5f 1", ("z/5f " + std::to_string(most)).c_str(), "z/r2",
              "hdr ms");
  // A figure, or "-" where its row was not measured.
  auto cell = [](double value, int width, int decimals) {
    if (value > 0)
      std::printf(" %*.*f", width, decimals, value);
    else
      std::printf(" %*s", width, "-");
  };
  auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0; };
  for (const SeriesResult& s : all) {
    const double z1 = rate(s, "zorbel", 1), zm = rate(s, "zorbel", most);
    const double d1 = rate(s, "direct", 1), dm = rate(s, "direct", most);
    const double f1 = rate(s, "zorbelfused", 1), fm = rate(s, "zorbelfused", most), h = rate(s, "h5dread", 1);
    std::printf("%-23s", s.kind.name.c_str());
    for (double v : {z1, zm, d1, dm, f1, fm, h}) cell(v, 9, 1);
    for (double v : {ratio(z1, d1), ratio(zm, dm), ratio(z1, f1), ratio(zm, fm), ratio(z1, h)}) cell(v, 7, 2);
    cell(1e3 * s.openHeader.median(), 8, 1);
    std::printf("\n");
  }

  std::printf("\nTargets:\n");
  for (const SeriesResult& s : all) {
    const std::string& name = s.kind.name;
    const double z = rate(s, "zorbel", 1);
    if (z <= 0) continue;
    const bench::Codec codec = s.key.codec;
    if (s.kind.full) {
      check(name, "zorbel T=1 / row 3 T=1 (aim 2.0)", z / rate(s, "direct", 1), 1.6);
      if (rate(s, "h5dread", 1) > 0) check(name, "zorbel T=1 / row 2", z / rate(s, "h5dread", 1), 5.0);
      check(name, "zorbel T=1 / row 5", z / rate(s, "zorbeldecode", 1), 0.9);
      check(name, "zorbel " + tm + " / zorbel T=1", rate(s, "zorbel", most) / z, 0.8 * most);
    }
    // Bitshuffle+LZ4 frames against the module's own decode limit without a proof pass.
    if (codec == bench::Codec::BitshuffleLz4 && rate(s, "zorbelfused", 1) > 0) {
      check(name, "zorbel T=1 / row 5f T=1", z / rate(s, "zorbelfused", 1), 0.95);
      if (most > 1 && rate(s, "zorbelfused", most) > 0)
        check(name, "zorbel " + tm + " / row 5f " + tm, rate(s, "zorbel", most) / rate(s, "zorbelfused", most), 0.90);
    }
    if (codec == bench::Codec::Deflate || codec == bench::Codec::ShuffleDeflate)
      check(name, "zorbel T=1 / row 2 (H5Dread)", z / rate(s, "h5dread", 1), 3.0);
    if (codec == bench::Codec::BitshuffleZstd)
      check(name, "zorbel T=1 / row 2 (H5Dread)", z / rate(s, "h5dread", 1), 2.0);
    if (!s.kind.full && most > 1)
      check(name, "zorbel " + tm + " / zorbel T=1", rate(s, "zorbel", most) / z, 0.8 * most);
    if (rate(s, "virtual", 1) > 0) {
      check(name, "virtual master / links, T=1", rate(s, "virtual", 1) / z, 0.95);
      check(name, "virtual master / links, " + tm, rate(s, "virtual", most) / rate(s, "zorbel", most), 0.95);
      if (rate(s, "virtualh5dread", 1) > 0)
        std::printf("  %-23s %-44s %7.2f  (libhdf5, for comparison)\n", name.c_str(), "row 2: virtual / links",
                    rate(s, "virtualh5dread", 1) / rate(s, "h5dread", 1));
    }
    for (const auto& [threads, coldWarm] : s.coldRatio) {
      const std::string what = "cold / warm, T=" + std::to_string(threads) + " (median of repetitions)";
      char spread[64];
      std::snprintf(spread, sizeof spread, "(%.2f - %.2f)", coldWarm.min(), coldWarm.max());
      if (threads == most && most > 1)
        check(name, what, coldWarm.median(), 0.85);
      else
        note(name, what, coldWarm.median(), spread);
    }
    for (const auto& [threads, writtenReread] : s.writtenRatio) {
      char spread[64];
      std::snprintf(spread, sizeof spread, "(%.2f - %.2f)", writtenReread.min(), writtenReread.max());
      note(name, "as written / re-read, T=" + std::to_string(threads) + " (median of repetitions)",
           writtenReread.median(), spread);
    }
    const auto single = s.processes.find(1), most14 = s.processes.find(14);
    if (single != s.processes.end() && most14 != s.processes.end()) {
      const double one = single->second.framesPerSecond.median();
      check(name, "14 processes: each / a single process", most14->second.framesPerSecond.median() / 14 / one, 0.85);
      std::printf("  %-23s %-44s %7.0f  MiB against %.0f MiB of a single process\n", name.c_str(),
                  "14 processes: peak memory per process (median)", most14->second.peakMiB.median(),
                  single->second.peakMiB.median());
    }
  }
  printHeaderTargets(all);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 8 && std::string(argv[1]) == "--rss-child") {
      const bench::SeriesKey key{bench::Codec::BitshuffleLz4, 4, false, std::atoi(argv[4]), 1, std::atoi(argv[5]),
                                 std::atoi(argv[6])};
      return rssChild(argv[2], argv[3], key, std::atoi(argv[7]));
    }
    if (argc == 9 && std::string(argv[1]) == "--process-child") {
      const bench::SeriesKey key{bench::Codec::BitshuffleLz4, 4, false, std::atoi(argv[4]), 1, std::atoi(argv[5]),
                                 std::atoi(argv[6])};
      return processChild(argv[2], argv[3], key, std::atoi(argv[7]), std::atoi(argv[8]));
    }
    const Options o = parseOptions(argc, argv);
    std::vector<Kind> kinds;
    auto listed = [](const std::vector<std::string>& list, const std::string& value) {
      return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
    };
    for (const Kind& kind : kindTable(o.frames))
      if (listed(o.kinds, kind.name) && listed(o.types, kind.key.typeName()) &&
          listed(o.formats, kind.key.formatName()))
        kinds.push_back(kind);
    for (const std::string& name : o.kinds)
      if (std::none_of(kinds.begin(), kinds.end(), [&](const Kind& k) { return k.name == name; }))
        usage(("unknown kind, or one the other options leave out: " + name).c_str());
    if (kinds.empty()) usage("no kind left to measure");
    std::vector<bench::SeriesKey> keys;
    for (const Kind& kind : kinds) keys.push_back(kind.key);
    const std::vector<bench::SeriesFiles> files = bench::ensureSeries(o.cacheDir, keys);
    if (o.rows.empty()) return 0;  // --rows none: only write the series

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("frame_bench: %u cores, load average %.2f %.2f %.2f at start; threads",
                std::thread::hardware_concurrency(), load[0], load[1], load[2]);
    for (int t : o.threads) std::printf(" %d", t);
    std::printf("; %d repetitions; module %s\n", o.reps, o.module.c_str());
    const Module module(o.module);
    std::vector<SeriesResult> results;
    for (size_t i = 0; i < kinds.size(); ++i) {
      results.push_back(measureSeries(o, module, kinds[i], files[i]));
      printSeries(o, results.back());
    }
    module.close();
    getloadavg(load, 3);
    printSummary(o, results);
    std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "frame_bench: %s\n", error.what());
    return 1;
  }
}
