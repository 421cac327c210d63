// The detector series the frame benchmark reads: diffraction-like frames written once by the
// fixture writer (real libhdf5 and its filters) into a cache folder outside the repository, and
// found there again on later runs. Beside each linked master lies a virtual one over the same
// data files.
#pragma once

#include <string>
#include <vector>

namespace bench {

constexpr int kColumns = 2068, kRows = 2162;  // 4.47 Mpixel

// How the frames' chunks are compressed.
// The filters of other writers: szip, n-bit (13 of 16 bits: Nbit is for u16), scale-offset,
// bzip2, blosc (LZ4 inner compressor with byte shuffle), zfp (reversible), LZO, JPEG (Jpeg is
// for u8).
enum class Codec {
  BitshuffleLz4,
  Lz4,
  None,
  Deflate,
  ShuffleDeflate,
  Zstd,
  BitshuffleZstd,
  Szip,
  Nbit,
  ScaleOffset,
  Bzip2,
  Blosc,
  Zfp,
  Lzo,
  Jpeg
};
// "bslz4", "lz4", "none", "deflate", "shuf-deflate", "zstd", "bszstd", "szip", "nbit",
// "scaleoffset", "bzip2", "blosc", "zfp", "lzo", "jpeg".
const char* codecName(Codec codec);

struct SeriesKey {
  Codec codec = Codec::BitshuffleLz4;
  int elementSize = 4;  // 4: u32 pixels, 2: u16 pixels, 1: u8 pixels
  bool latest = false;  // false: superblock 0 (earliest bounds); true: latest format
  int frames = 1000;
  int framesPerFile = 100;
  int columns = kColumns, rows = kRows;

  std::string typeName() const { return "u" + std::to_string(8 * elementSize); }
  std::string formatName() const { return latest ? "latest" : "earliest"; }
  bool standardGeometry() const { return columns == kColumns && rows == kRows; }
  // "bslz4 u32 earliest", with the geometry when it is not the standard one.
  std::string label() const;
  // Folder name inside the cache: every parameter that changes the files, and the content version.
  std::string folderName() const;
};

struct SeriesFiles {
  std::string master;         // frames through external links, /entry/data/data_NNNNNN
  std::string virtualMaster;  // frames as one virtual dataset, /entry/data/data, one mapping per data file
  std::vector<std::string> dataFiles;
};

// The cache folder: $ZORBEL_BENCH_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/zorbel-bench.
std::string defaultCacheDir();

// Writes every series of `keys` that the cache lacks, each in its own child process (libhdf5
// holds one lock, so they run side by side only as processes), and returns the files of all.
// A series is written into a temporary folder and renamed into place when complete.
std::vector<SeriesFiles> ensureSeries(const std::string& cacheDir, const std::vector<SeriesKey>& keys);

}  // namespace bench
