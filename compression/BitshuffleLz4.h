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
// True when the chunk's header gives decodedBytes and the stored length of every block, and the
// plain tail, lie inside the chunk: a walk over the block headers, not over the LZ4 sequences.
// Decoding such a chunk into a sink can still fail at a damaged block, after delivering the
// blocks before it; false means that it fails before delivering anything.
bool blocksLieInChunk(const char* src, size_t srcSize, size_t elementSize, uint64_t decodedBytes);
// Hands a chunk of exactly decodedBytes to sink block by block, each block decoded (bounded,
// LZ4_decompress_safe) and transposed back while in cache, once blocksLieInChunk holds: true.
// False, having delivered nothing, when it does not (the whole-chunk decode then gives the
// error). A block that fails or decodes to another size throws the bitshuffle library's code
// after the blocks before it were delivered.
bool decodeLz4InBlocks(const char* src, size_t srcSize, uint64_t decodedBytes, size_t elementSize, ElementSink& sink);

}  // namespace zorbel::bitshuffle
