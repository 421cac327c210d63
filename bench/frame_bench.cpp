// Frame-throughput benchmark: how fast the host gets whole frames of a realistic series from
// the module, against libhdf5's read paths, the best decode the libraries offer, zorbel's own
// decode limit and the memory bandwidth ceiling. Series are written once into a cache folder
// (see BenchSeries.h) and read on warm page cache. Rows:
//   1 zorbel: the module loaded with dlopen, plugin_get_data for every frame, 1..8 threads
//   2 libhdf5 H5Dread of one frame hyperslab through the filter pipeline + conversion and mask
//   3 H5Dread_chunk under one lock + the libraries' best decode outside it + conversion, 1..8 threads
//   4 the libraries' best decode + conversion, compressed chunks already in memory
//   5 zorbel's decoder (bshufUncompressLz4) + conversion, compressed chunks already in memory
//   5f the same chunks through the module's own decode: chunkChecksOut, then uncompressLz4To into
//      a sink that converts each block as it is delivered
//   6 memcpy of the output size per frame
// Besides: plugin_open + plugin_get_header time, the peak resident memory of a 16-thread read of
// the whole series (in a child process), the mapping alone (map, touch the chunk, unmap) over
// threads, and a breakdown of one frame request into its steps.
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
#include "LibraryFrames.h"
#include "ReaderStages.h"
#include "compression/BitshuffleLz4.h"
#include "h5/H5File.h"
#include "plugin/ModuleLoader.h"
#include "plugin/OutputCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- options ----

