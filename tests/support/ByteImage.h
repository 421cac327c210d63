// Test support: a little-endian byte image for hand-built structures that libhdf5 cannot
// produce (malformed counts, loops), read through the views as if it were a mapped file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "h5/file/FileSpan.h"

namespace fixture {

class ByteImage {
 public:
  explicit ByteImage(uint64_t size = 0) : bytes_(size, '\0') {}

  // Writes value as width little-endian bytes at position, growing the image as needed.
  ByteImage& put(uint64_t position, uint64_t value, uint64_t width) {
    grow(position + width);
    for (uint64_t i = 0; i < width; ++i) bytes_[position + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return *this;
  }
  ByteImage& putBytes(uint64_t position, const std::string& text) {
    grow(position + text.size());
    for (uint64_t i = 0; i < text.size(); ++i) bytes_[position + i] = text[i];
    return *this;
  }
  // Appends at the end; returns the position written.
  uint64_t append(uint64_t value, uint64_t width) {
    const uint64_t at = size();
    put(at, value, width);
    return at;
  }
  uint64_t appendBytes(const std::string& text) {
    const uint64_t at = size();
    putBytes(at, text);
    return at;
  }
  void resize(uint64_t size) { bytes_.resize(size, '\0'); }

  uint64_t size() const { return bytes_.size(); }
  std::vector<char>& bytes() { return bytes_; }
  // The image as a mapped file; valid while the image lives and is not grown.
  FileSpan file() const { return FileSpan(bytes_.data(), bytes_.size()); }

 private:
  void grow(uint64_t size) {
    if (size > bytes_.size()) bytes_.resize(size, '\0');
  }
  std::vector<char> bytes_;
};

}  // namespace fixture
