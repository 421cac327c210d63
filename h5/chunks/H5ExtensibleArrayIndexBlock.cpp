/*
 * Checks an index block against the shape its header gives and computes where its elements and two
 * address lists lie. The block stores no counts that this code reads, so each position follows
 * from the geometry passed at construction, and a wrong count would shift everything after it.
 * Lookups check their index against that geometry and then read the addresses from the file.
 */
#include "h5/chunks/H5ExtensibleArrayIndexBlock.h"

#include <stdexcept>
#include <string>

#include "h5/file/CheckedArithmetic.h"
#include "h5/file/MetadataChecksum.h"

namespace {
// Extensible array index block fields (HDF5 file format, "Extensible Array Index Block"):
// signature "EAIB" (4 bytes), version (1), client id (1), header address (8), then the
// elements, the data block addresses, the secondary block addresses and a checksum.
constexpr uint64_t kElements = 14;
constexpr uint64_t kAddressWidth = 8;

constexpr std::string_view kStructure = "extensible array index block";
}  // namespace

H5ExtensibleArrayIndexBlock::H5ExtensibleArrayIndexBlock(const FileSpan& file, uint64_t position,
                                                         const Geometry& geometry)
    : H5Object(file, position, kStructure), geometry_(geometry) {
  requireSignature("EAIB");
  // Precedes the checksum, so a block of another array is refused by its back-pointer before its
  // length is computed from this geometry.
  geometry_.format.checkBlockPrefix(*this, geometry_.headerAddress, kStructure);
  verifyMetadataChecksum(*this, checkedLength(), kStructure);
}

// The elements and both address lists.
uint64_t H5ExtensibleArrayIndexBlock::checkedLength() const {
  // With 4 elements of 8 bytes, 6 data block and 25 secondary block addresses, the lists start at
  // 14 + 32 = 46 and the checksum lies at 46 + 31 * 8 = 294.
  const uint64_t addresses = geometry_.dataBlockAddresses + geometry_.secondaryBlockAddresses;
  return arrayPosition(dataBlockAddressesStart(), addresses, kAddressWidth);
}

uint64_t H5ExtensibleArrayIndexBlock::dataBlockAddressesStart() const {
  return arrayPosition(kElements, geometry_.numElements, geometry_.format.size());
}

H5ChunkArrayElementPlace H5ExtensibleArrayIndexBlock::place(uint64_t i) const {
  if (i >= geometry_.numElements)
    throw std::runtime_error("extensible array index block element " + std::to_string(i) + " beyond its " +
                             std::to_string(geometry_.numElements));
  // One checksum covers the whole block, so the checked range is the same for every element.
  return {absolute(arrayPosition(kElements, i, geometry_.format.size())), offset, checkedLength()};
}

uint64_t H5ExtensibleArrayIndexBlock::dataBlockAddress(uint64_t k) const {
  if (k >= geometry_.dataBlockAddresses)
    throw std::runtime_error("extensible array index block data block " + std::to_string(k) + " beyond its " +
                             std::to_string(geometry_.dataBlockAddresses));
  return readIntegerAt(arrayPosition(dataBlockAddressesStart(), k, kAddressWidth), kAddressWidth);
}

uint64_t H5ExtensibleArrayIndexBlock::secondaryBlockAddress(uint64_t k) const {
  if (k >= geometry_.secondaryBlockAddresses)
    throw std::runtime_error("extensible array index block secondary block " + std::to_string(k) + " beyond its " +
                             std::to_string(geometry_.secondaryBlockAddresses));
  // The secondary list follows the full data block list, undefined entries included: with the
  // counts above it starts at 46 + 6 * 8 = 94, and entry 2 is at 110.
  const uint64_t start = arrayPosition(dataBlockAddressesStart(), geometry_.dataBlockAddresses, kAddressWidth);
  return readIntegerAt(arrayPosition(start, k, kAddressWidth), kAddressWidth);
}
