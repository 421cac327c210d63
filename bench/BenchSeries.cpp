/*
 * Makes sure that a synthetic detector series exists on disk for each requested key, and returns
 * its file paths. ensureSeries looks for a marker file in the key's folder, forks one child for
 * each folder without it, and waits for the children before it collects any paths. A child fills a
 * temporary folder through writeSeriesInto and renames it to the final name. The writer pulls its
 * values through callbacks into DiffractionContent and MaskContent, which share isGap so that
 * pixels and mask agree on the gaps. Paths are computed by filesIn both when writing and when
 * finding a series; the folder is never listed.
 */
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

#include "SeriesVariants.h"
#include "plugin/SeriesLayout.h"
#include "support/H5Writer.h"

namespace bench {

namespace {

// Raise when the content below changes, so that old cached series are not taken for new ones.
// 2: the virtual master beside the linked one.
constexpr int kContentVersion = 2;
constexpr const char* kVirtualMasterName = "series_virtual_master.h5";
// Independent background realisations; frame f uses background f mod kBackgrounds.
constexpr int kBackgrounds = 16;
constexpr int kSpotsPerFrame = 600;
// Number of draws, not of distinct pixels: a position can be drawn twice or fall into a gap, so a
// mask may show fewer.
constexpr int kMaskedPixels = 300;
// Only the presence of this file counts; its text is not read back.
constexpr const char* kCompleteMarker = "complete";

// Modules of 1030 x 514 pixels with 10 gap columns and 12 gap rows between them.
constexpr int kModuleColumns = 1030, kModuleColumnPitch = 1040;
constexpr int kModuleRows = 514, kModuleRowPitch = 526;

// Columns 0 to 1029 are module, 1030 to 1039 gap, and 1040 starts the next module. With the
// standard 2068 columns the second module is cut off after 1028.
bool isGap(int row, int column) {
  return column % kModuleColumnPitch >= kModuleColumns || row % kModuleRowPitch >= kModuleRows;
}

// Counts as a photon-counting detector records them: a Poisson background of mostly 0 to 3
// counts falling off from the beam centre, three powder rings, Bragg spots that differ from
// frame to frame, and the module gaps at the type's maximum. Frames are built whole, once,
// when the writer first asks for one of their pixels (it asks in frame order).
class DiffractionContent {
 public:
  // The expected background depends on the geometry alone, so it is computed once here and reused
  // for all draws. mean_ and frame_ are sized from pixels_, which must therefore stay declared
  // before them.
  DiffractionContent(int columns, int rows, uint64_t maxValue)
      : columns_(columns),
        rows_(rows),
        pixels_(size_t(columns) * size_t(rows)),
        maxValue_(maxValue),
        mean_(pixels_),
        frame_(pixels_) {
    const double cx = columns * 0.52, cy = rows * 0.48;
    const double ringRadii[] = {310, 555, 780};
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < columns; ++x) {
        const double r = std::hypot(x - cx, y - cy);
        // About 1.27 at the centre (0.6 + 200/300) and 0.8 at a radius of 700.
        double mean = 0.6 + 200.0 / (r + 300.0);
        // Each ring adds 4 counts at its radius and about 2.4 three pixels away from it.
        for (double ring : ringRadii) mean += 4.0 * std::exp(-(r - ring) * (r - ring) / 18.0);
        mean_[size_t(y) * size_t(columns) + size_t(x)] = mean;
      }
    }
    backgrounds_.resize(kBackgrounds);
  }

  // Frames may be asked for in any order, but each change of frame rebuilds the whole image, so
  // switching back and forth between frames is slow. The call changes the shared buffer and must
  // not run in two threads at once.
  uint64_t pixel(int frame, int row, int column) {
    if (frame != currentFrame_) build(frame);
    return frame_[size_t(row) * size_t(columns_) + size_t(column)];
  }

