// The checksummed structures and the index entries of one HDF5 file image, found by their
// signatures and the field layout of the HDF5 file format (sections "Superblock", "Data Object
// Headers", "Fixed Array", "Extensible Array", "Version 2 B-trees", "Fractal Heap",
// "Version 1 B-trees", "Global Heap", "Virtual Dataset Global Heap Block"), for the fuzzers'
// structure-aware mutator.
//
// The image holds arbitrary bytes: every read is checked against it, every walk has a budget,
// and a structure whose fields do not fit is left out. Offsets and lengths are taken to be 8
// bytes wide (the reader refuses other widths) and addresses relative to the image's start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace structfuzz {

enum class SealedKind {
  Superblock,                     // version 2 or 3
  ObjectHeader,                   // "OHDR", version 2
  HeaderContinuation,             // "OCHK", reached through a continuation message
  FixedArrayHeader,               // "FAHD"
  FixedArrayDataBlock,            // "FADB": its elements, or its page bitmap when paged
  FixedArrayPage,                 // a page of a paged "FADB" (no signature)
  ExtensibleArrayHeader,          // "EAHD"
  ExtensibleArrayIndexBlock,      // "EAIB"
  ExtensibleArraySecondaryBlock,  // "EASB"
  ExtensibleArrayDataBlock,       // "EADB": its elements, or only its prefix when paged
  ExtensibleArrayPage,            // a page of a paged "EADB" (no signature)
  BTreeHeader,                    // "BTHD"
  BTreeInternalNode,              // "BTIN", reached from the header
  BTreeLeaf,                      // "BTLF", reached from the header
  FractalHeapHeader,              // "FRHP"
  FractalHeapIndirectBlock,       // "FHIB"
  FractalHeapDirectBlock,         // "FHDB" of a heap whose header says its direct blocks are checksummed
  VirtualMapping,                 // an object of a "GCOL" collection that starts as a mapping list (version 0)
};
const char* sealedKindName(SealedKind kind);

// A structure with a lookup3 checksum: the checksum covers [begin, begin + length) and is stored
// at checksumAt. It follows the covered bytes (checksumAt == begin + length), except in a fractal
// heap direct block, whose checksum lies inside the block and counts as zero bytes.
struct Sealed {
  SealedKind kind;
  size_t begin = 0;
  size_t length = 0;
  size_t checksumAt = 0;

  // One past the last byte the checksum depends on or occupies.
  size_t end() const { return checksumAt + 4 > begin + length ? checksumAt + 4 : begin + length; }
};

enum class IndexKind {
  BTreeV1ChunkNode,  // key and child address pairs of a "TREE" node of type 1
  FixedArrayElements,
  ExtensibleArrayElements,
  BTreeV2Records,
};

// count entries of width bytes each, one after the other from first: entries of one index that
// can trade places without changing the structure's size.
struct EntryRun {
  IndexKind kind;
  size_t first = 0;
  size_t width = 0;
  size_t count = 0;
};

class StructureMap {
 public:
  // Structures found in an image at most; the walks stop there.
  static constexpr size_t kMaxStructures = 4096;

  StructureMap(const uint8_t* image, size_t size);

  const std::vector<Sealed>& sealed() const { return sealed_; }
  const std::vector<EntryRun>& entryRuns() const { return runs_; }

 private:
  class Finder;

  std::vector<Sealed> sealed_;
  std::vector<EntryRun> runs_;
};

// lookup3 of the bytes the structure's checksum covers, as the format computes it.
uint32_t computedChecksum(const uint8_t* image, const Sealed& structure);
uint32_t storedChecksum(const uint8_t* image, const Sealed& structure);
// Stores computedChecksum at the structure's checksum field.
void reseal(uint8_t* image, const Sealed& structure);

}  // namespace structfuzz
