// Decoder benchmark on realistic frames: 2068 x 2162 sparse diffraction-like counts, 32- and
// 16-bit, compressed by the real bitshuffle library (block size 0 = its default) and framed
// with the 12-byte header the HDF5 filter writes. Measures, on one core and in memory:
//   chunk/zorbel_<path>   bshufUncompressLz4's block loop with each transform this CPU runs
//                         (scalar, SSE2, AVX2, AVX-512, AVX-512 with GFNI)
//   chunk/library         the library's whole-chunk bshuf_decompress_lz4
//   transform/zorbel_<path>, transform/library   the inverse transform alone over the same
//                         already LZ4-decoded blocks (bshuf_untrans_bit_elem for the library)
//   lz4_blocks_only       the LZ4 block decodes of the chunk without any transform
//   memcpy                a copy of the output size: the bandwidth ceiling
//   deflate/libdeflate, deflate/zlib   the frame as a zlib stream (deflate filter, level 4),
//                         inflated by deflateDecode (libdeflate) and by zlib's uncompress
// and prints a summary table of ratios against the library at the end.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compression/BitUntranspose.h"
#include "compression/BitshuffleLz4.h"
#include "compression/DeflateDecode.h"
#include "support/BitshuffleLibrary.h"

namespace {

using zorbel::bitshuffle::UntransposePath;

constexpr int kColumns = 2068, kRows = 2162;  // 4.47 Mpixel
constexpr size_t kPixels = size_t{kColumns} * kRows;

const fixture::BitshuffleLibrary& library() { return fixture::BitshuffleLibrary::get(ZORBEL_HDF5_PLUGIN_DIR); }

// Counts as a photon-counting detector records them: Poisson background of mostly 0..3, a few
// powder rings, Bragg spots, and module gaps at the type's maximum.
std::vector<uint64_t> diffractionCounts(uint64_t maxValue) {
  std::mt19937 rng(2024);
  std::vector<uint64_t> counts(kPixels);
  const double cx = kColumns * 0.52, cy = kRows * 0.48;
  const double ringRadii[] = {310, 555, 780};
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kColumns; ++x) {
      const double r = std::hypot(x - cx, y - cy);
      double mean = 0.6 + 200.0 / (r + 300.0);  // background falling off from the beam
      for (double ring : ringRadii) mean += 4.0 * std::exp(-(r - ring) * (r - ring) / 18.0);
      counts[size_t(y) * kColumns + size_t(x)] = std::poisson_distribution<uint64_t>(mean)(rng);
    }
  }
  std::uniform_int_distribution<int> px(3, kColumns - 4), py(3, kRows - 4);
  std::uniform_real_distribution<double> peak(20.0, 20000.0);
  for (int spot = 0; spot < 600; ++spot) {
    const int sx = px(rng), sy = py(rng);
    const double height = peak(rng);
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        counts[size_t(sy + dy) * kColumns + size_t(sx + dx)] +=
            static_cast<uint64_t>(height * std::exp(-(dx * dx + dy * dy) / 1.5));
      }
    }
  }
  // Modules of 514 x 1030 pixels, 10 gap columns and 12 gap rows between them.
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kColumns; ++x) {
      if (x % 1040 >= 1030 || y % 526 >= 514) counts[size_t(y) * kColumns + size_t(x)] = maxValue;
    }
  }
  for (uint64_t& c : counts) c = std::min(c, maxValue);
  return counts;
}

struct Frame {
  const char* type;
  size_t e = 0;
  std::vector<char> data;    // the little-endian pixels
  std::vector<char> chunk;   // as the HDF5 filter stores it
  std::vector<char> planes;  // every block LZ4-decoded but still transposed, at its element offset
  struct Block {
    size_t offset, elements;
  };
  std::vector<Block> blocks;
};

