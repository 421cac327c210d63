// Decoder for chunks written by the HDF5 LZ4 filter (filter id 32004).
#pragma once

#include <cstddef>
#include <cstdint>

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
