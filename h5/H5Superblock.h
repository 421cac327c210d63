// The superblock (HDF5 file format, "Superblock") at offset 0 of a file, and the entry point
// of path resolution: it picks the resolver that fits the file's format generation.
#pragma once

#include <string_view>

#include "h5/H5Object.h"
#include "h5/H5Path.h"
#include "h5/ResolvedPath.h"

class H5Superblock : public H5Object {
 public:
  static constexpr std::string_view kStructure = "superblock";

  // A view at offset 0 of the file.
  explicit H5Superblock(const FileSpan& file) : H5Object(file, 0, kStructure) {}

  int version() const;
  // std::runtime_error: a file without the HDF5 signature at offset 0, "superblock version N
  // not supported.", offsets or lengths other than 8 bytes, "file opened for write access".
  ResolvedPath resolve(const H5Path& path) const;
  ResolvedPath resolveV0(const H5Path& path) const;
  ResolvedPath resolveV2(const H5Path& path) const;

 private:
  void checkSignature() const;
  void checkSizes(uint64_t offsetsField, uint64_t lengthsField) const;
};
