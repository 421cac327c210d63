// The steps of one frame request as the module takes them, carried out one by one with the
// reader library so that each can be timed: resolution in the master, mapping of the data
// file, resolution inside it, chunk lookup, first touch of the chunk's pages, the walk over the
// chunk's block headers, decoding into the converting sink, release. Single thread; for the benchmark's
// breakdown of a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "h5/file/H5File.h"

namespace bench {

enum Stage : size_t {
  kResolveMaster,  // master path resolution up to the external link
  kMapDataFile,    // open, lseek, mmap, close of the data file
  kResolveData,    // resolution inside the data file and the dataset's messages
  kLookup,         // chunk index lookup
  kTouchChunk,     // first read of each page of the chunk (page faults of the fresh mapping)
  kCheckChunk,     // blocksLieInChunk: every block's stored length inside the chunk
  kDecodeConvert,  // uncompressLz4To into the converting sink: decode, transform, conversion, mask
  kRelease,        // the data file unmapped
  kStageCount
};
const char* stageName(Stage stage);

// Reads one byte of every 4 KiB page of [data, data + size): the page faults of a fresh mapping.
inline void touchPages(const char* data, uint64_t size) {
  unsigned sum = 0;
  for (uint64_t at = 0; at < size; at += 4096) sum += static_cast<unsigned char>(data[at]);
  asm volatile("" : : "r"(sum));  // the loads must happen
}

// Where the chunk of one frame lies: its data file and its byte range there.
struct ChunkPlace {
  std::string dataFile;
  uint64_t address = 0;
  uint64_t size = 0;
};

class ReaderStages {
 public:
  ReaderStages(const std::string& master, size_t elementSize, size_t pixels, int framesPerFile);

  // Delivers frame `frame` (from 0) into pixels (mask from the libhdf5 reference) and adds
  // each step's seconds to seconds[stage]; minorFaults receives the page faults of the touch.
  void deliver(int frame, const int32_t* mask, int32_t* pixels, double seconds[kStageCount], long& touchFaults) const;
  // The chunk's place, through the same steps (for the mapping-only measurement).
  ChunkPlace locate(int frame) const;

 private:
  H5File master_;
  size_t elementSize_;
  size_t pixels_;
  int framesPerFile_;
};

}  // namespace bench
