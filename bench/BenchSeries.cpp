#include "BenchSeries.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "plugin/SeriesLayout.h"
#include "support/H5Writer.h"

namespace bench {

namespace {

constexpr size_t kPixels = size_t{kColumns} * kRows;
// Raise when the content below changes, so that old cached series are not taken for new ones.
constexpr int kContentVersion = 1;
// Independent background realisations; frame f uses background f mod kBackgrounds.
constexpr int kBackgrounds = 16;
constexpr int kSpotsPerFrame = 600;
constexpr int kMaskedPixels = 300;
constexpr const char* kCompleteMarker = "complete";

// Modules of 1030 x 514 pixels with 10 gap columns and 12 gap rows between them.
constexpr int kModuleColumns = 1030, kModuleColumnPitch = 1040;
constexpr int kModuleRows = 514, kModuleRowPitch = 526;

bool isGap(int row, int column) {
  return column % kModuleColumnPitch >= kModuleColumns || row % kModuleRowPitch >= kModuleRows;
}

// Counts as a photon-counting detector records them: a Poisson background of mostly 0 to 3
// counts falling off from the beam centre, three powder rings, Bragg spots that differ from
// frame to frame, and the module gaps at the type's maximum. Frames are built whole, once,
// when the writer first asks for one of their pixels (it asks in frame order).
class DiffractionContent {
 public:
  explicit DiffractionContent(uint64_t maxValue) : maxValue_(maxValue), mean_(kPixels), frame_(kPixels) {
    const double cx = kColumns * 0.52, cy = kRows * 0.48;
    const double ringRadii[] = {310, 555, 780};
    for (int y = 0; y < kRows; ++y) {
      for (int x = 0; x < kColumns; ++x) {
        const double r = std::hypot(x - cx, y - cy);
        double mean = 0.6 + 200.0 / (r + 300.0);
        for (double ring : ringRadii) mean += 4.0 * std::exp(-(r - ring) * (r - ring) / 18.0);
        mean_[size_t(y) * kColumns + size_t(x)] = mean;
      }
    }
    backgrounds_.resize(kBackgrounds);
  }

  uint64_t pixel(int frame, int row, int column) {
    if (frame != currentFrame_) build(frame);
    return frame_[size_t(row) * kColumns + size_t(column)];
  }

 private:
  const std::vector<uint32_t>& background(int index) {
    std::vector<uint32_t>& counts = backgrounds_[size_t(index)];
    if (counts.empty()) {
      std::mt19937 rng(2024u + unsigned(index));
      counts.resize(kPixels);
      for (size_t i = 0; i < kPixels; ++i) counts[i] = std::poisson_distribution<uint32_t>(mean_[i])(rng);
    }
    return counts;
  }

  void build(int frame) {
    const std::vector<uint32_t>& base = background(frame % kBackgrounds);
    std::copy(base.begin(), base.end(), frame_.begin());
    std::mt19937 rng(7919u * unsigned(frame) + 17u);
    std::uniform_int_distribution<int> px(3, kColumns - 4), py(3, kRows - 4);
    std::uniform_real_distribution<double> peak(20.0, 20000.0);
    for (int spot = 0; spot < kSpotsPerFrame; ++spot) {
      const int sx = px(rng), sy = py(rng);
      const double height = peak(rng);
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          frame_[size_t(sy + dy) * kColumns + size_t(sx + dx)] +=
              static_cast<uint64_t>(height * std::exp(-(dx * dx + dy * dy) / 1.5));
    }
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < kColumns; ++x)
        if (isGap(y, x)) frame_[size_t(y) * kColumns + size_t(x)] = maxValue_;
    for (uint64_t& c : frame_) c = std::min(c, maxValue_);
    currentFrame_ = frame;
  }

  uint64_t maxValue_;
  std::vector<double> mean_;
  std::vector<std::vector<uint32_t>> backgrounds_;
  std::vector<uint64_t> frame_;
  int currentFrame_ = -1;
};

// Stored mask values: 1 (gap) in the module gaps, 2 (dead) or 8 (noisy) at a few fixed pixels.
class MaskContent {
 public:
  MaskContent() : flags_(kPixels, 0) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<size_t> where(0, kPixels - 1);
    for (int i = 0; i < kMaskedPixels; ++i) flags_[where(rng)] = i % 3 == 0 ? 8 : 2;
  }
  uint64_t value(int row, int column) const {
    if (isGap(row, column)) return 1;
    return flags_[size_t(row) * kColumns + size_t(column)];
  }

