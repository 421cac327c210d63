/*
 * Bounds-checked reads from one structure of a file, addressed relative to the structure's own
 * offset. A read first goes through absolute(), which turns the relative position into a file
 * position, and then has the FileSpan check the range. bytesAvailableAt() is the exception: it
 * reports how much can be read instead of throwing.
 */
#include "h5/H5Object.h"

#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

H5Object::H5Object(const FileSpan& file, uint64_t position) : fileSpan(file), offset(position) {
  if (position == kUndefinedAddress) throw std::out_of_range("object pointing to invalid address");
}

uint64_t H5Object::absolute(uint64_t relative) const {
  // Compared by subtraction because the sum itself could wrap: with offset 0x10, a relative
  // position of 0xFFFFFFFFFFFFFFF0 would land on 0.
  if (relative > std::numeric_limits<uint64_t>::max() - offset) {
    std::ostringstream message;
    message << "malformed file: position 0x" << std::hex << relative << " past the structure at 0x" << offset
            << " overflows";
    throw MalformedFileError(message.str());
  }
  return offset + relative;
}

uint64_t H5Object::readIntegerAt(uint64_t relative, uint64_t size) const {
  if (size == 0 || size > 8) throw std::runtime_error("integer width " + std::to_string(size) + " not supported.");
  const uint64_t position = absolute(relative);
  // The description is formatted only for a range that fails; bytes() is then called for its
  // error, and the load below relies on it not returning.
  if (!fileSpan.contains(position, size)) {
    std::ostringstream what;
    what << "field at +0x" << std::hex << relative << " of the structure at 0x" << offset;
    fileSpan.bytes(position, size, what.str());
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(fileSpan.base() + position);
  uint64_t value = 0;
  // Little-endian, from the last byte down: 34 12 gives 0x12, then 0x1234.
  for (uint64_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

const char* H5Object::bytesAt(uint64_t relative, uint64_t size, std::string_view what) const {
  return fileSpan.bytes(absolute(relative), size, what);
}

uint64_t H5Object::bytesAvailableAt(uint64_t relative) const {
  if (relative > std::numeric_limits<uint64_t>::max() - offset) return 0;
  return fileSpan.available(offset + relative);
}

void H5Object::debugPrint(int count) const {
  std::ostream& out = std::cout;
  out << "OFFSET: " << std::dec << offset << std::endl;
  for (int i = 1; i <= count; ++i) {
    out << std::hex << std::setw(2) << std::setfill('0') << readIntegerAt(static_cast<uint64_t>(i - 1), 1) << ' ';
    if (i % 4 == 0) out << std::dec << ' ' << (i - 4) << std::endl;
  }
  out << std::endl;
  out.flush();
}
