// The detector metadata of a master that the module reads for the header (pixel sizes, image
// and trigger counts), each read with the reader's classes on its own: what info shows of the
// metadata, found or not, also when the module refuses the header.
#pragma once

#include <string>
#include <vector>

struct MetadataItem {
  std::string name;  // "nimages", ...
  std::string path;
  bool found = false;
  std::string value;    // when found: the value as text, with its type
  std::string problem;  // when not: why
};

// In the order the module reads them.
std::vector<MetadataItem> readSeriesMetadata(const std::string& master);
