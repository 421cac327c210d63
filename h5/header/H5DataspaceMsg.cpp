/*
 * Decodes a dataspace message in place: the constructors settle where the size array starts and
 * check its extent, and the accessors then read fields from the file on demand. The only decoded
 * state kept is sizesOffset, which depends on the version and which every size lookup goes
 * through. Current and maximum sizes are treated as one run of 8-byte slots, the maxima directly
 * after the current sizes.
 */
#include "h5/header/H5DataspaceMsg.h"

#include <stdexcept>
#include <string>

#include "h5/file/FormatErrors.h"

namespace {
// Dataspace message fields (HDF5 file format, "Dataspace Message").
constexpr uint64_t kVersion = 0;    // 1 byte: 1 or 2
constexpr uint64_t kRank = 1;       // 1 byte: dimensionality
constexpr uint64_t kFlags = 2;      // 1 byte: bit 0 maximum sizes present
constexpr uint64_t kSizesV1 = 8;    // version 1: after a reserved byte and 4 reserved bytes
constexpr uint64_t kSizesV2 = 4;    // version 2: after the dataspace type byte
constexpr uint64_t kSizeWidth = 8;  // every size and maximum size
constexpr uint8_t kFlagMaxSizes = 0x01;
constexpr unsigned kMaxRank = 32;  // the format's limit

[[noreturn]] void throwVersionNotSupported(uint64_t version) { throwUnsupportedVersion("Dataspace Message", version); }
}  // namespace

H5DataspaceMsg::H5DataspaceMsg(const FileSpan& file, uint64_t position)
    : H5Object(file, position, "dataspace message") {
  _init();
}

H5DataspaceMsg::H5DataspaceMsg(const H5Object& message) : H5Object(message, "dataspace message") { _init(); }

void H5DataspaceMsg::_init() {
  const uint64_t messageVersion = readIntegerAt(kVersion, 1);
  switch (messageVersion) {
    case 1: sizesOffset = kSizesV1; break;
    case 2: sizesOffset = kSizesV2; break;
    default: throwVersionNotSupported(messageVersion);
  }
  // Checked before the extent below, so that extent is at most 2 * 32 * 8 = 512 bytes.
  if (rank() > kMaxRank)
    throw std::runtime_error("Dataspace Message rank " + std::to_string(rank()) + " not supported.");
  // Rank 3 with maxima in version 1 needs 2 * 3 * 8 = 48 bytes from offset 8; rank 0 needs none.
  const uint64_t arrays = maxDims() ? 2 : 1;
  bytesAt(sizesOffset, arrays * rank() * kSizeWidth, "dataspace message sizes");
}

uint8_t H5DataspaceMsg::version() const { return static_cast<uint8_t>(readIntegerAt(kVersion, 1)); }
uint8_t H5DataspaceMsg::rank() const { return static_cast<uint8_t>(readIntegerAt(kRank, 1)); }
bool H5DataspaceMsg::maxDims() const { return (readIntegerAt(kFlags, 1) & kFlagMaxSizes) != 0; }

// Does not check slot against the rank; dim() and maxDim() do that first.
uint64_t H5DataspaceMsg::sizeAt(unsigned slot) const {
  return readIntegerAt(sizesOffset + slot * kSizeWidth, kSizeWidth);
}

uint64_t H5DataspaceMsg::dim(unsigned i) const {
  if (i >= rank())
    throw std::out_of_range("dataspace dimension " + std::to_string(i) + " of rank " + std::to_string(rank()));
  return sizeAt(i);
}

uint64_t H5DataspaceMsg::maxDim(unsigned i) const {
  // Also the range check for i, so it must run even when maxima are stored.
  const uint64_t current = dim(i);
  // With rank 3, maximum 1 is slot 4.
  return maxDims() ? sizeAt(rank() + i) : current;
}

std::vector<uint64_t> H5DataspaceMsg::dimensions() const {
  std::vector<uint64_t> sizes;
  for (unsigned i = 0; i < rank(); ++i) sizes.push_back(dim(i));
  return sizes;
}

// Has rank() entries even without stored maxima, when it equals dimensions().
std::vector<uint64_t> H5DataspaceMsg::maximumDimensions() const {
  std::vector<uint64_t> sizes;
  for (unsigned i = 0; i < rank(); ++i) sizes.push_back(maxDim(i));
  return sizes;
}
