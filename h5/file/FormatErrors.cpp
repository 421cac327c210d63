/*
 * Throws a plain std::runtime_error for unsupported versions but the derived MalformedFileError
 * for broken structures, so handlers can tell them apart.
 */
#include "h5/file/FormatErrors.h"

#include <cstdio>
#include <stdexcept>

std::string hex(uint64_t value) {
  // Room for "0x", the 16 digits of the largest 64-bit value and the terminating null.
  char text[2 + 16 + 1];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

void throwUnsupportedVersion(std::string_view structure, uint64_t version) {
  throw std::runtime_error(std::string(structure) + " version " + std::to_string(version) + " not supported.");
}

void throwMalformed(std::string_view structure, uint64_t address, std::string_view problem) {
  throw MalformedFileError("malformed file: " + std::string(structure) + " at " + hex(address) + " " +
                           std::string(problem));
}