struct Options {
  std::string cacheDir;
  std::string module = ZORBEL_MODULE_PATH;
  int frames = 1000;
  int framesPerFile = 100;
  int reps = 5;
  int h5dreadFrames = 100;  // row 2 reads this many frames, spread over the series, per repetition
  int memoryFrames = 200;   // rows 4 to 6 hold this many chunks in memory
  int rssThreads = 16;
  std::vector<int> threads;
  std::vector<int> elementSizes = {4, 2};
  std::vector<bool> formats = {false, true};  // latest?
  std::vector<std::string> rows = {"zorbel",      "h5dread", "direct",  "libdecode", "zorbeldecode",
                                   "zorbelfused", "memcpy",  "mapping", "breakdown", "rss"};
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
      "%s\nusage: frame_bench [--frames N] [--reps N] [--threads 1,2,4,8] [--types u32,u16]\n"
      "  [--formats earliest,latest] [--rows zorbel,h5dread,direct,libdecode,zorbeldecode,zorbelfused,memcpy,mapping,"
      "breakdown,rss | none]\n"
      "  [--h5dread-frames N] [--memory-frames N] [--rss-threads N] [--cache DIR] [--module PATH]\n",
      problem);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int t : {1, 2, 4, 8})
    if (t <= cores) o.threads.push_back(t);
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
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
    } else if (name == "--types") {
      o.elementSizes.clear();
      for (const std::string& t : split(value)) {
        if (t != "u32" && t != "u16") usage("types are u32 and u16");
        o.elementSizes.push_back(t == "u32" ? 4 : 2);
      }
    } else if (name == "--formats") {
      o.formats.clear();
      for (const std::string& f : split(value)) {
        if (f != "earliest" && f != "latest") usage("formats are earliest and latest");
        o.formats.push_back(f == "latest");
      }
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
  size_t openSeries(const std::string& master, int frames) const {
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
    if (header.nx != bench::kColumns || header.ny != bench::kRows || header.frameCount != frames)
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
// before the clock starts) and returns its work function. Workers are named "w-<row>-<threads>"
// (at most 15 characters), so that a profile can be cut to one row (perf report --sort comm).
using Work = std::function<void(int)>;
RunResult runThreads(const std::string& row, int threads, int count, const std::function<Work(int)>& make) {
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

// Reads every file once (warm page cache) and returns the share of its pages resident after.
double warmPageCache(const bench::SeriesFiles& files, uint64_t& bytes) {
  std::vector<std::string> all = files.dataFiles;
  all.push_back(files.master);
  std::vector<char> buffer(1 << 20);
  uint64_t pages = 0, resident = 0;
  bytes = 0;
  for (const std::string& name : all) {
    const int fd = ::open(name.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + name);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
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
int rssChild(const std::string& module, const std::string& master, int frames, int threads) {
  const Module m(module);
  const size_t pixels = size_t(bench::kColumns) * bench::kRows;
  std::vector<std::vector<int32_t>> host(size_t(threads), std::vector<int32_t>(pixels, 1));
  const long baseline = statusKiB("VmRSS:");
  m.openSeries(master, frames);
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
RssResult measureRss(const Options& o, const std::string& master, int threads) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    const std::string f = std::to_string(o.frames), t = std::to_string(threads);
    execl("/proc/self/exe", "frame_bench", "--rss-child", o.module.c_str(), master.c_str(), f.c_str(), t.c_str(),
          static_cast<char*>(nullptr));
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

// ---- one series ----

struct RowKey {
  std::string row;
  int threads = 1;
  bool operator<(const RowKey& o) const { return row != o.row ? row < o.row : threads < o.threads; }
};

struct SeriesResult {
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
  size_t frameBytes = 0;  // decoded frame
};

std::string rowTitle(const std::string& row) {
  if (row == "zorbel") return "1 zorbel plugin_get_data (dlopen)";
  if (row == "h5dread") return "2 libhdf5 H5Dread hyperslab + conversion";
  if (row == "direct") return "3 H5Dread_chunk (lock) + lib decode + conv.";
  if (row == "libdecode") return "4 lib decode + conversion, chunks in memory";
  if (row == "zorbeldecode") return "5 zorbel decode + conversion, in memory";
  if (row == "zorbelfused") return "5f zorbel check + fused decode, in memory";
  if (row == "memcpy") return "6 memcpy of the output (17.9 MB)";
  if (row == "mapping") return "- map + touch chunk + unmap only";
  return row;
}

// The module's decode of a bitshuffle frame: the chunk checked whole, then decoded block by
// block into a sink that converts and masks each block.
void fusedDecode(const char* chunk, size_t size, const int32_t* mask, int32_t* pixels, size_t n, size_t e) {
  if (!zorbel::bitshuffle::chunkChecksOut(chunk, size, e, n * e)) throw std::runtime_error("chunk does not check out");
  bench::ConvertingSink sink(mask, pixels, e);
  size_t room = n * e;
  zorbel::bitshuffle::uncompressLz4To(chunk, size, room, e, sink);
}

void requireEqual(const std::vector<int32_t>& expected, const std::vector<int32_t>& got, const char* what, int frame) {
  if (expected != got)
    throw std::runtime_error(std::string(what) + " delivered frame " + std::to_string(frame) +
                             " differently from the module");
}

SeriesResult measureSeries(const Options& o, const Module& module, const bench::SeriesKey& key,
                           const bench::SeriesFiles& files) {
  SeriesResult result;
  result.key = key;
  const size_t e = size_t(key.elementSize);
  result.resident = warmPageCache(files, result.fileBytes);

  // Header, then the reference readers' handles and in-memory chunks.
  for (int r = 0; r < o.reps; ++r) {
    module.close();
    const auto start = Clock::now();
    module.openSeries(files.master, key.frames);
    result.openHeader.add(since(start));
  }
  const bench::LibrarySeries library(files.master, key.frames, key.framesPerFile);
  if (library.elementSize() != e) throw std::runtime_error("series of an unexpected element size");
  const size_t n = library.pixels();
  result.frameBytes = n * e;
  const int32_t* mask = library.mask().data();
  const std::vector<int> inMemory = spreadFrames(key.frames, o.memoryFrames);
  std::vector<std::vector<char>> chunks(inMemory.size());
  double stored = 0;
  for (size_t k = 0; k < inMemory.size(); ++k) {
    chunks[k].resize(library.readChunk(inMemory[k], chunks[k]));
    stored += double(chunks[k].size());
  }
  result.compressedBytes = stored / double(chunks.size());
  const std::vector<int> h5dreadFrames = spreadFrames(key.frames, o.h5dreadFrames);
  std::mutex libhdf5Lock;

  // Every reader must deliver what the module delivers.
  {
    std::vector<int32_t> fromModule(n), other(n);
    std::vector<char> frame(n * e), chunk;
    bench::LibraryDecoder decoder(e);
    for (int f : {0, key.frames / 2 + 1, key.frames - 1}) {
      readFrame(module, f + 1, fromModule.data());
      library.readFrame(f, frame.data());
      bench::convertFrame(e, frame.data(), mask, other.data(), n);
      requireEqual(fromModule, other, "H5Dread", f);
      std::fill(other.begin(), other.end(), 7);
      const size_t size = library.readChunk(f, chunk);
      decoder.decode(chunk.data(), size, frame.data(), frame.size());
      bench::convertFrame(e, frame.data(), mask, other.data(), n);
      requireEqual(fromModule, other, "the library decode", f);
      std::fill(other.begin(), other.end(), 7);
      size_t room = frame.size();
      bshufUncompressLz4(chunk.data(), size, frame.data(), room, e);
      bench::convertFrame(e, frame.data(), mask, other.data(), n);
      requireEqual(fromModule, other, "zorbel's decoder", f);
      std::fill(other.begin(), other.end(), 7);
      fusedDecode(chunk.data(), size, mask, other.data(), n, e);
      requireEqual(fromModule, other, "zorbel's fused decode", f);
    }
  }

  const bench::ReaderStages stages(files.master, e, n, key.framesPerFile);
  std::vector<bench::ChunkPlace> places;
  if (o.wants("mapping"))
    for (int f = 0; f < key.frames; ++f) places.push_back(stages.locate(f));

  auto record = [&](const std::string& row, int threads, int frames, const RunResult& run) {
    result.rate[{row, threads}].add(frames / run.seconds);
    result.lastRun[{row, threads}] = run;
  };

  // Repetitions outside, rows inside: a change of machine load touches every row alike.
  for (int rep = 0; rep < o.reps; ++rep) {
    std::printf("  %s: repetition %d of %d\n", key.label().c_str(), rep + 1, o.reps);
    std::fflush(stdout);
    if (o.wants("zorbel")) {
      for (int t : o.threads) {
        record("zorbel", t, key.frames, runThreads("zorbel", t, key.frames, [&](int) -> Work {
                 auto out = std::make_shared<std::vector<int32_t>>(n, 1);
                 return [&module, out](int i) { readFrame(module, i + 1, out->data()); };
               }));
      }
    }
    if (o.wants("h5dread")) {
      record("h5dread", 1, int(h5dreadFrames.size()),
             runThreads("h5dread", 1, int(h5dreadFrames.size()), [&](int) -> Work {
               auto frame = std::make_shared<std::vector<char>>(n * e, 1);
               auto out = std::make_shared<std::vector<int32_t>>(n, 1);
               return [&, frame, out](int i) {
                 library.readFrame(h5dreadFrames[size_t(i)], frame->data());
                 bench::convertFrame(e, frame->data(), mask, out->data(), n);
               };
             }));
    }
    if (o.wants("direct")) {
      for (int t : o.threads) {
        record("direct", t, key.frames, runThreads("direct", t, key.frames, [&](int) -> Work {
                 struct State {
                   std::vector<char> chunk, frame;
                   std::vector<int32_t> out;
                   bench::LibraryDecoder decoder;
                 };
                 auto s = std::make_shared<State>(State{std::vector<char>(size_t(result.compressedBytes * 2), 1),
                                                        std::vector<char>(n * e, 1), std::vector<int32_t>(n, 1),
                                                        bench::LibraryDecoder(e)});
                 return [&, s](int i) {
                   size_t size = 0;
                   {
                     const std::lock_guard lock(libhdf5Lock);
                     size = library.readChunk(i, s->chunk);
                   }
                   s->decoder.decode(s->chunk.data(), size, s->frame.data(), s->frame.size());
                   bench::convertFrame(e, s->frame.data(), mask, s->out.data(), n);
                 };
               }));
      }
    }
    const int held = int(chunks.size());
    if (o.wants("libdecode")) {
      record("libdecode", 1, held, runThreads("libdecode", 1, held, [&](int) -> Work {
               auto frame = std::make_shared<std::vector<char>>(n * e, 1);
               auto out = std::make_shared<std::vector<int32_t>>(n, 1);
               auto decoder = std::make_shared<bench::LibraryDecoder>(e);
               return [&, frame, out, decoder](int i) {
                 const std::vector<char>& c = chunks[size_t(i)];
                 decoder->decode(c.data(), c.size(), frame->data(), frame->size());
                 bench::convertFrame(e, frame->data(), mask, out->data(), n);
               };
             }));
    }
    if (o.wants("zorbeldecode")) {
      record("zorbeldecode", 1, held, runThreads("zorbeldecode", 1, held, [&](int) -> Work {
               auto frame = std::make_shared<std::vector<char>>(n * e, 1);
               auto out = std::make_shared<std::vector<int32_t>>(n, 1);
               return [&, frame, out](int i) {
                 const std::vector<char>& c = chunks[size_t(i)];
                 size_t room = frame->size();
                 bshufUncompressLz4(c.data(), c.size(), frame->data(), room, e);
                 bench::convertFrame(e, frame->data(), mask, out->data(), n);
               };
             }));
    }
    if (o.wants("zorbelfused")) {
      record("zorbelfused", 1, held, runThreads("zorbelfused", 1, held, [&](int) -> Work {
               auto out = std::make_shared<std::vector<int32_t>>(n, 1);
               return [&, out](int i) {
                 const std::vector<char>& c = chunks[size_t(i)];
                 fusedDecode(c.data(), c.size(), mask, out->data(), n, e);
               };
             }));
    }
    if (o.wants("memcpy")) {
      record("memcpy", 1, held, runThreads("memcpy", 1, held, [&](int) -> Work {
               auto from = std::make_shared<std::vector<int32_t>>(n, 3);
               auto to = std::make_shared<std::vector<int32_t>>(n, 1);
               return [from, to](int) {
                 std::memcpy(to->data(), from->data(), to->size() * sizeof(int32_t));
                 std::atomic_signal_fence(std::memory_order_seq_cst);
               };
             }));
    }
    if (o.wants("mapping")) {
      for (int t : o.threads) {
        record("mapping", t, key.frames, runThreads("mapping", t, key.frames, [&](int) -> Work {
                 return [&](int i) {
                   const bench::ChunkPlace& place = places[size_t(i)];
                   const H5File data(place.dataFile);
                   bench::touchPages(data.fileSpan() + place.address, place.size);
                 };
               }));
      }
    }
  }

  if (o.wants("breakdown")) {
    std::vector<int32_t> out(n);
    for (int f = 0; f < key.frames; ++f) {
      long faults = 0;
      stages.deliver(f, mask, out.data(), result.stageSeconds, faults);
      result.stageFaults += double(faults);
    }
    result.stageFrames = key.frames;
  }
  if (o.wants("rss")) {
    module.close();
    result.rss = measureRss(o, files.master, o.rssThreads);
    result.hasRss = true;
    module.openSeries(files.master, key.frames);
  }
  return result;
}

// ---- reporting ----

double rate(const SeriesResult& s, const std::string& row, int threads) {
  auto it = s.rate.find({row, threads});
  return it == s.rate.end() ? 0 : it->second.median();
}

void printSeries(const Options& o, const SeriesResult& s) {
  const bench::SeriesKey& k = s.key;
  std::printf("\n== %s: %d frames of %d x %d, %d-bit, in %d data files of %d; %s\n", k.label().c_str(), k.frames,
              bench::kColumns, bench::kRows, k.elementSize * 8, (k.frames + k.framesPerFile - 1) / k.framesPerFile,
              k.framesPerFile,
              k.latest ? "latest format (superblock 3, fixed array chunk index)"
                       : "superblock 0 (version-1 B-tree chunk index)");
  std::printf("   chunk %.2f MB stored on average (ratio %.1f); files %.2f GB, %.1f %% resident after warming\n",
              s.compressedBytes / 1e6, double(s.frameBytes) / s.compressedBytes, double(s.fileBytes) / 1e9,
              100 * s.resident);
  std::printf("   plugin_open + plugin_get_header: %.1f ms (median of %zu, %.1f to %.1f)\n",
              1e3 * s.openHeader.median(), s.openHeader.values.size(), 1e3 * s.openHeader.min(),
              1e3 * s.openHeader.max());
  const double base = rate(s, "zorbel", 1);
  std::printf("   %-46s %3s %9s %19s %8s %8s %7s %7s\n", "row", "T", "frames/s", "(min - max)", "vs 1 T=1", "faults/f",
              "csw/f", "sys %");
  for (const char* row :
       {"zorbel", "h5dread", "direct", "libdecode", "zorbeldecode", "zorbelfused", "memcpy", "mapping"}) {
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

void printSummary(const Options& o, const std::vector<SeriesResult>& all) {
  std::printf(
      "\nSummary: frames/s (median of %d repetitions) and ratio to zorbel's single-thread row of the same "
      "series\n",
      o.reps);
  std::printf("%-46s %3s", "row", "T");
  for (const SeriesResult& s : all) std::printf(" %20s", s.key.label().c_str());
  std::printf("\n");
  for (const char* row :
       {"zorbel", "h5dread", "direct", "libdecode", "zorbeldecode", "zorbelfused", "memcpy", "mapping"}) {
    for (int t : o.threads) {
      bool any = false;
      for (const SeriesResult& s : all) any = any || rate(s, row, t) > 0;
      if (!any) continue;
      std::printf("%-46s %3d", rowTitle(row).c_str(), t);
      for (const SeriesResult& s : all) {
        const double r = rate(s, row, t), base = rate(s, "zorbel", 1);
        if (r > 0 && base > 0)
          std::printf(" %11.1f (%5.2fx)", r, r / base);
        else
          std::printf(" %20s", "-");
      }
      std::printf("\n");
    }
  }
  std::printf("%-46s %3s", "plugin_open + plugin_get_header (ms)", "");
  for (const SeriesResult& s : all) std::printf(" %20.1f", 1e3 * s.openHeader.median());
  std::printf("\n");

  std::printf("\nTargets (32-bit series decide; 16-bit beside):\n");
  for (const SeriesResult& s : all) {
    const double z = rate(s, "zorbel", 1);
    if (z <= 0) continue;
    auto check = [&](const char* what, double value, double goal, bool atLeast = true) {
      const bool met = atLeast ? value >= goal : value < goal;
      std::printf("  %-14s %-44s %7.2f  goal %s %5.2f  %s\n", s.key.label().c_str(), what, value, atLeast ? ">=" : "<",
                  goal, met ? "met" : "NOT met");
    };
    if (rate(s, "direct", 1) > 0) check("zorbel T=1 / row 3 T=1 (aim 2.0)", z / rate(s, "direct", 1), 1.6);
    if (rate(s, "h5dread", 1) > 0) check("zorbel T=1 / row 2", z / rate(s, "h5dread", 1), 5.0);
    if (rate(s, "zorbeldecode", 1) > 0) check("zorbel T=1 / row 5", z / rate(s, "zorbeldecode", 1), 0.9);
    if (rate(s, "zorbelfused", 1) > 0) check("zorbel T=1 / row 5f", z / rate(s, "zorbelfused", 1), 0.9);
    for (int t : o.threads) {
      if (t == 1 || rate(s, "zorbel", t) <= 0) continue;
      const std::string scaling = "zorbel T=" + std::to_string(t) + " / zorbel T=1";
      check(scaling.c_str(), rate(s, "zorbel", t) / z, 0.8 * t);
      if (rate(s, "direct", t) > 0) {
        const std::string ahead = "zorbel T=" + std::to_string(t) + " / row 3 T=" + std::to_string(t);
        check(ahead.c_str(), rate(s, "zorbel", t) / rate(s, "direct", t), 1.0);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 6 && std::string(argv[1]) == "--rss-child")
      return rssChild(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    const Options o = parseOptions(argc, argv);
    std::vector<bench::SeriesKey> keys;
    for (int e : o.elementSizes)
      for (bool latest : o.formats) keys.push_back({e, latest, o.frames, o.framesPerFile});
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
    for (size_t i = 0; i < keys.size(); ++i) {
      results.push_back(measureSeries(o, module, keys[i], files[i]));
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
