// The stored pages that frame calls mapped, taken out of the process a batch at a time rather
// than at the end of every call. A MADV_DONTNEED that unmaps pages ends with a TLB shootdown: an
// interrupt on every other CPU that runs a thread of the process. Released per call, a process
// of 14 threads reading uncompressed 4.47 Mpixel frames took about 9 such interrupts per frame;
// the ranges of several calls go to the kernel in one process_madvise, which flushes once for
// all of them.
//
// Each thread gathers its calls' ranges in a batch of its own (a slot, claimed once; a thread
// that ends hands it to the next that needs one), released when it covers kBatchBytes, so that a
// thread keeps at most that much of the files mapped between its calls; at plugin_close every
// batch is released, before the mappings go. A thread beyond the slots releases at once, as a
// call of a series whose mappings are not all kept to its close must (their addresses may be
// another mapping's after the call).
#pragma once

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "h5/data/Dataset.h"
#include "plugin/ReadAhead.h"

namespace zorbel {

class FramePageBatches {
 public:
  // Mapped bytes a thread's batch covers before it is released.
  static constexpr uintptr_t kBatchBytes = uintptr_t{32} << 20;

  // The pages of parts, which the calling thread's call reached: into its batch when it has one
  // and keepable says the mappings outlive the call, else released at once.
  static void add(const std::vector<Dataset::FilePart>& parts, bool keepable) {
    Slot* slot = keepable ? threadSlot() : nullptr;
    if (!slot) {
      ReadAhead::release(parts);
      return;
    }
    for (const Dataset::FilePart& part : parts) {
      const ReadAhead::Range range = ReadAhead::releaseRange(part);
      if (range.high == range.low) continue;
      // A range that continues or overlaps the last one (frames read in turn) joins it.
      if (!slot->ranges.empty()) {
        iovec& last = slot->ranges.back();
        const auto base = reinterpret_cast<uintptr_t>(last.iov_base);
        if (range.low >= base && range.low <= base + last.iov_len) {
          const uintptr_t end = std::max(base + last.iov_len, range.high);
          slot->bytes += end - (base + last.iov_len);
          last.iov_len = end - base;
          continue;
        }
      }
      slot->bytes += range.high - range.low;
      slot->ranges.push_back({reinterpret_cast<void*>(range.low), range.high - range.low});
    }
    if (slot->bytes >= kBatchBytes || slot->ranges.size() >= kMaxRanges) release(*slot);
  }

  // Releases every thread's batch and frees the room of its ranges. Only while no call runs
  // (plugin_close), and before the mappings the ranges lie in are unmapped.
  static void releaseAll() {
    for (Slot& slot : slots()) {
      release(slot);
      std::vector<iovec>().swap(slot.ranges);
    }
  }

 private:
  static constexpr size_t kSlots = 256;
  static constexpr size_t kMaxRanges = 256;  // below the kernel's limit of ranges per call (1024)

  struct Slot {
    std::atomic<bool> owned{false};
    std::vector<iovec> ranges;  // page-aligned, inside kept mappings
    uintptr_t bytes = 0;
  };
  // The calling thread's claim on a slot, given up when the thread ends (its batch stays for
  // the next owner: its ranges lie in mappings of the open series, or plugin_close emptied it).
  struct Claim {
    Slot* slot = nullptr;
    ~Claim() {
      if (slot) slot->owned.store(false, std::memory_order_release);
    }
  };

  static Slot* threadSlot() {
    thread_local Claim claim;
    if (claim.slot) return claim.slot;
    for (Slot& slot : slots()) {
      bool owned = false;
      if (slot.owned.load(std::memory_order_relaxed)) continue;
      if (slot.owned.compare_exchange_strong(owned, true, std::memory_order_acquire)) return claim.slot = &slot;
    }
    return nullptr;
  }

  // One process_madvise for the whole batch (the calling process: PIDFD_SELF); where the kernel
  // takes no such call, one madvise per range.
  static void release(Slot& slot) {
    if (slot.ranges.empty()) return;
    constexpr int kPidfdSelf = -10000;
    const long done =
        ::syscall(SYS_process_madvise, kPidfdSelf, slot.ranges.data(), slot.ranges.size(), MADV_DONTNEED, 0u);
    if (done < 0 || static_cast<uintptr_t>(done) < slot.bytes)
      for (const iovec& range : slot.ranges) ::madvise(range.iov_base, range.iov_len, MADV_DONTNEED);
    slot.ranges.clear();
    slot.bytes = 0;
  }

  static std::array<Slot, kSlots>& slots() {
    static std::array<Slot, kSlots> all;
    return all;
  }
};

}  // namespace zorbel
