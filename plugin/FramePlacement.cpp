/*
 * Turns a frame index of a series into a dataset path and an index within it. The first data file
 * picks the rule: if its slot holds a number range, the frame is matched against the files'
 * ranges, otherwise its index is divided by a frames-per-file count that must be trusted first.
 * Ranges and the trusted count are published in atomics that later calls reuse. The read-ahead
 * runs the same code with a null locator and an empty master, relying on those atomics alone.
 */
#include "plugin/FramePlacement.h"

#include <exception>
#include <stdexcept>

#include "h5/data/Dataset.h"
#include "h5/header/H5AttributeMsg.h"
#include "h5/names/H5Path.h"
#include "h5/names/H5Superblock.h"
#include "h5/names/ObjectLocator.h"
#include "plugin/SeriesLayout.h"

namespace zorbel {
namespace {

constexpr const char* kLowNumber = "image_nr_low";
constexpr const char* kHighNumber = "image_nr_high";
// Two 31-bit numbers fill bits 0 to 61 of a slot, which leaves bit 63 free for kNumbered.
constexpr uint64_t kNumberBits = 31;
constexpr uint64_t kNumberMask = (uint64_t{1} << kNumberBits) - 1;

std::optional<int64_t> integerAttribute(const H5ObjectHeader& header, const char* name) {
  try {
    const std::optional<H5AttributeMsg> attribute = findAttribute(header, name);
    if (attribute) return attribute->integerValue();
  } catch (const std::exception&) {
    // An attribute that is no integer gives no frame numbers; the extent rule applies instead.
  }
  return std::nullopt;
}

}  // namespace

// A gap ends the count: with data_000001, data_000002 and data_000004 present the result is 2.
// Only std::out_of_range means a missing link; other exceptions reach the caller.
uint64_t FramePlacement::countDataFileLinks(const H5File& master, uint64_t limit) {
  const H5Superblock superblock(master.extent());
  uint64_t links = 0;
  try {
    while (links < limit) {
      superblock.resolve(H5Path(series::frameDatasetPath(links + 1)));
      ++links;
    }
  } catch (const std::out_of_range&) {
  }
  return links;
}

FramePlacement::FramePlacement(const Series& series)
    : series_(series), numbers_(new std::atomic<uint64_t>[series.mostDataFiles]) {
  for (uint64_t k = 0; k < series.mostDataFiles; ++k) numbers_[k].store(0, std::memory_order_relaxed);
}

// Both 0 and kWithoutNumbers lack bit 63, so neither yields numbers. After the shift that bit
// lands on bit 32, where the mask drops it.
std::optional<FramePlacement::Numbers> FramePlacement::decode(uint64_t kept) {
  if ((kept & kNumbered) == 0) return std::nullopt;
  return Numbers{(kept >> kNumberBits) & kNumberMask, kept & kNumberMask};
}

// k counts from 1 and must not exceed mostDataFiles, the length of numbers_.
uint64_t FramePlacement::numbersOf(const H5File& master, uint64_t k, const ObjectLocator* locator) const {
  std::atomic<uint64_t>& slot = numbers_[k - 1];
  uint64_t kept = slot.load(std::memory_order_acquire);
  if (kept != 0 || !locator) return kept;
  LocatedObject located;
  try {
    located = locator->locate(master, series::frameDatasetPath(k));
  } catch (const std::out_of_range&) {
    return 0;  // not there yet: asked again by a later call
  }
  // A dataset found without usable numbers is kept as such, so its attributes are not read again,
  // unlike one that is absent.
  uint64_t numbers = kWithoutNumbers;
  const std::optional<int64_t> low = integerAttribute(located.header, kLowNumber);
  const std::optional<int64_t> high = integerAttribute(located.header, kHighNumber);
  if (low && high && *low >= 1 && *low <= *high && static_cast<uint64_t>(*high) <= kNumberMask)
    numbers = kNumbered | static_cast<uint64_t>(*low) << kNumberBits | static_cast<uint64_t>(*high);
  // Another call may have published first; both read the same attributes.
  slot.compare_exchange_strong(kept, numbers, std::memory_order_acq_rel, std::memory_order_acquire);
  return slot.load(std::memory_order_acquire);
}

std::optional<FramePlace> FramePlacement::place(const H5File& master, uint64_t f, const ObjectLocator& locator) const {
  if (series_.allFramesInMaster) return FramePlace{series::kFramesPath, f};
  if (series_.mostDataFiles == 0) return std::nullopt;
  if (decode(numbersOf(master, 1, &locator))) return placeByNumbers(master, f, &locator);
  return placeByExtent(master, f, &locator);
}

std::optional<FramePlace> FramePlacement::placeKnown(uint64_t f) const {
  if (series_.allFramesInMaster) return FramePlace{series::kFramesPath, f};
  if (series_.mostDataFiles == 0) return std::nullopt;
  const H5File none;
  if (decode(numbersOf(none, 1, nullptr))) return placeByNumbers(none, f, nullptr);
  return placeByExtent(none, f, nullptr);
}

std::optional<FramePlace> FramePlacement::placeByNumbers(const H5File& master, uint64_t f,
                                                         const ObjectLocator* locator) const {
  const uint64_t n = f + 1;
  auto inFile = [&](uint64_t k) -> std::optional<FramePlace> {
    const std::optional<Numbers> numbers = decode(numbersOf(master, k, locator));
    if (!numbers || n < numbers->low || n > numbers->high) return std::nullopt;
    return FramePlace{series::frameDatasetPath(k), n - numbers->low};
  };
  // Files of equal length first: the guess from the first file's numbers is nearly always right.
  const Numbers first = *decode(numbersOf(master, 1, locator));
  // Besides having no place, a smaller n would wrap the unsigned subtraction below.
  if (n < first.low) return std::nullopt;
  // With numbers 1 to 100 in the first file, n = 250 gives 249 / 100 + 1 = 3; if file 3 starts at
  // 201, the index is 49.
  const uint64_t guess = (n - first.low) / (first.high - first.low + 1) + 1;
  if (guess <= series_.mostDataFiles)
    if (std::optional<FramePlace> found = inFile(guess)) return found;
  // Every file the master links to now; without a locator, those whose numbers are known.
  const uint64_t links = locator ? countDataFileLinks(master, series_.mostDataFiles) : series_.mostDataFiles;
  for (uint64_t k = 1; k <= links; ++k)
    if (k != guess)
      if (std::optional<FramePlace> found = inFile(k)) return found;
  return std::nullopt;
}

std::optional<FramePlace> FramePlacement::placeByExtent(const H5File& master, uint64_t f,
                                                        const ObjectLocator* locator) const {
  auto placed = [](uint64_t perFile, uint64_t frame) {
    return FramePlace{series::frameDatasetPath(frame / perFile + 1), frame % perFile};
  };
  // With 100 frames per file, frame 250 goes to file 3 at index 50. Zero means not trusted yet, so
  // placed never divides by it.
  if (const uint64_t perFile = trustedFramesPerFile()) return placed(perFile, f);
  if (!locator) return std::nullopt;
  // data_000001 as it is now: its extent, and whether its writer has finished.
  uint64_t extent = 0;
  bool final = false;
  try {
    LocatedObject located = locator->locate(master, series::kFirstFrameDatasetPath);
    final = H5Superblock(located.file.extent()).writerState() == H5Superblock::WriterState::Final;
    const std::vector<uint64_t> dims = Dataset(std::move(located), 0).dim();
    if (dims.empty()) return std::nullopt;
    extent = dims[0];
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
  // The count is loaded again because another call may have published a different extent first,
  // and all frames must be divided by the same one.
  if (trustFirstFile(extent, final, countDataFileLinks(master, series_.mostDataFiles)))
    return placed(trustedFramesPerFile(), f);
  if (f < extent) return FramePlace{series::kFirstFrameDatasetPath, f};
  return std::nullopt;
}

bool FramePlacement::trustFirstFile(uint64_t extent, bool final, uint64_t links) const {
  const uint64_t frames = series_.frames;
  // A zero extent would be published as 0, the mark for not trusted, and zero links would wrap
  // links - 1.
  if (extent == 0 || extent > kNumberMask || links == 0) return false;
  // Both products stay far below 2^64: extent below 2^31, links below 2^32.
  const bool agrees = (links - 1) * extent < frames && frames <= links * extent;
  // For 250 frames and 3 links, an extent of 100 agrees (200 < 250 <= 300) while 60 does not (250
  // > 180). A final file needs no agreement.
  if (!final && !agrees) return false;
  uint64_t none = 0;
  framesPerFile_.compare_exchange_strong(none, extent, std::memory_order_acq_rel, std::memory_order_acquire);
  return true;
}

}  // namespace zorbel
