// Decoder for chunks written by the zstd filter (filter id 32015): one zstd frame per chunk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorbel {

// Decodes the one zstd frame in srcSize bytes at src into dst. On entry dstSize is the room in
// dst, on return the decoded size. The frame must state its content size, no larger than the
// room, and decode to exactly that size. Reads nothing outside src, writes nothing outside the
// room; throws std::runtime_error with `what` (the name of the stream) for damaged input.
uint64_t zstdDecode(const char* src, size_t srcSize, char* dst, size_t& dstSize, const char* what = "zstd frame");

}  // namespace zorbel
