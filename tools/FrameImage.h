// A delivered frame as an image a person can look at: white background, counts darker,
// the strongest spots black; gap pixels (-2) and defective or overflowing pixels (-1) in
// their own colours so that they are never mistaken for counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Rgb {
  uint8_t red, green, blue;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kGapColour = {70, 130, 180};       // steel blue
inline constexpr Rgb kDefectiveColour = {220, 20, 60};  // crimson

enum class Contrast {
  Linear,  // 0 white, the high percentile of the counting pixels and above black
  Log,     // log(1 + value), scaled so that the frame's maximum is black
};

// The percentile of the counting pixels (>= 0) at which the linear scale saturates.
inline constexpr double kSaturationPercentile = 99.5;

// The value shown black: the percentile (linear) or the maximum (log) of the counting
// pixels, at least 1.
int32_t contrastTop(const int32_t* pixels, size_t count, Contrast contrast);
// The colour of one delivered value under a scale whose top value is `top`.
Rgb pixelColour(int32_t value, int32_t top, Contrast contrast);

// Writes an 8-bit RGB PNG of nx x ny pixels (rows of nx values); ToolError on failure.
void writeFramePng(const std::string& path, const int32_t* pixels, int32_t nx, int32_t ny, Contrast contrast);
