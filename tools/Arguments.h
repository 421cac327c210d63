// The forms of the tool's argument values that the command line parser does not know: frame
// numbers, frame ranges and lists of counts. Misuse throws UsageError, which the tool reports
// with exit status 2.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whole-word decimal integers; UsageError naming `what` otherwise.
int32_t parseInt32(const std::string& text, const std::string& what);
// "A-B" or "A": an inclusive range of frame numbers.
std::pair<int32_t, int32_t> parseRange(const std::string& text, const std::string& what);
// The frames of a series in words, for messages in the series' terms: "frames 1 to 6",
// "frame 1" or "no frames".
std::string seriesFrames(int32_t frameCount);
// "1 frame", "6 frames".
std::string framesInWords(int64_t count);
// "1,2,4": positive counts.
std::vector<int> parseCountList(const std::string& text, const std::string& what);