 private:
  std::vector<uint8_t> flags_;
};

void writeSeriesInto(const std::string& dir, const SeriesKey& key) {
  fixture::SeriesOptions series;
  series.format = key.latest ? fixture::Format::Latest : fixture::Format::Earliest;
  series.dataFormat = series.format;
  series.nx = kColumns;
  series.ny = kRows;
  series.frames = key.frames;
  series.framesPerFile = key.framesPerFile;
  series.pixelType = key.elementSize == 4 ? fixture::u32() : fixture::u16();
  series.filter = fixture::Filter::Bitshuffle;
  auto content = std::make_shared<DiffractionContent>(key.elementSize == 4 ? 0xFFFFFFFFull : 0xFFFFull);
  series.pixel = [content](int frame, int row, int column) { return content->pixel(frame, row, column); };
  auto mask = std::make_shared<MaskContent>();
  series.mask = [mask](int row, int column) { return mask->value(row, column); };
  fixture::writeSeries(dir, series);
}

SeriesFiles filesIn(const std::string& dir, const SeriesKey& key) {
  SeriesFiles files{dir + "/series_master.h5", {}};
  for (int first = 0, number = 1; first < key.frames; first += key.framesPerFile, ++number)
    files.dataFiles.push_back(dir + "/" + zorbel::series::dataFileName(static_cast<uint64_t>(number)));
  return files;
}

bool complete(const std::string& dir) { return std::filesystem::exists(dir + "/" + kCompleteMarker); }

// In a child process: writes the series into dir.tmp.<pid>, marks it complete, renames it.
[[noreturn]] void generateAndExit(const std::string& dir, const SeriesKey& key) {
  const std::string temporary = dir + ".tmp." + std::to_string(getpid());
  int status = 0;
  try {
    const auto start = std::chrono::steady_clock::now();
    std::filesystem::remove_all(temporary);
    std::filesystem::create_directories(temporary);
    writeSeriesInto(temporary, key);
    std::ofstream(temporary + "/" + kCompleteMarker) << "written by frame_bench\n";
    std::filesystem::remove_all(dir);
    std::filesystem::rename(temporary, dir);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("wrote %s series (%d frames) in %.0f s: %s\n", key.label().c_str(), key.frames, seconds, dir.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "writing the %s series failed: %s\n", key.label().c_str(), error.what());
    std::error_code ignored;
    std::filesystem::remove_all(temporary, ignored);
    status = 1;
  }
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

std::string SeriesKey::folderName() const {
  return "frames-v" + std::to_string(kContentVersion) + "-" + typeName() + "-" + formatName() + "-" +
         std::to_string(kColumns) + "x" + std::to_string(kRows) + "-n" + std::to_string(frames) + "-p" +
         std::to_string(framesPerFile);
}

std::string defaultCacheDir() {
  if (const char* own = std::getenv("ZORBEL_BENCH_CACHE"); own && *own) return own;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) return std::string(xdg) + "/zorbel-bench";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.cache/zorbel-bench";
  throw std::runtime_error("no cache folder: set ZORBEL_BENCH_CACHE, XDG_CACHE_HOME or HOME");
}

std::vector<SeriesFiles> ensureSeries(const std::string& cacheDir, const std::vector<SeriesKey>& keys) {
  std::filesystem::create_directories(cacheDir);
  std::vector<pid_t> children;
  for (const SeriesKey& key : keys) {
    const std::string dir = cacheDir + "/" + key.folderName();
    if (complete(dir)) continue;
    std::printf("writing the %s series (%d frames; about a minute per 1000 frames) into %s\n", key.label().c_str(),
                key.frames, dir.c_str());
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) generateAndExit(dir, key);
    children.push_back(child);
  }
  bool failed = false;
  for (const pid_t child : children) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
  }
  if (failed) throw std::runtime_error("writing a benchmark series failed");
  std::vector<SeriesFiles> files;
  for (const SeriesKey& key : keys) {
    const std::string dir = cacheDir + "/" + key.folderName();
    if (!complete(dir)) throw std::runtime_error("series missing after writing: " + dir);
    files.push_back(filesIn(dir, key));
  }
  return files;
}

}  // namespace bench
