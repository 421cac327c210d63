// The whole data of a dataset as little-endian C-order bytes, assembled by the reader chunk
// by chunk (edge chunks cropped) and handed on in slabs along the first dimension, so that
// memory stays bounded whatever the dataset's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

class Dataset;

// Bytes per slab handed on, at most (a slab is a whole number of chunk rows when that fits).
inline constexpr uint64_t kSlabBytes = uint64_t{64} << 20;
// A slab must hold at least one row of chunks (or one row of an unchunked dataset); beyond
// this the dataset is refused.
inline constexpr uint64_t kMaxSlabBytes = uint64_t{1} << 30;

// Calls sink with consecutive pieces of the data, in order. Returns the total byte count.
// std::runtime_error when the data's size does not fit in 64 bits or a slab would exceed
// kMaxSlabBytes; the reader's own errors pass through.
uint64_t streamDataset(const Dataset& dataset, const std::function<void(const char* bytes, size_t size)>& sink);
