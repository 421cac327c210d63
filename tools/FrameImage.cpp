/*
 * Turns frame values into an 8-bit RGB picture and writes it as a PNG. A caller first cuts and
 * bins the frame with viewOf and may take the count shown black from contrastTop. renderFrame then
 * sizes one byte buffer, fills it with white and paints the pixels, the beam marker and the colour
 * bar into it through put, which drops what falls outside. The bar's layout follows from the
 * frame's width both when the buffer is sized and when the bar is drawn, so the two must stay in
 * step. writePng passes the finished rows to libpng.
 */
#include "FrameImage.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "FrameStats.h"
#include "ToolError.h"

namespace {

constexpr int kBitDepth = 8;
constexpr size_t kChannels = 3;

// The marker grows with the image: arm length and thickness per pixel of its smaller side.
constexpr size_t kArmPerSide = 50;
constexpr size_t kSidePerHalfWidth = 400;

// Labels of the colour bar: a 3 x 5 pixel font, each dot drawn as a square of glyphScale
// pixels; the scale grows by one per this many columns of the frame, from 2 up to 8.
constexpr int kGlyphColumns = 3;
constexpr int kGlyphRows = 5;
constexpr size_t kColumnsPerGlyphScale = 256;
constexpr size_t kMinGlyphScale = 2, kMaxGlyphScale = 8;
struct Glyph {
  char character;
  uint8_t rows[kGlyphRows];  // bit 2 the left column
};
constexpr Glyph kGlyphs[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'.', {0, 0, 0, 0, 2}}, {'-', {0, 0, 7, 0, 0}},
    {'+', {0, 2, 7, 2, 0}}, {'e', {7, 5, 7, 4, 7}},
};

const Glyph* glyphOf(char character) {
  for (const Glyph& glyph : kGlyphs)
    if (glyph.character == character) return &glyph;
  return nullptr;
}

void put(RgbImage& image, size_t column, size_t row, Rgb colour) {
  if (column >= image.width || row >= image.height) return;
  uint8_t* pixel = image.bytes.data() + (row * image.width + column) * kChannels;
  pixel[0] = colour.red;
  pixel[1] = colour.green;
  pixel[2] = colour.blue;
}

long glyphAdvance(size_t scale) { return static_cast<long>((kGlyphColumns + 1) * scale); }

void drawText(RgbImage& image, const std::string& text, long left, size_t top, size_t scale) {
  const auto s = static_cast<long>(scale);
  for (const char character : text) {
    if (const Glyph* glyph = glyphOf(character)) {
      // Each dot covers s x s pixels: dividing by s finds the dot, and the shift brings its bit to
      // the lowest place, by 2 for the left column and by 0 for the right.
      for (long row = 0; row < kGlyphRows * s; ++row)
        for (long column = 0; column < kGlyphColumns * s; ++column)
          if ((glyph->rows[row / s] >> (kGlyphColumns - 1 - column / s)) & 1)
            if (left + column >= 0)
              put(image, static_cast<size_t>(left + column), top + static_cast<size_t>(row), kBlack);
    }
    // A character without a glyph advances too, leaving a blank of the same width, so textWidth
    // stays right.
    left += glyphAdvance(scale);
  }
}

long textWidth(const std::string& text, size_t scale) { return static_cast<long>(text.size()) * glyphAdvance(scale); }

// level must lie in 0..1, as the cast to eight bits does not clamp. Not inverted, 0 gives 255
// (white) and 0.5 gives 128.
uint8_t greyOf(double level, bool inverted) {
  return static_cast<uint8_t>(std::lround(255.0 * (inverted ? level : 1.0 - level)));
}

