// The Fletcher-32 filter (filter id 3): libhdf5 appends the checksum of the chunk's bytes as
// 4 more bytes; decoding verifies and removes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace zorbel {

// A chunk whose stored checksum differs from its bytes: the reader that knows where the chunk
// lies names it (the filter sees only bytes).
class ChunkChecksumMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// libhdf5's Fletcher-32 (H5checksum.c): 16-bit words taken big-endian; an odd last byte is
// the high byte of a last word.
uint32_t fletcher32(const unsigned char* data, size_t size);

// Checks the checksum at the end of srcSize bytes at src and copies the bytes before it to dst
// (room dstSize; on return srcSize - 4). libhdf5 stores the checksum little-endian and, for
// files of its older releases, accepts it byte-reversed; so does this. Throws
// ChunkChecksumMismatch for a mismatch, std::runtime_error for a chunk shorter than the
// checksum or larger than the room.
uint64_t fletcher32Strip(const char* src, size_t srcSize, char* dst, size_t& dstSize);

}  // namespace zorbel
