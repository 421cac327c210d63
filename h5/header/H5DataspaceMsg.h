// The dataspace message (header message type 1): the rank of a dataset and its current
// and maximum sizes (HDF5 file format, "Dataspace Message", versions 1 and 2).
#pragma once

#include <cstdint>
#include <vector>

#include "h5/file/H5Object.h"

// The maximum size of a dimension that can grow without bound (all ones).
inline constexpr uint64_t kUnlimitedSize = ~uint64_t{0};

class H5DataspaceMsg : public H5Object {
 public:
  // Both check the version ("Dataspace Message version N not supported.") and that the
  // size arrays lie in the file (MalformedFileError).
  H5DataspaceMsg(const FileSpan& file, uint64_t position);
  explicit H5DataspaceMsg(const H5Object& message);

  uint8_t version() const;
  uint8_t rank() const;
  // Whether maximum sizes are stored.
  bool maxDims() const;
  // Size i; std::out_of_range for i >= rank().
  uint64_t dim(unsigned i) const;
  // Maximum size i (kUnlimitedSize for an unlimited dimension); the current size when no
  // maximum sizes are stored. std::out_of_range for i >= rank().
  uint64_t maxDim(unsigned i) const;
  std::vector<uint64_t> dimensions() const;
  std::vector<uint64_t> maximumDimensions() const;

 private:
  void _init();
  uint64_t sizeAt(unsigned slot) const;

  uint64_t sizesOffset = 0;  // where the array of sizes starts in the message
};
