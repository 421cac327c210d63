/*
 * Throws the MalformedFileError for a range past the file's end, without checking bounds itself.
 */
#include "h5/FileSpan.h"

#include <sstream>

void FileSpan::throwOutside(uint64_t offset, uint64_t size, std::string_view what) const {
  std::ostringstream message;
  // std::hex persists, so length_ also prints in hexadecimal; size, written earlier, stays
  // decimal.
  message << "malformed file: " << what << " (" << size << " bytes at offset 0x" << std::hex << offset
          << ") lies beyond the end of the file at 0x" << length_;
  throw MalformedFileError(message.str());
}