Frame makeFrame(const char* type, size_t e) {
  Frame f{type, e, {}, {}, {}, {}};
  const std::vector<uint64_t> counts = diffractionCounts(e == 4 ? 0xFFFFFFFFu : 0xFFFFu);
  f.data.resize(kPixels * e);
  for (size_t i = 0; i < kPixels; ++i) std::memcpy(&f.data[i * e], &counts[i], e);  // little-endian host
  f.chunk = library().chunk(f.data, e, 0, library().filterHeaderBlockBytes(e, 0));

  // The transposed blocks, for the transform-only measurements.
  const size_t perBlock = library().defaultBlockSize(e);
  f.planes.assign(f.data.size(), 0);
  size_t pos = 12;
  for (size_t element = 0; element + 8 <= kPixels;) {
    const size_t count = std::min(perBlock, (kPixels - element) / 8 * 8);
    uint32_t c = 0;
    for (int k = 0; k < 4; ++k) c = (c << 8) | static_cast<unsigned char>(f.chunk[pos + size_t(k)]);
    const int got = LZ4_decompress_safe(&f.chunk[pos + 4], &f.planes[element * e], int(c), int(count * e));
    if (got != int(count * e)) throw std::runtime_error("cannot decode the benchmark's own chunk");
    f.blocks.push_back({element * e, count});
    pos += 4 + c;
    element += count;
  }
  return f;
}

void setRates(benchmark::State& state, size_t bytes) {
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["GB/s"] = benchmark::Counter(iterations * double(bytes) / 1e9, benchmark::Counter::kIsRate);
  state.counters["frames/s"] = benchmark::Counter(iterations, benchmark::Counter::kIsRate);
}

void checkEqual(const Frame& f, const std::vector<char>& out, const std::string& what) {
  if (!std::equal(f.data.begin(), f.data.end(), out.begin())) {
    throw std::runtime_error(what + " decoded " + f.type + " wrongly");
  }
}

// The transform alone with input and output in cache: the first kCachedBytes of the frame's
// blocks, over and over. Rates are scaled to a whole frame so they compare with the rest.
constexpr size_t kCachedBytes = 128 * 1024;
template <class Transform>
void transformCached(benchmark::State& state, const Frame& f, Transform transform) {
  std::vector<char> out(kCachedBytes);
  size_t blocks = 0;
  while (blocks < f.blocks.size() && f.blocks[blocks].offset + f.blocks[blocks].elements * f.e <= kCachedBytes)
    ++blocks;
  for (auto _ : state) {
    for (size_t i = 0; i < blocks; ++i) {
      const Frame::Block& b = f.blocks[i];
      transform(&f.planes[b.offset], &out[b.offset], b.elements);
    }
    benchmark::ClobberMemory();
  }
  if (!std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(f.blocks[blocks].offset), f.data.begin())) {
    throw std::runtime_error("cached transform decoded wrongly");
  }
  const size_t bytes = f.blocks[blocks].offset;
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["GB/s"] = benchmark::Counter(iterations * double(bytes) / 1e9, benchmark::Counter::kIsRate);
  // Frames per second at this speed: the time of one pass scaled to the whole frame.
  state.counters["frames/s"] =
      benchmark::Counter(iterations * double(bytes) / double(f.data.size()), benchmark::Counter::kIsRate);
}

