/*
 * Turns the text of command-line values into numbers and puts frame counts into words for
 * messages. parseRange and parseCountList cut their text into pieces and hand each to parseInt32,
 * so a malformed or empty piece ends in the same UsageError. The functions share no state.
 */
#include "Arguments.h"

#include <charconv>
#include <limits>

int32_t parseInt32(const std::string& text, const std::string& what) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use: "12x" gives 12 without an error, and
  // only stop != end rejects it.
  if (text.empty() || error != std::errc() || stop != end)
    throw UsageError(what + " must be a whole number between " + std::to_string(std::numeric_limits<int32_t>::min()) +
                     " and " + std::to_string(std::numeric_limits<int32_t>::max()) + ", not '" + text + "'");
  return value;
}

std::pair<int32_t, int32_t> parseRange(const std::string& text, const std::string& what) {
  // A leading '-' belongs to the first number, so search for the separator after it.
  const size_t dash = text.find('-', 1);
  if (dash == std::string::npos) {
    const int32_t only = parseInt32(text, what);
    return {only, only};
  }
  const int32_t first = parseInt32(text.substr(0, dash), what);
  const int32_t last = parseInt32(text.substr(dash + 1), what);
  if (last < first) throw UsageError(what + " '" + text + "' ends before it starts");
  return {first, last};
}

std::vector<int> parseCountList(const std::string& text, const std::string& what) {
  std::vector<int> counts;
  size_t start = 0;
  // With <=, a trailing comma still gets its pass: "1," ends with start 2, an empty piece and a
  // UsageError.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const int32_t count = parseInt32(text.substr(start, comma - start), what);
    if (count < 1) throw UsageError(what + " must be at least 1");
    counts.push_back(count);
    start = comma + 1;
  }
  return counts;
}

std::string seriesFrames(int32_t frameCount) {
  if (frameCount < 1) return "no frames";
  return frameCount == 1 ? "frame 1" : "frames 1 to " + std::to_string(frameCount);
}

std::string framesInWords(int64_t count) { return std::to_string(count) + (count == 1 ? " frame" : " frames"); }
