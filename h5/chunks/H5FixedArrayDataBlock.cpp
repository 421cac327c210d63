#include "h5/chunks/H5FixedArrayDataBlock.h"

#include <stdexcept>
#include <string>

#include "h5/file/CheckedArithmetic.h"
#include "h5/file/MetadataChecksum.h"

namespace {
// Fixed array data block fields (HDF5 file format, "Fixed Array Data Block"): signature
// "FADB" (4 bytes), version (1), client id (1), header address (8), then either the elements
// and a checksum, or the page bitmap and a checksum followed by the pages.
constexpr uint64_t kPrefix = 14;        // elements or page bitmap start here
constexpr uint64_t kChecksumWidth = 4;  // after the elements or bitmap, and after each page

constexpr std::string_view kStructure = "fixed array data block";
constexpr std::string_view kPageStructure = "fixed array data block page";
}  // namespace

H5FixedArrayDataBlock::H5FixedArrayDataBlock(const FileSpan& file, uint64_t position, const Geometry& geometry)
    : H5Object(position == kUndefinedAddress ? H5Object() : H5Object(file, position, kStructure)),
      format(geometry.format),
      numElements_(geometry.numElements),
      pageSize(geometry.pageSize),
      written(position != kUndefinedAddress) {
  // libhdf5 writes the data block with the first chunk: without it no chunk was ever written.
  if (!written) return;
  requireSignature("FADB");
  format.checkBlockPrefix(*this, geometry.headerAddress, kStructure);
  if (pageSize < numElements_) {
    pages = numElements_ / pageSize + (numElements_ % pageSize != 0);
    bitmapSize = pages / 8 + (pages % 8 != 0);
  }
  verifyMetadataChecksum(*this, checkedLength(), kStructure);
}

// The page bitmap has one bit per page, the first page in the most significant bit.
bool H5FixedArrayDataBlock::pageInitialised(uint64_t page) const {
  return (readIntegerAt(kPrefix + page / 8, 1) & (0x80u >> (page % 8))) != 0;
}

H5ChunkArrayElementPlace H5FixedArrayDataBlock::place(uint64_t i) const {
  if (i >= numElements_)
    throw std::runtime_error("fixed array index " + std::to_string(i) + " beyond its " + std::to_string(numElements_) +
                             " elements");
  if (!written) return {};
  if (pages == 0) return {absolute(arrayPosition(kPrefix, i, format.size())), offset, checkedLength()};
  const uint64_t page = i / pageSize;
  if (!pageInitialised(page)) return {};
  // Every page but the last is full: page size elements and a checksum.
  const uint64_t pagesStart = kPrefix + bitmapSize + kChecksumWidth;
  const uint64_t pageStart = arrayPosition(pagesStart, page, arrayPosition(kChecksumWidth, pageSize, format.size()));
  const uint64_t pageElements = page + 1 == pages ? numElements_ - page * pageSize : pageSize;
  const H5Object pageView(fileSpan, absolute(pageStart), kPageStructure);
  verifyMetadataChecksum(pageView, pageElements * format.size(), kPageStructure);
  return {pageView.absolute((i % pageSize) * format.size()), pageView.address(), pageElements * format.size()};
}

H5ChunkArrayElement H5FixedArrayDataBlock::element(uint64_t i) const {
  const H5ChunkArrayElementPlace where = place(i);
  if (where.position == kUndefinedAddress) return H5ChunkArrayElement{};
  return format.read(*this, where.position - offset);
}

uint64_t H5FixedArrayDataBlock::checkedLength() const {
  return pages == 0 ? arrayPosition(kPrefix, numElements_, format.size()) : kPrefix + bitmapSize;
}