void registerFrame(const Frame& f) {
  const std::string t = f.type;
  for (UntransposePath path : zorbel::bitshuffle::kAllPaths) {
    const auto fn = zorbel::bitshuffle::untransposeFunction(path);
    if (fn == nullptr) continue;
    const std::string name = std::string("zorbel_") + pathName(path);
    benchmark::RegisterBenchmark((t + "/chunk/" + name).c_str(), [&f, fn, name](benchmark::State& state) {
      std::vector<char> out(f.data.size());
      for (auto _ : state) {
        size_t room = out.size();
        benchmark::DoNotOptimize(
            zorbel::bitshuffle::uncompressLz4With(fn, f.chunk.data(), f.chunk.size(), out.data(), room, f.e));
        benchmark::ClobberMemory();
      }
      checkEqual(f, out, name);
      setRates(state, f.data.size());
    });
    benchmark::RegisterBenchmark((t + "/transform_cached/" + name).c_str(), [&f, fn](benchmark::State& state) {
      transformCached(state, f, [fn, &f](const char* in, char* out, size_t n) { fn(in, out, n, f.e); });
    });
    benchmark::RegisterBenchmark((t + "/transform/" + name).c_str(), [&f, fn, name](benchmark::State& state) {
      std::vector<char> out(f.data.size());
      std::memcpy(out.data(), f.data.data(), out.size());  // the plain tail, which no transform writes
      for (auto _ : state) {
        for (const Frame::Block& b : f.blocks) fn(&f.planes[b.offset], &out[b.offset], b.elements, f.e);
        benchmark::ClobberMemory();
      }
      checkEqual(f, out, name + " transform");
      setRates(state, f.data.size());
    });
  }
  benchmark::RegisterBenchmark((t + "/chunk/library").c_str(), [&f](benchmark::State& state) {
    std::vector<char> out(f.data.size());
    for (auto _ : state) {
      benchmark::DoNotOptimize(library().decompressLz4(f.chunk.data() + 12, out.data(), kPixels, f.e, 0));
      benchmark::ClobberMemory();
    }
    checkEqual(f, out, "bshuf_decompress_lz4");
    setRates(state, f.data.size());
  });
  benchmark::RegisterBenchmark((t + "/transform/library").c_str(), [&f](benchmark::State& state) {
    std::vector<char> out(f.data.size());
    std::memcpy(out.data(), f.data.data(), out.size());
    for (auto _ : state) {
      for (const Frame::Block& b : f.blocks)
        library().untransBitElem(&f.planes[b.offset], &out[b.offset], b.elements, f.e);
      benchmark::ClobberMemory();
    }
    checkEqual(f, out, "bshuf_untrans_bit_elem");
    setRates(state, f.data.size());
  });
  benchmark::RegisterBenchmark((t + "/transform_cached/library").c_str(), [&f](benchmark::State& state) {
    transformCached(state, f, [&f](const char* in, char* out, size_t n) { library().untransBitElem(in, out, n, f.e); });
  });
  benchmark::RegisterBenchmark((t + "/lz4_blocks_only").c_str(), [&f](benchmark::State& state) {
    std::vector<char> scratch(f.blocks.front().elements * f.e);
    for (auto _ : state) {
      size_t pos = 12;
      for (const Frame::Block& b : f.blocks) {
        uint32_t c = 0;
        for (int k = 0; k < 4; ++k) c = (c << 8) | static_cast<unsigned char>(f.chunk[pos + size_t(k)]);
        benchmark::DoNotOptimize(LZ4_decompress_safe(&f.chunk[pos + 4], scratch.data(), int(c), int(b.elements * f.e)));
        pos += 4 + c;
      }
      benchmark::ClobberMemory();
    }
    setRates(state, f.data.size());
  });
  // The frame as the deflate filter stores it, made once and shared by both inflaters.
  auto zlibStream = std::make_shared<std::vector<char>>();
  {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(4);
    zlibStream->resize(libdeflate_zlib_compress_bound(compressor, f.data.size()));
    zlibStream->resize(
        libdeflate_zlib_compress(compressor, f.data.data(), f.data.size(), zlibStream->data(), zlibStream->size()));
    libdeflate_free_compressor(compressor);
  }
  benchmark::RegisterBenchmark((t + "/deflate/libdeflate").c_str(), [&f, zlibStream](benchmark::State& state) {
    std::vector<char> out(f.data.size());
    for (auto _ : state) {
      size_t room = out.size();
      benchmark::DoNotOptimize(zorbel::deflateDecode(zlibStream->data(), zlibStream->size(), out.data(), room));
      benchmark::ClobberMemory();
    }
    checkEqual(f, out, "deflateDecode");
    setRates(state, f.data.size());
  });
  benchmark::RegisterBenchmark((t + "/deflate/zlib").c_str(), [&f, zlibStream](benchmark::State& state) {
    std::vector<char> out(f.data.size());
    for (auto _ : state) {
      uLongf room = out.size();
      benchmark::DoNotOptimize(uncompress(reinterpret_cast<Bytef*>(out.data()), &room,
                                          reinterpret_cast<const Bytef*>(zlibStream->data()), zlibStream->size()));
      benchmark::ClobberMemory();
    }
    checkEqual(f, out, "zlib uncompress");
    setRates(state, f.data.size());
  });
  benchmark::RegisterBenchmark((t + "/memcpy").c_str(), [&f](benchmark::State& state) {
    std::vector<char> out(f.data.size());
    for (auto _ : state) {
      std::memcpy(out.data(), f.data.data(), out.size());
      benchmark::ClobberMemory();
    }
    setRates(state, f.data.size());
  });
}

