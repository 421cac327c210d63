// Test support: recomputes the lookup3 checksums that end the newer metadata structures, so
// that a patched or hand-built structure is refused (or read) for what its fields say, not
// for its checksum.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "h5/file/MetadataChecksum.h"

namespace fixture {

// Writes the checksum of bytes [start, start + checkedLength) right after them.
inline void sealMetadata(std::vector<char>& bytes, uint64_t start, uint64_t checkedLength) {
  if (start > bytes.size() || checkedLength > bytes.size() - start || bytes.size() - start - checkedLength < 4)
    throw std::logic_error("checksum outside the image");
  const uint32_t sum = metadataChecksum(bytes.data() + start, checkedLength);
  for (int i = 0; i < 4; ++i)
    bytes[start + checkedLength + static_cast<uint64_t>(i)] = static_cast<char>(sum >> (8 * i));
}

// A fractal heap direct block of blockSize bytes: the checksum at checksumPosition covers the
// whole block with its own 4 bytes taken as zeros.
inline void sealDirectBlock(std::vector<char>& bytes, uint64_t start, uint64_t checksumPosition, uint64_t blockSize) {
  if (start + blockSize > bytes.size() || checksumPosition + 4 > blockSize)
    throw std::logic_error("block outside the image");
  std::memset(bytes.data() + start + checksumPosition, 0, 4);
  const uint32_t sum = metadataChecksum(bytes.data() + start, blockSize);
  for (int i = 0; i < 4; ++i)
    bytes[start + checksumPosition + static_cast<uint64_t>(i)] = static_cast<char>(sum >> (8 * i));
}

// The bytes the first chunk's checksum of the version 2 object header ("OHDR") at address
// covers: the prefix (whose flags say which optional fields it has) and the messages.
inline uint64_t objectHeaderCheckedLength(const std::vector<char>& bytes, uint64_t address) {
  const auto byte = [&](uint64_t p) {
    return static_cast<uint64_t>(static_cast<unsigned char>(bytes.at(address + p)));
  };
  const uint64_t flags = byte(5);
  const uint64_t sizeField = 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
  const uint64_t sizeWidth = uint64_t{1} << (flags & 3);
  uint64_t size = 0;
  for (uint64_t i = sizeWidth; i-- > 0;) size = (size << 8) | byte(sizeField + i);
  return sizeField + sizeWidth + size;
}

inline void sealObjectHeader(std::vector<char>& bytes, uint64_t address) {
  sealMetadata(bytes, address, objectHeaderCheckedLength(bytes, address));
}

}  // namespace fixture
