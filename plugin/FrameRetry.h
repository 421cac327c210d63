// When a frame call tries again, and for how long, instead of failing at once.
//
// - A torn read: a SWMR writer rewrites metadata in place while the frame is looked up, so a
//   reader may meet a checksum that does not match or a structure half written. libhdf5's
//   SWMR reader tries such a read again (up to 100 times by default); here the lookup is run
//   again from the superblock for at most kTornReadBudget. Only in a file flagged for SWMR
//   writing: in any other file the same failure is damage, reported at once.
// - A file that changed while a frame's bytes were read from its mapping (a writer that appends,
//   or one that cut it and wrote it again): its bytes may have been read while they were cut, so
//   the frame is read again from the file as it is then, with pread alone: at once, then within
//   the same budget.
// - A frame not written yet: by default the call fails at once and the host asks again. A host
//   that does not ask again may set ZORBEL_FRAME_WAIT_MS to have each call wait up to that long
//   for its frame to appear (never for a damaged file, which fails at once).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace zorbel {

class RetryBudget {
 public:
  using Clock = std::chrono::steady_clock;

  RetryBudget(std::chrono::microseconds budget, std::chrono::microseconds pause)
      : deadline_(Clock::now() + budget), pause_(pause) {}

  // Pauses and returns true while the budget lasts; false once it is spent (no pause).
  bool again() {
    const Clock::time_point now = Clock::now();
    if (now + pause_ > deadline_) return false;
    std::this_thread::sleep_for(pause_);
    return true;
  }

 private:
  Clock::time_point deadline_;
  std::chrono::microseconds pause_;
};

// The whole wait for a torn read, and the pause between attempts.
inline constexpr std::chrono::microseconds kTornReadBudget{10000};
inline constexpr std::chrono::microseconds kTornReadPause{250};

// The wait for a frame not written yet: ZORBEL_FRAME_WAIT_MS milliseconds (0, the default:
// no wait; at most ten minutes), asked again every kFrameWaitPause.
inline constexpr const char* kFrameWaitVariable = "ZORBEL_FRAME_WAIT_MS";
inline constexpr std::chrono::microseconds kFrameWaitPause{20000};
inline constexpr long kMostFrameWaitMs = 600000;

inline std::chrono::microseconds frameWait() {
  static const std::chrono::microseconds wait = [] {
    const char* text = std::getenv(kFrameWaitVariable);
    if (!text || !*text) return std::chrono::microseconds{0};
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (*end != '\0' || ms <= 0) return std::chrono::microseconds{0};
    return std::chrono::microseconds{std::chrono::milliseconds{ms < kMostFrameWaitMs ? ms : kMostFrameWaitMs}};
  }();
  return wait;
}

}  // namespace zorbel
