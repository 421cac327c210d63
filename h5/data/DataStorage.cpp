/*
 * Maps a dataset's layout message to one storage kind and finds stored bytes by that kind. Both
 * bytes and isAllocated switch on it; find combines them, turning storage that was never allocated
 * into an empty result while other errors still reach the caller.
 */
#include "h5/data/DataStorage.h"
#include "h5/chunks/ChunkIndex.h"

#include <stdexcept>
#include <utility>

namespace {
DataStorage::Kind kindOf(const H5DataLayoutMsg& layout) {
  if (layout.isChunked()) return DataStorage::Kind::Chunked;
  if (layout.layoutClass() == H5DataLayoutMsg::kVirtual) return DataStorage::Kind::Virtual;
  return layout.layoutClass() == H5DataLayoutMsg::kCompact ? DataStorage::Kind::Compact : DataStorage::Kind::Contiguous;
}
}  // namespace

DataStorage::DataStorage(const H5DataLayoutMsg& layout, uint64_t elementSize, H5DataLayoutMsg::Extent extent)
    : kind_(kindOf(layout)), layout_(layout), elementSize_(elementSize), extent_(std::move(extent)) {}

DataStorage::Stored DataStorage::bytes(const std::vector<uint64_t>& origin) const {
  switch (kind_) {
    case Kind::Compact:
    case Kind::Contiguous: return findStoredData(layout_, elementSize_, extent_, {});
    // Only chunked lookup depends on origin; the cases above pass an empty one.
    case Kind::Chunked: return findStoredData(layout_, elementSize_, extent_, origin);
    case Kind::Virtual: H5DataLayoutMsg::throwLayoutClassNotSupported(H5DataLayoutMsg::kVirtual);
    case Kind::None: break;
  }
  // Reached for Kind::None, where requirePresent throws, so the empty result below is never handed
  // out.
  requirePresent();
  return {};
}

bool DataStorage::isAllocated() const {
  switch (kind_) {
    case Kind::Compact: return true;
    case Kind::Contiguous: return layout_.dataAddress() != kUndefinedAddress;
    case Kind::Chunked: return layout_.chunkIndexAddress() != kUndefinedAddress;
    case Kind::Virtual: H5DataLayoutMsg::throwLayoutClassNotSupported(H5DataLayoutMsg::kVirtual);
    case Kind::None: break;
  }
  requirePresent();
  return false;
}

std::optional<DataStorage::Stored> DataStorage::find(const std::vector<uint64_t>& origin) const {
  if (!isAllocated()) return std::nullopt;
  try {
    return bytes(origin);
  } catch (const StorageNotAllocated&) {
    // An allocated chunk index may still lack this one chunk, which isAllocated cannot tell.
    return std::nullopt;
  }
}

void DataStorage::requirePresent() const {
  if (kind_ == Kind::None) throw std::runtime_error("object has no data layout message: not a dataset");
}
