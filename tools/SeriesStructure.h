// What the info command shows beside the module's header, read with the reader's own classes:
// the groups and links on the way to the frames, the data files and their frames, the frame
// dataset's storage and the sizes of its chunks as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "h5/FileSpan.h"

// One link on the way along a path: the group that holds it, how that group stores its
// links, and the kind of link.
struct LinkStep {
  std::string holder;   // path of the group holding the link
  std::string storage;  // "symbol table", "compact links", "dense links" or "unknown"
  std::string name;
  std::string kind;     // "hard", "soft", "external", "user-defined", or "missing"
  std::string target;   // soft: the link value; external: FILE:PATH; otherwise empty
};

// How a group stores its links, from its object header's messages.
std::string groupStorage(const class H5ObjectHeader& group);
// The links along path in one file, up to the first external link (where the path leaves
// the file) or the first missing name. std::runtime_error for malformed structures.
std::vector<LinkStep> walkPath(const FileSpan& file, const std::string& path);

// The storage of one dataset, read from its object header's messages.
struct DatasetLayout {
  std::vector<uint64_t> dims;
  std::vector<uint64_t> maxDims;
  uint64_t elementSize = 0;
  int typeClass = -1;  // HDF5 datatype class: 0 integer, 1 float, ...
  bool isSigned = false;
  bool bigEndian = false;
  int layoutVersion = -1;
  std::string layout;  // "compact", "contiguous", "chunked" or "class N"
  std::vector<uint64_t> chunk;
  std::string chunkIndex;  // chunked only: "version-1 B-tree", "fixed array", ...
  struct Filter {
    uint16_t id;
    std::string name;
    std::vector<int32_t> clientData;
  };
  std::vector<Filter> filters;
};
// typeName: "unsigned 16-bit integer", "32-bit float", ...
std::string typeName(const DatasetLayout& layout);
std::string filterLabel(const DatasetLayout::Filter& filter);

// The dataset at path, following links into other files (file names relative to the
// holder's directory). std::out_of_range when the path does not lead to an object;
// std::runtime_error for unsupported or malformed structures.
DatasetLayout describeDataset(const std::string& fileName, const std::string& path);

// Stored sizes of a dataset's chunks, over its whole chunk grid.
struct ChunkSizes {
  uint64_t decodedSize = 0;       // bytes of one whole chunk decoded
  std::vector<uint64_t> stored;   // stored bytes of each chunk written
  uint64_t missing = 0;           // chunks never written
};
// std::runtime_error when the dataset is not chunked or its chunk grid is too large to walk.
ChunkSizes chunkSizes(const std::string& fileName, const std::string& path);

// One frame dataset of a series: /entry/data/data_NNNNNN in the master, where it leads, and
// what is there.
struct DataFileEntry {
  std::string link;            // data_000001
  std::string linkKind;        // "external", "hard", "soft", or "missing"
  std::string fileName;        // external links: the data file as named in the link
  std::string filePath;        // ... and as opened (relative to the master's directory)
  std::string objectPath;      // the dataset path inside the data file
  bool fileExists = false;
  std::optional<uint64_t> frames;  // first dimension of the frame dataset, when it opens
  std::optional<int> superblockVersion;
  std::string problem;         // why it does not open, if it does not
};
// The numbered frame datasets of a series, from data_000001 up to expected + 1 (one past
// what the header implies, to notice an extra one). Stops at the first missing link, which
// is listed when it is one of the expected ones.
std::vector<DataFileEntry> listDataFiles(const std::string& master, uint64_t expected);
