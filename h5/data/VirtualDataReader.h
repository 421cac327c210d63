// Reads of a virtual dataset: each part of a selection comes from the source dataset that a
// mapping names (VirtualStorage finds the parts), read through the source's own Dataset, so it
// arrives in the machine's byte order already; parts that no mapping covers read as the fill
// value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "h5/data/StorageReader.h"
#include "h5/data/VirtualStorage.h"

class VirtualDataReader final : public StorageReader {
 public:
  // The mapping list that the layout names. std::runtime_error for a size above the maximum
  // size; what VirtualStorage throws.
  explicit VirtualDataReader(const StorageDescription& described);

  std::vector<uint64_t> extent() const override { return mappings_->dims(); }
  // Streamed: a selection that one source holds whole is handed to that source's read (the fused
  // decode of a frame stored one per chunk); any other is gathered whole first. With Refuse, a
  // source that cannot be opened or a source chunk never written is std::out_of_range after one
  // line naming the source.
  void read(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
            const ReadRequest& request) const override;
  // The whole dataset: a virtual dataset has no chunks of its own.
  void readChunk(char* out, const std::vector<uint64_t>& chunkOffset) const override;
  void requireStored(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const override;
  std::vector<FilePart> storedParts(const std::vector<uint64_t>& start,
                                    const std::vector<uint64_t>& count) const override;

 private:
  // The parts of a selection and their sources.
  std::vector<VirtualStorage::Piece> pieces(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                                            NeverWritten unwritten) const;
  // Fills the selection, then copies each piece over it from its source.
  void gather(char* out, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
              const std::vector<VirtualStorage::Piece>& pieces, const ReadRequest& request) const;
  // Runs a source's read; with Refuse, a source's std::out_of_range becomes the line naming it.
  template <typename Read>
  static void readSource(const VirtualStorage::Piece& piece, NeverWritten unwritten, Read&& read);
  // The element that parts no mapping covers read as, in the machine's order as the sources'.
  std::vector<char> fillElement() const;

  std::shared_ptr<const VirtualStorage> mappings_;
  std::optional<H5FillValueMsg> fillValue_;
  VirtualStorage::ElementType type_;
  bool bigEndian_ = false;
};
