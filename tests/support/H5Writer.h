// Test support: writes HDF5 files with the real libhdf5 (and the real LZ4 and
// bitshuffle filter plugins), and reads them back through libhdf5 as the oracle.
// Everything here is for tests, tools and benchmarks only; the module never links it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

// Bitshuffle means bitshuffle + LZ4 (id 32008). The pipelines after it, in the order libhdf5
// applies their filters: libhdf5's deflate (level 4), shuffle and Fletcher-32; the LZF plugin;
// zstd (32015) through a filter this writer registers with libzstd (one frame per chunk, level
// 3); bitshuffle without compression (its mode 0). Then the filters of other writers:
// libhdf5's szip (nearest-neighbour coding, 8 pixels per block), n-bit (unsigned integers of 2
// bytes or more stored with 3 bits fewer than their size, every other type at full width, which
// libhdf5 leaves as it is) and scale-offset (integers in the fewest bits per chunk, floating
// point with D-scale 2); Debian's bzip2 plugin (block size 9); Debian's blosc plugin with LZ4
// and byte shuffle, zstd and bit shuffle, or its own blosclz without shuffle (level 5); Debian's
// zfp plugin at a fixed rate of 16 bits per value, fixed accuracy 0.01, fixed precision 20 bits
// or reversible (it takes 32- and 64-bit integers and floating point, little-endian, only); LZO
// (305) through a filter this writer registers with liblzo2 (one LZO1X-1 stream per chunk, as
// PyTables writes it, or with checksum the stream and its Adler-32); JPEG (32019, 8-bit grey
// images of the chunk's last two dimensions, quality 90) through a filter this writer registers
// with libjpeg-turbo.
enum class Filter {
  None,
  Lz4,
  Bitshuffle,
  Deflate,
  ShuffleDeflate,
  Fletcher32Deflate,
  ShuffleLz4,
  Lzf,
  Zstd,
  BitshufflePlain,
  Szip,
  Nbit,
  ScaleOffset,
  Bzip2,
  BloscLz4,
  BloscZstd,
  BloscLz,
  ZfpRate,
  ZfpAccuracy,
  ZfpPrecision,
  ZfpReversible,
  Lzo,
  LzoChecksum,
  Jpeg
};
// Registers with libhdf5 the writer's zstd filter (32015), so that libhdf5 also reads files of
// other writers that use it; done by the writer itself when it needs the filter.
void registerZstdFilter(const std::string& place);
// The same for the writer's LZO (305) and JPEG (32019) filters.
void registerLzoFilter(const std::string& place);
void registerJpegFilter(const std::string& place);
// Every pipeline above but None, for the test matrices, except zfp and JPEG (which take only some
// element types) and LZO without its checksum.
inline constexpr Filter kAllFilters[] = {
    Filter::Lz4,        Filter::Bitshuffle,  Filter::Deflate, Filter::ShuffleDeflate,  Filter::Fletcher32Deflate,
    Filter::ShuffleLz4, Filter::Lzf,         Filter::Zstd,    Filter::BitshufflePlain, Filter::Szip,
    Filter::Nbit,       Filter::ScaleOffset, Filter::Bzip2,   Filter::BloscLz4,        Filter::BloscZstd,
    Filter::BloscLz,    Filter::LzoChecksum};
// The filters of other writers alone, for the tables that try every element type.
inline constexpr Filter kOtherWritersFilters[] = {
    Filter::Szip,          Filter::Nbit,    Filter::ScaleOffset, Filter::Bzip2,       Filter::BloscLz4,
    Filter::BloscZstd,     Filter::BloscLz, Filter::ZfpRate,     Filter::ZfpAccuracy, Filter::ZfpPrecision,
    Filter::ZfpReversible, Filter::Lzo,     Filter::LzoChecksum, Filter::Jpeg};
struct ElementType;
// Whether the filter's writer takes elements of this type (zfp: 32- and 64-bit numbers in the
// machine's byte order only; JPEG: unsigned bytes only).
bool filterTakes(Filter filter, const ElementType& type);
const char* filterName(Filter filter);

