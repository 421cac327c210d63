// The host's pixel rules: the override of a stored mask value, and the conversion of stored
// pixels to 32-bit values with the mask applied, for a whole buffer or run by run as a decoder
// delivers them. The conversion has a portable path and an AVX2 path, chosen once by CPU and
// identical in their results.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "compression/ElementSink.h"

namespace zorbel::pixels {

// The values the host receives in place of pixels the mask marks.
inline constexpr int32_t kDefectivePixel = -1;  // mask bit 0; also a stored value at its type's maximum
inline constexpr int32_t kGapPixel = -2;        // mask bits 1 to 4

// The largest stored mask value the module accepts; a mask holding others is refused.
inline constexpr uint64_t kMaxMaskValue = 0xffffffff;

// Override value of one stored mask value, from its five lowest bits. Written without branches
// (all ones for bit 0, else -2 for any of bits 1 to 4), so that a loop over a mask vectorises.
inline int32_t maskOverride(uint64_t stored) {
  static_assert(kDefectivePixel == -1 && kGapPixel == -2, "the overrides as bit patterns");
  const int32_t defective = -static_cast<int32_t>(stored & 0x01);
  const int32_t gap = -2 * static_cast<int32_t>((stored & 0x1e) != 0);
  return defective | gap;
}

// Writes the override of each of n stored 32-bit mask values at raw into overrides (AVX2 when
// the CPU has it: a large mask's conversion was most of the header's time).
void maskOverrides32(const char* raw, int32_t* overrides, size_t n);

inline bool isConvertible(uint64_t elementSize) { return elementSize == 1 || elementSize == 2 || elementSize == 4; }

// Converts n stored pixels of elementSize bytes (1, 2 or 4) and applies the mask override: an
// 8- or 16-bit pixel at its type's maximum and a 32-bit pixel of 2^31 or more become -1, and a
// pixel whose override is not 0 takes the override. A null mask converts only.
void convertPixels(uint64_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels, size_t n);

// The pixels whose override is not 0, as runs of one value in pixel order. Writing the runs over
// converted pixels gives what the per-pixel mask gives, without streaming the whole mask for
// every frame (a detector's mask flags a few thousand runs: module gaps and single pixels).
class MaskRuns {
 public:
  MaskRuns() = default;
  MaskRuns(const int32_t* mask, size_t n);
  // Pixels of the mask, masked or not: the size of a frame.
  size_t pixelCount() const { return pixels_; }
  // Writes the overrides of the pixels first .. first + count - 1 into frame (frame[0] is pixel
  // 0). cursor is the caller's place in the runs, for pixels handed over in increasing order.
  void apply(uint64_t first, size_t count, int32_t* frame, size_t& cursor) const;
  // Cuts the pixels first .. first + count - 1 into stretches in pixel order: convert(from, to)
  // for each that no run covers, fill(from, to, value) for each that a run covers. cursor as
  // for apply.
  template <typename Convert, typename Fill>
  void split(uint64_t first, size_t count, size_t& cursor, Convert&& convert, Fill&& fill) const;

