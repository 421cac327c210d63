// Reads a range of frames through the module from several threads at once, as a host does:
// each thread takes the next frame number and calls plugin_get_data with its own buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "FrameStats.h"
#include "HostSession.h"

struct FrameResult {
  int32_t code = 0;  // the module's error flag
  FrameStats stats;  // when code is 0 and measuring
};

struct FrameRun {
  std::vector<FrameResult> results;  // one per read: frames first to last, passes times over
  double seconds = 0;                // wall time from the first read's start to the last read's end
};

// Reading threads when the user names none: one per core.
int defaultReadThreads();

// Frames first to last (inclusive), `passes` times over, with `threads` threads sharing the
// reads. measure: compute FrameStats of each frame (with maskOverride, see measureFrame);
// otherwise only the codes are kept. progress, when given, is called from the calling thread
// now and then with the number of reads done.
FrameRun readFramesConcurrently(const HostSession& session, int32_t first, int32_t last, int threads, bool measure,
                                const std::vector<int32_t>& maskOverride,
                                const std::function<void(uint64_t done)>& progress = {}, uint64_t passes = 1);
