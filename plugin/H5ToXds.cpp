// The host plugin layer: the four entry points the host looks up in the module,
// the pool of caches and the open series' kept mappings that hold all state between open
// and close, and the translation of every failure into the host's error flag.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "compression/ThreadStaging.h"
#include "h5/Dataset.h"
#include "h5/ElementBits.h"
#include "h5/ErrorLine.h"
#include "h5/H5Error.h"
#include "h5/H5File.h"
#include "h5/KeptMappings.h"
#include "h5/MappedReadGuard.h"
#include "plugin/PixelConversion.h"
#include "plugin/ReadAhead.h"
#include "plugin/SeriesLayout.h"
#include "plugin/zorbel.h"

namespace {

using namespace zorbel::pixels;
using namespace zorbel::series;
using zorbel::printErrorLine;

constexpr const char* kBanner = "This is zorbel 1.3.1";
constexpr size_t kPoolSize = 16;

// Failure codes of the host convention.
constexpr int32_t kNotOpenOrFrameUnreadable = -2;
constexpr int32_t kUnsupportedFrameType = -3;
constexpr int32_t kHeaderFailure = -4;

struct H5DataCache {
  H5DataCache(const std::string& name, const H5File& file) : masterFileName(name), h5File(file) {}

  std::string masterFileName;
  H5File h5File;
  int32_t nx = 0;
  int32_t ny = 0;
  int32_t dataSize = 0;
  int32_t nFramesPerDataset = 0;
  std::shared_ptr<int32_t[]> pixelMask;
  float xPixelSize = 0;
  float yPixelSize = 0;
  bool allFramesInMaster = false;
  // The pixel mask's non-zero overrides as runs, which the frames are masked with.
  std::shared_ptr<const MaskRuns> maskRuns;
  // Set by a successful plugin_get_header; frames are refused before it.
  bool headerRead = false;
};

std::vector<std::unique_ptr<H5DataCache>> GLOBAL_POOL;

// What the open series shares among all calls until plugin_close: every file mapped at most
// once, and the frames already asked of the kernel.
struct OpenSeries {
  // A file that shrinks under a read costs that read, not the host (installed first, so that the
  // host's handler is back only after the last mapping is gone).
  zorbel::MappedReadGuardInstallation busErrors;
  KeptMappings mappings;
  KeptMappings::Installation installed{mappings};
  zorbel::ReadAhead readAhead;
};
std::unique_ptr<OpenSeries> OPEN_SERIES;

void writeInfo(int32_t info[]) {
  static constexpr int32_t kInfo[5] = {1, 0, 5, 3, -1};
  for (int i = 0; i < 5; ++i) info[i] = kInfo[i];
}

// Runs an entry point's body. An H5Error reaches the host with its own code; any other
// failure of the reader (malformed file, failed decoding, allocation) is printed as a
// plugin error line and reported with the call's own "cannot read" code.
// A bus error in the call's reads of a mapping (a file that shrank meanwhile) replaces whatever
// else the call ended with: what it read there may have been zeros.
template <typename Body>
void guarded(int32_t* errorFlag, int32_t cannotRead, Body&& body) noexcept {
  try {
    const zorbel::MappedReadGuard::Call call;
    try {
      body();
    } catch (...) {
      call.requireIntact();
      throw;
    }
    call.requireIntact();
  } catch (const H5Error& error) {
    printErrorLine(error.what());
    *errorFlag = error.errorCode;
  } catch (const std::exception& error) {
    try {
      // One line per failure, also for reader messages that end in a line break.
      std::string line = std::string("ZORBEL ERROR: ") + error.what();
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      printErrorLine(line);
    } catch (...) {
      printErrorLine("ZORBEL ERROR: out of memory");
    }
    *errorFlag = cannotRead;
  } catch (...) {
    printErrorLine("ZORBEL ERROR: unknown failure");
    *errorFlag = cannotRead;
  }
}

void requireOpenFile() {
  if (GLOBAL_POOL.empty()) throw H5Error(kNotOpenOrFrameUnreadable, "ZORBEL ERROR: NO FILE HAS BEEN OPENED YET");
}

// The master's kept mapping holds zeros where a bus error met it: nothing more is read from it.
void requireIntactMaster(int32_t failureCode) {
  const H5DataCache& master = *GLOBAL_POOL.front();
  if (zorbel::MappedReadGuard::isPoisoned(master.h5File.fileSpan()))
    throw H5Error(failureCode, "ZORBEL ERROR: ", master.masterFileName,
                  " SHRANK OR FAILED WHILE IT WAS READ: OPEN THE SERIES AGAIN");
}

void closeSeries() {
  GLOBAL_POOL.clear();
  OPEN_SERIES.reset();
  zorbel::ThreadStaging::releaseAllRooms();
#ifdef __GLIBC__
  // What the reading threads freed stays in their allocator arenas (about 200 KiB a thread that
  // read frames); given back too, so that memory after close is what it was before open.
  malloc_trim(0);
#endif
}

void openMasterFile(const char* masterFileName) {
  const std::string name(masterFileName);
  GLOBAL_POOL.reserve(kPoolSize);
  try {
    OPEN_SERIES = std::make_unique<OpenSeries>();
    const H5File file(name);
    for (size_t i = 0; i < kPoolSize; ++i) GLOBAL_POOL.push_back(std::make_unique<H5DataCache>(name, file));
  } catch (const std::out_of_range&) {
    closeSeries();
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: CANNOT OPEN ", name);
  } catch (...) {
    closeSeries();
    throw;
  }
}

// ---- Detector header ----

// The dataset at path, or nothing when the path does not resolve to an object. Probing for a
// name the master may lack writes nothing; a failure past that (a link to a file that cannot be
// followed, damage) is written as Dataset writes a failed resolution.
std::optional<Dataset> openIfPresent(const H5File& file, const char* path) {
  bool followedLink = false;
  const ObjectLocator locator([&followedLink](const std::string& name) {
    followedLink = true;
    return H5File(name);
  });
  std::optional<LocatedObject> located;
  try {
    located.emplace(locator.locate(file, path));
  } catch (const std::out_of_range& error) {
    if (followedLink) Dataset::reportFailedResolution(error);
    return std::nullopt;
  } catch (const std::exception& error) {
    Dataset::reportFailedResolution(error);
    return std::nullopt;
  }
  try {
    return Dataset(std::move(*located), 0);
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

// The dataset's only element, widened to 8 bytes (zero-filled above its size).
uint64_t readSingleElement(const Dataset& dataset, int32_t failureCode, const char* failure) {
  if (dataset.elementCount() != 1 || dataset.dataSize() == 0 || dataset.dataSize() > 8)
    throw H5Error(failureCode, failure);
  uint64_t value = 0;
  dataset.readSelection(&value, std::vector<uint64_t>(dataset.dim().size(), 0), dataset.dim());
  return value;
}

double readFloatFromDataset(const Dataset& dataset) {
  constexpr const char* kUnsupported = "ZORBEL ERROR: UNSUPPORTED DATATYPE";
  // Taking the bytes of an integer as a float would give a wrong value: refuse other classes.
  if (dataset.dataTypeId() != kFloatingPointClass) throw H5Error(kHeaderFailure, kUnsupported);
  const uint64_t size = dataset.dataSize();
  if (size != 4 && size != 8) throw H5Error(kHeaderFailure, kUnsupported);
  return floatFromBits(readSingleElement(dataset, kHeaderFailure, kUnsupported), size);
}

uint64_t readNonZeroUint(const Dataset& dataset) {
  constexpr const char* kUnsupported = "ZORBEL ERROR: UNSUPPORTED DATATYPE";
  const bool isSigned = dataset.isSigned();
  const uint64_t size = dataset.dataSize();
  if (size != 1 && size != 2 && size != 4 && size != 8) throw H5Error(kHeaderFailure, kUnsupported);
  if (dataset.dataTypeId() != kFixedPointClass) throw H5Error(kHeaderFailure, kUnsupported);
  const uint64_t bits = readSingleElement(dataset, kHeaderFailure, kUnsupported);
  if (isSigned) {
    const int64_t value = signedFromBits(bits, size);
    if (value <= 0) throw H5Error(kHeaderFailure, "ZORBEL ERROR: VALUE ZERO OR NEGATIVE");
    return static_cast<uint64_t>(value);
  }
  if (bits == 0) throw H5Error(kHeaderFailure, "ZORBEL ERROR: VALUE MUST BE NON-ZERO");
  return bits;
}

int32_t toInt32(uint64_t value, const char* failure) {
  if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) throw H5Error(kHeaderFailure, failure);
  return static_cast<int32_t>(value);
}

// Frames per dataset and their element size, from the frame stack found at path (or not).
void setNFramesPerDataset(H5DataCache* cache, const std::optional<Dataset>& dataset, const char* path) {
  // A frame stack is (frames, rows, columns); anything else cannot hold frames.
  if (!dataset || dataset->dim().size() != 3 || dataset->dataSize() == 0 || dataset->dataSize() > 8)
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: CANNOT OPEN ", path, " FROM ", cache->masterFileName);
  cache->nFramesPerDataset = toInt32(dataset->dim()[0], "ZORBEL ERROR: TOO MANY FRAMES IN ONE DATASET");
  cache->dataSize = static_cast<int32_t>(dataset->dataSize());
}

// The dataset at path, or nothing after the lines of a failed resolution.
std::optional<Dataset> openOrReport(const H5File& file, const char* path) {
  try {
    return Dataset(file, path);
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

float readPixelSize(const H5File& file, const char* path) {
  const std::optional<Dataset> dataset = openIfPresent(file, path);
  return dataset ? static_cast<float>(readFloatFromDataset(*dataset)) : 0;
}

template <typename Stored>
void convertMask(const char* raw, int32_t* mask, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    Stored value;
    std::memcpy(&value, raw + i * sizeof(Stored), sizeof value);
    if constexpr (std::is_signed_v<Stored>) {
      if (value < 0 || static_cast<uint64_t>(value) > kMaxMaskValue)
        throw std::out_of_range("pixel mask value not in range [0, 0xffffffff]");
    } else if constexpr (sizeof(Stored) == 8) {
      if (value > kMaxMaskValue) throw std::out_of_range("pixel mask value not in range [0, 0xffffffff]");
    }
    mask[i] = maskOverride(static_cast<uint64_t>(value));
  }
}

template <typename Unsigned, typename Signed>
void convertMaskOf(bool isSigned, const char* raw, int32_t* mask, size_t n) {
  if (isSigned)
    convertMask<Signed>(raw, mask, n);
  else
    convertMask<Unsigned>(raw, mask, n);
}

// Converts the stored mask run by run into the series' int32 mask, read where the elements are
// (the mapping, for a mask stored unfiltered) or from one run of room.
class MaskConverter final : public zorbel::InPlaceSink {
 public:
  MaskConverter(int32_t* mask, uint64_t elementSize, bool isSigned)
      : InPlaceSink(elementSize), mask_(mask), signed_(isSigned) {}
  void deliverFrom(const char* elements, uint64_t firstElement, size_t count, size_t /*elementSize*/) override {
    int32_t* out = mask_ + firstElement;
    switch (elementSize()) {
      case 1: convertMaskOf<uint8_t, int8_t>(signed_, elements, out, count); break;
      case 2: convertMaskOf<uint16_t, int16_t>(signed_, elements, out, count); break;
      case 4:
        if (signed_)
          convertMask<int32_t>(elements, out, count);
        else
          maskOverrides32(elements, out, count);
        break;
      default: convertMaskOf<uint64_t, int64_t>(signed_, elements, out, count); break;
    }
  }

 private:
  int32_t* mask_;
  bool signed_;
};

// Advice over the whole pages of size page inside [begin, end), if there are any; advice only.
void adviseWholePages(uintptr_t begin, uintptr_t end, uintptr_t page, int advice) {
  const uintptr_t first = (begin + page - 1) / page * page;
  const uintptr_t last = end / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

// Room for the series' mask of n pixels, its pages faulted in by one call (MADV_POPULATE_WRITE)
// rather than by thousands of first-touch faults, which were most of the header's time; in
// 2 MiB pages where the array covers them (MADV_HUGEPAGE), which a large mask faults in and
// frees many times faster.
std::shared_ptr<int32_t[]> allocateMask(size_t n) {
  std::shared_ptr<int32_t[]> mask(new int32_t[n]);
  const auto begin = reinterpret_cast<uintptr_t>(mask.get());
  const uintptr_t end = begin + n * sizeof(int32_t);
#ifdef MADV_HUGEPAGE
  adviseWholePages(begin, end, uintptr_t{2} << 20, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  adviseWholePages(begin, end, page, MADV_POPULATE_WRITE);
#endif
  (void)end;
  return mask;
}

// The detector's own mask, else the one NXmx masters keep; std::out_of_range without either.
Dataset openPixelMask(const H5File& file) {
  std::optional<Dataset> mask = openIfPresent(file, kPixelMaskPath);
  return mask ? std::move(*mask) : Dataset(file, kNxmxPixelMaskPath);
}

void readPixelMask(H5DataCache* header) {
  try {
    const Dataset dataset = openPixelMask(header->h5File);
    const std::vector<uint64_t> dims = dataset.dim();
    if (dims.size() != 2) throw std::out_of_range("pixel mask is not two-dimensional");
    const uint64_t ny = dims[0];
    const uint64_t nx = dims[1];
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (ny == 0 || nx == 0 || ny > limit || nx > limit / ny) throw std::out_of_range("pixel mask size out of range");
    const uint64_t size = dataset.dataSize();
    if (size != 1 && size != 2 && size != 4 && size != 8)
      throw H5Error(kHeaderFailure, "ZORBEL ERROR: UNSUPPORTED DATASIZE FOR PIXEL MASK");
    const size_t n = static_cast<size_t>(nx * ny);
    // The mask's size comes from the file: its stored data must be able to hold it first.
    dataset.requireStoredSelection({0, 0}, dims);
    std::shared_ptr<int32_t[]> mask = allocateMask(n);
    MaskConverter converter(mask.get(), size, dataset.isSigned());
    std::vector<Dataset::FilePart> stored;
    dataset.readSelectionTo({0, 0}, dims, converter, Dataset::NeverWritten::Refuse, &stored);
    // Converted: the stored mask's pages leave the process (the kept master mapping holds them).
    zorbel::ReadAhead::release(stored);
    header->ny = static_cast<int32_t>(ny);
    header->nx = static_cast<int32_t>(nx);
    header->maskRuns = std::make_shared<const MaskRuns>(mask.get(), n);
    header->pixelMask = std::move(mask);
  } catch (const std::out_of_range&) {
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: CANNOT READ PIXEL MASK FROM ", header->masterFileName);
  }
}

uint64_t readImageCount(const Dataset& dataset, const std::string& masterFileName) {
  try {
    try {
      return readNonZeroUint(dataset);
    } catch (const H5Error&) {
      throw H5Error(kHeaderFailure, "ZORBEL ERROR: UNSUPPORTED DATATYPE FOR N_IMAGES");
    }
  } catch (const std::out_of_range&) {
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: CANNOT READ N_IMAGES FROM ", masterFileName);
  }
}

uint64_t readTriggerCount(const H5File& file) {
  try {
    const std::optional<Dataset> dataset = openIfPresent(file, kNTriggerPath);
    if (!dataset) throw std::out_of_range("no ntrigger");
    try {
      return readNonZeroUint(*dataset);
    } catch (const H5Error&) {
      throw H5Error(kHeaderFailure, "ZORBEL ERROR: UNSUPPORTED DATATYPE FOR N_TRIGGER");
    }
  } catch (const std::out_of_range&) {
    printErrorLine(std::string("ZORBEL WARNING: ") + kNTriggerPath + " not found, using ntrigger = 1");
    return 1;
  }
}

struct SeriesLength {
  uint64_t images = 0;
  uint64_t triggers = 0;
};

// nimages times ntrigger. An NXmx master without nimages counts the frames of /entry/data/data
// (stored or virtual), which hold every trigger's images: ntrigger is then 1, whatever is stored.
SeriesLength readSeriesLength(const H5File& file, const std::string& masterFileName) {
  if (const std::optional<Dataset> images = openIfPresent(file, kNImagesPath))
    return {readImageCount(*images, masterFileName), readTriggerCount(file)};
  const std::optional<Dataset> frames = openIfPresent(file, kFramesPath);
  if (!frames || frames->dim().size() != 3)
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: CANNOT READ N_IMAGES FROM ", masterFileName);
  const uint64_t count = frames->dim()[0];
  printErrorLine(std::string("ZORBEL WARNING: ") + kNImagesPath + " not found, using the " + std::to_string(count) +
                 " frames of " + kFramesPath + " and ntrigger = 1");
  return {count, 1};
}

// Reads the header into a copy of the first cache, so that no cache changes unless the
// whole header could be read; returns the number of frames for the host.
int32_t readDetectorHeader(H5DataCache* header) {
  const H5File& file = header->h5File;
  header->xPixelSize = readPixelSize(file, kXPixelSizePath);
  header->yPixelSize = readPixelSize(file, kYPixelSizePath);
  readPixelMask(header);
  const auto [images, triggers] = readSeriesLength(file, header->masterFileName);
  // Numbered data files first; a master without them (an NXmx master) holds its frames itself.
  try {
    setNFramesPerDataset(header, openIfPresent(file, kFirstFrameDatasetPath), kFirstFrameDatasetPath);
    header->allFramesInMaster = false;
  } catch (const H5Error&) {
    setNFramesPerDataset(header, openOrReport(file, kFramesPath), kFramesPath);
    header->allFramesInMaster = true;
  }
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (images > limit || triggers > limit || images * triggers > limit)
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: NUMBER OF FRAMES OUT OF RANGE");
  header->headerRead = true;
  return static_cast<int32_t>(images * triggers);
}

// Brings every cache in line with a completely read header (all share one mask array).
void storeHeader(const H5DataCache& header) {
  for (const auto& cache : GLOBAL_POOL) {
    cache->nx = header.nx;
    cache->ny = header.ny;
    cache->dataSize = header.dataSize;
    cache->nFramesPerDataset = header.nFramesPerDataset;
    cache->pixelMask = header.pixelMask;
    cache->maskRuns = header.maskRuns;
    cache->xPixelSize = header.xPixelSize;
    cache->yPixelSize = header.yPixelSize;
    cache->allFramesInMaster = header.allFramesInMaster;
    cache->headerRead = header.headerRead;
  }
}

// ---- Frame delivery ----

std::string frameDatasetPath(const H5DataCache& cache, uint64_t datasetIndex) {
  if (cache.allFramesInMaster) return kFramesPath;
  return zorbel::series::frameDatasetPath(datasetIndex + 1);
}

// Takes a frame's elements only to let them be read: for types that are not converted.
class UnconvertedFrame final : public zorbel::ElementSink {
 public:
  char* target(uint64_t /*firstElement*/, size_t count) override {
    run_.resize(count * sizeof(uint64_t));
    return run_.data();
  }
  void delivered(uint64_t /*firstElement*/, size_t /*count*/) override {}

 private:
  std::vector<char> run_;
};

// Takes the stored pages of a frame out of the process when the call is done with them: the
// kept mapping would otherwise hold every page read so far resident. The frame's read notes
// the stored bytes it comes to here, so a read that fails part-way lets go of what it reached.
class FramePages {
 public:
  FramePages() = default;
  ~FramePages() { zorbel::ReadAhead::release(parts_); }
  FramePages(const FramePages&) = delete;
  FramePages& operator=(const FramePages&) = delete;

  std::vector<Dataset::FilePart>* reached() { return &parts_; }

 private:
  std::vector<Dataset::FilePart> parts_;
};

// Where frame f (from 0) of the series is: its dataset's path and its index there.
struct FramePlace {
  std::string path;
  uint64_t index = 0;
};

FramePlace placeOf(const H5DataCache& cache, uint64_t f) {
  const auto perDataset = static_cast<uint64_t>(cache.nFramesPerDataset);
  return {frameDatasetPath(cache, f / perDataset), f % perDataset};
}

// Asks the kernel for the stored bytes of the frames this call claims. Silent, and never a
// failure of the call: a frame that cannot be found here is reported when it is read. Frames
// in the dataset of the call's own frame (at framePath) are found through it; only another
// data file's dataset is opened here.
void readAhead(const H5DataCache& cache, int32_t frameNumber, const Dataset& frameDataset,
               const std::string& framePath) noexcept {
  try {
    const std::optional<zorbel::ReadAhead::Frames> frames = OPEN_SERIES->readAhead.claim(frameNumber);
    if (!frames) return;
    const ObjectLocator quiet([](const std::string& name) { return H5File(name, H5File::Failure::Quiet); });
    std::optional<Dataset> other;
    std::string otherPath;
    const auto ny = static_cast<uint64_t>(cache.ny), nx = static_cast<uint64_t>(cache.nx);
    for (int32_t number = frames->first; number <= frames->last; ++number) {
      const auto f = static_cast<uint64_t>(number) - 1;
      if (cache.allFramesInMaster && f >= static_cast<uint64_t>(cache.nFramesPerDataset)) return;
      const FramePlace place = placeOf(cache, f);
      if (place.path != framePath && place.path != otherPath) {
        other.reset();
        other.emplace(quiet.locate(cache.h5File, place.path), 0);
        otherPath = place.path;
      }
      const Dataset& dataset = place.path == framePath ? frameDataset : *other;
      const std::vector<uint64_t> dims = dataset.dim();
      if (dims.size() != 3 || place.index >= dims[0]) return;
      zorbel::ReadAhead::request(dataset.storedParts({place.index, 0, 0}, {1, ny, nx}));
    }
  } catch (...) {
  }
}

void deliverFrame(int32_t frameNumber, int32_t* pixels) {
  requireOpenFile();
  if (frameNumber <= 0) throw H5Error(kNotOpenOrFrameUnreadable, "ZORBEL ERROR: Framenumbers start from 1");
  const H5DataCache& cache = *GLOBAL_POOL[static_cast<size_t>(frameNumber) % kPoolSize];
  requireIntactMaster(kNotOpenOrFrameUnreadable);
  if (!cache.headerRead)
    throw H5Error(kNotOpenOrFrameUnreadable, "ZORBEL ERROR: NO HEADER HAS BEEN READ YET (CALL plugin_get_header)");
  if (cache.nFramesPerDataset <= 0)
    throw H5Error(kNotOpenOrFrameUnreadable, "ZORBEL ERROR: THE FRAME DATASETS HOLD NO FRAMES");
  const uint64_t f = static_cast<uint64_t>(frameNumber) - 1;
  if (cache.allFramesInMaster && f >= static_cast<uint64_t>(cache.nFramesPerDataset))
    throw H5Error(kNotOpenOrFrameUnreadable, "ZORBEL ERROR: Not all frames in master but data_000001 not available");
  const FramePlace place = placeOf(cache, f);
  const std::string& path = place.path;
  const uint64_t frameIndex = place.index;
  const auto nx = static_cast<uint64_t>(cache.nx);
  const auto ny = static_cast<uint64_t>(cache.ny);
  try {
    const Dataset dataset(cache.h5File, path);
    readAhead(cache, frameNumber, dataset, path);
    const std::vector<uint64_t> dims = dataset.dim();
    if (dims.empty() || frameIndex >= dims[0]) throw std::out_of_range("frame_number out of range");
    if (dims.size() != 3 || dims[1] != ny || dims[2] != nx)
      throw H5Error(kNotOpenOrFrameUnreadable, "ZORBEL ERROR: FRAMES OF ", path,
                    " DO NOT HAVE THE SHAPE OF THE PIXEL MASK FROM ", cache.masterFileName);
    const uint64_t elementSize = dataset.dataSize();
    if (elementSize == 0 || elementSize > 8)
      throw H5Error(kUnsupportedFrameType, "ZORBEL ERROR: DATATYPE NOT SUPPORTED");
    const std::vector<uint64_t> start = {frameIndex, 0, 0};
    const std::vector<uint64_t> count = {1, ny, nx};
    FramePages pages;
    if (!isConvertible(elementSize)) {
      // Read all the same, so that an unreadable frame is reported as such before its type.
      UnconvertedFrame frame;
      dataset.readSelectionTo(start, count, frame, Dataset::NeverWritten::Refuse, pages.reached());
      throw H5Error(kUnsupportedFrameType, "ZORBEL ERROR: DATATYPE NOT SUPPORTED");
    }
    FrameConverter converter(*cache.maskRuns, pixels, elementSize);
    // A frame never written is no frame: the host hears that it cannot be opened.
    dataset.readSelectionTo(start, count, converter, Dataset::NeverWritten::Refuse, pages.reached());
  } catch (const std::out_of_range&) {
    throw H5Error(kNotOpenOrFrameUnreadable, "ZORBEL ERROR: CANNOT OPEN FRAME ", frameNumber);
  }
}

}  // namespace

ZORBEL_EXPORT void plugin_open(const char* masterFileName, int32_t info[], int32_t* errorFlag) {
  writeInfo(info);
  *errorFlag = 0;
  zorbel::writeLine(STDOUT_FILENO, kBanner);
  if (!GLOBAL_POOL.empty()) {
    printErrorLine("ZORBEL ERROR: CAN ONLY OPEN ONE FILE AT A TIME ");
    *errorFlag = kHeaderFailure;
    return;
  }
  guarded(errorFlag, kHeaderFailure, [&] { openMasterFile(masterFileName); });
}

ZORBEL_EXPORT void plugin_get_header(int32_t* nx, int32_t* ny, int32_t* bytesPerPixel, float* xPixelSize,
                                     float* yPixelSize, int32_t* frameCount, int32_t info[], int32_t* errorFlag) {
  writeInfo(info);
  guarded(errorFlag, kHeaderFailure, [&] {
    requireOpenFile();
    requireIntactMaster(kHeaderFailure);
    H5DataCache header = *GLOBAL_POOL.front();
    const int32_t frames = readDetectorHeader(&header);
    storeHeader(header);
    *nx = header.nx;
    *ny = header.ny;
    *bytesPerPixel = header.dataSize;
    *xPixelSize = header.xPixelSize;
    *yPixelSize = header.yPixelSize;
    *frameCount = frames;
    *errorFlag = 0;
  });
}

ZORBEL_EXPORT void plugin_get_data(int32_t* frameNumber, int32_t* /*unused*/, int32_t* /*unused*/, int32_t* pixels,
                                   int32_t info[], int32_t* errorFlag) {
  writeInfo(info);
  guarded(errorFlag, kNotOpenOrFrameUnreadable, [&] {
    deliverFrame(*frameNumber, pixels);
    *errorFlag = 0;
  });
}

ZORBEL_EXPORT void plugin_close() { closeSeries(); }
