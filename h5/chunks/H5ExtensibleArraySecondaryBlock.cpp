#include "h5/chunks/H5ExtensibleArraySecondaryBlock.h"

#include <stdexcept>
#include <string>

#include "h5/file/CheckedArithmetic.h"
#include "h5/file/MetadataChecksum.h"

namespace {
// Extensible array secondary block fields (HDF5 file format, "Extensible Array Secondary
// Block"): signature "EASB" (4 bytes), version (1), client id (1), header address (8),
// block offset (variable width), the page bitmap when paged, the data block addresses, a checksum.
constexpr uint64_t kBlockOffset = 14;
constexpr uint64_t kAddressWidth = 8;

constexpr std::string_view kStructure = "extensible array secondary block";
}  // namespace

H5ExtensibleArraySecondaryBlock::H5ExtensibleArraySecondaryBlock(const FileSpan& file, uint64_t position,
                                                                 const Geometry& geometry)
    : H5Object(file, position, kStructure), geometry_(geometry) {
  requireSignature("EASB");
  geometry_.format.checkBlockPrefix(*this, geometry_.headerAddress, kStructure);
  const uint64_t end = arrayPosition(arrayPosition(bitmapStart(), geometry_.dataBlocks, bitmapBytesPerDataBlock()),
                                     geometry_.dataBlocks, kAddressWidth);
  verifyMetadataChecksum(*this, end, kStructure);
}

uint64_t H5ExtensibleArraySecondaryBlock::bitmapStart() const { return kBlockOffset + geometry_.blockOffsetSize; }

// Each data block's pages take whole bytes of the bitmap.
uint64_t H5ExtensibleArraySecondaryBlock::bitmapBytesPerDataBlock() const {
  return geometry_.pagesPerDataBlock / 8 + (geometry_.pagesPerDataBlock % 8 != 0);
}

uint64_t H5ExtensibleArraySecondaryBlock::dataBlockAddress(uint64_t d) const {
  if (d >= geometry_.dataBlocks)
    throw std::runtime_error("extensible array secondary block data block " + std::to_string(d) + " beyond its " +
                             std::to_string(geometry_.dataBlocks));
  const uint64_t start = arrayPosition(bitmapStart(), geometry_.dataBlocks, bitmapBytesPerDataBlock());
  return readIntegerAt(arrayPosition(start, d, kAddressWidth), kAddressWidth);
}

// Pages are numbered over all data blocks of the super block, the first in the most
// significant bit of the first byte.
bool H5ExtensibleArraySecondaryBlock::pageInitialised(uint64_t d, uint64_t p) const {
  if (geometry_.pagesPerDataBlock == 0) return true;
  const uint64_t bit = d * geometry_.pagesPerDataBlock + p;
  return (readIntegerAt(bitmapStart() + bit / 8, 1) & (0x80u >> (bit % 8))) != 0;
}
