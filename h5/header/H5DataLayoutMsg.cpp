#include "h5/header/H5DataLayoutMsg.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include "h5/file/CheckedArithmetic.h"
#include "h5/file/FormatErrors.h"

namespace {

constexpr std::string_view kStructure = "data layout message";
// Data layout message fields (HDF5 file format, "Data Layout Message"), all versions.
constexpr uint64_t kVersion = 0;  // 1 byte: 1 to 4
// Versions 1 and 2 (HDF5 1.4 to 1.6).
constexpr uint64_t kV1Dimensionality = 1;      // 1 byte: D, the number of sizes
constexpr uint64_t kV1LayoutClass = 2;         // 1 byte; then 5 reserved bytes
constexpr uint64_t kV1Address = 8;             // 8 bytes, not for compact: the data or the chunks' B-tree
constexpr uint64_t kV1DimensionWidth = 4;      // D sizes of 4 bytes follow the address (compact: the
                                               // reserved bytes): the chunk's, the last its element
                                               // size; else the dataset's, not used
constexpr uint64_t kV1CompactSizeWidth = 4;    // compact: after the sizes, then the raw data
constexpr uint64_t kV1MaxDimensionality = 33;  // a rank of 32 and the element size
// Versions 3 and 4.
constexpr uint64_t kLayoutClass = 1;  // 1 byte: 0 compact, 1 contiguous, 2 chunked
// Compact storage.
constexpr uint64_t kCompactSize = 2;  // 2 bytes: bytes of raw data
constexpr uint64_t kCompactSizeWidth = 2;
// Contiguous storage.
constexpr uint64_t kContiguousAddress = 2;  // 8 bytes
constexpr uint64_t kContiguousSize = 10;    // 8 bytes
// Virtual storage (version 4): the global heap object of the mapping list.
constexpr uint64_t kVirtualHeapAddress = 2;  // 8 bytes: the global heap collection
constexpr uint64_t kVirtualHeapIndex = 10;   // 4 bytes: the object's index in it
constexpr uint64_t kHeapIndexWidth = 4;
// Chunked storage, version 3.
constexpr uint64_t kV3Dimensionality = 2;  // 1 byte: D, the rank plus one
constexpr uint64_t kV3BTreeAddress = 3;    // 8 bytes: version-1 B-tree of the chunks
constexpr uint64_t kV3ChunkSizes = 11;     // D sizes of 4 bytes, the last the element size
constexpr uint64_t kV3DimensionWidth = 4;
// Chunked storage, version 4.
constexpr uint64_t kV4Flags = 2;           // 1 byte: bit 1 a filtered single chunk
constexpr uint64_t kV4Dimensionality = 3;  // 1 byte: D
constexpr uint64_t kV4DimensionWidth = 4;  // 1 byte: E, bytes of each size
constexpr uint64_t kV4ChunkSizes = 5;      // D sizes of E bytes; then the indexing type (1 byte),
                                           // the index information and the index address
constexpr uint8_t kV4FlagFilteredSingleChunk = 0x02;
constexpr uint64_t kMaxDimensionWidth = 4;  // chunk extents are 32-bit
// Index information after the indexing type byte, before the address.
constexpr uint64_t kSingleChunkFilteredSize = 0;  // 8 bytes: stored size (filtered single chunk)
constexpr uint64_t kSingleChunkFilterMask = 8;    // 4 bytes (filtered single chunk)
constexpr uint64_t kSingleChunkFilteredInfo = 12;
constexpr uint64_t kImplicitInfo = 0;
constexpr uint64_t kFixedArrayInfo = 1;       // page bits
constexpr uint64_t kExtensibleArrayInfo = 5;  // maximum bits, index elements, minimum pointers,
                                              // minimum elements, page bits
constexpr uint64_t kBTreeV2Info = 6;          // node size (4), split and merge percent
constexpr uint64_t kAddressWidth = 8;

[[noreturn]] void throwVersionNotSupported(uint64_t version) {
  throwUnsupportedVersion("Data Layout Message", version);
}

[[noreturn]] void throwIndexingTypeNotSupported(uint64_t type) {
  throw std::runtime_error("chunk indexing type " + std::to_string(type) + " not supported.");
}

}  // namespace

