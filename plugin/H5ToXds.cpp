// The host plugin layer: the four entry points the host looks up in the module,
// the pool of caches and the open series' kept mappings that hold all state between open
// and close, and the translation of every failure into the host's error flag.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "compression/ThreadStaging.h"
#include "h5/data/Dataset.h"
#include "h5/data/UnfilteredRead.h"
#include "h5/file/ErrorLine.h"
#include "h5/file/H5File.h"
#include "h5/file/KeptMappings.h"
#include "h5/file/MappedReadGuard.h"
#include "h5/names/H5Superblock.h"
#include "plugin/DetectorHeader.h"
#include "plugin/FramePageBatches.h"
#include "plugin/FramePlacement.h"
#include "plugin/FrameRetry.h"
#include "plugin/H5Error.h"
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
// once, the frames already asked of the kernel, and where the frames lie (set by the header).
struct OpenSeries {
  // A file that shrinks under a read costs that read, not the host (installed first, so that the
  // host's handler is back only after the last mapping is gone).
  zorbel::MappedReadGuardInstallation busErrors;
  KeptMappings mappings;
  zorbel::ReadAhead readAhead;
  std::unique_ptr<const zorbel::FramePlacement> placement;
};
std::unique_ptr<OpenSeries> OPEN_SERIES;

// Opens files as the open series keeps them: each mapped once, while it is the same file.
FileOpener keptFiles(H5File::Failure failure) {
  return [failure](const std::string& name) { return OPEN_SERIES->mappings.file(name, failure); };
}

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
  zorbel::FramePageBatches::releaseAll();  // before the mappings go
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
    const H5File file = OPEN_SERIES->mappings.file(name);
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

// Brings every cache in line with a completely read header.
void storeHeader(const zorbel::SeriesHeader& header) {
  for (const auto& cache : GLOBAL_POOL) {
    cache->nx = header.nx;
    cache->ny = header.ny;
    cache->dataSize = header.dataSize;
    cache->nFramesPerDataset = header.nFramesPerDataset;
    cache->maskRuns = header.maskRuns;
    cache->xPixelSize = header.xPixelSize;
    cache->yPixelSize = header.yPixelSize;
    cache->allFramesInMaster = header.allFramesInMaster;
    cache->headerRead = true;
  }
}

// Where the frames of a header just read lie. A finished series is placed from here on, as the
// header found it; a series still being written is placed by the frame calls once its files say
// where the frames lie.
std::unique_ptr<const zorbel::FramePlacement> placementOf(const zorbel::SeriesHeader& header, const H5File& master) {
  auto placement = std::make_unique<const zorbel::FramePlacement>(header.placement);
  try {
    const ObjectLocator quiet(keptFiles(H5File::Failure::Quiet));
    (void)placement->place(master, 0, quiet);
  } catch (const std::exception&) {
  }
  return placement;
}

// ---- Frame delivery ----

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
  ~FramePages() { zorbel::FramePageBatches::add(parts_, OPEN_SERIES->mappings.keptEveryMapping()); }
  FramePages(const FramePages&) = delete;
  FramePages& operator=(const FramePages&) = delete;

  std::vector<Dataset::FilePart>* reached() { return &parts_; }

 private:
  std::vector<Dataset::FilePart> parts_;
};

