#include "h5/header/H5DataLayoutMsg.h"

#include <stdexcept>
#include <string>

#include "h5/file/CheckedArithmetic.h"
#include "h5/file/FormatErrors.h"

// Where one version of the message keeps its fields (HDF5 file format, "Data Layout Message").
// The version picks one table and the layout class one part of it, once, when the view is
// built; every accessor then reads its field through that part.
namespace data_layout {

// One field: its width and where it lies. Fields after the D dimension sizes (versions 1 and
// 2: compact data size and data; version 4: the chunk indexing type and what follows it) are
// placed from the end of the sizes, the version-4 chunk index address from the end of the
// index information, whose size the indexing type decides.
struct Field {
  enum From : uint8_t { kNowhere, kStart, kSizesEnd, kIndexInformationEnd };
  From from = kNowhere;  // kNowhere: this class of this version has no such field
  uint8_t at = 0;        // bytes after where it is placed from
  uint8_t width = 0;     // bytes; 0 for a position (raw data) or a width the message gives
  constexpr bool present() const { return from != kNowhere; }
};

// The fields of one layout class in one version.
struct ClassFields {
  bool supported = false;
  // The last field the constructor requires inside the message, and what it reaches to.
  Field held{};
  const char* heldName = "";
  Field dimensionality{};  // 1 byte: D, the number of dimension sizes
  Field dimensionWidth{};  // 1 byte: E, bytes of each size (version 4); else sizes.width
  Field sizes{};           // the first of D sizes: the chunk's and the element size, or the dataset's
  uint8_t minimumDimensionality = 0;
  Field dataSize{};                    // compact: bytes of raw data; contiguous: bytes of the data
  bool dataSizeFromDataspace = false;  // contiguous storage without a size field of its own
  Field dataAddress{};                 // contiguous: the data
  Field compactData{};                 // compact: where the raw data start
  Field chunkIndexAddress{};
  Field flags{};                    // 1 byte, version 4 chunked: bit 1 a filtered single chunk
  Field indexingType{};             // 1 byte, version 4 chunked
  Field singleChunkFilteredSize{};  // a filtered single chunk's index information
  Field singleChunkFilterMask{};
  Field heapAddress{};  // virtual: the global heap collection of the mapping list
  Field heapIndex{};    // virtual: the object's index in it
};

struct VersionFields {
  Field layoutClass{};  // 1 byte: 0 compact, 1 contiguous, 2 chunked, 3 virtual
  // Versions 1 and 2 store D for every class, checked before the class.
  Field dimensionality{};
  uint8_t maximumDimensionality = 0;
  ClassFields compact{};
  ClassFields contiguous{};
  ClassFields chunked{};
  ClassFields virtualData{};
};

}  // namespace data_layout

