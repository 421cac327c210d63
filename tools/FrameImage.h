// A delivered frame as an image a person can look at: white background, counts darker,
// the strongest spots black; gap pixels (-2) and defective or overflowing pixels (-1) in
// their own colours so that they are never mistaken for counts. Optionally a colour bar
// under the frame with the counts of its ends and middle, and the beam centre marked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Rgb {
  uint8_t red, green, blue;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kGapColour = {70, 130, 180};       // steel blue
inline constexpr Rgb kDefectiveColour = {220, 20, 60};  // crimson
inline constexpr Rgb kBeamColour = {0, 170, 0};         // green: no count, gap or defect has it
inline constexpr Rgb kWhite = {255, 255, 255};
inline constexpr Rgb kBlack = {0, 0, 0};

enum class Contrast {
  Linear,  // value, from white to black
  Log,     // log(1 + value), from white to black
};

// The percentiles of the counting pixels (>= 0) shown black by default: below the top of
// the range so that one hot pixel does not push every count to white.
inline constexpr double kSaturationPercentile = 99.5;
inline constexpr double kLogSaturationPercentile = 99.9;
// The default linear top is at least this many counts (never above the frame's maximum):
// in a frame of a few photons per pixel the percentile may be 1, which would make every
// photon black and the picture binary.
inline constexpr int32_t kLinearTopFloor = 5;

// Hot pixels, left out of the default contrast: counts above this many times the 99th
// percentile of the counting pixels (at least 1), which no diffraction background reaches
// and which would otherwise set the scale (a detector with a few hundred hot pixels per
// million would push black to their counts).
inline constexpr double kHotFactor = 100.0;

// The value shown black by default: the percentile of the counting pixels that are not hot
// (at least the floor, linear), at least 1.
int32_t contrastTop(const int32_t* pixels, size_t count, Contrast contrast);

// Counts shown white and black; values between are graded, values outside clamped.
struct Scale {
  Contrast contrast = Contrast::Linear;
  double white = 0;
  double black = 1;       // above white
  bool inverted = false;  // the ramp reversed: the background black, the counts white
};
// The colour of one delivered value.
Rgb pixelColour(int32_t value, const Scale& scale);
// The same with white at 0 and black at top.
Rgb pixelColour(int32_t value, int32_t top, Contrast contrast);

struct ImageOptions {
  Scale scale;
  bool colourBar = false;
  // The beam centre, in pixels (column, row) of the image.
  std::optional<std::pair<double, double>> beam;
};

// The part of a frame shown, in frame pixels: columns [column, column + width), rows
// [row, row + height).
struct Region {
  size_t column = 0, row = 0, width = 0, height = 0;
};

// What the image shows of a frame: the region, bin x bin frame pixels to an image pixel. An
// image pixel takes the largest count of its frame pixels, so that a spot stays as strong as
// it is; when none of them counts, the first one's mask value (gap or defective).
struct FrameView {
  std::vector<int32_t> pixels;
  size_t width = 0, height = 0;
};
FrameView viewOf(const int32_t* pixels, size_t nx, const Region& region, size_t bin);

// A frame position (column, row) in the view's pixels.
std::pair<double, double> viewPosition(std::pair<double, double> framePosition, const Region& region, size_t bin);

// The beam marker's size for an image: a cross of arms long enough to find on any image (a
// fiftieth of its smaller side, at least kMarkerArm) and thick enough to see when the image is
// shown shrunk to a screen (one pixel per 400 of its smaller side).
struct MarkerSize {
  long gap, arm, halfWidth;
};
inline constexpr long kMarkerGap = 2, kMarkerArm = 7;
MarkerSize markerSize(size_t width, size_t height);

// The colour bar strip under a frame of this width: the gradient, then the labels, both
// growing with the width so that the labels stay readable on a large detector.
struct ColourBarLayout {
  size_t glyphScale;    // pixels per dot of the 3 x 5 label font
  size_t gradientRows;  // the grey scale
  size_t labelTop;      // first row of the labels, from the strip's top
  size_t rows;          // the whole strip
};
ColourBarLayout colourBarLayout(size_t width);

// The colour bar's labels (the counts of the ends and the middle) and where they start, for a
// strip of this width: the middle one only where it leaves a glyph's space on both sides. The
// strip is as wide as the frame or as the two end labels need, whichever is more.
struct BarLabel {
  std::string text;
  long left;
};
std::vector<BarLabel> colourBarLabels(const Scale& scale, size_t width, size_t glyphScale);
size_t colourBarWidth(const Scale& scale, size_t frameWidth);
long labelWidth(const std::string& text, size_t glyphScale);

// The RGB image of nx x ny pixels (rows of nx values), with the strip and marker asked for:
// 3 bytes per pixel, row by row; its height is ny (+ colourBarLayout(nx).rows with the bar),
// its width nx (or colourBarWidth with the bar, the frame then on white to its right).
struct RgbImage {
  size_t width = 0, height = 0;
  std::vector<uint8_t> bytes;
  Rgb at(size_t column, size_t row) const;
};
RgbImage renderFrame(const int32_t* pixels, int32_t nx, int32_t ny, const ImageOptions& options);

// The image name that means standard output.
inline constexpr const char* kStandardOutputName = "-";

// Writes an 8-bit RGB PNG; path kStandardOutputName writes to standard output. ToolError on failure.
void writePng(const std::string& path, const RgbImage& image);