// An element type as stored: integer of 1, 2, 4 or 8 bytes (signed or not) or IEEE float of 4 or 8,
// little-endian unless bigEndian (the bytes handed to the writer and read back by the oracle are
// little-endian all the same: libhdf5 converts them).
struct ElementType {
  enum Class { Integer, Float } cls = Integer;
  int size = 2;
  bool isSigned = false;
  bool bigEndian = false;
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
// The same type stored most significant byte first (H5T_STD_U32BE, H5T_IEEE_F64BE, ...).
inline ElementType asBigEndian(ElementType type) {
  type.bigEndian = true;
  return type;
}

// Stores one value as `type` in little-endian order at out[0 .. type.size). Integers keep the
// low type.size bytes of `value` (two's complement for signed types); floats store the value
// read as a signed 64-bit integer, so uint64_t(-1) becomes -1.0.
void encodeElement(ElementType type, uint64_t value, char* out);
// count elements of type, little-endian, C order: integers whose bytes all differ from their
// neighbours' (a misplaced or unreversed byte shows), floats small whole numbers they hold exactly.
std::vector<char> distinctElements(ElementType type, uint64_t count);

enum class Layout { Compact, Contiguous, Chunked };
enum class Allocation { Default, Early, Late, Incremental };
// The fill value (H5Pset_fill_value: a value, or none at all) and when libhdf5 writes it
// (H5Pset_fill_time); Default leaves libhdf5's own setting.
enum class FillValue { Default, Set, Undefined };
enum class FillTime { Default, OnAllocation, IfSet, Never };

// How one dataset is stored. Unset chunk shape with Layout::Chunked means one chunk = whole
// dataset; maxDims entries of -1 mean unlimited (empty maxDims: fixed shape = dims).
// Filters need Layout::Chunked (libhdf5 filters chunks only); compact data must stay below 64 KiB.
struct DatasetOptions {
  Layout layout = Layout::Contiguous;
  std::vector<uint64_t> chunk;
  std::vector<int64_t> maxDims;
  Filter filter = Filter::None;
  unsigned bitshuffleBlockSize = 0;  // elements per bitshuffle block; 0 = the filter's default
  unsigned lz4BlockSize = 0;         // bytes per LZ4 filter block; 0 = the filter's default
  Allocation allocation = Allocation::Default;
  bool writeData = true;  // false: create only (chunks never written)
  FillValue fill = FillValue::Default;
  uint64_t fillValue = 0;  // with FillValue::Set, stored as the dataset's type (encodeElement)
  FillTime fillTime = FillTime::Default;
};

// Options of H5Writer::group (at namespace scope so that `= {}` can default it inside H5Writer).
struct GroupOptions {
  bool trackTimes = false;                                       // object header times (v2 header flag 0x20)
  bool trackLinkCreationOrder = false;                           // tracked and indexed
  std::optional<std::pair<unsigned, unsigned>> linkPhaseChange;  // (max compact, min dense)
  std::optional<std::pair<unsigned, unsigned>> attributePhaseChange;
};

// A file opened for writing with the chosen format; closes on destruction.
class H5Writer {
 public:
  using GroupOptions = fixture::GroupOptions;

  // Fills `count` consecutive entries along dimension 0, starting at `first`: C order,
  // little-endian, count * product(dims[1..]) * type.size bytes.
  using SlabFill = std::function<void(uint64_t first, uint64_t count, char* bytes)>;

  // Truncates or creates the file. Every libhdf5 failure in this class throws
  // std::runtime_error naming the call and the path; misuse throws std::invalid_argument.
  H5Writer(const std::string& path, Format format);
  // The same with a user block of userBlock bytes (0, or a power of two from 512) before
  // the superblock.
  H5Writer(const std::string& path, Format format, uint64_t userBlock);
  // Opens an existing file to add to it, in the format it has.
  explicit H5Writer(const std::string& path);
  ~H5Writer();  // closes quietly; call close() to see errors
  H5Writer(const H5Writer&) = delete;
  H5Writer& operator=(const H5Writer&) = delete;

