// Decoders for the bitshuffle filter's (filter id 32008) other compression modes, its fifth
// client data value: 3, the LZ4 mode's block stream with each block a zstd frame; 0, no
// compression: the chunk is the transposed blocks alone, without a header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/ElementSink.h"

namespace zorbel::bitshuffle {

// A zstd-mode chunk (12-byte header, blocks of a 4-byte big-endian length and one zstd frame).
// dstSize: the room on entry, the decoded size on return. Returns the bytes consumed after the
// header. Throws std::runtime_error for damaged input.
int64_t uncompressZstd(const char* src, size_t srcSize, char* dst, size_t& dstSize, size_t elementSize);
// The same into a sink. A zstd frame is proven whole only by decoding it, so the chunk is
// decoded whole into memory the thread keeps (each block transposed back while it is in cache,
// and streamed out past the cache for a chunk larger than it) and handed to the sink only then:
// a damaged chunk delivers nothing.
int64_t uncompressZstdTo(const char* src, size_t srcSize, size_t& dstSize, size_t elementSize, ElementSink& sink);

// A mode-0 chunk of srcSize bytes with blocks of blockElements elements (the fourth client data
// value; 0: the default). Decodes to srcSize bytes; throws std::runtime_error when that is more
// than the room, not whole elements, or the block size is not a multiple of 8.
void untransposePlain(const char* src, size_t srcSize, char* dst, size_t& dstSize, size_t elementSize,
                      size_t blockElements);
void untransposePlainTo(const char* src, size_t srcSize, size_t elementSize, size_t blockElements, ElementSink& sink);

}  // namespace zorbel::bitshuffle
