/*
 * Turns positions relative to a structure's start into checked reads of the mapped file. Integer
 * and span reads first go through absolute(), which refuses a sum that wraps, and then through the
 * FileSpan, so a damaged offset ends in an exception that names the structure. No field value is
 * cached here.
 */
#include "h5/file/H5Object.h"

#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "h5/file/FormatErrors.h"

H5Object::H5Object(const FileSpan& file, uint64_t position, std::string_view structure)
    : fileSpan(file), offset(position), structure_(structure) {
  if (position == kUndefinedAddress) throw std::out_of_range("object pointing to invalid address");
}

uint64_t H5Object::absolute(uint64_t relative) const {
  // Compared by subtraction because offset + relative could itself wrap and pass as a small
  // address.
  if (relative > std::numeric_limits<uint64_t>::max() - offset)
    throwMalformed(structure_, offset, "has a field at +" + hex(relative) + " whose position overflows 64 bits");
  return offset + relative;
}

uint64_t H5Object::readIntegerAt(uint64_t relative, uint64_t size) const {
  if (size == 0 || size > 8) throw std::runtime_error("integer width " + std::to_string(size) + " not supported.");
  const uint64_t position = absolute(relative);
  if (!fileSpan.contains(position, size)) throwFieldOutside(relative, size);
  const auto* bytes = reinterpret_cast<const unsigned char*>(fileSpan.base() + position);
  uint64_t value = 0;
  // Starts at the last byte, the most significant: bytes 34 12 with size 2 give 0x12, then 0x1234.
  for (uint64_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// Kept out of line so that the read above builds no string unless it fails.
void H5Object::throwFieldOutside(uint64_t relative, uint64_t size) const {
  // This sum cannot wrap: readIntegerAt has already passed relative through absolute().
  fileSpan.throwOutside(offset + relative, size,
                        std::string(structure_) + " at " + hex(offset) + ": field at +" + hex(relative));
}

const char* H5Object::bytesAt(uint64_t relative, uint64_t size, std::string_view what) const {
  return fileSpan.bytes(absolute(relative), size, what);
}

uint64_t H5Object::bytesAvailableAt(uint64_t relative) const {
  // A position that wraps counts as outside the file, so it yields 0 where absolute() would throw.
  if (relative > std::numeric_limits<uint64_t>::max() - offset) return 0;
  return fileSpan.available(offset + relative);
}

void H5Object::requireSignature(std::string_view signature) const {
  const char* bytes = bytesAt(0, signature.size(), structure_);
  if (std::memcmp(bytes, signature.data(), signature.size()) == 0) return;
  throw MalformedFileError("malformed file: no " + std::string(structure_) + " (signature " + std::string(signature) +
                           ") at " + hex(offset));
}

void H5Object::debugPrint(int count) const {
  std::ostream& out = std::cout;
  out << "OFFSET: " << std::dec << offset << std::endl;
  for (int i = 1; i <= count; ++i) {
    out << std::hex << std::setw(2) << std::setfill('0') << readIntegerAt(static_cast<uint64_t>(i - 1), 1) << ' ';
    // Ends a row of four with the relative position of its first byte: 0 after i = 4, 4 after i =
    // 8.
    if (i % 4 == 0) out << std::dec << ' ' << (i - 4) << std::endl;
  }
  out << std::endl;
  out.flush();
}