  // Creates the group and any missing parents (the options apply to the last one only; the
  // parents get libhdf5's defaults).
  void group(const std::string& path, const GroupOptions& options = {});
  // Raw little-endian element bytes, C order; size must equal product(dims) * type.size
  // (ignored, may be empty, with options.writeData == false). Missing parents are created.
  void dataset(const std::string& path, ElementType type, const std::vector<uint64_t>& dims,
               const std::vector<char>& data, const DatasetOptions& options = {});
  // Like dataset(), for data too large to hold at once: written with one H5Dwrite per slab
  // of whole chunks along dimension 0 (at most about 64 MiB each), each filled on demand.
  void datasetInSlabs(const std::string& path, ElementType type, const std::vector<uint64_t>& dims,
                      const SlabFill& fill, const DatasetOptions& options = {});
  // Writes entries [first, first + count) along dimension 0 of an existing dataset, whole in
  // the other dimensions: data holds them in C order, little-endian, as type. Only the chunks
  // they touch are written, so the others stay never written.
  void writeEntries(const std::string& path, ElementType type, uint64_t first, uint64_t count,
                    const std::vector<char>& data);
  // A scalar (rank 0) dataset.
  void scalar(const std::string& path, ElementType type, double value);
  void scalarInt(const std::string& path, ElementType type, int64_t value);
  void softLink(const std::string& linkPath, const std::string& target);
  void hardLink(const std::string& linkPath, const std::string& target);
  void externalLink(const std::string& linkPath, const std::string& fileName, const std::string& objectPath);
  // Adds n small attributes to an object (enough of them force header continuation blocks).
  // They are named attr_0000, attr_0001, ...; each is bytesEach unsigned bytes.
  void attributes(const std::string& objectPath, int n, int bytesEach = 64);
  // A scalar string attribute, as NeXus writers give a dataset its `units`: fixed-length
  // (null-terminated, as most detector writers store it) or variable-length (h5py's default).
  enum class StringKind { Fixed, Variable };
  void stringAttribute(const std::string& objectPath, const std::string& name, const std::string& value,
                       StringKind kind = StringKind::Fixed);

  // A one-dimensional attribute of numbers (NXmx's `vector` of a transformation), stored as
  // type (a float or integer type of the fixture writer).
  void numberAttribute(const std::string& objectPath, const std::string& name, const std::vector<double>& values,
                       ElementType type);

  // Closes the file (all its objects: strong close degree), throwing on failure. Idempotent.
  void close();

  // For direct libhdf5 calls; hold libhdf5Mutex() while using it.
  int64_t fileId() const { return file_; }

