// Where each frame of an open series lies: which frame dataset holds it, at which index.
//
// A series may still be being written while the host reads it, so nothing about a data file
// that is still growing is taken for the series' layout:
// - data files whose frame dataset carries the detector's frame numbers (the attributes
//   image_nr_low and image_nr_high, counted from 1) place frame n in the file k with
//   low_k <= n <= high_k, at n - low_k: exact for files of unequal length and for files written
//   side by side. Each file's numbers are read once and kept.
// - otherwise data_000001's extent e is the number of frames per data file only once it can be
//   trusted: the file is final (superblock 3 with no write flag), or e agrees with the master,
//   (L - 1) * e < frames <= L * e for the master's L numbered links now (a writer may add
//   links as it goes). Until then only frames
//   inside data_000001's current extent have a place. The first call that finds e trustworthy
//   publishes it (one atomic); no later data file's existence counts as proof, since writers
//   may write several at once.
// Frame calls share one placement and take no lock: each file's numbers and the trusted
// frames per file are published once, with a compare-and-swap, and never change after.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "h5/file/H5File.h"
#include "h5/names/ObjectLocator.h"

namespace zorbel {

// Frame index within the dataset at path.
struct FramePlace {
  std::string path;
  uint64_t index = 0;
};

class FramePlacement {
 public:
  // What the header found of the series.
  struct Series {
    bool allFramesInMaster = false;  // frames in /entry/data/data of the master
    uint64_t frames = 0;             // nimages x ntrigger
    uint64_t mostDataFiles = 0;      // data_NNNNNN links looked for at most
  };

  // The master's links data_000001, data_000002, ... up to the first missing one, counted
  // without following them (at most limit).
  static uint64_t countDataFileLinks(const H5File& master, uint64_t limit);

  explicit FramePlacement(const Series& series);
  FramePlacement(const FramePlacement&) = delete;
  FramePlacement& operator=(const FramePlacement&) = delete;

  // Where frame f (from 0) lies, or nothing when no file says yet where it lies (a frame not
  // yet written, or not yet placeable). Opens data files through locator to learn their frame
  // numbers and data_000001's extent; a file not found is no failure, other failures of those
  // reads (damage) are the frame's.
  std::optional<FramePlace> place(const H5File& master, uint64_t f, const ObjectLocator& locator) const;
  // The same from what is known already, opening nothing: for the read-ahead.
  std::optional<FramePlace> placeKnown(uint64_t f) const;

  // The frames per data file once trusted (0 before): for the tool's and tests' eyes.
  uint64_t trustedFramesPerFile() const { return framesPerFile_.load(std::memory_order_acquire); }

 private:
  // A data file's frame numbers as kept: 0 not read yet, kWithoutNumbers, or kNumbered with
  // low and high in 31 bits each.
  static constexpr uint64_t kWithoutNumbers = 1;
  static constexpr uint64_t kNumbered = uint64_t{1} << 63;
  struct Numbers {
    uint64_t low = 0, high = 0;
  };
  static std::optional<Numbers> decode(uint64_t kept);

  // File number k's kept numbers, read (and published) when not yet known; 0 when its frame
  // dataset cannot be found now.
  // locator is nullptr where nothing may be opened.
  uint64_t numbersOf(const H5File& master, uint64_t k, const ObjectLocator* locator) const;
  std::optional<FramePlace> placeByNumbers(const H5File& master, uint64_t f, const ObjectLocator* locator) const;
  std::optional<FramePlace> placeByExtent(const H5File& master, uint64_t f, const ObjectLocator* locator) const;
  // Whether data_000001's extent e now fits the trust rule for links links; publishes it
  // when it does.
  bool trustFirstFile(uint64_t extent, bool final, uint64_t links) const;

  Series series_;
  std::unique_ptr<std::atomic<uint64_t>[]> numbers_;  // by file number - 1
  mutable std::atomic<uint64_t> framesPerFile_{0};
};

}  // namespace zorbel
