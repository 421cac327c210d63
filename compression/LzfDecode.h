// Decoder for chunks written by the LZF filter (filter id 32000): the chunk is one LZF stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorbel {

// Decodes the LZF stream in srcSize bytes at src into dst. On entry dstSize is the room in
// dst, on return the decoded size. Reads nothing outside src, writes nothing outside the room;
// throws std::runtime_error for a damaged stream or one that decodes to more than the room.
uint64_t lzfDecode(const char* src, size_t srcSize, char* dst, size_t& dstSize);

}  // namespace zorbel