 private:
  // Draws a background on first use and keeps it. The seed depends on the index only, so the
  // result does not depend on which frame came first. At the standard geometry each one takes
  // about 18 MB, all 16 about 286 MB.
  const std::vector<uint32_t>& background(int index) {
    std::vector<uint32_t>& counts = backgrounds_[size_t(index)];
    if (counts.empty()) {
      std::mt19937 rng(2024u + unsigned(index));
      counts.resize(pixels_);
      // The mean differs from pixel to pixel, hence a new distribution for each; the generator
      // runs on through the whole image.
      for (size_t i = 0; i < pixels_; ++i) counts[i] = std::poisson_distribution<uint32_t>(mean_[i])(rng);
    }
    return counts;
  }

  void build(int frame) {
    const std::vector<uint32_t>& base = background(frame % kBackgrounds);
    // Overwrites all that the previous frame left, and widens the counts to 64 bits so that added
    // spots cannot wrap before the final clamp.
    std::copy(base.begin(), base.end(), frame_.begin());
    std::mt19937 rng(7919u * unsigned(frame) + 17u);
    // Spots reach two pixels to each side, so a centre at least three from the edge keeps the
    // writes below inside the frame. The ranges are valid from 7 columns and 7 rows upwards.
    std::uniform_int_distribution<int> px(3, columns_ - 4), py(3, rows_ - 4);
    std::uniform_real_distribution<double> peak(20.0, 20000.0);
    for (int spot = 0; spot < kSpotsPerFrame; ++spot) {
      const int sx = px(rng), sy = py(rng);
      const double height = peak(rng);
      // A 5 x 5 patch, added to what is there so that overlapping spots sum up. A height of 1000
      // gives 1000 in the centre, 513 beside it and 4 in the corners.
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          frame_[size_t(sy + dy) * size_t(columns_) + size_t(sx + dx)] +=
              static_cast<uint64_t>(height * std::exp(-(dx * dx + dy * dy) / 1.5));
    }
    // Must follow the spots, which can spill into a gap: here the gap value replaces whatever they
    // added.
    for (int y = 0; y < rows_; ++y)
      for (int x = 0; x < columns_; ++x)
        if (isGap(y, x)) frame_[size_t(y) * size_t(columns_) + size_t(x)] = maxValue_;
    // With u8 pixels a strong spot ends at 255, the same value as a gap; only the mask tells the
    // two apart.
    for (uint64_t& c : frame_) c = std::min(c, maxValue_);
    currentFrame_ = frame;
  }

  int columns_, rows_;
  size_t pixels_;
  uint64_t maxValue_;
  std::vector<double> mean_;
  // An empty inner vector means that this background has not been drawn yet.
  std::vector<std::vector<uint32_t>> backgrounds_;
  std::vector<uint64_t> frame_;
  // Matches no frame of a series, so the first call of pixel builds one.
  int currentFrame_ = -1;
};

// Stored mask values: 1 (gap) in the module gaps, 2 (dead) or 8 (noisy) at a few fixed pixels.
class MaskContent {
 public:
  MaskContent(int columns, int rows) : columns_(columns), flags_(size_t(columns) * size_t(rows), 0) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<size_t> where(0, flags_.size() - 1);
    // Every third draw is noisy, the others dead: 100 and 200 of the 300. A later draw on the same
    // pixel replaces the earlier one.
    for (int i = 0; i < kMaskedPixels; ++i) flags_[where(rng)] = i % 3 == 0 ? 8 : 2;
  }
  uint64_t value(int row, int column) const {
    // Tested first, so a flag that was drawn inside a gap never shows.
    if (isGap(row, column)) return 1;
    return flags_[size_t(row) * size_t(columns_) + size_t(column)];
  }

 private:
  int columns_;
  std::vector<uint8_t> flags_;
};

