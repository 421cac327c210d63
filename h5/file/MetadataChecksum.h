// The checksum that ends the metadata structures of the newer format generations (HDF5 file
// format, "Metadata Checksums"): Jenkins' lookup3 with initial value 0 over the structure's
// bytes from its first byte up to the checksum, stored as a little-endian 4-byte value right
// after them.
#pragma once

#include <cstdint>
#include <string_view>

#include "h5/file/H5Object.h"

// Verifies the checksum stored at view + checkedLength over the checkedLength bytes from the
// view's start. MalformedFileError "malformed file: <structure> at 0x<address> has checksum
// 0x<stored>, its bytes give 0x<computed> (incorrect metadata checksum)" on a mismatch; the
// read errors of the view when the bytes or the checksum lie outside the file.
void verifyMetadataChecksum(const H5Object& view, uint64_t checkedLength, std::string_view structure);

// The variant of fractal heap direct blocks: the checksum at view + checksumPosition covers
// all blockSize bytes of the block, its own 4 bytes taken as zeros. Same errors.
void verifyZeroedMetadataChecksum(const H5Object& view, uint64_t checksumPosition, uint64_t blockSize,
                                  std::string_view structure);

// The checksum those bytes should carry, for writers of test and fuzz inputs.
uint32_t metadataChecksum(const char* bytes, uint64_t length);