namespace {

using data_layout::ClassFields;
using data_layout::Field;
using data_layout::VersionFields;

constexpr std::string_view kStructure = "data layout message";
constexpr uint64_t kVersion = 0;  // 1 byte, every version: 1 to 4

constexpr Field at(uint8_t position, uint8_t width) { return {Field::kStart, position, width}; }
constexpr Field afterSizes(uint8_t position, uint8_t width) { return {Field::kSizesEnd, position, width}; }
constexpr Field afterIndexInformation(uint8_t width) { return {Field::kIndexInformationEnd, 0, width}; }

constexpr uint8_t kAddressWidth = 8;
constexpr uint8_t kMaxDimensionWidth = 4;  // chunk extents are 32-bit

// Versions 1 and 2 (HDF5 1.4 to 1.6): version, D, class, 5 reserved bytes, the address (not for
// compact), D sizes of 4 bytes (chunked: the chunk's, the last the element size; otherwise the
// dataset's, not used), and for compact a 4-byte size and the raw data.
constexpr Field kOldLayoutClass = at(2, 1);
constexpr Field kOldDimensionality = at(1, 1);
constexpr Field kOldAddress = at(8, kAddressWidth);
constexpr Field kOldSizesAfterAddress = at(16, 4);
constexpr VersionFields kVersions1And2 = {
    .layoutClass = kOldLayoutClass,
    .dimensionality = kOldDimensionality,
    .maximumDimensionality = 33,  // a rank of 32 and the element size
    .compact = {.supported = true,
                .held = afterSizes(0, 4),
                .heldName = "compact data size",
                .dimensionality = kOldDimensionality,
                .sizes = at(8, 4),
                .dataSize = afterSizes(0, 4),
                .compactData = afterSizes(4, 0)},
    .contiguous = {.supported = true,
                   .held = afterSizes(0, 0),
                   .heldName = "contiguous address and dataset sizes",
                   .dimensionality = kOldDimensionality,
                   .sizes = kOldSizesAfterAddress,
                   .dataSizeFromDataspace = true,
                   .dataAddress = kOldAddress},
    // libhdf5 refuses old chunked layouts without a chunk dimension besides the element size.
    .chunked = {.supported = true,
                .held = afterSizes(0, 0),
                .heldName = "chunk sizes",
                .dimensionality = kOldDimensionality,
                .sizes = kOldSizesAfterAddress,
                .minimumDimensionality = 2,
                .chunkIndexAddress = kOldAddress},
    .virtualData = {},
};

// Versions 3 and 4: version, class, then the class's properties.
constexpr Field kLayoutClass = at(1, 1);
constexpr ClassFields kCompact = {.supported = true,
                                  .held = at(2, 2),
                                  .heldName = "compact data size",
                                  .dataSize = at(2, 2),
                                  .compactData = at(4, 0)};
constexpr ClassFields kContiguous = {.supported = true,
                                     .held = at(10, 8),
                                     .heldName = "contiguous address and size",
                                     .dataSize = at(10, 8),
                                     .dataAddress = at(2, kAddressWidth)};

// Version 3 chunked: D, the version-1 B-tree of the chunks, D sizes of 4 bytes.
constexpr VersionFields kVersion3 = {
    .layoutClass = kLayoutClass,
    .compact = kCompact,
    .contiguous = kContiguous,
    .chunked = {.supported = true,
                .held = afterSizes(0, 0),
                .heldName = "chunk sizes",
                .dimensionality = at(2, 1),
                .sizes = at(11, 4),
                .chunkIndexAddress = at(3, kAddressWidth)},
    .virtualData = {},
};

// Version 4 chunked: flags, D, E, D sizes of E bytes, the indexing type, the index information
// (a filtered single chunk: its 8-byte stored size and 4-byte filter mask) and the index address.
constexpr VersionFields kVersion4 = {
    .layoutClass = kLayoutClass,
    .compact = kCompact,
    .contiguous = kContiguous,
    .chunked = {.supported = true,
                .held = afterSizes(0, 1),
                .heldName = "chunk sizes and indexing type",
                .dimensionality = at(3, 1),
                .dimensionWidth = at(4, 1),
                .sizes = at(5, 0),
                .chunkIndexAddress = afterIndexInformation(kAddressWidth),
                .flags = at(2, 1),
                .indexingType = afterSizes(0, 1),
                .singleChunkFilteredSize = afterSizes(1, 8),
                .singleChunkFilterMask = afterSizes(9, 4)},
    .virtualData = {.supported = true,
                    .held = at(10, 4),
                    .heldName = "global heap address and index",
                    .heapAddress = at(2, kAddressWidth),
                    .heapIndex = at(10, 4)},
};

// A view without a layout: every field is nowhere.
constexpr VersionFields kNoLayout = {};

constexpr uint8_t kFlagFilteredSingleChunk = 0x02;
// Bytes of index information between the version-4 indexing type and the index address (a
// filtered single chunk's are in the table).
constexpr uint64_t kImplicitInfo = 0;
constexpr uint64_t kFixedArrayInfo = 1;       // page bits
constexpr uint64_t kExtensibleArrayInfo = 5;  // maximum bits, index elements, minimum pointers,
                                              // minimum elements, page bits
constexpr uint64_t kBTreeV2Info = 6;          // node size (4), split and merge percent

[[noreturn]] void throwVersionNotSupported(uint64_t version) {
  throwUnsupportedVersion("Data Layout Message", version);
}

[[noreturn]] void throwWrongLayoutClass() { throw std::runtime_error("wrong layout class"); }

uint64_t endOf(uint64_t position, const Field& field) { return position + field.width; }

}  // namespace

void H5DataLayoutMsg::throwLayoutClassNotSupported(uint8_t layoutClass) {
  throw std::runtime_error("Data Layout Message layout class " + std::to_string(layoutClass) + " not supported.");
}

