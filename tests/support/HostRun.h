// Test support: the host's whole call sequence through the loaded module (open, header, a
// list of frames, close), with every promise the module makes to the host checked on the way:
// the info values after each call, error flags from the host's set, a "ZORBEL ERROR: " line
// for every failed call, header outputs untouched by a failed call, a pixel array written by a
// failed call only when its flag is -2 (a block found damaged while it was decoded into the
// array), nothing written outside the nx * ny pixels of the host's array (canaries before and
// after them), and a header that succeeds only with a usable geometry, frame count and element
// size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/HostModule.h"

namespace hostrun {

constexpr int32_t kUntouchedPixel = 0x5a5a5a5a;
constexpr size_t kCanaryPixels = 64;

struct FrameResult {
  int32_t number = 0;
  int32_t flag = 0;
  std::vector<int32_t> pixels;  // on success: the nx * ny pixels delivered
};

struct HostRun {
  int32_t openFlag = 0;
  host::Header header;  // header.error is plugin_get_header's flag
  std::vector<FrameResult> frames;
  std::string errorOutput;                  // everything the module wrote to standard error
  std::vector<std::string> brokenPromises;  // empty when the module kept every promise

  bool headerRead() const { return openFlag == 0 && header.error == 0; }
};

namespace detail {

inline void checkCall(const char* call, const int32_t info[5], int32_t flag, const std::string& lines,
                      std::vector<std::string>& broken) {
  static constexpr int32_t kInfo[5] = {1, 0, 5, 3, -1};
  for (int i = 0; i < 5; ++i) {
    if (info[i] != kInfo[i])
      broken.push_back(std::string(call) + " left info[" + std::to_string(i) + "] = " + std::to_string(info[i]));
  }
  if (flag != 0 && flag != -2 && flag != -3 && flag != -4)
    broken.push_back(std::string(call) + " set error flag " + std::to_string(flag));
  if (flag != 0 && lines.find("ZORBEL ERROR: ") == std::string::npos)
    broken.push_back(std::string(call) + " failed with " + std::to_string(flag) + " without a ZORBEL ERROR line");
}

}  // namespace detail

// Runs open, header, the frames named (in this order) and close on master. Frames are read
// only when the header succeeds with at most maxPixels pixels. The frames are the caller's
// choice, never the header's count: a damaged count must not decide how long a test runs.
inline std::vector<int32_t> framesOneTo(int32_t last) {
  std::vector<int32_t> frames;
  for (int32_t number = 1; number <= last; ++number) frames.push_back(number);
  return frames;
}

inline HostRun runHostSequence(const host::HostModule& module, const std::string& master,
                               const std::vector<int32_t>& frameNumbers, int64_t maxPixels = int64_t{1} << 24) {
  HostRun run;
  host::OutputCapture capture;
  size_t seen = 0;
  const auto newLines = [&] {
    const std::string all = capture.errSoFar();
    const std::string fresh = all.substr(seen);
    seen = all.size();
    return fresh;
  };

  int32_t info[5] = {9, 9, 9, 9, 9};
  run.openFlag = -99;
  module.openFn(master.c_str(), info, &run.openFlag);
  detail::checkCall("plugin_open", info, run.openFlag, newLines(), run.brokenPromises);

  if (run.openFlag == 0) {
    host::Header& h = run.header;
    module.headerFn(&h.nx, &h.ny, &h.bytesPerPixel, &h.xPixelSize, &h.yPixelSize, &h.frameCount, h.info, &h.error);
    detail::checkCall("plugin_get_header", h.info, h.error, newLines(), run.brokenPromises);
    const host::Header untouched;
    if (h.error != 0 && (h.nx != untouched.nx || h.ny != untouched.ny || h.bytesPerPixel != untouched.bytesPerPixel ||
                         h.xPixelSize != untouched.xPixelSize || h.yPixelSize != untouched.yPixelSize ||
                         h.frameCount != untouched.frameCount))
      run.brokenPromises.push_back("plugin_get_header failed but changed its outputs");
    const int64_t pixelCount = int64_t{h.nx} * h.ny;
    if (h.error == 0 && (h.nx < 0 || h.ny < 0 || pixelCount > INT32_MAX || h.frameCount < 1 || h.bytesPerPixel < 1))
      run.brokenPromises.push_back("plugin_get_header succeeded with nx " + std::to_string(h.nx) + ", ny " +
                                   std::to_string(h.ny) + ", " + std::to_string(h.bytesPerPixel) +
                                   " bytes per pixel, frame count " + std::to_string(h.frameCount));
    else if (h.error == 0 && pixelCount <= maxPixels) {
      for (const int32_t number : frameNumbers) {
        std::vector<int32_t> room(kCanaryPixels + static_cast<size_t>(pixelCount) + kCanaryPixels, kUntouchedPixel);
        int32_t* const pixels = room.data() + kCanaryPixels;
        int32_t frameInfo[5] = {9, 9, 9, 9, 9};
        FrameResult frame;
        frame.number = number;
        frame.flag = -99;
        int32_t requested = number, unused1 = 0, unused2 = 0;
        module.dataFn(&requested, &unused1, &unused2, pixels, frameInfo, &frame.flag);
        detail::checkCall("plugin_get_data", frameInfo, frame.flag, newLines(), run.brokenPromises);
        const auto wrote = [&](size_t from, size_t to) {
          for (size_t i = from; i < to; ++i)
            if (room[i] != kUntouchedPixel) return true;
          return false;
        };
        const size_t arrayEnd = kCanaryPixels + static_cast<size_t>(pixelCount);
        if (wrote(0, kCanaryPixels) || wrote(arrayEnd, room.size()))
          run.brokenPromises.push_back("plugin_get_data of frame " + std::to_string(number) +
                                       " wrote outside the host's array");
        if (frame.flag != 0 && frame.flag != -2 && wrote(kCanaryPixels, arrayEnd))
          run.brokenPromises.push_back("plugin_get_data of frame " + std::to_string(number) + " failed with " +
                                       std::to_string(frame.flag) + " but wrote the host's array");
        if (frame.flag == 0) frame.pixels.assign(pixels, pixels + pixelCount);
        run.frames.push_back(std::move(frame));
      }
    }
  }
  module.closeFn();
  run.errorOutput = capture.err();
  return run;
}

}  // namespace hostrun