// Asks the kernel for the stored bytes of the frames this call claims. Silent, and never a
// failure of the call: a frame that cannot be found here is reported when it is read. Frames
// in the dataset of the call's own frame (at framePath) are found through it; only another
// data file's dataset is opened here. Only frames whose place is known already are asked for.
void readAhead(const H5DataCache& cache, int32_t frameNumber, const Dataset& frameDataset,
               const std::string& framePath) noexcept {
  try {
    const std::optional<zorbel::ReadAhead::Frames> frames = OPEN_SERIES->readAhead.claim(frameNumber);
    if (!frames) return;
    const ObjectLocator quiet(keptFiles(H5File::Failure::Quiet));
    std::optional<Dataset> other;
    std::string otherPath;
    const auto ny = static_cast<uint64_t>(cache.ny), nx = static_cast<uint64_t>(cache.nx);
    for (int32_t number = frames->first; number <= frames->last; ++number) {
      const std::optional<zorbel::FramePlace> place =
          OPEN_SERIES->placement->placeKnown(static_cast<uint64_t>(number) - 1);
      if (!place) return;
      if (place->path != framePath && place->path != otherPath) {
        other.reset();
        other.emplace(quiet.locate(cache.h5File, place->path), 0);
        otherPath = place->path;
      }
      const Dataset& dataset = place->path == framePath ? frameDataset : *other;
      const std::vector<uint64_t> dims = dataset.dim();
      if (dims.size() != 3 || place->index >= dims[0]) return;
      zorbel::ReadAhead::request(dataset.storedParts({place->index, 0, 0}, {1, ny, nx}));
    }
  } catch (...) {
  }
}

// A failure met while a SWMR writer may have been rewriting what was read: tried again.
class TornRead : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How one attempt at a frame ended, when it did not throw.
enum class Attempt {
  Delivered,
  NotThere,    // not written yet, or its file not there (yet): another call may find it
  Unresolved,  // its dataset's path failed on damage: no use waiting
};

// The files one attempt opened, and whether a failure in them may be a torn read.
class AttemptFiles {
 public:
  explicit AttemptFiles(const H5File& master) : files_{master} {}

  // Opens linked files as a frame's lookup does (reporting failures, or not), keeping them.
  ObjectLocator locator(H5File::Failure failure) {
    return ObjectLocator([this, failure](const std::string& name) {
      files_.push_back(OPEN_SERIES->mappings.file(name, failure));
      return files_.back();
    });
  }

  bool anyOpenForSwmrWriting() const noexcept {
    for (const H5File& file : files_) {
      try {
        if (H5Superblock(file.extent()).writerState() == H5Superblock::WriterState::SwmrWriting) return true;
      } catch (...) {
      }
    }
    return false;
  }

 private:
  std::vector<H5File> files_;
};

// The master as it is now (a master still being written grows), or as opened when it cannot
// be found any more.
H5File currentMaster(const H5DataCache& cache) {
  try {
    return OPEN_SERIES->mappings.file(cache.masterFileName, H5File::Failure::Quiet);
  } catch (const std::out_of_range&) {
    return cache.h5File;
  }
}

// One attempt at frame number frameNumber (from 1): every file looked at as it is now.
// A data file that cannot be opened writes the system's error line only as failure says.
Attempt readFrameOnce(const H5DataCache& cache, int32_t frameNumber, int32_t* pixels, std::string* unresolved,
                      H5File::Failure failure) {
  const uint64_t f = static_cast<uint64_t>(frameNumber) - 1;
  const H5File master = currentMaster(cache);
  AttemptFiles files(master);
  try {
    const std::optional<zorbel::FramePlace> place =
        OPEN_SERIES->placement->place(master, f, files.locator(H5File::Failure::Quiet));
    if (!place) return Attempt::NotThere;
    LocatedObject located;
    try {
      located = files.locator(failure).locate(master, place->path);
    } catch (const std::exception& error) {
      *unresolved = error.what();
      if (!dynamic_cast<const MalformedFileError*>(&error)) return Attempt::NotThere;
      if (files.anyOpenForSwmrWriting()) throw TornRead(error.what());
      return Attempt::Unresolved;
    }
    unresolved->clear();
    const Dataset dataset(std::move(located), 0);
    const std::string& path = place->path;
    const uint64_t frameIndex = place->index;
    const auto nx = static_cast<uint64_t>(cache.nx);
    const auto ny = static_cast<uint64_t>(cache.ny);
    readAhead(cache, frameNumber, dataset, path);
    const std::vector<uint64_t> dims = dataset.dim();
    if (dims.empty() || frameIndex >= dims[0]) {
      if (cache.allFramesInMaster && !dims.empty())
        throw H5Error(kNotOpenOrFrameUnreadable,
                      "ZORBEL ERROR: Not all frames in master but data_000001 not available");
      return Attempt::NotThere;
    }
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
    return Attempt::Delivered;
  } catch (const H5Error&) {
    throw;
  } catch (const TornRead&) {
    throw;
  } catch (const std::out_of_range&) {
    return Attempt::NotThere;
  } catch (const MalformedFileError& error) {
    if (files.anyOpenForSwmrWriting()) throw TornRead(error.what());
    throw;
  }
}