void H5DataLayoutMsg::throwIndexingTypeNotSupported(uint8_t type) {
  throw std::runtime_error("chunk indexing type " + std::to_string(type) + " not supported.");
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

const VersionFields& H5DataLayoutMsg::_version() const { return version_ ? *version_ : kNoLayout; }
const ClassFields& H5DataLayoutMsg::_fields() const { return fields_ ? *fields_ : kNoLayout.compact; }

uint8_t H5DataLayoutMsg::version() const { return static_cast<uint8_t>(readIntegerAt(kVersion, 1)); }

uint8_t H5DataLayoutMsg::layoutClass() const { return static_cast<uint8_t>(_read(_version().layoutClass)); }

void H5DataLayoutMsg::_init() {
  if (messageSize <= kLayoutClass.at)
    throwMalformed(kStructure, offset, "of " + std::to_string(messageSize) + " bytes holds no layout class");
  const uint8_t messageVersion = version();
  switch (messageVersion) {
    case 1:
    case 2: version_ = &kVersions1And2; break;
    case 3: version_ = &kVersion3; break;
    case 4: version_ = &kVersion4; break;
    default: throwVersionNotSupported(messageVersion);
  }
  if (version_->dimensionality.present()) _checkDimensionality();
  const uint8_t storage = layoutClass();
  switch (storage) {
    case kCompact: fields_ = &version_->compact; break;
    case kContiguous: fields_ = &version_->contiguous; break;
    case kChunked: fields_ = &version_->chunked; break;
    case kVirtual: fields_ = &version_->virtualData; break;
    default: throwLayoutClassNotSupported(storage);
  }
  if (!fields_->supported) throwLayoutClassNotSupported(storage);
  chunked = storage == kChunked;
  if (chunked) _checkChunkDimensions();  // D and E first: they place the sizes
  const uint64_t end = endOf(_position(fields_->held), fields_->held);
  _requireInMessage(end, fields_->heldName);
  if (chunked) _readChunkShape(end);
}

// Versions 1 and 2 store D before the class, for every class.
void H5DataLayoutMsg::_checkDimensionality() const {
  _requireInMessage(endOf(version_->layoutClass.at, version_->layoutClass), "dimensionality and layout class");
  const uint64_t dimensionality = _read(version_->dimensionality);
  if (dimensionality == 0 || dimensionality > version_->maximumDimensionality)
    throwMalformed(kStructure, offset,
                   "has a dimensionality of " + std::to_string(dimensionality) + " (1 to " +
                       std::to_string(version_->maximumDimensionality) + ")");
}

void H5DataLayoutMsg::_requireInMessage(uint64_t end, const char* what) const {
  if (end <= messageSize) return;
  throwMalformed(
      kStructure, offset,
      "of " + std::to_string(messageSize) + " bytes ends before its " + what + " (" + std::to_string(end) + " bytes)");
}

uint64_t H5DataLayoutMsg::_position(const Field& field) const {
  switch (field.from) {
    case Field::kStart: return field.at;
    case Field::kSizesEnd: return _sizesEnd() + field.at;
    case Field::kIndexInformationEnd: return _indexInformationEnd() + field.at;
    case Field::kNowhere: break;
  }
  throwWrongLayoutClass();
}

uint64_t H5DataLayoutMsg::_read(const Field& field) const { return readIntegerAt(_position(field), field.width); }

// The D sizes of the message: the chunk's (and the element size), or the dataset's (old
// compact and contiguous).
uint64_t H5DataLayoutMsg::_sizesEnd() const {
  return _position(_fields().sizes) + uint64_t{chunkDims()} * dimensionSize();
}

uint64_t H5DataLayoutMsg::_indexInformationEnd() const {
  const uint64_t information = endOf(_position(_fields().indexingType), _fields().indexingType);
  const uint8_t type = chunkIndexingType();
  switch (type) {
    case kSingleChunkIndex: {
      const Field& last = _fields().singleChunkFilterMask;
      return singleChunkFiltered() ? endOf(_position(last), last) : information;
    }
    case kImplicitIndex: return information + kImplicitInfo;
    case kFixedArrayIndex: return information + kFixedArrayInfo;
    case kExtensibleArrayIndex: return information + kExtensibleArrayInfo;
    case kBTreeV2Index: return information + kBTreeV2Info;
    default: throwIndexingTypeNotSupported(type);
  }
}

// The width of each chunk size, refused outside 1 to 4 bytes.
uint64_t H5DataLayoutMsg::_checkedDimensionWidth() const {
  const uint64_t width = dimensionSize();
  if (width == 0 || width > kMaxDimensionWidth)
    throw std::runtime_error("Data Layout Message: dimension size of " + std::to_string(width) + " not supported.");
  return width;
}

void H5DataLayoutMsg::_checkChunkDimensions() const {
  if (messageSize < _position(fields_->sizes))
    throwMalformed(kStructure, offset, "of " + std::to_string(messageSize) + " bytes is too short for chunked storage");
  _checkedDimensionWidth();
  if (chunkDims() < fields_->minimumDimensionality)
    throwMalformed(kStructure, offset,
                   "has chunked storage of dimensionality " + std::to_string(chunkDims()) + " (at least " +
                       std::to_string(fields_->minimumDimensionality) + ")");
}

void H5DataLayoutMsg::_readChunkShape(uint64_t end) {
  bytesAt(0, end, kStructure);
  shape.clear();
  for (unsigned i = 0; i + 1 < chunkDims(); ++i) {
    const uint32_t extent = chunkDim(i);
    if (extent == 0) throwMalformed(kStructure, offset, "has a chunk extent of 0");
    shape.push_back(extent);
  }
}

uint8_t H5DataLayoutMsg::chunkDims() const { return static_cast<uint8_t>(_read(_fields().dimensionality)); }

uint8_t H5DataLayoutMsg::dimensionSize() const {
  const ClassFields& fields = _fields();
  return fields.dimensionWidth.present() ? static_cast<uint8_t>(_read(fields.dimensionWidth)) : fields.sizes.width;
}

uint32_t H5DataLayoutMsg::chunkDim(unsigned i) const {
  const uint64_t sizes = _position(_fields().sizes);
  const uint64_t width = _checkedDimensionWidth();
  return static_cast<uint32_t>(readIntegerAt(sizes + i * width, width));
}

uint8_t H5DataLayoutMsg::chunkIndexingType() const {
  // Chunked storage before version 4 has one kind of index, and no field to name it.
  if (chunked && !_fields().indexingType.present()) throwVersionNotSupported(version());
  return static_cast<uint8_t>(_read(_fields().indexingType));
}

bool H5DataLayoutMsg::singleChunkFiltered() const { return (_read(_fields().flags) & kFlagFilteredSingleChunk) != 0; }

uint64_t H5DataLayoutMsg::chunkIndexAddress() const {
  const Field& field = _fields().chunkIndexAddress;
  const uint64_t position = _position(field);
  _requireInMessage(endOf(position, field), "chunk index address");
  return readIntegerAt(position, field.width);
}

uint64_t H5DataLayoutMsg::dataSize() const {
  if (_fields().dataSizeFromDataspace)
    throw std::runtime_error("Data Layout Message version " + std::to_string(version()) +
                             " stores no contiguous data size: it follows from the dataspace");
  return _read(_fields().dataSize);
}

uint64_t H5DataLayoutMsg::dataAddress() const {
  const ClassFields& fields = _fields();
  if (fields.compactData.present()) return absolute(_position(fields.compactData));
  return _read(fields.dataAddress);
}

H5DataLayoutMsg::VirtualMappingObject H5DataLayoutMsg::virtualMappingObject() const {
  return VirtualMappingObject{_read(_fields().heapAddress), static_cast<uint32_t>(_read(_fields().heapIndex))};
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
      const uint64_t size = dataSize();  // at most 32 bits: the sum below cannot wrap
      const uint64_t at = _position(_fields().compactData);
      _requireInMessage(at + size, "compact data");
      return ConstDataPointer{bytesAt(at, size, "compact data"), size, bytesAvailableAt(at), 0};
    }
    case kContiguous: {
      // Versions 1 and 2 keep 32 bits of each dataset size; libhdf5 takes the size from the
      // dataspace.
      const uint64_t size = _fields().dataSizeFromDataspace
                                ? checkedProduct(extent.dims, elementSize, "contiguous data size")
                                : dataSize();
      return bytesOfChunk(dataAddress(), size, 0);
    }
    case kVirtual: throwLayoutClassNotSupported(kVirtual);
    default: throwWrongLayoutClass();
  }
}

uint64_t H5DataLayoutMsg::singleChunkFilteredSize() const { return _read(_fields().singleChunkFilteredSize); }

uint32_t H5DataLayoutMsg::singleChunkFilterMask() const {
  return static_cast<uint32_t>(_read(_fields().singleChunkFilterMask));
}
