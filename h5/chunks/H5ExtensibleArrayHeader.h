// The extensible array chunk index (HDF5 file format, "Extensible Array Header", EAHD):
// element i is the chunk of linear number i. The first elements lie in the index block;
// the rest in data blocks, which the index block lists for the first super blocks and
// secondary blocks list for the later ones. Super block s holds 2^floor(s/2) data blocks of
// 2^floor((s+1)/2) * (data block minimum elements) elements each; data blocks with more
// elements than a page are paged, and their secondary block records which pages exist.
#pragma once

#include <cstdint>

#include "h5/chunks/H5ChunkArrayElement.h"
#include "h5/chunks/H5ExtensibleArrayIndexBlock.h"
#include "h5/file/H5Object.h"

class H5ExtensibleArrayHeader : public H5Object {
 public:
  // Bytes of the header that its checksum, right after them, covers.
  static constexpr uint64_t kCheckedLength = 68;

  // Both check the signature, the version, the checksum (MalformedFileError; another version:
  // "extensible array header version N not supported.") and the parameters and build the
  // index block (initIndexBlock):
  // std::out_of_range "object pointing to invalid address" when none was written.
  H5ExtensibleArrayHeader(const FileSpan& file, uint64_t position);
  explicit H5ExtensibleArrayHeader(const H5Object& object);

  // Elements stored in the index block itself.
  uint64_t numElements() const { return indexBlock.numElements(); }
  const H5ExtensibleArrayIndexBlock& index() const { return indexBlock; }
  // Number of super blocks the array can have.
  uint64_t superBlockCount() const { return superBlocks; }
  // Element i, wherever it lies. A data block, secondary block or page never written
  // reads as a chunk never written (undefined address). Each block on the way (and the page
  // used) is checked as its class says, once per call. std::runtime_error for an index
  // beyond the array's capacity of 2^(maximum elements bits).
  H5ChunkArrayElement element(uint64_t i) const;
  // Where element i lies (undefined in a block or page never written), with the same checks.
  H5ChunkArrayElementPlace place(uint64_t i) const;

 private:
  void initIndexBlock();
  H5ChunkArrayElementPlace placeInDataBlock(uint64_t blockAddress, uint64_t elements, uint64_t j) const;
  H5ChunkArrayElementPlace placeInSecondaryBlock(uint64_t superBlock, uint64_t j) const;

  H5ExtensibleArrayIndexBlock indexBlock;
  H5ChunkArrayElementFormat format;
  uint64_t maxElementsBits = 0;
  uint64_t dataBlockMinElements = 0;
  uint64_t pageElements = 0;           // elements per data block page
  uint64_t blockOffsetSize = 0;        // width of the block offset field of data and secondary blocks
  uint64_t superBlocks = 0;            // super blocks in all
  uint64_t indexBlockSuperBlocks = 0;  // the first ones, whose data blocks the index block lists
};
