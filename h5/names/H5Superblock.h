// The superblock (HDF5 file format, "Superblock"), and the entry point of path resolution:
// it picks the resolver that fits the file's format generation. The superblock lies at 0 or,
// after a user block, at a power of two from 512; every address in the file is relative to
// its base address, so the views below it read through a span that starts there.
#pragma once

#include <cstdint>
#include <string_view>

#include "h5/file/H5Object.h"
#include "h5/names/H5Path.h"
#include "h5/names/ResolvedPath.h"

class H5Superblock : public H5Object {
 public:
  static constexpr std::string_view kStructure = "superblock";

  // A view at the first place in file that holds the HDF5 signature (offset 0 when none does).
  explicit H5Superblock(const FileSpan& file);

  int version() const;
  // Where the superblock lies in the file: the size of the user block before it.
  uint64_t positionInFile() const { return positionInFile_; }
  // The superblock's end-of-file address (relative to the base address).
  uint64_t endOfFileAddress() const;
  // Whether the file ends before the superblock's end-of-file address. Structures inside
  // the file are still read. Never, when the base address is not the superblock's position:
  // libhdf5 then makes no end-of-file check for a reader either.
  bool truncated() const { return baseAddressIsPosition() && fileSpan.length() < endOfFileAddress(); }
  // What the superblock says of the file's writer, read without the checksum (a SWMR writer
  // may be rewriting it): a version 0 superblock has no flags; version 2 is written at close;
  // version 3 holds the consistency flags (bit 0 open for writing, bit 2 for SWMR writing).
  enum class WriterState { Unknown, Unflagged, Final, SwmrWriting, Writing };
  WriterState writerState() const;
  // std::runtime_error: a file without the HDF5 signature, "superblock version N not
  // supported." (and the same for the version 0 superblock's free-space, root entry and
  // shared header versions other than 0), offsets or lengths other than 8 bytes, "file
  // opened for write access" (a version 3 superblock flagged for writing, unless for SWMR
  // writing, which is read as libhdf5's SWMR reader reads it). MalformedFileError: a checksum
  // that does not match. A base address other than the superblock's position is read as
  // libhdf5 reads it: addresses count from the superblock's position, with one warning line
  // per file mapping.
  ResolvedPath resolve(const H5Path& path) const;
  ResolvedPath resolveV0(const H5Path& path) const;
  ResolvedPath resolveV2(const H5Path& path) const;

 private:
  void checkSignature() const;
  void checkSizes(uint64_t offsetsField, uint64_t lengthsField) const;
  uint64_t baseAddressField() const;
  bool baseAddressIsPosition() const;
  void warnOfBaseAddress() const;

  uint64_t positionInFile_ = 0;
};
