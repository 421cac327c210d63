// Decoder for chunks written by the deflate filter (filter id 1): one zlib stream per chunk
// (2-byte header, deflate data, Adler-32), as libhdf5 writes them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorbel {

// Inflates the zlib stream in srcSize bytes at src into dst. On entry dstSize is the room in
// dst, on return the decoded size. Reads nothing outside src, writes nothing outside the room;
// throws std::runtime_error for a damaged stream or one that decodes to more than the room.
uint64_t deflateDecode(const char* src, size_t srcSize, char* dst, size_t& dstSize);

}  // namespace zorbel
