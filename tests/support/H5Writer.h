// Test support: writes HDF5 files with the real libhdf5 (and the real LZ4 and
// bitshuffle filter plugins), and reads them back through libhdf5 as the oracle.
// Everything here is for tests, tools and benchmarks only; the module never links it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

// Library-version bounds, which decide the format generation libhdf5 writes.
enum class Format {
  Earliest,  // (earliest, latest): superblock 0, symbol-table groups, v1 B-tree chunk index
  V108,      // (v108, v108): superblock 2, link-message groups, v1 B-tree chunk index
  Latest,    // (latest, latest): superblock 3, layout v4 (fixed/extensible array, v2 B-tree, single, implicit)
};
const char* formatName(Format format);
inline const std::vector<Format> kAllFormats = {Format::Earliest, Format::V108, Format::Latest};

enum class Filter { None, Lz4, Bitshuffle };  // Bitshuffle means bitshuffle + LZ4 (id 32008)
const char* filterName(Filter filter);

// An element type as stored: integer of 1, 2, 4 or 8 bytes (signed or not) or IEEE float of 4 or 8.
struct ElementType {
  enum Class { Integer, Float } cls = Integer;
  int size = 2;
  bool isSigned = false;
};
inline ElementType u8() { return {ElementType::Integer, 1, false}; }
inline ElementType u16() { return {ElementType::Integer, 2, false}; }
inline ElementType u32() { return {ElementType::Integer, 4, false}; }
inline ElementType u64() { return {ElementType::Integer, 8, false}; }
inline ElementType i8() { return {ElementType::Integer, 1, true}; }
inline ElementType i16() { return {ElementType::Integer, 2, true}; }
inline ElementType i32() { return {ElementType::Integer, 4, true}; }
inline ElementType i64() { return {ElementType::Integer, 8, true}; }
inline ElementType f32() { return {ElementType::Float, 4, true}; }
inline ElementType f64() { return {ElementType::Float, 8, true}; }

enum class Layout { Compact, Contiguous, Chunked };
enum class Allocation { Default, Early, Late, Incremental };

// How one dataset is stored. Unset chunk shape with Layout::Chunked means one chunk = whole
// dataset; maxDims entries of -1 mean unlimited (empty maxDims: fixed shape = dims).
struct DatasetOptions {
  Layout layout = Layout::Contiguous;
  std::vector<uint64_t> chunk;
  std::vector<int64_t> maxDims;
  Filter filter = Filter::None;
  unsigned bitshuffleBlockSize = 0;  // elements per bitshuffle block; 0 = the filter's default
  unsigned lz4BlockSize = 0;         // bytes per LZ4 filter block; 0 = the filter's default
  Allocation allocation = Allocation::Default;
  bool writeData = true;             // false: create only (chunks never written)
};

// A file opened for writing with the chosen format; closes on destruction.
class H5Writer {
 public:
  struct GroupOptions {
    bool trackTimes = false;            // object header times (v2 header flag 0x20)
    bool trackLinkCreationOrder = false;
    std::optional<std::pair<unsigned, unsigned>> linkPhaseChange;  // (max compact, min dense)
    std::optional<std::pair<unsigned, unsigned>> attributePhaseChange;
  };

  H5Writer(const std::string& path, Format format);
  ~H5Writer();
  H5Writer(const H5Writer&) = delete;
  H5Writer& operator=(const H5Writer&) = delete;

  // Creates the group and any missing parents.
  void group(const std::string& path, const GroupOptions& options = {});
  // Raw little-endian element bytes, C order; size must equal product(dims) * type.size.
  void dataset(const std::string& path, ElementType type, const std::vector<uint64_t>& dims,
               const std::vector<char>& data, const DatasetOptions& options = {});
  // A scalar (rank 0) dataset.
  void scalar(const std::string& path, ElementType type, double value);
  void scalarInt(const std::string& path, ElementType type, int64_t value);
  void softLink(const std::string& linkPath, const std::string& target);
  void hardLink(const std::string& linkPath, const std::string& target);
  void externalLink(const std::string& linkPath, const std::string& fileName, const std::string& objectPath);
  // Adds n small attributes to an object (enough of them force header continuation blocks).
  void attributes(const std::string& objectPath, int n, int bytesEach = 64);

  int64_t fileId() const { return file_; }

 private:
  int64_t file_ = -1;
  int64_t fapl_ = -1;
};

// A detector series: master file with the metadata the host module reads, and the frames
// either in data files (data_000001.h5 ... linked as /entry/data/data_NNNNNN) or in the master.
struct SeriesSpec {
  Format format = Format::Earliest;
  Format dataFormat = Format::Earliest;  // format of the data files
  int nx = 24, ny = 16, frames = 5;
  int framesPerFile = 2;  // 0: all frames in /entry/data/data of the master
  ElementType pixelType = u16();
  Filter filter = Filter::Bitshuffle;
  DatasetOptions frameStorage{};       // layout/chunk/maxDims override; default chunk (1, ny, nx)
  // Pixel value of (frame, row, column) as stored; default: a deterministic arange-like pattern.
  std::function<uint64_t(int, int, int)> pixel;
  // Pixel mask value of (row, column); default: a few flagged pixels.
  std::function<uint64_t(int, int)> mask;
  ElementType maskType = u32();
  DatasetOptions maskStorage{};
  std::optional<double> xPixelSize = 7.5e-05, yPixelSize = 7.5e-05;
  ElementType pixelSizeType = f64();
  std::optional<int64_t> nimages = std::nullopt;  // default: frames
  std::optional<int64_t> ntrigger = 1;
  ElementType countType = u32();
  std::string masterName = "series_master.h5";
};

struct WrittenSeries {
  std::string master;                 // path of the master file
  std::vector<std::string> dataFiles; // paths of the data files, in order
};
WrittenSeries writeSeries(const std::string& dir, const SeriesSpec& spec);

// The default pixel and mask patterns, exposed so tests can state expectations.
uint64_t defaultPixel(int frame, int row, int column);
uint64_t defaultMask(int row, int column);

// Oracle: what libhdf5 reads.
struct DatasetBytes {
  std::vector<uint64_t> dims;
  int elementSize = 0;
  std::vector<char> data;  // whole dataset, C order, native little-endian
};
DatasetBytes readWithLibhdf5(const std::string& file, const std::string& path);
// One frame (index along the first dimension) of a three-dimensional dataset.
std::vector<char> readFrameWithLibhdf5(const std::string& file, const std::string& path, uint64_t frame);
struct ChunkInfo {
  std::vector<uint64_t> offset;  // in elements
  uint64_t address = 0;
  uint64_t size = 0;             // stored bytes
  unsigned filterMask = 0;
};
std::vector<ChunkInfo> chunkInfoWithLibhdf5(const std::string& file, const std::string& path);

// A fresh temporary directory, removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Byte-level helpers for hand-made corruptions of written files.
std::vector<char> readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::vector<char>& bytes);

}  // namespace fixture
