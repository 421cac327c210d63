// The terms of a read of a dataset's selection besides the selection itself: what storage never
// written gives, and the stored bytes the read comes to.
#pragma once

#include <cstdint>
#include <vector>

#include "h5/file/FileSpan.h"
#include "h5/file/H5File.h"

// What a read gives where storage was never written (contiguous data never allocated, no
// chunk index, a chunk never written): the fill value, as libhdf5 reads it, or
// std::out_of_range for data that must have been stored (a frame, a pixel mask).
enum class NeverWritten { Fill, Refuse };

// Stored bytes inside one file's mapping.
struct FilePart {
  FileSpan file;  // the whole mapping
  FileSpan bytes;
};

// Appends size stored bytes at data, inside file's mapping, to parts (when given).
inline void notePart(std::vector<FilePart>* parts, const H5File& file, const char* data, uint64_t size) {
  if (parts) parts->push_back({file.extent(), FileSpan(data, size)});
}
