// The data layout message (header message type 8, HDF5 file format "Data Layout Message",
// versions 1 to 4): its fields only. Where the bytes of a dataset are: inside the message
// (compact), in one block (contiguous), or in chunks found through the chunk index the message
// names (h5/chunks/ChunkIndex.h). Versions 1 and 2 (HDF5 1.4 to 1.6) store no contiguous data
// size: it is the dataspace's element count times the element size, as libhdf5 takes it.
#pragma once

#include <cstdint>
#include <vector>

#include "h5/file/H5Object.h"
#include "h5/header/H5DataspaceMsg.h"

// The message's field tables, one per version (H5DataLayoutMsg.cpp).
namespace data_layout {
struct Field;
struct ClassFields;
struct VersionFields;
}  // namespace data_layout

class H5DataLayoutMsg : public H5Object {
 public:
  // The answer of a lookup: the bytes lie inside the mapping from data on.
  struct ConstDataPointer {
    const char* data = nullptr;
    // Bytes stored: the stored (filtered) size of a filtered chunk; the unfiltered size of
    // an unfiltered chunk (element size times the product of the chunk shape, or the chunk
    // key's size for version 3); the data's size for compact and contiguous storage.
    // The size bytes from data on lie inside the mapping (and the message, for compact).
    uint64_t size = 0;
    // Bytes from data to the end of the mapping: the bound for decoders.
    uint64_t available = 0;
    // Bit k set: filter k of the pipeline was skipped for this chunk (0 when unfiltered).
    uint32_t filterMask = 0;
  };

  // The dataset's current and maximum sizes (dataspace message), first dimension first.
  // Array indexes number chunks over the grid of the maximum sizes, so lookups need both.
  struct Extent {
    std::vector<uint64_t> dims;
    std::vector<uint64_t> maxDims;  // empty: the same as dims; kUnlimitedSize when unlimited
  };
  static Extent extentOf(const H5DataspaceMsg& dataspace) {
    return Extent{dataspace.dimensions(), dataspace.maximumDimensions()};
  }

  static constexpr uint8_t kCompact = 0;
  static constexpr uint8_t kContiguous = 1;
  static constexpr uint8_t kChunked = 2;
  static constexpr uint8_t kVirtual = 3;  // version 4 only
  // Version-4 chunk indexing types.
  static constexpr uint8_t kSingleChunkIndex = 1;
  static constexpr uint8_t kImplicitIndex = 2;
  static constexpr uint8_t kFixedArrayIndex = 3;
  static constexpr uint8_t kExtensibleArrayIndex = 4;
  static constexpr uint8_t kBTreeV2Index = 5;

  // An empty view: no layout (reading through it is the caller's error to prevent).
  H5DataLayoutMsg() = default;
  // All read the version, the class and the chunk shape: runtime errors "Data Layout
  // Message version N not supported." (versions other than 1 to 4), "Data Layout Message
  // layout class N not supported.", "Data Layout Message: dimension size of E not
  // supported." (version 4, E outside 1..4); MalformedFileError for a message that does
  // not hold its fields, a chunk extent of 0, or (versions 1 and 2) a dimensionality outside
  // 1..33, or below 2 for chunked storage. Class 3 (virtual) constructs for version 4
  // only; storedData refuses it with the layout class message. The message is taken to reach
  // at most to the end of the file; the third constructor bounds it by its size in the
  // object header.
  H5DataLayoutMsg(const FileSpan& file, uint64_t position);
  explicit H5DataLayoutMsg(const H5Object& message);
  H5DataLayoutMsg(const H5Object& message, uint64_t messageSize);

  uint8_t version() const;
  uint8_t layoutClass() const;
  bool isChunked() const { return chunked; }
  // Chunk extents in elements, one per dataset dimension (without the element size).
  std::vector<uint64_t> chunkShape() const { return shape; }
  // D: the stored dimensionality, one more than the dataset's rank.
  uint8_t chunkDims() const;
  // E: bytes of each stored chunk dimension (4 for versions 1 to 3).
  uint8_t dimensionSize() const;
  uint32_t chunkDim(unsigned i) const;
  // Version 4 only ("Data Layout Message version N not supported." for older chunked storage).
  uint8_t chunkIndexingType() const;
  // Address of the chunk index (versions 1 to 3: the B-tree; version 4: the index, the single
  // chunk or the first implicit chunk). "chunk indexing type N not supported." for others.
  uint64_t chunkIndexAddress() const;
  // Compact and contiguous only, else "wrong layout class". Contiguous storage of versions 1
  // and 2 has no size of its own (std::runtime_error; storedData computes it).
  uint64_t dataSize() const;
  uint64_t dataAddress() const;
  // Virtual (class 3) only, else "wrong layout class": the global heap collection and the
  // index of the object there that holds the mapping list (see VirtualMapping).
  struct VirtualMappingObject {
    uint64_t heapAddress = 0;
    uint32_t index = 0;
  };
  VirtualMappingObject virtualMappingObject() const;
  // std::runtime_error "Data Layout Message layout class N not supported.".
  [[noreturn]] static void throwLayoutClassNotSupported(uint8_t layoutClass);
  // std::runtime_error "chunk indexing type N not supported.".
  [[noreturn]] static void throwIndexingTypeNotSupported(uint8_t type);

  // Version 4 with a single chunk index: whether the chunk is filtered, and then its stored
  // size and filter mask.
  bool singleChunkFiltered() const;
  uint64_t singleChunkFilteredSize() const;
  uint32_t singleChunkFilterMask() const;

  // The whole data of compact or contiguous storage (extent only for the contiguous size of
  // versions 1 and 2); chunks are found through their index (h5/chunks/ChunkIndex.h).
  // StorageNotAllocated "object pointing to invalid address" for contiguous storage never
  // allocated; MalformedFileError for data beyond the message or the file; std::runtime_error
  // for another layout class.
  ConstDataPointer storedData(uint64_t elementSize, const Extent& extent) const;
  // The size bytes at address, as a checked pointer into the mapping: a chunk or contiguous data.
  // StorageNotAllocated for the undefined address, MalformedFileError beyond the file.
  ConstDataPointer bytesOfChunk(uint64_t address, uint64_t size, uint32_t filterMask) const;

 private:
  void _init();
  // MalformedFileError for a version-1 or 2 dimensionality outside 1..33.
  void _checkDimensionality() const;
  // The chunked storage's D and E, before they place the sizes.
  void _checkChunkDimensions() const;
  // The chunk shape from the sizes, which the message holds up to end.
  void _readChunkShape(uint64_t end);
  // The tables of this message, or tables with no field for an empty view.
  const data_layout::VersionFields& _version() const;
  const data_layout::ClassFields& _fields() const;
  // Where field lies in the message, and its value; "wrong layout class" for a field this
  // class of this version does not have.
  uint64_t _position(const data_layout::Field& field) const;
  uint64_t _read(const data_layout::Field& field) const;
  uint64_t _sizesEnd() const;
  uint64_t _indexInformationEnd() const;  // version 4 chunked
  uint64_t _checkedDimensionWidth() const;
  // MalformedFileError unless the message holds end bytes.
  void _requireInMessage(uint64_t end, const char* what) const;

  // Chosen once by the version and the layout class; null for an empty view.
  const data_layout::VersionFields* version_ = nullptr;
  const data_layout::ClassFields* fields_ = nullptr;
  bool chunked = false;
  std::vector<uint64_t> shape;
  uint64_t messageSize = 0;
};