void H5DataLayoutMsg::throwLayoutClassNotSupported(uint8_t layoutClass) {
  throw std::runtime_error("Data Layout Message layout class " + std::to_string(layoutClass) + " not supported.");
}

H5DataLayoutMsg::H5DataLayoutMsg(const FileSpan& file, uint64_t position) : H5Object(file, position, kStructure) {
  messageSize = bytesAvailableAt(0);
  _init();
}

H5DataLayoutMsg::H5DataLayoutMsg(const H5Object& message) : H5Object(message, kStructure) {
  messageSize = bytesAvailableAt(0);
  _init();
}

H5DataLayoutMsg::H5DataLayoutMsg(const H5Object& message, uint64_t size) : H5Object(message, kStructure) {
  messageSize = size;
  _init();
}

uint8_t H5DataLayoutMsg::version() const { return static_cast<uint8_t>(readIntegerAt(kVersion, 1)); }

bool H5DataLayoutMsg::_isOldVersion() const { return version() < 3; }

uint8_t H5DataLayoutMsg::layoutClass() const {
  return static_cast<uint8_t>(readIntegerAt(_isOldVersion() ? kV1LayoutClass : kLayoutClass, 1));
}

void H5DataLayoutMsg::_init() {
  if (messageSize <= kLayoutClass)
    throw MalformedFileError("malformed file: data layout message at " + hex(offset) + " of " +
                             std::to_string(messageSize) + " bytes holds no layout class");
  const uint8_t messageVersion = version();
  switch (messageVersion) {
    case 1:
    case 2: _checkOldDimensionality(); break;
    case 3:
    case 4: break;
    default: throwVersionNotSupported(messageVersion);
  }
  const uint8_t storage = layoutClass();
  switch (storage) {
    case kCompact:
      chunked = false;
      _requireInMessage(_compactDataPosition(), "compact data size");
      break;
    case kContiguous:
      chunked = false;
      if (_isOldVersion())
        _requireInMessage(_sizesEnd(), "contiguous address and dataset sizes");
      else
        _requireInMessage(kContiguousSize + 8, "contiguous address and size");
      break;
    case kChunked:
      chunked = true;
      _readChunkShape();
      break;
    case kVirtual:
      if (messageVersion == 4) {
        _requireInMessage(kVirtualHeapIndex + kHeapIndexWidth, "global heap address and index");
        break;
      }
      [[fallthrough]];
    default: throwLayoutClassNotSupported(storage);
  }
}

void H5DataLayoutMsg::_checkOldDimensionality() const {
  _requireInMessage(kV1LayoutClass + 1, "dimensionality and layout class");
  const uint8_t dimensionality = chunkDims();
  if (dimensionality == 0 || dimensionality > kV1MaxDimensionality)
    throw MalformedFileError("malformed file: data layout message at " + hex(offset) + " has a dimensionality of " +
                             std::to_string(dimensionality) + " (1 to " + std::to_string(kV1MaxDimensionality) + ")");
}

void H5DataLayoutMsg::_requireInMessage(uint64_t end, const char* what) const {
  if (end <= messageSize) return;
  throw MalformedFileError("malformed file: data layout message at " + hex(offset) + " of " +
                           std::to_string(messageSize) + " bytes ends before its " + what + " (" + std::to_string(end) +
                           " bytes)");
}

// Where the D sizes start: after the address in versions 1 and 2 (compact storage has none).
uint64_t H5DataLayoutMsg::_sizesStart() const {
  switch (version()) {
    case 1:
    case 2: return layoutClass() == kCompact ? kV1Address : kV1Address + kAddressWidth;
    case 3: return kV3ChunkSizes;
    case 4: return kV4ChunkSizes;
    default: throwVersionNotSupported(version());
  }
}

// Where the sizes end: for version 4 the indexing type byte follows them.
uint64_t H5DataLayoutMsg::_sizesEnd() const { return _sizesStart() + uint64_t{chunkDims()} * dimensionSize(); }