fixture::Filter writerFilter(Codec codec) {
  switch (codec) {
    case Codec::BitshuffleLz4: return fixture::Filter::Bitshuffle;
    case Codec::Lz4: return fixture::Filter::Lz4;
    case Codec::Deflate: return fixture::Filter::Deflate;
    case Codec::ShuffleDeflate: return fixture::Filter::ShuffleDeflate;
    case Codec::Zstd: return fixture::Filter::Zstd;
    case Codec::Szip: return fixture::Filter::Szip;
    case Codec::Nbit: return fixture::Filter::Nbit;
    case Codec::ScaleOffset: return fixture::Filter::ScaleOffset;
    case Codec::Bzip2: return fixture::Filter::Bzip2;
    case Codec::Blosc: return fixture::Filter::BloscLz4;
    case Codec::Zfp: return fixture::Filter::ZfpReversible;
    case Codec::Lzo: return fixture::Filter::Lzo;
    case Codec::Jpeg: return fixture::Filter::Jpeg;
    case Codec::None:
    case Codec::BitshuffleZstd: break;  // bitshuffle+zstd chunks are written afterwards
  }
  return fixture::Filter::None;
}

fixture::ElementType pixelType(int elementSize) {
  switch (elementSize) {
    case 1: return fixture::u8();
    case 2: return fixture::u16();
    case 4: return fixture::u32();
    default: throw std::invalid_argument("the benchmark writes 8-, 16- and 32-bit frames only");
  }
}

// Derives the names from the key without touching the disk. Data files count from 1, and the last
// may be partly filled: 250 frames at 100 per file give three names. framesPerFile must be
// positive, or the loop does not advance.
SeriesFiles filesIn(const std::string& dir, const SeriesKey& key) {
  SeriesFiles files{dir + "/series_master.h5", dir + "/" + kVirtualMasterName, {}};
  for (int first = 0, number = 1; first < key.frames; first += key.framesPerFile, ++number)
    files.dataFiles.push_back(dir + "/" + zorbel::series::dataFileName(static_cast<uint64_t>(number)));
  return files;
}

void writeSeriesInto(const std::string& dir, const SeriesKey& key) {
  fixture::SeriesOptions series;
  series.format = key.latest ? fixture::Format::Latest : fixture::Format::Earliest;
  series.dataFormat = series.format;
  series.nx = key.columns;
  series.ny = key.rows;
  series.frames = key.frames;
  series.framesPerFile = key.framesPerFile;
  series.pixelType = pixelType(key.elementSize);
  series.filter = writerFilter(key.codec);
  // The largest value of the pixel type, for example 65535 for 2 bytes. pixelType has already
  // refused other sizes, which keeps the shift at 32 bits or less.
  auto content =
      std::make_shared<DiffractionContent>(key.columns, key.rows, (uint64_t{1} << (8 * key.elementSize)) - 1);
  // The shared pointer is captured by value: copies of the callback keep the content alive and
  // share its one built frame.
  series.pixel = [content](int frame, int row, int column) { return content->pixel(frame, row, column); };
  auto mask = std::make_shared<MaskContent>(key.columns, key.rows);
  series.mask = [mask](int row, int column) { return mask->value(row, column); };
  const SeriesFiles files = filesIn(dir, key);
  if (key.codec == Codec::BitshuffleZstd) {
    // writerFilter has no counterpart for this codec, so the writer runs without frame data and
    // the chunks follow in a second step.
    series.frameStorage.writeData = false;
    fixture::writeSeries(dir, series);
    writeBitshuffleZstdDataFiles(series, files.dataFiles);
  } else {
    fixture::writeSeries(dir, series);
  }
  writeVirtualMaster(files.master, files.virtualMaster, series);
}

// Trusts the marker alone and does not look at the data files, so a folder damaged later still
// counts as complete.
bool complete(const std::string& dir) { return std::filesystem::exists(dir + "/" + kCompleteMarker); }