// Keeps the time per frame (from the frames/s counter) of every benchmark for the summary: the
// median aggregate when repetitions were asked for, else the median of the runs seen.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto frames = run.counters.find("frames/s");
      if (run.error_occurred || frames == run.counters.end() || frames->second.value <= 0) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration) seconds_[name].push_back(1.0 / frames->second.value);
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        median_[name] = 1.0 / frames->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds per frame, or 0 when the benchmark did not run.
  double time(const std::string& name) const {
    if (auto m = median_.find(name); m != median_.end()) return m->second;
    auto it = seconds_.find(name);
    if (it == seconds_.end()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> seconds_;
  std::map<std::string, double> median_;
};

void printSummary(const SummaryReporter& r, const std::vector<Frame>& frames) {
  std::printf(
      "\nSummary (median of repetitions; ms per 2068 x 2162 frame, GB/s of output, speed-up = library time / zorbel "
      "time;\n"
      "transform_cached: %zu KiB of blocks in cache, scaled to a frame)\n",
      kCachedBytes / 1024);
  std::printf("%-6s %-38s %9s %8s %9s %9s\n", "type", "benchmark", "ms", "GB/s", "frames/s", "speed-up");
  for (const Frame& f : frames) {
    const std::string t = f.type;
    const double libChunk = r.time(t + "/chunk/library"), libTransform = r.time(t + "/transform/library");
    auto row = [&](const std::string& name, double reference) {
      const double s = r.time(t + "/" + name);
      if (s <= 0) return;
      std::printf("%-6s %-38s %9.3f %8.2f %9.1f", f.type, name.c_str(), s * 1e3, double(f.data.size()) / s / 1e9,
                  1 / s);
      if (reference > 0) std::printf(" %8.2fx", reference / s);
      std::printf("\n");
    };
    const double libCached = r.time(t + "/transform_cached/library");
    for (const char* kind : {"transform_cached", "transform", "chunk"}) {
      const std::string k = kind;
      const double reference = k == "chunk" ? libChunk : k == "transform" ? libTransform : libCached;
      row(std::string(kind) + "/library", reference);
      for (const auto path : zorbel::bitshuffle::kAllPaths)
        row(std::string(kind) + "/zorbel_" + pathName(path), reference);
    }
    row("lz4_blocks_only", 0);
    row("memcpy", 0);
    const std::string fastest = pathName(zorbel::bitshuffle::fastestPath());
    const double scalar = r.time(t + "/chunk/zorbel_scalar"), best = r.time(t + "/chunk/zorbel_" + fastest);
    const double scalarT = r.time(t + "/transform/zorbel_scalar"), bestT = r.time(t + "/transform/zorbel_" + fastest);
    const double scalarC = r.time(t + "/transform_cached/zorbel_scalar"),
                 bestC = r.time(t + "/transform_cached/zorbel_" + fastest);
    if (scalar > 0 && best > 0) {
      std::printf("%-6s scalar / %s time: whole chunk %.2fx, transform %.2fx, cached transform %.2fx\n", f.type,
                  fastest.c_str(), scalar / best, scalarT / bestT, scalarC / bestC);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<Frame> frames;
  frames.reserve(2);
  frames.push_back(makeFrame("u32", 4));
  frames.push_back(makeFrame("u16", 2));
  for (const Frame& f : frames) {
    std::printf("%s frame: %zu bytes, chunk %zu bytes (ratio %.1f), %zu blocks\n", f.type, f.data.size(),
                f.chunk.size(), double(f.data.size()) / double(f.chunk.size()), f.blocks.size());
    registerFrame(f);
  }
  std::printf("fastest path on this CPU: %s\n", pathName(zorbel::bitshuffle::fastestPath()));
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printSummary(reporter, frames);
  benchmark::Shutdown();
  return 0;
}
