// Decoder for chunks written by the HDF5 LZ4 filter (filter id 32004).
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/ElementSink.h"

// Decodes a chunk written by the HDF5 LZ4 filter (id 32004). Reads at most srcSize bytes from
// src and writes at most dstSize bytes to dst. On return dstSize holds the decoded size T.
// Returns T. Throws std::runtime_error on any malformed input.
//
// Chunk layout (integers big-endian): bytes 0..7 the decoded size T, bytes 8..11 the block
// size S, then blocks, each a 4-byte compressed length c and c bytes. Block k decodes to
// n = min(S, T - k*S) bytes; a block with c == n is stored plain, any other is one LZ4 block
// (raw block format). Nothing is written to dst before T is known to fit, and nothing at or
// beyond dst + T is ever written.
uint64_t lz4Decode(const char* src, size_t srcSize, char* dst, size_t& dstSize);

namespace zorbel {

// True when the chunk's header gives decodedSize and a block size, and the stored length of
// every block lies inside the chunk: a walk over the block headers, not over the LZ4 sequences.
bool lz4BlocksLieInChunk(const char* src, size_t srcSize, uint64_t decodedSize);
// Decodes a chunk of exactly decodedSize bytes straight into the sink's wholeRoom and hands it
// over: true. False, having written nothing, when the sink offers no such room or the chunk
// fails lz4BlocksLieInChunk (the decode into a buffer then gives the error). A block that fails
// to decode throws lz4Decode's error with the room partly written.
bool lz4DecodeWhole(const char* src, size_t srcSize, uint64_t decodedSize, size_t elementSize, ElementSink& sink);

}  // namespace zorbel