// In a child process: writes the series into dir.tmp.<pid>, marks it complete, renames it.
[[noreturn]] void generateAndExit(const std::string& dir, const SeriesKey& key) {
  // The process id keeps two runs that write the same key apart. The folder is a sibling of the
  // final one, so the rename stays within one file system.
  const std::string temporary = dir + ".tmp." + std::to_string(getpid());
  int status = 0;
  try {
    const auto start = std::chrono::steady_clock::now();
    std::filesystem::remove_all(temporary);
    std::filesystem::create_directories(temporary);
    writeSeriesInto(temporary, key);
    // The unnamed stream is closed at the end of this statement, so the marker is written out
    // before the rename. It comes after the series, so an interrupted run leaves no marker.
    std::ofstream(temporary + "/" + kCompleteMarker) << "written by frame_bench\n";
    // A rename cannot replace a folder that has content, so an incomplete one of the same name
    // goes first.
    std::filesystem::remove_all(dir);
    std::filesystem::rename(temporary, dir);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("wrote %s series (%d frames) in %.0f s: %s\n", key.label().c_str(), key.frames, seconds, dir.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "writing the %s series failed: %s\n", key.label().c_str(), error.what());
    // The overload with an error code does not throw, so a failed clean-up cannot escape from this
    // handler.
    std::error_code ignored;
    std::filesystem::remove_all(temporary, ignored);
    status = 1;
  }
  // _exit runs no exit handlers inherited from the parent and does not flush stdio, so the
  // messages are flushed by hand.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

// folderName builds on these names: changing one other than "bslz4" makes the cached series of
// that codec unfindable, and they are written again.
const char* codecName(Codec codec) {
  switch (codec) {
    case Codec::BitshuffleLz4: return "bslz4";
    case Codec::Lz4: return "lz4";
    case Codec::None: return "none";
    case Codec::Deflate: return "deflate";
    case Codec::ShuffleDeflate: return "shuf-deflate";
    case Codec::Zstd: return "zstd";
    case Codec::BitshuffleZstd: return "bszstd";
    case Codec::Szip: return "szip";
    case Codec::Nbit: return "nbit";
    case Codec::ScaleOffset: return "scaleoffset";
    case Codec::Bzip2: return "bzip2";
    case Codec::Blosc: return "blosc";
    case Codec::Zfp: return "zfp";
    case Codec::Lzo: return "lzo";
    case Codec::Jpeg: return "jpeg";
  }
  return "?";
}

std::string SeriesKey::label() const {
  std::string text = std::string(codecName(codec)) + " " + typeName() + " " + formatName();
  if (!standardGeometry()) text += " " + std::to_string(columns) + "x" + std::to_string(rows);
  return text;
}

// The default key gives "frames-v2-u32-earliest-2068x2162-n1000-p100". The default codec adds
// nothing to the name; with Lz4, "lz4-" stands before "u32".
std::string SeriesKey::folderName() const {
  const std::string compression = codec == Codec::BitshuffleLz4 ? "" : std::string(codecName(codec)) + "-";
  return "frames-v" + std::to_string(kContentVersion) + "-" + compression + typeName() + "-" + formatName() + "-" +
         std::to_string(columns) + "x" + std::to_string(rows) + "-n" + std::to_string(frames) + "-p" +
         std::to_string(framesPerFile);
}

std::string defaultCacheDir() {
  // A variable that is set but empty counts as unset, here and for the two below.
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
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    // Does not return, so only the parent goes on with the loop.
    if (child == 0) generateAndExit(dir, key);
    children.push_back(child);
  }
  bool failed = false;
  for (const pid_t child : children) {
    int status = 0;
    // A child killed by a signal counts as failed too. The loop still waits for the rest, so their
    // finished series stay in the cache for the next run.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
  }
  if (failed) throw std::runtime_error("writing a benchmark series failed");
  std::vector<SeriesFiles> files;
  // A second pass over all keys, cached or new, so the result has the order of `keys`.
  for (const SeriesKey& key : keys) {
    const std::string dir = cacheDir + "/" + key.folderName();
    if (!complete(dir)) throw std::runtime_error("series missing after writing: " + dir);
    files.push_back(filesIn(dir, key));
  }
  return files;
}

}  // namespace bench
