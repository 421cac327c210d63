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

// libpng reports errors by longjmp; this function holds no object with a destructor
// between setjmp and the calls that may jump.
bool writeRows(std::FILE* file, uint32_t width, uint32_t height, png_bytep* rows, char* message, size_t messageSize) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    std::snprintf(message, messageSize, "cannot start the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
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
  if (counting.empty()) return 1;
  if (contrast == Contrast::Log) return std::max(1, *std::max_element(counting.begin(), counting.end()));
  const auto rank = static_cast<size_t>(kSaturationPercentile / 100.0 * static_cast<double>(counting.size() - 1));
  std::nth_element(counting.begin(), counting.begin() + static_cast<std::ptrdiff_t>(rank), counting.end());
  return std::max(1, counting[rank]);
}

Rgb pixelColour(int32_t value, int32_t top, Contrast contrast) {
  if (value == kGapPixel) return kGapColour;
  if (value < 0) return kDefectiveColour;
  double level = contrast == Contrast::Log
                     ? std::log1p(static_cast<double>(value)) / std::log1p(static_cast<double>(top))
                     : static_cast<double>(value) / static_cast<double>(top);
  level = std::clamp(level, 0.0, 1.0);
  const auto grey = static_cast<uint8_t>(std::lround(255.0 * (1.0 - level)));
  return {grey, grey, grey};
}

void writeFramePng(const std::string& path, const int32_t* pixels, int32_t nx, int32_t ny, Contrast contrast) {
  const auto width = static_cast<size_t>(nx);
  const auto height = static_cast<size_t>(ny);
  const int32_t top = contrastTop(pixels, width * height, contrast);
  std::vector<png_byte> image(width * height * kChannels);
  for (size_t k = 0; k < width * height; ++k) {
    const Rgb colour = pixelColour(pixels[k], top, contrast);
    image[kChannels * k] = colour.red;
    image[kChannels * k + 1] = colour.green;
    image[kChannels * k + 2] = colour.blue;
  }
  std::vector<png_bytep> rows(height);
  for (size_t row = 0; row < height; ++row) rows[row] = image.data() + row * width * kChannels;

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw ToolError("cannot create " + path + ": " + std::strerror(errno));
  char message[128] = {};
  const bool written = writeRows(file, static_cast<uint32_t>(width), static_cast<uint32_t>(height), rows.data(),
                                 message, sizeof message);
  const bool closed = std::fclose(file) == 0;
  if (!written) throw ToolError(std::string(message) + " writing " + path);
  if (!closed) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
}
