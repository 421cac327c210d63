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

#include "h5/FileSpan.h"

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

  // Asks the kernel to read the pages of spans (madvise MADV_WILLNEED) without waiting for them.
  static void request(const std::vector<FileSpan>& spans) { advise(spans, MADV_WILLNEED); }
  // Takes the pages of spans out of the process (MADV_DONTNEED; the file's pages stay in the page
  // cache), so that a kept mapping holds no more resident memory than a mapping per call did.
  static void release(const std::vector<FileSpan>& spans) { advise(spans, MADV_DONTNEED); }

 private:
  // madvise over whole pages of spans, which lie inside a file's mapping.
  static void advise(const std::vector<FileSpan>& spans, int advice) {
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (const FileSpan& span : spans) {
      if (span.length() == 0) continue;
      const auto begin = reinterpret_cast<uintptr_t>(span.base());
      const uintptr_t aligned = begin - begin % page;
      ::madvise(reinterpret_cast<void*>(aligned), static_cast<size_t>(begin - aligned + span.length()), advice);
    }
  }

  std::atomic<int32_t> claimedUpTo{0};
};

}  // namespace zorbel
