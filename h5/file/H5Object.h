// The common base of every view of an HDF5 structure: where the mapped file is and
// where the structure lies in it. Views read their fields in place, on demand.
#pragma once

#include <cstdint>
#include <string_view>

#include "h5/file/FileSpan.h"

// The all-ones address: a field that was never set.
inline constexpr uint64_t kUndefinedAddress = ~uint64_t{0};

class H5Object {
 public:
  H5Object() = default;
  // Throws std::out_of_range for the undefined address. structure names the view in the
  // messages of reads that fail; it must outlive the view (a string literal).
  H5Object(const FileSpan& fileSpan, uint64_t offset, std::string_view structure = kUnnamed);

  const FileSpan& file() const { return fileSpan; }
  uint64_t address() const { return offset; }
  bool isEmpty() const { return fileSpan.empty(); }

  // Little-endian unsigned integer of size (1 to 8) bytes at relative position.
  uint64_t readIntegerAt(uint64_t relative, uint64_t size) const;
  // Checked span of size bytes at relative position (names, heap objects, chunk bytes).
  const char* bytesAt(uint64_t relative, uint64_t size, std::string_view what) const;
  // Bytes from relative position to the end of the mapping (0 when outside).
  uint64_t bytesAvailableAt(uint64_t relative) const;
  // Absolute file offset of relative position; MalformedFileError when it wraps.
  uint64_t absolute(uint64_t relative) const;

  // Diagnostic dump of the first count bytes to standard output.
  void debugPrint(int count) const;

 protected:
  static constexpr std::string_view kUnnamed = "structure";

  // The same place seen as the structure a derived view reads there.
  H5Object(const H5Object& object, std::string_view structure) : H5Object(object) { structure_ = structure; }

  // MalformedFileError naming the view when it does not begin with the 4-byte signature.
  void requireSignature(std::string_view signature) const;

  FileSpan fileSpan;
  uint64_t offset = 0;

 private:
  [[noreturn]] void throwFieldOutside(uint64_t relative, uint64_t size) const;

  std::string_view structure_ = kUnnamed;
};
