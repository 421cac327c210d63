// The mappings of a virtual dataset as the info and dataset commands show them: for each, the
// source file and dataset, both selections, whether the source opens and how many entries it
// holds along its first dimension (frames, for a frame stack). Read with the reader's classes,
// the same mapping list and source names the reader follows when it reads the data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct VirtualSourceEntry {
  std::string file;      // as stored ("." for the file holding the virtual dataset)
  std::string openedAs;  // as the reader opens it
  std::string dataset;
  std::string sourceSelection, virtualSelection;  // as text: boxes "[0:5, 0:16, 0:24]", "all", ...
  bool opens = false;                             // the source dataset opens
  std::optional<uint64_t> entries;                // its first dimension, when it opens
  std::string problem;                            // why it does not open
  // The first and last index along the virtual dataset's first dimension that the mapping
  // covers (both empty when it covers nothing).
  std::optional<uint64_t> firstIndex, lastIndex;
};

// The mappings of the virtual dataset at path (links followed), in stored order.
// std::invalid_argument when the dataset is not virtual; the reader's errors otherwise.
std::vector<VirtualSourceEntry> virtualSources(const std::string& fileName, const std::string& path);