uint64_t H5DataLayoutMsg::_compactDataPosition() const {
  return _isOldVersion() ? _sizesEnd() + kV1CompactSizeWidth : kCompactSize + kCompactSizeWidth;
}

void H5DataLayoutMsg::_readChunkShape() {
  if (messageSize < _sizesStart())
    throw MalformedFileError("malformed file: data layout message at " + hex(offset) + " of " +
                             std::to_string(messageSize) + " bytes is too short for chunked storage");
  if (version() == 4 && (dimensionSize() == 0 || dimensionSize() > kMaxDimensionWidth))
    throw std::runtime_error("Data Layout Message: dimension size of " + std::to_string(dimensionSize()) +
                             " not supported.");
  // libhdf5 refuses old chunked layouts without a chunk dimension besides the element size.
  if (_isOldVersion() && chunkDims() < 2)
    throw MalformedFileError("malformed file: data layout message at " + hex(offset) +
                             " has chunked storage of dimensionality " + std::to_string(chunkDims()) + " (at least 2)");
  const uint64_t end = _sizesEnd() + (version() == 4 ? 1 : 0);
  if (messageSize < end)
    throw MalformedFileError("malformed file: data layout message at " + hex(offset) + " of " +
                             std::to_string(messageSize) + " bytes is too short for its " +
                             std::to_string(chunkDims()) + " chunk sizes");
  bytesAt(0, end, "data layout message");
  shape.clear();
  for (unsigned i = 0; i + 1 < chunkDims(); ++i) {
    const uint32_t extent = chunkDim(i);
    if (extent == 0)
      throw MalformedFileError("malformed file: data layout message at " + hex(offset) + " has a chunk extent of 0");
    shape.push_back(extent);
  }
}

uint8_t H5DataLayoutMsg::chunkDims() const {
  switch (version()) {
    case 1:
    case 2: return static_cast<uint8_t>(readIntegerAt(kV1Dimensionality, 1));
    case 3: return static_cast<uint8_t>(readIntegerAt(kV3Dimensionality, 1));
    case 4: return static_cast<uint8_t>(readIntegerAt(kV4Dimensionality, 1));
    default: throwVersionNotSupported(version());
  }
}

uint8_t H5DataLayoutMsg::dimensionSize() const {
  return version() < 4 ? kV3DimensionWidth : static_cast<uint8_t>(readIntegerAt(kV4DimensionWidth, 1));
}

uint32_t H5DataLayoutMsg::chunkDim(unsigned i) const {
  switch (version()) {
    case 1:
    case 2: return static_cast<uint32_t>(readIntegerAt(_sizesStart() + i * kV1DimensionWidth, kV1DimensionWidth));
    case 3: return static_cast<uint32_t>(readIntegerAt(kV3ChunkSizes + i * kV3DimensionWidth, kV3DimensionWidth));
    case 4: {
      const uint64_t width = dimensionSize();
      if (width == 0 || width > kMaxDimensionWidth)
        throw std::runtime_error("Data Layout Message: dimension size of " + std::to_string(width) + " not supported.");
      return static_cast<uint32_t>(readIntegerAt(kV4ChunkSizes + i * width, width));
    }
    default: throwVersionNotSupported(version());
  }
}

uint8_t H5DataLayoutMsg::chunkIndexingType() const {
  if (version() != 4) throwVersionNotSupported(version());
  return static_cast<uint8_t>(readIntegerAt(_sizesEnd(), 1));
}

bool H5DataLayoutMsg::singleChunkFiltered() const {
  return (readIntegerAt(kV4Flags, 1) & kV4FlagFilteredSingleChunk) != 0;
}

