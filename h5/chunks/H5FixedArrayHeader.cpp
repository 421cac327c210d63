#include "h5/chunks/H5FixedArrayHeader.h"

#include <stdexcept>
#include <string>

#include "h5/file/FormatErrors.h"
#include "h5/file/MetadataChecksum.h"

namespace {
// Fixed array header fields (HDF5 file format, "Fixed Array Header").
// bytes 0..3 signature "FAHD"
constexpr uint64_t kVersion = 4;            // 1 byte: 0
constexpr uint64_t kClientId = 5;           // 1 byte: 0 chunks, 1 filtered chunks (after the version byte)
constexpr uint64_t kEntrySize = 6;          // 1 byte: bytes per element
constexpr uint64_t kPageBits = 7;           // 1 byte: log2 of the elements per data block page
constexpr uint64_t kMaxEntries = 8;         // 8 bytes: number of elements
constexpr uint64_t kDataBlockAddress = 16;  // 8 bytes
constexpr uint64_t kMaxPageBits = 63;

constexpr std::string_view kStructure = "fixed array header";
}  // namespace

H5FixedArrayHeader::H5FixedArrayHeader(const FileSpan& file, uint64_t position) : H5Object(file, position, kStructure) {
  initDataBlock();
}

H5FixedArrayHeader::H5FixedArrayHeader(const H5Object& object) : H5Object(object, kStructure) { initDataBlock(); }

void H5FixedArrayHeader::initDataBlock() {
  requireSignature("FAHD");
  const uint64_t version = readIntegerAt(kVersion, 1);
  if (version != 0) throwUnsupportedVersion(kStructure, version);
  verifyMetadataChecksum(*this, kCheckedLength, kStructure);
  const uint64_t pageBits = readIntegerAt(kPageBits, 1);
  if (pageBits > kMaxPageBits)
    throw std::runtime_error("fixed array page bits " + std::to_string(pageBits) + " not supported.");
  H5FixedArrayDataBlock::Geometry geometry;
  geometry.format = H5ChunkArrayElementFormat(static_cast<uint8_t>(readIntegerAt(kClientId, 1)),
                                              readIntegerAt(kEntrySize, 1), "fixed array");
  geometry.numElements = readIntegerAt(kMaxEntries, 8);
  geometry.pageSize = uint64_t{1} << pageBits;
  geometry.headerAddress = offset;
  dataBlock = H5FixedArrayDataBlock(fileSpan, readIntegerAt(kDataBlockAddress, 8), geometry);
}
