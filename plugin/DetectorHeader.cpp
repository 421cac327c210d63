#include "plugin/DetectorHeader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "h5/data/Dataset.h"
#include "h5/file/ErrorLine.h"
#include "h5/header/ElementBits.h"
#include "h5/names/ObjectLocator.h"
#include "plugin/H5Error.h"
#include "plugin/ReadAhead.h"
#include "plugin/SeriesLayout.h"

namespace zorbel {
namespace {

using namespace zorbel::pixels;
using namespace zorbel::series;

constexpr int32_t kHeaderFailure = -4;
constexpr const char* kUnsupportedDatatype = "ZORBEL ERROR: UNSUPPORTED DATATYPE";
// Data files a series may name: far more than any detector writes, few enough to count.
constexpr uint64_t kMostDataFiles = uint64_t{1} << 20;

// ---- probes and typed reads ----

// The master, and how the files it names are opened.
struct Master {
  const H5File& file;
  const FileOpener& open;
};

// The dataset at path, or nothing when it cannot be opened: a name the master lacks, a linked
// file that cannot be opened. Dataset writes the line of a failed resolution.
std::optional<Dataset> probe(const Master& file, const char* path) {
  try {
    return Dataset(file.file, path, file.open);
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

// The dataset's only element, widened to 8 bytes (zero-filled above its size).
uint64_t readSingleElement(const Dataset& dataset) {
  if (dataset.elementCount() != 1 || dataset.dataSize() == 0 || dataset.dataSize() > 8)
    throw H5Error(kHeaderFailure, kUnsupportedDatatype);
  uint64_t value = 0;
  dataset.readSelection(&value, std::vector<uint64_t>(dataset.dim().size(), 0), dataset.dim());
  return value;
}

double readFloatFromDataset(const Dataset& dataset) {
  // Taking the bytes of an integer as a float would give a wrong value: refuse other classes.
  if (dataset.dataTypeId() != kFloatingPointClass) throw H5Error(kHeaderFailure, kUnsupportedDatatype);
  const uint64_t size = dataset.dataSize();
  if (size != 4 && size != 8) throw H5Error(kHeaderFailure, kUnsupportedDatatype);
  return floatFromBits(readSingleElement(dataset), size);
}

uint64_t readNonZeroUint(const Dataset& dataset) {
  const bool isSigned = dataset.isSigned();
  const uint64_t size = dataset.dataSize();
  if (size != 1 && size != 2 && size != 4 && size != 8) throw H5Error(kHeaderFailure, kUnsupportedDatatype);
  if (dataset.dataTypeId() != kFixedPointClass) throw H5Error(kHeaderFailure, kUnsupportedDatatype);
  const uint64_t bits = readSingleElement(dataset);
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

float readPixelSize(const Master& file, const char* path) {
  const std::optional<Dataset> dataset = probe(file, path);
  return dataset ? static_cast<float>(readFloatFromDataset(*dataset)) : 0;
}

// ---- the pixel mask ----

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
class MaskConverter final : public InPlaceSink {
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

// Room for the mask of n pixels while it is converted, its pages faulted in by one call
// (MADV_POPULATE_WRITE) rather than by thousands of first-touch faults, which were most of the
// header's time; in 2 MiB pages where the array covers them (MADV_HUGEPAGE), which a large mask
// faults in and frees many times faster.
std::unique_ptr<int32_t[]> allocateMask(size_t n) {
  std::unique_ptr<int32_t[]> mask(new int32_t[n]);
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

// The detector's own mask, else the one NXmx masters keep.
std::optional<Dataset> probePixelMask(const Master& file) {
  std::optional<Dataset> mask = probe(file, kPixelMaskPath);
  return mask ? std::move(mask) : probe(file, kNxmxPixelMaskPath);
}

// The mask's geometry and its overrides as runs; H5Error when it cannot be read, as the host
// hears of it.
void readPixelMask(const Master& file, const std::string& masterFileName, SeriesHeader* header) {
  const H5Error cannotRead(kHeaderFailure, "ZORBEL ERROR: CANNOT READ PIXEL MASK FROM ", masterFileName);
  const std::optional<Dataset> dataset = probePixelMask(file);
  if (!dataset) throw cannotRead;
  const std::vector<uint64_t> dims = dataset->dim();
  if (dims.size() != 2) throw cannotRead;
  const uint64_t ny = dims[0];
  const uint64_t nx = dims[1];
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (ny == 0 || nx == 0 || ny > limit || nx > limit / ny) throw cannotRead;
  const uint64_t size = dataset->dataSize();
  if (size != 1 && size != 2 && size != 4 && size != 8)
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: UNSUPPORTED DATASIZE FOR PIXEL MASK");
  const size_t n = static_cast<size_t>(nx * ny);
  try {
    // The mask's size comes from the file: its stored data must be able to hold it first.
    dataset->requireStoredSelection({0, 0}, dims);
    const std::unique_ptr<int32_t[]> mask = allocateMask(n);
    MaskConverter converter(mask.get(), size, dataset->isSigned());
    std::vector<Dataset::FilePart> stored;
    dataset->readSelectionTo({0, 0}, dims, converter, Dataset::NeverWritten::Refuse, &stored);
    // Converted: the stored mask's pages leave the process (the kept master mapping holds them).
    ReadAhead::release(stored);
    header->maskRuns = std::make_shared<const MaskRuns>(mask.get(), n);
  } catch (const std::out_of_range&) {
    throw cannotRead;
  }
  header->ny = static_cast<int32_t>(ny);
  header->nx = static_cast<int32_t>(nx);
}

// ---- the number of frames ----

uint64_t readImageCount(const Dataset& dataset, const std::string& masterFileName) {
  try {
    return readNonZeroUint(dataset);
  } catch (const H5Error&) {
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: UNSUPPORTED DATATYPE FOR N_IMAGES");
  } catch (const std::out_of_range&) {
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: CANNOT READ N_IMAGES FROM ", masterFileName);
  }
}

uint64_t readTriggerCount(const Master& file) {
  const std::optional<Dataset> dataset = probe(file, kNTriggerPath);
  try {
    if (dataset) return readNonZeroUint(*dataset);
  } catch (const H5Error&) {
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: UNSUPPORTED DATATYPE FOR N_TRIGGER");
  } catch (const std::out_of_range&) {
  }
  printErrorLine(std::string("ZORBEL WARNING: ") + kNTriggerPath + " not found, using ntrigger = 1");
  return 1;
}

struct SeriesLength {
  uint64_t images = 0;
  uint64_t triggers = 0;
};

// nimages times ntrigger. An NXmx master without nimages counts the frames of /entry/data/data
// (stored or virtual), which hold every trigger's images: ntrigger is then 1, whatever is stored.
SeriesLength readSeriesLength(const Master& file, const std::string& masterFileName) {
  if (const std::optional<Dataset> images = probe(file, kNImagesPath))
    return {readImageCount(*images, masterFileName), readTriggerCount(file)};
  const std::optional<Dataset> frames = probe(file, kFramesPath);
  if (!frames || frames->dim().size() != 3)
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: CANNOT READ N_IMAGES FROM ", masterFileName);
  const uint64_t count = frames->dim()[0];
  printErrorLine(std::string("ZORBEL WARNING: ") + kNImagesPath + " not found, using the " + std::to_string(count) +
                 " frames of " + kFramesPath + " and ntrigger = 1");
  return {count, 1};
}

// ---- where the frames are ----

// data_000001 as probe finds it, except that a dataset that is there but cannot be read
// (damage, an unsupported structure) is no reason to take the master's own frames instead: the
// header fails. Only an absent one (or its data file missing) lets /entry/data/data be taken.
std::optional<Dataset> probeFirstDataFile(const Master& file, const std::string& masterFileName) {
  std::optional<LocatedObject> located;
  try {
    located.emplace(ObjectLocator(file.open).locate(file.file, kFirstFrameDatasetPath));
  } catch (const std::out_of_range& error) {
    Dataset::reportFailedResolution(error);
    return std::nullopt;
  } catch (const std::exception& error) {
    Dataset::reportFailedResolution(error);
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: CANNOT OPEN ", kFirstFrameDatasetPath, " FROM ", masterFileName);
  }
  try {
    return Dataset(std::move(*located), 0);
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

// The dataset when it is a frame stack, (frames, rows, columns) of numbers.
std::optional<Dataset> frameStack(std::optional<Dataset> dataset) {
  if (!dataset || dataset->dim().size() != 3 || dataset->dataSize() == 0 || dataset->dataSize() > 8)
    return std::nullopt;
  return dataset;
}

// Numbered data files first; a master without them (an NXmx master) holds its frames itself.
void setNFramesPerDatasetFromPath(const Master& file, const std::string& masterFileName, SeriesHeader* header) {
  std::optional<Dataset> frames = frameStack(probeFirstDataFile(file, masterFileName));
  header->allFramesInMaster = !frames;
  if (!frames) frames = frameStack(probe(file, kFramesPath));
  if (!frames) throw H5Error(kHeaderFailure, "ZORBEL ERROR: CANNOT OPEN ", kFramesPath, " FROM ", masterFileName);
  header->nFramesPerDataset = toInt32(frames->dim()[0], "ZORBEL ERROR: TOO MANY FRAMES IN ONE DATASET");
  header->dataSize = static_cast<int32_t>(frames->dataSize());
}

}  // namespace

SeriesHeader readSeriesHeader(const H5File& masterFile, const std::string& masterFileName, const FileOpener& open) {
  const Master master{masterFile, open};
  SeriesHeader header;
  header.xPixelSize = readPixelSize(master, kXPixelSizePath);
  header.yPixelSize = readPixelSize(master, kYPixelSizePath);
  readPixelMask(master, masterFileName, &header);
  const auto [images, triggers] = readSeriesLength(master, masterFileName);
  setNFramesPerDatasetFromPath(master, masterFileName, &header);
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (images > limit || triggers > limit || images * triggers > limit)
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: NUMBER OF FRAMES OUT OF RANGE");
  header.frameCount = static_cast<int32_t>(images * triggers);
  header.placement.allFramesInMaster = header.allFramesInMaster;
  header.placement.frames = images * triggers;
  if (!header.allFramesInMaster) header.placement.mostDataFiles = std::min(header.placement.frames, kMostDataFiles);
  return header;
}

}  // namespace zorbel