std::string label(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// The count at level 0..1 of the scale (the inverse of the grading in pixelColour).
double countAt(const Scale& scale, double level) {
  if (scale.contrast == Contrast::Linear) return scale.white + level * (scale.black - scale.white);
  // Halfway means halfway in the logarithm: with white 0 and black 99, level 0.5 gives
  // exp(log(100) / 2) - 1 = 9 counts.
  const double low = std::log1p(scale.white), high = std::log1p(scale.black);
  return std::expm1(low + level * (high - low));
}

// The strip under the frame: the grey levels from white (left) to black (right) as the
// scale grades them (reversed when inverted), and the counts of both ends and the middle.
void drawColourBar(RgbImage& image, size_t top, const Scale& scale, size_t frameColumns) {
  const size_t width = image.width;
  const ColourBarLayout layout = colourBarLayout(frameColumns);
  for (size_t column = 0; column < width; ++column) {
    const double level = width > 1 ? static_cast<double>(column) / static_cast<double>(width - 1) : 1.0;
    const uint8_t grey = greyOf(level, scale.inverted);
    for (size_t row = 0; row < layout.gradientRows; ++row) put(image, column, top + row, {grey, grey, grey});
  }
  for (const BarLabel& text : colourBarLabels(scale, width, layout.glyphScale))
    drawText(image, text.text, text.left, top + layout.labelTop, layout.glyphScale);
}

void drawBeamMarker(RgbImage& image, double column, double row, size_t frameColumns, size_t frameRows) {
  const long x = std::lround(column), y = std::lround(row);
  const MarkerSize size = markerSize(frameColumns, frameRows);
  // Tested against the frame, not the image, so that the arms do not run into the colour bar or
  // the white margin beside the frame.
  const auto inFrame = [&](long px, long py) {
    return px >= 0 && py >= 0 && static_cast<size_t>(px) < frameColumns && static_cast<size_t>(py) < frameRows;
  };
  // Starting at the gap leaves the pixels right around the centre visible.
  for (long d = size.gap; d <= size.arm; ++d)
    for (long across = -size.halfWidth; across <= size.halfWidth; ++across)
      for (const auto& [px, py] :
           {std::pair{x + d, y + across}, {x - d, y + across}, {x + across, y + d}, {x + across, y - d}})
        if (inFrame(px, py)) put(image, static_cast<size_t>(px), static_cast<size_t>(py), kBeamColour);
}

// libpng reports errors by longjmp; this function holds no object with a destructor
// between setjmp and the calls that may jump.
bool writeRows(std::FILE* file, uint32_t width, uint32_t height, png_bytep* rows, char* message, size_t messageSize) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    std::snprintf(message, messageSize, "cannot start the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 at first and non-zero when a later libpng call fails and jumps back here, so
  // both failures share this cleanup. The file stays open for writePng to close.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::snprintf(message, messageSize, "the PNG writer failed");
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, kBitDepth, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

int32_t contrastTop(const int32_t* pixels, size_t count, Contrast contrast) {
  std::vector<int32_t> counting;
  counting.reserve(count);
  for (size_t k = 0; k < count; ++k)
    if (pixels[k] >= 0) counting.push_back(pixels[k]);
  // Without a counting pixel there is no percentile; 1 keeps black above a white of 0.
  if (counting.empty()) return 1;
  // The rank is truncated: of 1000 values the 99.5th percentile is at 0.995 * 999, so index 994.
  // nth_element reorders the vector, which does no harm to this local copy. The vector must not be
  // empty, or size() - 1 would wrap.
  const auto percentileOf = [](std::vector<int32_t>& values, double percentile) {
    const auto rank = static_cast<size_t>(percentile / 100.0 * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
    return values[rank];
  };
  constexpr double kHotReference = 99.0;
  const int32_t largest = *std::max_element(counting.begin(), counting.end());
  // With a 99th percentile of 3, counts above 300 are left out; with 0 the limit is 100. The
  // reference value itself stays within its limit, so the vector cannot become empty.
  const double hotAbove = kHotFactor * std::max(1, percentileOf(counting, kHotReference));
  std::erase_if(counting, [hotAbove](int32_t value) { return value > hotAbove; });
  const double percentile = contrast == Contrast::Log ? kLogSaturationPercentile : kSaturationPercentile;
  int32_t top = percentileOf(counting, percentile);
  // A percentile of 1 becomes 5 when the largest count is 40, and 3 when it is 3. An all-zero
  // frame ends at 0, which the last line lifts to 1.
  if (contrast == Contrast::Linear && top < kLinearTopFloor) top = std::min(kLinearTopFloor, largest);
  return std::max(1, top);
}

Rgb pixelColour(int32_t value, const Scale& scale) {
  // The gap value is negative as well, so it has to be tested before the general case.
  if (value == kGapPixel) return kGapColour;
  if (value < 0) return kDefectiveColour;
  const auto graded = [&scale](double count) { return scale.contrast == Contrast::Log ? std::log1p(count) : count; };
  const double low = graded(scale.white), high = graded(scale.black);
  // With linear contrast, white 0 and black 10, a count of 4 has level 0.4 and, not inverted, grey
  // 153. Equal white and black would divide by zero, so the caller must keep them apart.
  const double level = std::clamp((graded(static_cast<double>(value)) - low) / (high - low), 0.0, 1.0);
  const uint8_t grey = greyOf(level, scale.inverted);
  return {grey, grey, grey};
}

Rgb pixelColour(int32_t value, int32_t top, Contrast contrast) {
  return pixelColour(value, Scale{contrast, 0, static_cast<double>(top)});
}

ColourBarLayout colourBarLayout(size_t width) {
  // In dots of the font: 6 of grey scale, 2 of space, 5 of label, 1 below.
  const size_t scale = std::clamp(width / kColumnsPerGlyphScale, kMinGlyphScale, kMaxGlyphScale);
  // A frame 1030 columns wide gives scale 1030 / 256 = 4: 24 rows of grey, labels from row 32 and
  // a strip of 56 rows.
  return {scale, 6 * scale, 8 * scale, 14 * scale};
}

long labelWidth(const std::string& text, size_t glyphScale) {
  // The last glyph's trailing space is not part of the text's extent.
  return text.empty() ? 0 : textWidth(text, glyphScale) - static_cast<long>(glyphScale);
}

std::vector<BarLabel> colourBarLabels(const Scale& scale, size_t width, size_t glyphScale) {
  const std::string left = label(scale.white), middle = label(countAt(scale, 0.5)), right = label(scale.black);
  const auto wide = static_cast<long>(width);
  const long space = glyphAdvance(glyphScale);
  std::vector<BarLabel> labels = {{left, 0}};
  // The right label ends at the strip's edge unless that would crowd the left one. Then it is
  // pushed right, and would be cut off in a strip narrower than colourBarWidth asks for.
  const long rightStart = std::max(labelWidth(left, glyphScale) + space, wide - labelWidth(right, glyphScale));
  const long middleStart = (wide - labelWidth(middle, glyphScale)) / 2;
  if (middleStart >= labelWidth(left, glyphScale) + space &&
      middleStart + labelWidth(middle, glyphScale) + space <= rightStart)
    labels.push_back({middle, middleStart});
  labels.push_back({right, rightStart});
  return labels;
}

size_t colourBarWidth(const Scale& scale, size_t frameWidth) {
  // The width the labels need at the glyph scale of the frame's width (which the wider strip
  // keeps: the scale is chosen first, then the strip made wide enough for it).
  const size_t glyph = colourBarLayout(frameWidth).glyphScale;
  // For the labels 0 and 100 at scale 2 this is 6 + 8 + 22 = 36, so a frame 10 pixels wide gets an
  // image of 36.
  const long needed =
      labelWidth(label(scale.white), glyph) + glyphAdvance(glyph) + labelWidth(label(scale.black), glyph);
  return std::max(frameWidth, static_cast<size_t>(needed));
}

MarkerSize markerSize(size_t width, size_t height) {
  const size_t side = std::min(width, height);
  return {kMarkerGap, std::max<long>(kMarkerArm, static_cast<long>(side / kArmPerSide)),
          static_cast<long>(side / kSidePerHalfWidth)};
}

FrameView viewOf(const int32_t* pixels, size_t nx, const Region& region, size_t bin) {
  FrameView view;
  // Rounds up, so 10 columns in bins of 4 give 3 image pixels, the last from 2 columns. bin must
  // be at least 1 and the region inside the frame.
  view.width = (region.width + bin - 1) / bin;
  view.height = (region.height + bin - 1) / bin;
  view.pixels.assign(view.width * view.height, 0);
  for (size_t y = 0; y < view.height; ++y)
    for (size_t x = 0; x < view.width; ++x) {
      // An optional, so that "no count yet" differs from a count of 0, which still wins over a
      // mask value.
      std::optional<int32_t> largest;
      int32_t firstMasked = 0;
      for (size_t dy = 0; dy < bin && y * bin + dy < region.height; ++dy)
        for (size_t dx = 0; dx < bin && x * bin + dx < region.width; ++dx) {
          const int32_t value = pixels[(region.row + y * bin + dy) * nx + region.column + x * bin + dx];
          if (value >= 0)
            largest = std::max(largest.value_or(value), value);
          else if (firstMasked == 0)
            firstMasked = value;
        }
      view.pixels[y * view.width + x] = largest.value_or(firstMasked);
    }
  return view;
}

std::pair<double, double> viewPosition(std::pair<double, double> framePosition, const Region& region, size_t bin) {
  const auto b = static_cast<double>(bin);
  return {(framePosition.first - static_cast<double>(region.column)) / b,
          (framePosition.second - static_cast<double>(region.row)) / b};
}

Rgb RgbImage::at(size_t column, size_t row) const {
  const uint8_t* pixel = bytes.data() + (row * width + column) * kChannels;
  return {pixel[0], pixel[1], pixel[2]};
}

RgbImage renderFrame(const int32_t* pixels, int32_t nx, int32_t ny, const ImageOptions& options) {
  RgbImage image;
  const auto frameColumns = static_cast<size_t>(nx);
  const auto frameRows = static_cast<size_t>(ny);
  image.width = options.colourBar ? colourBarWidth(options.scale, frameColumns) : frameColumns;
  image.height = frameRows + (options.colourBar ? colourBarLayout(frameColumns).rows : 0);
  image.bytes.assign(image.width * image.height * kChannels, 255);
  // The position comes from the frame's width, since the colour bar can make the image's rows
  // longer.
  for (size_t k = 0; k < frameColumns * frameRows; ++k)
    put(image, k % frameColumns, k / frameColumns, pixelColour(pixels[k], options.scale));
  // Drawn after the pixels, which would otherwise cover it.
  if (options.beam) drawBeamMarker(image, options.beam->first, options.beam->second, frameColumns, frameRows);
  if (options.colourBar) drawColourBar(image, frameRows, options.scale, frameColumns);
  return image;
}

void writePng(const std::string& path, const RgbImage& image) {
  // The pointers refer into image.bytes without copying; the const_cast is there because libpng
  // takes the rows as non-const.
  std::vector<png_bytep> rows(image.height);
  for (size_t row = 0; row < image.height; ++row)
    rows[row] = const_cast<png_bytep>(image.bytes.data() + row * image.width * kChannels);

  const bool toStandardOutput = path == kStandardOutputName;
  std::FILE* file = toStandardOutput ? stdout : std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw ToolError("cannot create " + path + ": " + std::strerror(errno));
  char message[128] = {};
  const bool written = writeRows(file, static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height),
                                 rows.data(), message, sizeof message);
  // Closing on failure too keeps the file from leaking through the throws below, and a buffered
  // write may fail only here. Standard output is flushed but left open, as the rest of the process
  // shares it.
  const bool closed = toStandardOutput ? std::fflush(file) == 0 : std::fclose(file) == 0;
  const std::string name = toStandardOutput ? "standard output" : path;
  if (!written) throw ToolError(std::string(message) + " writing " + name);
  if (!closed) throw ToolError("cannot write " + name + ": " + std::strerror(errno));
}
