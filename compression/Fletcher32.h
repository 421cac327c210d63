// The Fletcher-32 filter (filter id 3): libhdf5 appends the checksum of the chunk's bytes as
// 4 more bytes; decoding verifies and removes them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorbel {

// libhdf5's Fletcher-32 (H5checksum.c): 16-bit words taken big-endian; an odd last byte is
// the high byte of a last word.
uint32_t fletcher32(const unsigned char* data, size_t size);

// Checks the checksum at the end of srcSize bytes at src and copies the bytes before it to dst
// (room dstSize; on return srcSize - 4). libhdf5 stores the checksum little-endian and, for
// files of its older releases, accepts it byte-reversed; so does this. Throws
// std::runtime_error for a mismatch, a chunk shorter than the checksum or larger than the room.
uint64_t fletcher32Strip(const char* src, size_t srcSize, char* dst, size_t& dstSize);

}  // namespace zorbel
