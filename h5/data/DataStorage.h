// Where a dataset's bytes are, apart from how they are decoded: inside the layout message
// (compact), in one block of the file (contiguous), or chunk by chunk through the chunk index
// (chunked). Answers with the stored bytes of the whole data or of one chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "h5/header/H5DataLayoutMsg.h"

class DataStorage {
 public:
  // A storage kind that needs another way of finding its bytes is one more value here, with its
  // reader's case in makeStorageReader (h5/data/StorageReader.h).
  // Virtual: the data are other datasets' (VirtualDataReader reads them; no bytes here).
  enum class Kind { None, Compact, Contiguous, Chunked, Virtual };
  using Stored = H5DataLayoutMsg::ConstDataPointer;

  // No layout: not a dataset.
  DataStorage() = default;
  DataStorage(const H5DataLayoutMsg& layout, uint64_t elementSize, H5DataLayoutMsg::Extent extent);

  Kind kind() const { return kind_; }
  // std::runtime_error "object has no data layout message: not a dataset" for no layout.
  void requirePresent() const;
  bool isChunked() const { return kind_ == Kind::Chunked; }
  // Chunk extents in elements; empty unless chunked.
  std::vector<uint64_t> chunkShape() const { return isChunked() ? layout_.chunkShape() : std::vector<uint64_t>{}; }
  // The stored bytes of the whole data (compact, contiguous) or of the chunk whose first
  // element is at origin (chunked). Errors as findStoredData (h5/chunks/ChunkIndex.h): storage never
  // allocated is StorageNotAllocated, a kind of std::out_of_range; virtual storage has no
  // bytes of its own: "Data Layout Message layout class 3 not supported.".
  Stored bytes(const std::vector<uint64_t>& origin) const;
  // The same, or nothing when that storage was never allocated: contiguous data or a chunk
  // index at the undefined address, or a chunk that the index does not hold. A malformed
  // file still throws.
  std::optional<Stored> find(const std::vector<uint64_t>& origin) const;
  // False when no byte of the data was ever allocated (contiguous data or the chunk index at
  // the undefined address); compact data always are.
  bool isAllocated() const;

 private:
  Kind kind_ = Kind::None;
  H5DataLayoutMsg layout_;
  uint64_t elementSize_ = 0;
  H5DataLayoutMsg::Extent extent_;
};
