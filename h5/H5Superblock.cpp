#include "h5/H5Superblock.h"

#include <cstring>
#include <stdexcept>

#include "h5/FormatErrors.h"
#include "h5/H5ObjectHeader.h"
#include "h5/H5SymbolTableEntry.h"
#include "h5/PathResolverV0.h"
#include "h5/PathResolverV2.h"

namespace {
// Superblock fields (HDF5 file format, "Superblock"), with 8-byte offsets and lengths.
constexpr uint64_t kSignature = 0;            // 8 bytes: \x89 H D F \r \n \x1a \n
constexpr uint64_t kSignatureSize = 8;
constexpr uint64_t kVersion = 8;              // 1 byte
// Version 0.
constexpr uint64_t kV0SizeOfOffsets = 13;     // 1 byte
constexpr uint64_t kV0SizeOfLengths = 14;     // 1 byte
constexpr uint64_t kV0RootGroupEntry = 56;    // 40 bytes: root group symbol table entry
// Versions 2 and 3.
constexpr uint64_t kV2SizeOfOffsets = 9;      // 1 byte
constexpr uint64_t kV2SizeOfLengths = 10;     // 1 byte
constexpr uint64_t kV2ConsistencyFlags = 11;  // 1 byte; tested in version 3 only
constexpr uint64_t kV2RootGroupHeader = 36;   // 8 bytes: root group object header address
// Version 3 consistency flags: opened for write access (bit 0), for SWMR writing (bit 2).
constexpr uint8_t kWriteAccessFlags = 0x05;

constexpr uint64_t kSupportedSize = 8;
constexpr char kHdf5Signature[] = "\x89HDF\r\n\x1a\n";
}  // namespace

int H5Superblock::version() const { return static_cast<int>(readIntegerAt(kVersion, 1)); }

void H5Superblock::checkSignature() const {
  if (bytesAvailableAt(kSignature) < kSignatureSize ||
      std::memcmp(bytesAt(kSignature, kSignatureSize, "superblock signature"), kHdf5Signature, kSignatureSize) != 0)
    throw std::runtime_error("not an HDF5 file: no HDF5 signature at offset 0");
}

void H5Superblock::checkSizes(uint64_t offsetsField, uint64_t lengthsField) const {
  const uint64_t offsets = readIntegerAt(offsetsField, 1);
  const uint64_t lengths = readIntegerAt(lengthsField, 1);
  if (offsets != kSupportedSize || lengths != kSupportedSize)
    throw std::runtime_error("size of offsets " + std::to_string(offsets) + " and of lengths " +
                             std::to_string(lengths) + " not supported.");
}

ResolvedPath H5Superblock::resolve(const H5Path& path) const {
  checkSignature();
  const int v = version();
  switch (v) {
    case 0:
      return resolveV0(path);
    case 2:
    case 3:
      return resolveV2(path);
    default:
      throwUnsupportedVersion(kStructure, static_cast<uint64_t>(v));
  }
}

ResolvedPath H5Superblock::resolveV0(const H5Path& path) const {
  checkSizes(kV0SizeOfOffsets, kV0SizeOfLengths);
  return PathResolverV0(H5SymbolTableEntry(fileSpan, kV0RootGroupEntry)).resolve(path);
}

ResolvedPath H5Superblock::resolveV2(const H5Path& path) const {
  checkSizes(kV2SizeOfOffsets, kV2SizeOfLengths);
  if (version() == 3 && (readIntegerAt(kV2ConsistencyFlags, 1) & kWriteAccessFlags))
    throw std::runtime_error("file opened for write access");
  return PathResolverV2(H5ObjectHeader(fileSpan, readIntegerAt(kV2RootGroupHeader, 8))).resolve(path);
}
