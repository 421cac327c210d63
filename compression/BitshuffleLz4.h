// Decoder for chunks written by the bitshuffle filter with LZ4 compression (filter id 32008).
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/BitUntranspose.h"
#include "compression/ElementSink.h"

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
int64_t uncompressLz4With(UntransposeFn untranspose, const char* src, size_t srcSize, char* dst, size_t& dstSize,
                          size_t elementSize);
// Decodes a chunk into sink instead of a buffer, block by block; the same checks and errors
// as bshufUncompressLz4, with dstSize the room the sink offers in bytes.
int64_t uncompressLz4To(const char* src, size_t srcSize, size_t& dstSize, size_t elementSize, ElementSink& sink);
// True when the chunk's header gives decodedBytes and every block is whole and decodes to its
// size: decoding it into a sink cannot then fail after delivering part of its elements. False
// does not mean that decoding fails, only that it was not proven beforehand.
bool chunkChecksOut(const char* src, size_t srcSize, size_t elementSize, uint64_t decodedBytes);

}  // namespace zorbel::bitshuffle
