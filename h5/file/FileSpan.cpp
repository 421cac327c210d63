/*
 * Reports a range that FileSpan refused, with its size in decimal and its offset and the span's
 * length in hex.
 */
#include "h5/file/FileSpan.h"

#include <string>

#include "h5/file/FormatErrors.h"

void FileSpan::throwOutside(uint64_t offset, uint64_t size, std::string_view what) const {
  throw MalformedFileError("malformed file: " + std::string(what) + " (" + std::to_string(size) + " bytes at offset " +
                           hex(offset) + ") lies beyond the end of the file at " + hex(length_));
}
