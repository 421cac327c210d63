/*
 * Reads null-terminated strings from a local heap: construction checks the header and keeps the
 * data segment's address, which each string lookup then uses as the base for its offset.
 */
#include "h5/heap/H5LocalHeap.h"

#include <cstring>

#include "h5/file/FormatErrors.h"

namespace {
// Local heap fields (HDF5 file format, "Local Heaps").
constexpr uint64_t kVersion = 4;              // 1 byte: 0
constexpr uint64_t kDataSegmentSize = 8;      // 8 bytes
constexpr uint64_t kDataSegmentAddress = 24;  // 8 bytes

constexpr std::string_view kStructure = "local heap";
}  // namespace

H5LocalHeap::H5LocalHeap(const FileSpan& file, uint64_t position) : H5Object(file, position, kStructure) { _init(); }

H5LocalHeap::H5LocalHeap(const H5Object& object) : H5Object(object, kStructure) { _init(); }

void H5LocalHeap::_init() {
  requireSignature("HEAP");
  const uint64_t version = readIntegerAt(kVersion, 1);
  if (version != 0) throwUnsupportedVersion(kStructure, version);
  dataSegment = readIntegerAt(kDataSegmentAddress, 8);
}

uint64_t H5LocalHeap::dataSegmentSize() const { return readIntegerAt(kDataSegmentSize, 8); }

std::string H5LocalHeap::stringAt(uint64_t stringOffset) const {
  const uint64_t size = dataSegmentSize();
  const std::string where = "local heap at " + hex(offset) + ": string at " + hex(stringOffset);
  // An offset equal to the size is refused too, so the subtraction below cannot wrap and leaves at
  // least one byte to search: with 16 bytes, 15 passes and 16 throws.
  if (stringOffset >= size)
    throw MalformedFileError("malformed file: " + where + " outside its data segment of " + hex(size) + " bytes");
  const H5Object segment(fileSpan, dataSegment);
  const char* text = segment.bytesAt(stringOffset, size - stringOffset, "local heap data segment");
  // The search covers only the rest of the segment, so a missing terminator cannot pull in bytes
  // beyond it; a null at the offset itself gives an empty string.
  const auto* end = static_cast<const char*>(std::memchr(text, 0, size - stringOffset));
  if (end == nullptr) throw MalformedFileError("malformed file: " + where + " not terminated in its data segment");
  return std::string(text, static_cast<size_t>(end - text));
}
