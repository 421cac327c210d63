// The detector series the frame benchmark reads: diffraction-like frames written once by the
// fixture writer (real libhdf5 and bitshuffle filter) into a cache folder outside the
// repository, and found there again on later runs.
#pragma once

#include <string>
#include <vector>

namespace bench {

constexpr int kColumns = 2068, kRows = 2162;  // 4.47 Mpixel

struct SeriesKey {
  int elementSize = 4;  // 4: u32 pixels, 2: u16 pixels
  bool latest = false;  // false: superblock 0 (earliest bounds); true: latest format
  int frames = 1000;
  int framesPerFile = 100;

  std::string typeName() const { return elementSize == 4 ? "u32" : "u16"; }
  std::string formatName() const { return latest ? "latest" : "earliest"; }
  std::string label() const { return typeName() + " " + formatName(); }
  // Folder name inside the cache: every parameter that changes the files, and the content version.
  std::string folderName() const;
};

struct SeriesFiles {
  std::string master;
  std::vector<std::string> dataFiles;
};

// The cache folder: $ZORBEL_BENCH_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/zorbel-bench.
std::string defaultCacheDir();

// Writes every series of `keys` that the cache lacks, each in its own child process (libhdf5
// holds one lock, so they run side by side only as processes), and returns the files of all.
// A series is written into a temporary folder and renamed into place when complete.
std::vector<SeriesFiles> ensureSeries(const std::string& cacheDir, const std::vector<SeriesKey>& keys);

}  // namespace bench