// One attempt, tried again from the superblock while a torn read of a SWMR file may explain
// its failure, or while the file changes under the read (bounded in time); what is left of a
// torn read at the end is reported as damage, a file still changing as such.
Attempt readFrame(const H5DataCache& cache, int32_t frameNumber, int32_t* pixels, std::string* unresolved,
                  H5File::Failure failure = H5File::Failure::Reported) {
  zorbel::RetryBudget torn(zorbel::kTornReadBudget, zorbel::kTornReadPause);
  std::optional<zorbel::unfiltered::ForcedRoute> copied;
  for (;;) {
    try {
      return readFrameOnce(cache, frameNumber, pixels, unresolved, failure);
    } catch (const TornRead& error) {
      if (!torn.again()) throw MalformedFileError(error.what());
    } catch (const zorbel::FileChangedDuringReadError&) {
      // The file changed under the read (written on, or cut and written again): read it as it
      // is now with pread alone, which a writer that only appends meanwhile does not fail; at
      // once the first time, however long the read took (a large frame, a slow machine), then
      // while the same budget lasts.
      if (copied && !torn.again()) throw;
      if (!copied) copied.emplace(zorbel::unfiltered::Route::Pread, 0);
    }
  }
}

void deliverFrame(int32_t frameNumber, int32_t* pixels) {
  requireOpenFile();
  if (frameNumber <= 0) throw H5Error(kNotOpenOrFrameUnreadable, "ZORBEL ERROR: Framenumbers start from 1");
  const H5DataCache& cache = *GLOBAL_POOL[static_cast<size_t>(frameNumber) % kPoolSize];
  requireIntactMaster(kNotOpenOrFrameUnreadable);
  if (!cache.headerRead || !OPEN_SERIES->placement)
    throw H5Error(kNotOpenOrFrameUnreadable, "ZORBEL ERROR: NO HEADER HAS BEEN READ YET (CALL plugin_get_header)");
  std::string unresolved;
  Attempt attempt = Attempt::NotThere;
  if (const auto wait = zorbel::frameWait(); wait.count() > 0) {
    // Asked again quietly while the wait lasts; the last attempt below writes what it meets.
    zorbel::RetryBudget budget(wait, zorbel::kFrameWaitPause);
    do {
      attempt = readFrame(cache, frameNumber, pixels, &unresolved, H5File::Failure::Quiet);
    } while (attempt == Attempt::NotThere && budget.again());
  }
  if (attempt == Attempt::NotThere) attempt = readFrame(cache, frameNumber, pixels, &unresolved);
  if (attempt == Attempt::Delivered) return;
  if (!unresolved.empty()) Dataset::reportFailedResolution(std::runtime_error(unresolved));
  throw H5Error(kNotOpenOrFrameUnreadable, "ZORBEL ERROR: CANNOT OPEN FRAME ", frameNumber);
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
    const H5DataCache& first = *GLOBAL_POOL.front();
    const zorbel::SeriesHeader header =
        zorbel::readSeriesHeader(first.h5File, first.masterFileName, keptFiles(H5File::Failure::Reported));
    std::unique_ptr<const zorbel::FramePlacement> placement = placementOf(header, first.h5File);
    storeHeader(header);
    OPEN_SERIES->placement = std::move(placement);
    *nx = header.nx;
    *ny = header.ny;
    *bytesPerPixel = header.dataSize;
    *xPixelSize = header.xPixelSize;
    *yPixelSize = header.yPixelSize;
    *frameCount = header.frameCount;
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