 private:
  std::string path_;
  int64_t file_ = -1;
};

// libhdf5 is thread-safe only when built so (Debian's is): every function here that calls it
// holds this (recursive) mutex, so any build works. Tests that call libhdf5 themselves lock it too.
std::recursive_mutex& libhdf5Mutex();

// A detector series: master file with the metadata the host module reads, and the frames
// either in data files (data_000001.h5 ... linked as /entry/data/data_NNNNNN) or in the master.
//
// Master file:
//   /entry/instrument/detector/{x,y}_pixel_size                 scalar pixelSizeType (when set)
//   /entry/instrument/detector/detectorSpecific/pixel_mask      (ny, nx) maskType, maskStorage
//   /entry/instrument/detector/detectorSpecific/nimages         scalar countType
//   /entry/instrument/detector/detectorSpecific/ntrigger        scalar countType (when set)
//   /entry/data/data_NNNNNN -> external link ("data_NNNNNN.h5", "/entry/data/data"), relative name
//   or, with framesPerFile == 0, /entry/data/data itself.
// Each data file (dataFormat) holds /entry/data/data of shape (frames in this file, ny, nx); the
// last one holds the remainder. Frame numbers passed to `pixel` count from 0 over the series.
//
// Frame storage rule: frames are chunked, with `filter`, unless told otherwise.
//   - frameStorage.layout Contiguous (the untouched default) or Chunked: chunked, with chunk
//     frameStorage.chunk (empty: (1, ny, nx), one frame per chunk) and maxDims
//     frameStorage.maxDims (empty: fixed shape); both must have rank 3 when given. Chunk
//     extents are clipped to fixed dimensions (libhdf5 refuses larger ones), so a two-frame
//     chunk gives a one-frame chunk in a last file holding one frame.
//   - frameStorage.layout Compact: compact (needs filter None and small frames).
//   - contiguousFrames: contiguous, one frame after the other (needs filter None, no chunk).
//   frameStorage.allocation, writeData and the block sizes always apply; frameStorage.filter
//   must be None or equal to `filter` (the frames' filter is `filter`), otherwise invalid_argument.
struct SeriesOptions {
  Format format = Format::Earliest;
  Format dataFormat = Format::Earliest;  // format of the data files
  int nx = 24, ny = 16, frames = 5;
  int framesPerFile = 2;  // 0: all frames in /entry/data/data of the master
  ElementType pixelType = u16();
  Filter filter = Filter::Bitshuffle;
  DatasetOptions frameStorage{};  // layout/chunk/maxDims override; default chunk (1, ny, nx)
  bool contiguousFrames = false;  // frames contiguous instead of chunked (filter None)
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
  uint64_t userBlock = 0;  // bytes of user block before the superblock of every file
  // The master's /entry/data/data as a virtual dataset instead of links: one bounded mapping per
  // data file onto its frames or, with framesPerFile == 0, onto the master's own
  // /entry/data/raw (source file ".").
  bool virtualFrames = false;
};

struct WrittenSeries {
  std::string master;                  // path of the master file
  std::vector<std::string> dataFiles;  // paths of the data files, in order
};
WrittenSeries writeSeries(const std::string& dir, const SeriesOptions& series);

// The default pixel and mask patterns, exposed so tests can state expectations.
// defaultPixel is arange-like, frame * 1000003 + row * 1009 + column, except in row 1 from column
// 1 + frame % 3 on, where nine boundary values sit: all ones (the unsigned maximum of every
// width, -1 when signed), then the signed maximum and minimum of 8, 16, 32 and 64 bits (images
// need nx >= 12 to hold all of them in every frame).
uint64_t defaultPixel(int frame, int row, int column);
// defaultMask is 0 except 1, 2, 4, 8, 16, 32 at row 2, columns 2 to 7, and one of those flags
// wherever (31 * row + 17 * column) is a multiple of 97.
uint64_t defaultMask(int row, int column);

// The bytes writeSeries stores for one frame (ny * nx elements of pixelType) and for the mask.
std::vector<char> frameBytes(const SeriesOptions& series, int frame);
std::vector<char> maskBytes(const SeriesOptions& series);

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
  uint64_t size = 0;  // stored bytes
  unsigned filterMask = 0;
};
std::vector<ChunkInfo> chunkInfoWithLibhdf5(const std::string& file, const std::string& path);

// How libhdf5 says a dataset is stored.
enum class ChunkIndex { BtreeV1, Single, Implicit, FixedArray, ExtensibleArray, BtreeV2 };
const char* chunkIndexName(ChunkIndex index);
struct FilterInfo {
  unsigned id = 0;
  unsigned flags = 0;                // H5Z_FLAG_MANDATORY (0) or H5Z_FLAG_OPTIONAL (1)
  std::vector<unsigned> clientData;  // as stored in the file
};
struct StorageInfo {
  ElementType type;
  std::vector<uint64_t> dims;
  std::vector<int64_t> maxDims;  // -1 = unlimited
  Layout layout = Layout::Contiguous;
  std::vector<uint64_t> chunk;           // chunked only
  std::optional<ChunkIndex> chunkIndex;  // chunked only
  std::vector<FilterInfo> filters;       // in pipeline order
};
StorageInfo storageWithLibhdf5(const std::string& file, const std::string& path);
// The superblock version libhdf5 wrote (0, 2 or 3 for the three formats).
unsigned superblockVersionWithLibhdf5(const std::string& file);

