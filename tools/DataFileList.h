// The data files of a series as the master names them: each numbered frame dataset's link,
// where it leads, and whether the frames are there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "h5/header/H5LinkMsg.h"

// One frame dataset of a series: /entry/data/data_NNNNNN in the master, where it leads, and
// what is there.
struct DataFileEntry {
  std::string link;                  // data_000001
  std::optional<LinkKind> linkKind;  // empty: no such link in the master
  std::string fileName;              // external links: the data file as named in the link
  std::string filePath;              // ... and as opened (relative to the master's directory)
  std::string objectPath;            // the dataset path inside the data file
  bool fileExists = false;
  std::optional<uint64_t> frames;  // first dimension of the frame dataset, when it opens
  std::optional<int> superblockVersion;
  // What its superblock says of its writer, as the module reads it: "missing", "open for SWMR
  // writing: K of M frames" (M from its frame numbers, when it has them), "open for writing:
  // unreadable until closed", "final", or, for the superblocks that record no writer (0 and 2),
  // that it cannot tell.
  std::string state;
  std::string problem;  // why it does not open, if it does not
};
// The numbered frame dataset data_NNNNNN (number from 1) of the master, as listed below.
// Opens the master anew: for one entry, not for a loop over many.
DataFileEntry dataFileEntry(const std::string& master, uint64_t number);
// The numbered frame datasets of a series, from data_000001 up to expected + 1 (one past
// what the header implies, to notice an extra one). Stops at the first missing link, which
// is listed when it is one of the expected ones.
std::vector<DataFileEntry> listDataFiles(const std::string& master, uint64_t expected);
