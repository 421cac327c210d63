// Read-ahead for a series read frame by frame, often by several threads taking frames in
// turn: before a frame is decoded, the kernel is asked for the stored bytes of the frames up
// to a few ahead that no call has asked for yet, so that a pass over files not in the page
// cache waits on the disk's throughput rather than on one page fault after another.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "h5/data/Dataset.h"

namespace zorbel {

class ReadAhead {
 public:
  // Frames asked for ahead of the one being read: about one per thread that takes frames in turn.
  static constexpr int32_t kFramesAhead = 16;

  struct Frames {
    int32_t first = 0;
    int32_t last = 0;
  };
  // The frames from frameNumber to frameNumber + kFramesAhead that no earlier call claimed,
  // now claimed by this one; nothing when there are none. Frames behind the furthest claimed
  // (a pass backwards, a jump back) are not claimed again.
  std::optional<Frames> claim(int32_t frameNumber) {
    const int32_t last = frameNumber > std::numeric_limits<int32_t>::max() - kFramesAhead
                             ? std::numeric_limits<int32_t>::max()
                             : frameNumber + kFramesAhead;
    int32_t claimed = claimedUpTo.load(std::memory_order_relaxed);
    do {
      if (claimed >= last) return std::nullopt;
    } while (!claimedUpTo.compare_exchange_weak(claimed, last, std::memory_order_relaxed));
    return Frames{std::max(frameNumber, claimed + 1), last};
  }

  // Asks the kernel to read the pages of parts (madvise MADV_WILLNEED) without waiting for them.
  // One such call reads no more than the device's read-ahead window or largest request (often
  // 128 KiB to 1 MiB), so a part is asked for in pieces of that size: each piece is read whole.
  // A part that looks cached already is not asked for: the kernel looks up every page asked for,
  // cached or not, and on a warm pass over uncompressed 4.47 Mpixel frames that was a fifth of
  // the time (1 thread, 20 % system time against 1 %).
  static void request(const std::vector<Dataset::FilePart>& parts) {
    for (const Dataset::FilePart& part : parts)
      if (!looksCached(part)) advise(part, MADV_WILLNEED, 1, kReadPiece);
  }
  // Takes the pages of parts out of the process (MADV_DONTNEED; the file's pages stay in the page
  // cache), so that a kept mapping holds no more resident memory than a mapping per call did. The
  // kernel maps a read's neighbours too: fault-around windows of 64 KiB by default, and a whole
  // large folio of up to 2 MiB into a mapping advised MADV_HUGEPAGE, which may hold the first or
  // last bytes of a frame whose own call is over. Released in 2 MiB windows, the pages left
  // mapped in files of 100 frames of 4.47 Mpixel fell from 3.2 to 2.1 MiB a file, at the same
  // frame rate.
  // Frames release theirs in batches (FramePageBatches); the pixel mask's go at once.
  static void release(const std::vector<Dataset::FilePart>& parts) {
    for (const Dataset::FilePart& part : parts)
      advise(part, MADV_DONTNEED, kMappedAtOnce, std::numeric_limits<uintptr_t>::max());
  }

  // The addresses [low, high) that release takes out for part (high == low: none).
  struct Range {
    uintptr_t low = 0, high = 0;
  };
  static Range releaseRange(const Dataset::FilePart& part) { return widened(part, kMappedAtOnce); }

 private:
  static constexpr uintptr_t kMappedAtOnce = uintptr_t{2048} << 10;
  static constexpr uintptr_t kReadPiece = uintptr_t{128} << 10;

  static uintptr_t pageSize() {
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return page;
  }

  // Whether the part's first, middle and last pages are in the page cache (mincore). A sample,
  // not every page: enough to tell a frame read before from one that was not, at three calls.
  static bool looksCached(const Dataset::FilePart& part) {
    if (part.bytes.length() == 0) return true;
    const uintptr_t page = pageSize();
    const auto first = reinterpret_cast<uintptr_t>(part.bytes.base());
    const uintptr_t last = first + (part.bytes.length() - 1);
    for (const uintptr_t at : {first, first + (last - first) / 2, last}) {
      unsigned char resident = 0;
      if (::mincore(reinterpret_cast<void*>(at - at % page), 1, &resident) != 0 || (resident & 1) == 0) return false;
    }
    return true;
  }

  // madvise over the part widened to whole windows of the given size, and never beyond the
  // mapping that holds it (the advice must not reach another mapping), at most piece bytes per
  // call.
  static void advise(const Dataset::FilePart& part, int advice, uintptr_t window, uintptr_t piece) {
    const Range range = widened(part, window);
    for (uintptr_t at = range.low; at < range.high; at += std::min(piece, range.high - at))
      ::madvise(reinterpret_cast<void*>(at), static_cast<size_t>(std::min(piece, range.high - at)), advice);
  }
  // The part widened to whole windows of the given size, and never beyond the mapping that
  // holds it.
  static Range widened(const Dataset::FilePart& part, uintptr_t window) {
    if (part.bytes.length() == 0) return {};
    const auto first = reinterpret_cast<uintptr_t>(part.file.base());  // page-aligned, as mapped
    const uintptr_t end = first + part.file.length();
    const auto begin = reinterpret_cast<uintptr_t>(part.bytes.base());
    const uintptr_t stop = begin + part.bytes.length();
    const uintptr_t size = std::max(window, pageSize());
    const uintptr_t low = std::max(first, begin - begin % size);
    const uintptr_t high = std::min(end, (stop + size - 1) / size * size);
    return low < high ? Range{low, high} : Range{};
  }

  std::atomic<int32_t> claimedUpTo{0};
};

}  // namespace zorbel