// A selection of a dataspace, as handed to and reported by libhdf5 for virtual datasets.
inline constexpr uint64_t kUnlimitedSelection = ~uint64_t{0};  // H5S_UNLIMITED
struct Selection {
  enum Kind { None = 0, Points = 1, Hyperslab = 2, All = 3 } kind = All;  // numbered as H5S_sel_type
  // Hyperslab, regular: one H5Sselect_hyperslab (count or block may be kUnlimitedSelection).
  std::vector<uint64_t> start, stride, count, block;
  // Hyperslab, irregular (when set instead): the union of blocks, each its first elements then
  // its last elements (2 * rank values), as H5Sget_select_hyper_blocklist lists them.
  std::vector<std::vector<uint64_t>> blocks;
  std::vector<std::vector<uint64_t>> points;  // Points, in order
};
// A regular hyperslab (count or block may be kUnlimitedSelection) and a union of blocks.
inline Selection hyperslab(std::vector<uint64_t> start, std::vector<uint64_t> stride, std::vector<uint64_t> count,
                           std::vector<uint64_t> block) {
  Selection s;
  s.kind = Selection::Hyperslab;
  s.start = std::move(start);
  s.stride = std::move(stride);
  s.count = std::move(count);
  s.block = std::move(block);
  return s;
}
inline Selection blockUnion(std::vector<std::vector<uint64_t>> corners) {
  Selection s;
  s.kind = Selection::Hyperslab;
  s.blocks = std::move(corners);
  return s;
}
// One mapping of a virtual dataset: source selection of a dataspace of sourceDims (and
// sourceMaxDims, -1 unlimited, empty: fixed) in dataset of file ("." for the same file; names
// may hold "%b") to the target selection of the virtual dataset.
struct VirtualSource {
  std::string file, dataset;
  std::vector<uint64_t> sourceDims;
  std::vector<int64_t> sourceMaxDims;
  Selection source, target;
};
// A virtual dataset of the given sizes (H5Pset_virtual once per mapping). Missing parents are
// created. The sources need not exist. fillValue: the dataset's fill value (libhdf5's default
// of zeros when unset), what elements no mapping covers read as.
void virtualDataset(H5Writer& file, const std::string& path, ElementType type, const std::vector<uint64_t>& dims,
                    const std::vector<int64_t>& maxDims, const std::vector<VirtualSource>& mappings,
                    std::optional<uint64_t> fillValue = std::nullopt);

// What libhdf5 reports of a virtual dataset's mappings (H5Pget_virtual_*): file, dataset and
// both selections. A hyperslab that libhdf5 calls regular has start..block set (and blocks as
// well when it is bounded); an irregular one has blocks. elements: H5Sget_select_npoints
// (bounded selections only, else -1).
struct VirtualMappingReport {
  std::string file, dataset;
  Selection source, target;
  int64_t sourceElements = -1, targetElements = -1;
};
std::vector<VirtualMappingReport> virtualMappingWithLibhdf5(const std::string& file, const std::string& path);

// The selection of a dataspace of dims as libhdf5 serialises it (H5Sencode, without the
// dataspace that precedes it there): points, none and all selections, which libhdf5 does not
// accept in virtual dataset mappings, in the encoding mappings use.
std::string encodedSelectionWithLibhdf5(const std::vector<uint64_t>& dims, const Selection& selection);

// Bitshuffle's zstd mode, which no filter plugin here writes: rewrites every chunk of the dataset
// at path, written with Filter::BitshufflePlain and blockElements (not 0) elements per block, as
// the mode stores it (the 12-byte header: decoded bytes and block bytes, big-endian; each block
// as a big-endian length and one zstd frame; the plain tail of fewer than 8 elements), through
// H5Dwrite_chunk, then sets the pipeline's compression value to zstd (3). The file must be of
// superblock 0 (Format::Earliest), whose object headers hold no checksum.
void rewriteBitshuffleAsZstd(const std::string& file, const std::string& path, unsigned blockElements);
// One chunk of bitshuffle's uncompressed mode in its zstd mode, as rewriteBitshuffleAsZstd does.
std::vector<char> bitshuffleZstdChunk(const std::vector<char>& plain, size_t elementSize, size_t blockElements);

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
