#include "h5/chunks/H5ExtensibleArrayDataBlock.h"

#include <stdexcept>
#include <string>

#include "h5/file/CheckedArithmetic.h"
#include "h5/file/MetadataChecksum.h"

namespace {
// Extensible array data block fields (HDF5 file format, "Extensible Array Data Block"):
// signature "EADB" (4 bytes), version (1), client id (1), header address (8), block offset
// (variable width), then the elements and a checksum; a paged block stores only the
// checksum, and its pages (elements, then a checksum each) follow it.
constexpr uint64_t kBlockOffset = 14;
constexpr uint64_t kChecksumWidth = 4;

constexpr std::string_view kStructure = "extensible array data block";
constexpr std::string_view kPageStructure = "extensible array data block page";
}  // namespace

H5ExtensibleArrayDataBlock::H5ExtensibleArrayDataBlock(const FileSpan& file, uint64_t position,
                                                       const Geometry& geometry)
    : H5Object(file, position, kStructure), geometry_(geometry) {
  requireSignature("EADB");
  geometry_.format.checkBlockPrefix(*this, geometry_.headerAddress, kStructure);
  verifyMetadataChecksum(*this, checkedLength(), kStructure);
}

// Unpaged, the checksum covers the elements; paged, only the prefix (each page has its own).
uint64_t H5ExtensibleArrayDataBlock::checkedLength() const {
  const uint64_t prefix = kBlockOffset + geometry_.blockOffsetSize;
  return paged() ? prefix : arrayPosition(prefix, geometry_.numElements, geometry_.format.size());
}

H5ChunkArrayElementPlace H5ExtensibleArrayDataBlock::place(uint64_t j) const {
  if (j >= geometry_.numElements)
    throw std::runtime_error("extensible array data block element " + std::to_string(j) + " beyond its " +
                             std::to_string(geometry_.numElements));
  const uint64_t elements = kBlockOffset + geometry_.blockOffsetSize;
  const uint64_t size = geometry_.format.size();
  if (!paged()) return {absolute(arrayPosition(elements, j, size)), offset, checkedLength()};
  const uint64_t pageElements = geometry_.pageElements;
  const uint64_t pageStart =
      arrayPosition(elements + kChecksumWidth, j / pageElements, arrayPosition(kChecksumWidth, pageElements, size));
  const H5Object page(fileSpan, absolute(pageStart), kPageStructure);
  verifyMetadataChecksum(page, pageElements * size, kPageStructure);
  return {page.absolute((j % pageElements) * size), page.address(), pageElements * size};
}
