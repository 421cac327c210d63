// Decoder for chunks written by the bitshuffle filter with LZ4 compression (filter id 32008).
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/BitUntranspose.h"

// Decodes a chunk written by the bitshuffle filter with LZ4 (id 32008).
// Returns the number of bytes consumed after the 12-byte header. Throws std::runtime_error.
//
// Reads at most srcSize bytes from src; on entry dstSize is the room in dst, on return the
// decoded size T; nothing at or beyond dst + T is written. elementSize is the element size e
// in bytes (the filter's third client data value).
int64_t bshufUncompressLz4(const char* src, size_t srcSize, char* dst, size_t& dstSize, size_t elementSize);

namespace zorbel::bitshuffle {

// bshufUncompressLz4 with a chosen inverse transform (for benchmarks and the tests that run
// every path); untranspose must not be nullptr.
int64_t uncompressLz4With(UntransposeFn untranspose, const char* src, size_t srcSize, char* dst,
                          size_t& dstSize, size_t elementSize);

}  // namespace zorbel::bitshuffle
