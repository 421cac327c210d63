// A structure-aware mutation for fuzz targets whose input holds HDF5 file images: once the
// reader verifies checksums, a plain byte mutation dies at the first checksum it touches.
//
// One call applies the engine's mutation, then, in half of the runs (decided by the seed),
// recomputes the checksum of every structure whose covered bytes the mutation changed; in about
// a quarter of the runs it also swaps two whole entries of one index (version-1 B-tree chunk
// records, array elements, version-2 B-tree records) and reseals the structures that hold them.
// Bounded, and it never touches bytes outside the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace structfuzz {

// The engine's own mutation (LLVMFuzzerMutate): mutates data[0, size) in place, returns the new
// size, at most maxSize.
using ByteMutation = size_t (*)(uint8_t* data, size_t size, size_t maxSize);

// Where the file images of one input lie in it: [begin, begin + size) each.
struct ImageRange {
  size_t begin = 0;
  size_t size = 0;
};
using ImageLayout = std::function<std::vector<ImageRange>(const uint8_t* data, size_t size)>;

size_t mutateStructured(uint8_t* data, size_t size, size_t maxSize, unsigned int seed, ByteMutation mutate,
                        const ImageLayout& imagesOf);

// Reseals, in every image of data, each checksummed structure that overlaps one of the ranges
// [first, second) (positions in data). Returns how many were resealed.
size_t resealTouched(uint8_t* data, size_t size, const std::vector<ImageRange>& images,
                     const std::vector<std::pair<size_t, size_t>>& touched);

}  // namespace structfuzz
