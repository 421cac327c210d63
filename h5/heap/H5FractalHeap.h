// A fractal heap (HDF5 file format, "Fractal Heap"): finds a managed object by its offset in
// the heap's managed space, through the root direct block or down the indirect blocks.
// Only heaps without I/O filters are read.
#pragma once

#include <cstdint>
#include <string_view>

#include "h5/file/H5Object.h"

class H5FractalHeap : public H5Object {
 public:
  static constexpr std::string_view kStructure = "fractal heap";

  H5FractalHeap() = default;
  // Both check the header's signature, version and checksum (MalformedFileError,
  // std::runtime_error "fractal heap version N not supported.").
  H5FractalHeap(const FileSpan& file, uint64_t position);
  explicit H5FractalHeap(const H5Object& object);

  uint16_t getFiltersEncodedLength() const;
  // Whether direct blocks carry a checksum (header flag bit 1).
  bool directBlocksChecksummed() const;
  bool filtersArePresent() const { return getFiltersEncodedLength() != 0; }
  uint16_t getTableWidth() const;              // W
  uint64_t getStartingBlockSize() const;       // S
  uint64_t getMaximumDirectBlockSize() const;  // M
  uint16_t getMaximumHeapSize() const;         // H, in bits
  uint64_t getRootBlockAddress() const;
  uint16_t getRootRows() const;  // 0: the root block is a direct block

  // Derived values.
  uint64_t getBlockOffsetSize() const;  // B = ceil(H / 8)
  // Rows the root indirect block can have: H - log2(W x S) + 1.
  uint64_t getMaximumRootRows() const;
  // R = log2(M) + 2 - log2(S), rows of direct blocks, at most the root's maximum rows.
  uint64_t getDirectRows() const;
  uint64_t getMaximumNumberOfDirectBlocks() const;  // K = W x R
  uint64_t getRow(uint64_t x) const;
  uint64_t getRowOffset(uint64_t row) const;
  uint64_t getBlockSize(uint64_t row) const;

  // The object at offset in managed space, as a view at its first byte.
  // std::out_of_range: an offset beyond the space the heap's blocks cover, or a block never
  // allocated (undefined address). std::runtime_error: a heap with I/O filters; a header
  // whose table cannot describe a heap; indirect blocks that contain themselves.
  H5Object getHeapObject(uint64_t offset) const;
  // The same, from an indirect block of rows rows and an offset relative to the space it covers.
  H5Object getHeapObjectInIndirectBlock(const H5Object& block, uint64_t rows, uint64_t offset) const;
  H5Object getHeapObjectInDirectBlock(const H5Object& block, uint64_t offset) const;

 private:
  void checkHeader() const;
  void checkTable() const;
  // The block at address checked: signature, version, the heap header it names, its checksum.
  H5Object indirectBlock(uint64_t address, uint64_t rows) const;
  H5Object directBlock(uint64_t address, uint64_t size) const;
  // Version 0 and the heap header's address, in a block already recognised by its signature.
  void checkBlockPrefix(const H5Object& block, std::string_view structure) const;
};