 private:
  struct Run {
    uint64_t first;
    uint64_t end;
    int32_t value;
  };
  std::vector<Run> runs_;
  size_t pixels_ = 0;
};

template <typename Convert, typename Fill>
void MaskRuns::split(uint64_t first, size_t count, size_t& cursor, Convert&& convert, Fill&& fill) const {
  const uint64_t end = first + count;
  while (cursor < runs_.size() && runs_[cursor].end <= first) ++cursor;
  uint64_t at = first;
  for (size_t r = cursor; r < runs_.size() && runs_[r].first < end; ++r) {
    const uint64_t from = runs_[r].first > first ? runs_[r].first : first;
    const uint64_t to = runs_[r].end < end ? runs_[r].end : end;
    if (at < from) convert(at, from);
    fill(from, to, runs_[r].value);
    at = to;
  }
  if (at < end) convert(at, end);
}

enum class ConversionPath { Portable, Avx2 };
// The conversion through a given path; false when this CPU cannot run it.
bool convertPixelsWith(ConversionPath path, uint64_t elementSize, const char* raw, const int32_t* mask, int32_t* pixels,
                       size_t n);

// How a frame reaches the host's array: through the cache, or with streaming stores that
// bypass it. Frames that all threads write at once beyond the last-level cache are evicted
// before the host reads them anyway, and ordinary stores would first read every line of them in.
enum class Stores { Ordinary, Streaming };
// Bytes that frames written at once may take before they go out with streaming stores: this
// machine class's last-level cache.
inline constexpr uint64_t kStreamingBytes = 32u << 20;
// The stores for frames of frameBytes while framesAtOnce (1 or more) are being written. A frame
// written alone counts as two: measured, one thread's frames of 16 MiB and more already
// streamed faster (the cache also holds the decoder's input), frames of 14 MiB not; with two to
// eight threads the switch lay where the frames together passed the cache.
inline Stores storesFor(uint64_t frameBytes, uint64_t framesAtOnce) {
  return frameBytes > kStreamingBytes / std::max<uint64_t>(framesAtOnce, 2) ? Stores::Streaming : Stores::Ordinary;
}

// Counts the frames being converted in this process, by all threads, while it lives.
class FrameInFlight {
 public:
  FrameInFlight();
  ~FrameInFlight();
  FrameInFlight(const FrameInFlight&) = delete;
  FrameInFlight& operator=(const FrameInFlight&) = delete;
  // The frames in flight when this one began, itself included.
  uint64_t atStart() const { return atStart_; }

 private:
  uint64_t atStart_;
};

// Converts each decoded run while it is still in cache, instead of a second pass over the
// frame, with the mask's runs applied in the same pass: every pixel of the host's array is
// written once. Streaming stores go out in whole cache lines (measured: lines streamed in part
// at the mask's runs cost more than the staging they replace): the pixels of a line that a run
// or a mask run leaves partly written wait in a line of their own until it is full.
class FrameConverter final : public zorbel::InPlaceSink {
 public:
  // Stores chosen by the frame's size (the mask's pixel count) and the frames in flight.
  FrameConverter(const MaskRuns& mask, int32_t* frame, uint64_t elementSize);
  FrameConverter(const MaskRuns& mask, int32_t* frame, uint64_t elementSize, Stores stores);
  // Writes a line still waiting, and orders the streaming stores before whatever the thread
  // does next with the frame.
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  Stores stores() const { return stores_; }
  void deliverFrom(const char* data, uint64_t firstElement, size_t count, size_t /*elementSize*/) override {
    write(data, firstElement, count);
  }
  // The whole room of a frame of 32-bit pixels is the frame itself: a decoder writes them there
  // and they are converted where they lie, only those of 2^31 or more and the mask's runs
  // written again. nullptr for anything but a whole frame of 32-bit pixels: narrower pixels
  // decoded into the frame's last bytes and widened in place came out 1 to 2 % slower than
  // from the thread's room (LZ4 alone, 16-bit, 1 and 8 threads), which stays in cache.
  char* wholeRoom(uint64_t count, size_t elementSize) override;
  void deliveredInRoom(uint64_t firstElement, uint64_t count) override;

 private:
  static constexpr size_t kLineBytes = 64;  // a cache line
  static constexpr size_t kLinePixels = kLineBytes / sizeof(int32_t);
  // Converts count stored pixels at raw into the frame from pixel first on.
  void write(const char* raw, uint64_t first, size_t count);
  // Writes pixels from .. to - 1 through put(out, pixel, n, stores), which writes the n pixels
  // from pixel on at out; with streaming stores in whole lines of the frame.
  template <typename Put>
  void stream(uint64_t from, uint64_t to, Put&& put);
  // Writes the pixels waiting in line_ with ordinary stores.
  void flushLine();

  const FrameInFlight inFlight_;
  const MaskRuns& mask_;
  int32_t* frame_;
  Stores stores_;
  size_t cursor_ = 0;
  // The pixels before the frame's first line boundary, written with ordinary stores.
  uint64_t lead_;
  // The pixels lineFirst_ .. lineFirst_ + lineFilled_ - 1 of a line not yet written.
  alignas(kLineBytes) int32_t line_[kLinePixels];
  uint64_t lineFirst_ = 0;
  size_t lineFilled_ = 0;
};

}  // namespace zorbel::pixels
