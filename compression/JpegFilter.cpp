// The JPEG filter (id 32019) of the HDF Group's plugin collection: each chunk is one baseline
// JPEG image of 8-bit samples. Client data: quality, columns, rows, colour mode (0 grey, 1 RGB);
// the decoded chunk is rows x columns samples (x 3 for RGB). Decoded with libjpeg-turbo; its
// warnings (a stream that ends early, corrupt data it would paper over) are errors here, and it
// prints nothing.
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"

namespace zorbel {
namespace {

constexpr size_t kColumnsIndex = 1;
constexpr size_t kRowsIndex = 2;
constexpr size_t kColourIndex = 3;
constexpr size_t kClientValues = 4;

// libjpeg reports by calling back: the error manager jumps out of the decoder with its message.
struct ErrorJump {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jumpOut(j_common_ptr info) {
  auto* error = reinterpret_cast<ErrorJump*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

void warningIsError(j_common_ptr info, int level) {
  if (level < 0) jumpOut(info);  // a warning; trace messages (level >= 0) are ignored
}

void quiet(j_common_ptr) {}

// Decodes into dst; returns empty or libjpeg's message. Holds nothing that needs destroying
// across the jump.
std::string decodeImage(const unsigned char* src, size_t srcSize, unsigned char* dst, unsigned columns, unsigned rows,
                        int components) {
  jpeg_decompress_struct info;
  ErrorJump error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jumpOut;
  error.manager.emit_message = warningIsError;
  error.manager.output_message = quiet;
  error.message[0] = '\0';
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return error.message;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, src, static_cast<unsigned long>(srcSize));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  if (info.output_width != columns || info.output_height != rows || info.output_components != components) {
    jpeg_destroy_decompress(&info);
    return "the image is " + std::to_string(info.output_width) + " x " + std::to_string(info.output_height) + " x " +
           std::to_string(info.output_components) + ", its client data say " + std::to_string(columns) + " x " +
           std::to_string(rows) + " x " + std::to_string(components);
  }
  const size_t line = size_t{columns} * static_cast<size_t>(components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = dst + size_t{info.output_scanline} * line;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return "";
}

class JpegFilter final : public ChunkFilter {
 public:
  JpegFilter(unsigned columns, unsigned rows, int components)
      : columns_(columns), rows_(rows), components_(components) {}
  // A flat image codes its 8 x 8 blocks in a few bits each.
  uint64_t maxExpansion() const override { return UINT64_MAX; }

  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    const size_t decoded = size_t{columns_} * rows_ * static_cast<size_t>(components_);
    if (decoded > dstSize)
      throw std::runtime_error("JPEG chunk of " + std::to_string(decoded) + " bytes, room for " +
                               std::to_string(dstSize));
    const std::string problem = decodeImage(reinterpret_cast<const unsigned char*>(src), srcSize,
                                            reinterpret_cast<unsigned char*>(dst), columns_, rows_, components_);
    if (!problem.empty()) throw std::runtime_error("JPEG chunk damaged: " + problem);
    return decoded;
  }

 private:
  unsigned columns_, rows_;
  int components_;
};

}  // namespace

std::shared_ptr<const ChunkFilter> makeJpegFilter(const FilterEntry& entry) {
  const std::vector<int32_t>& cd = entry.clientData;
  if (cd.size() != kClientValues)
    return std::make_shared<RefusedFilter>("JPEG filter with " + std::to_string(cd.size()) +
                                           " client data values instead of its 4");
  // JPEG images are at most 65500 pixels on a side.
  constexpr int32_t kMaxSide = 65500;
  const int32_t columns = cd[kColumnsIndex], rows = cd[kRowsIndex], colour = cd[kColourIndex];
  if (columns <= 0 || rows <= 0 || columns > kMaxSide || rows > kMaxSide || (colour != 0 && colour != 1))
    return std::make_shared<RefusedFilter>("JPEG filter of " + std::to_string(columns) + " x " + std::to_string(rows) +
                                           " pixels in colour mode " + std::to_string(colour) + " not supported.");
  return std::make_shared<JpegFilter>(static_cast<unsigned>(columns), static_cast<unsigned>(rows), colour == 1 ? 3 : 1);
}

}  // namespace zorbel