uint64_t H5DataLayoutMsg::chunkIndexAddress() const {
  if (!chunked) throw std::runtime_error("wrong layout class");
  if (_isOldVersion()) return readIntegerAt(kV1Address, kAddressWidth);
  if (version() == 3) return readIntegerAt(kV3BTreeAddress, kAddressWidth);
  const uint64_t info = _sizesEnd() + 1;
  const uint8_t type = chunkIndexingType();
  uint64_t position = 0;
  switch (type) {
    case kSingleChunkIndex: position = info + (singleChunkFiltered() ? kSingleChunkFilteredInfo : 0); break;
    case kImplicitIndex: position = info + kImplicitInfo; break;
    case kFixedArrayIndex: position = info + kFixedArrayInfo; break;
    case kExtensibleArrayIndex: position = info + kExtensibleArrayInfo; break;
    case kBTreeV2Index: position = info + kBTreeV2Info; break;
    default: throwIndexingTypeNotSupported(type);
  }
  _requireInMessage(position + kAddressWidth, "chunk index address");
  return readIntegerAt(position, kAddressWidth);
}

uint64_t H5DataLayoutMsg::dataSize() const {
  switch (layoutClass()) {
    case kCompact:
      if (_isOldVersion()) return readIntegerAt(_sizesEnd(), kV1CompactSizeWidth);
      return readIntegerAt(kCompactSize, kCompactSizeWidth);
    case kContiguous:
      if (_isOldVersion())
        throw std::runtime_error("Data Layout Message version " + std::to_string(version()) +
                                 " stores no contiguous data size: it follows from the dataspace");
      return readIntegerAt(kContiguousSize, 8);
    default: throw std::runtime_error("wrong layout class");
  }
}

uint64_t H5DataLayoutMsg::dataAddress() const {
  switch (layoutClass()) {
    case kCompact: return absolute(_compactDataPosition());
    case kContiguous: return readIntegerAt(_isOldVersion() ? kV1Address : kContiguousAddress, kAddressWidth);
    default: throw std::runtime_error("wrong layout class");
  }
}

uint64_t H5DataLayoutMsg::_contiguousSize(uint64_t elementSize, const Extent& extent) const {
  // Versions 1 and 2 keep 32 bits of each dataset size; libhdf5 takes the size from the dataspace.
  if (_isOldVersion()) return checkedProduct(extent.dims, elementSize, "contiguous data size");
  return dataSize();
}

H5DataLayoutMsg::VirtualMappingObject H5DataLayoutMsg::virtualMappingObject() const {
  if (layoutClass() != kVirtual) throw std::runtime_error("wrong layout class");
  return VirtualMappingObject{readIntegerAt(kVirtualHeapAddress, kAddressWidth),
                              static_cast<uint32_t>(readIntegerAt(kVirtualHeapIndex, kHeapIndexWidth))};
}

H5DataLayoutMsg::ConstDataPointer H5DataLayoutMsg::bytesOfChunk(uint64_t address, uint64_t size,
                                                                uint32_t filterMask) const {
  if (address == kUndefinedAddress) throw StorageNotAllocated("object pointing to invalid address");
  const H5Object bytes(fileSpan, address);
  return ConstDataPointer{bytes.bytesAt(0, size, "chunk data"), size, bytes.bytesAvailableAt(0), filterMask};
}

H5DataLayoutMsg::ConstDataPointer H5DataLayoutMsg::storedData(uint64_t elementSize, const Extent& extent) const {
  switch (layoutClass()) {
    case kCompact: {
      const uint64_t size = dataSize();
      const uint64_t at = _compactDataPosition();
      if (size > messageSize - at)  // the message holds at least at bytes
        throw MalformedFileError("malformed file: compact data of " + std::to_string(size) + " bytes exceed the " +
                                 std::to_string(messageSize) + "-byte data layout message at " + hex(offset));
      return ConstDataPointer{bytesAt(at, size, "compact data"), size, bytesAvailableAt(at), 0};
    }
    case kContiguous: return bytesOfChunk(dataAddress(), _contiguousSize(elementSize, extent), 0);
    case kVirtual: throwLayoutClassNotSupported(kVirtual);
    default: throw std::runtime_error("wrong layout class");
  }
}

uint64_t H5DataLayoutMsg::singleChunkFilteredSize() const {
  return readIntegerAt(_sizesEnd() + 1 + kSingleChunkFilteredSize, 8);
}

uint32_t H5DataLayoutMsg::singleChunkFilterMask() const {
  return static_cast<uint32_t>(readIntegerAt(_sizesEnd() + 1 + kSingleChunkFilterMask, 4));
}
