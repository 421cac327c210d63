// Decoder for chunks written by the shuffle filter (filter id 2): the chunk's n elements of e
// bytes stored as e planes of n bytes, plane b holding byte b of every element.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorbel {

// Undoes the shuffle of srcSize bytes at src into dst (room dstSize, on return srcSize).
// Refuses an element size of 0, one that does not divide the chunk, and a chunk larger than
// the room (std::runtime_error).
uint64_t unshuffle(const char* src, size_t srcSize, char* dst, size_t& dstSize, size_t elementSize);

namespace detail {
// The portable loop, for the tests that compare it with the vector path.
void unshuffleScalar(const unsigned char* src, unsigned char* dst, size_t elements, size_t elementSize);
}  // namespace detail

}  // namespace zorbel
