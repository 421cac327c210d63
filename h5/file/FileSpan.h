// A span of one mapped file: its first byte and its length. Every read of file
// bytes in the reader goes through `bytes`, which refuses anything outside the mapping.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// A structure that does not fit the file it is read from: a truncated file, or a
// field that points outside it. Distinct from std::out_of_range, which means "not here".
class MalformedFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Storage that was never allocated: an undefined data or chunk address, or a chunk that its
// index does not hold. A kind of "not here", which a read may answer with the fill value.
class StorageNotAllocated : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class FileSpan {
 public:
  FileSpan() = default;
  FileSpan(const char* base, uint64_t length) : base_(base), length_(base ? length : 0) {}

  const char* base() const { return base_; }
  uint64_t length() const { return length_; }
  bool empty() const { return base_ == nullptr; }

  // Written so that it cannot overflow: offset + size may exceed 2^64.
  bool contains(uint64_t offset, uint64_t size) const { return offset <= length_ && size <= length_ - offset; }
  // Bytes from offset to the end of the mapping (0 when offset is outside).
  uint64_t available(uint64_t offset) const { return offset <= length_ ? length_ - offset : 0; }

  // The address of size bytes at offset, or MalformedFileError naming what was read.
  const char* bytes(uint64_t offset, uint64_t size, std::string_view what) const {
    if (!contains(offset, size)) throwOutside(offset, size, what);
    return base_ + offset;
  }

  // MalformedFileError "malformed file: <what> (N bytes at offset 0x..) lies beyond the end
  // of the file at 0x..", for callers that have checked contains themselves.
  [[noreturn]] void throwOutside(uint64_t offset, uint64_t size, std::string_view what) const;

  friend bool operator==(const FileSpan&, const FileSpan&) = default;

 private:
  const char* base_ = nullptr;
  uint64_t length_ = 0;
};
