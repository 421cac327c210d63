/*
 * Turns a chunk's linear number into the file position of its entry in an extensible array.
 * Construction checks the header, derives the array's shape from its one-byte parameters and opens
 * the index block; lookups then only read those fields. A lookup tries the index block's own
 * elements first, then computes the super block and reaches the data block through the index
 * block's list or through a secondary block. Data and secondary blocks are opened and checked
 * again on each lookup, and an undefined block address ends it with an undefined place.
 */
#include "h5/chunks/H5ExtensibleArrayHeader.h"

#include <bit>
#include <stdexcept>
#include <string>

#include "h5/chunks/H5ExtensibleArrayDataBlock.h"
#include "h5/chunks/H5ExtensibleArraySecondaryBlock.h"
#include "h5/file/FormatErrors.h"
#include "h5/file/MetadataChecksum.h"

namespace {
// Extensible array header fields (HDF5 file format, "Extensible Array Header"); bytes
// 0..3 signature "EAHD".
constexpr uint64_t kVersion = 4;                     // 1 byte: 0
constexpr uint64_t kClientId = 5;                    // 1 byte: 0 chunks, 1 filtered chunks
constexpr uint64_t kElementSize = 6;                 // 1 byte: bytes per element
constexpr uint64_t kMaxElementsBits = 7;             // 1 byte: log2 of the most elements the array can hold
constexpr uint64_t kIndexBlockElements = 8;          // 1 byte: elements stored in the index block
constexpr uint64_t kDataBlockMinElements = 9;        // 1 byte: elements of the smallest data blocks
constexpr uint64_t kSecondaryBlockMinPointers = 10;  // 1 byte: data block pointers of the smallest secondary blocks
constexpr uint64_t kMaxPageElementsBits = 11;        // 1 byte: log2 of the elements per data block page
// bytes 12..59: six 8-byte statistics (not needed to find an element)
constexpr uint64_t kIndexBlockAddress = 60;  // 8 bytes
// Shifting a uint64_t by 64 or more is undefined, so shifts by a parameter are guarded with this.
constexpr uint64_t kMaxBits = 64;

constexpr std::string_view kStructure = "extensible array header";

[[noreturn]] void throwParameter(const char* what, uint64_t value) {
  throw MalformedFileError(std::string("malformed file: extensible array ") + what + " " + std::to_string(value));
}

// Clearing the lowest set bit leaves zero only for a power of two: 16 & 15 is 0, 12 & 11 is 8.
// Zero would pass that test, so it is excluded first.
bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }
uint64_t log2Exact(uint64_t powerOfTwo) { return static_cast<uint64_t>(std::countr_zero(powerOfTwo)); }

// Super block s: 2^floor(s/2) data blocks of 2^floor((s+1)/2) * minimum elements each;
// the super blocks before s hold minimum * (2^s - 1) elements in sum(2^floor(u/2)) data blocks.
uint64_t dataBlocksOf(uint64_t s) { return uint64_t{1} << (s / 2); }
// With a minimum of 16, super blocks 0 to 4 have 1, 1, 2, 2, 4 data blocks of 16, 32, 32, 64, 64
// elements, so each super block holds twice as many elements as the one before.
uint64_t dataBlockElementsOf(uint64_t s, uint64_t minimum) { return (uint64_t{1} << ((s + 1) / 2)) * minimum; }
uint64_t firstElementOf(uint64_t s, uint64_t minimum) { return minimum * ((uint64_t{1} << s) - 1); }
uint64_t firstDataBlockOf(uint64_t s) {
  uint64_t blocks = 0;
  for (uint64_t u = 0; u < s; ++u) blocks += dataBlocksOf(u);
  return blocks;
}
}  // namespace

H5ExtensibleArrayHeader::H5ExtensibleArrayHeader(const FileSpan& file, uint64_t position)
    : H5Object(file, position, kStructure) {
  initIndexBlock();
}

H5ExtensibleArrayHeader::H5ExtensibleArrayHeader(const H5Object& object) : H5Object(object, kStructure) {
  initIndexBlock();
}

void H5ExtensibleArrayHeader::initIndexBlock() {
  requireSignature("EAHD");
  // The version is read before the checksum is verified, so another version is reported as
  // unsupported and not as a checksum mismatch.
  const uint64_t version = readIntegerAt(kVersion, 1);
  if (version != 0) throwUnsupportedVersion(kStructure, version);
  verifyMetadataChecksum(*this, kCheckedLength, kStructure);
  format = H5ChunkArrayElementFormat(static_cast<uint8_t>(readIntegerAt(kClientId, 1)), readIntegerAt(kElementSize, 1),
                                     "extensible array");
  maxElementsBits = readIntegerAt(kMaxElementsBits, 1);
  dataBlockMinElements = readIntegerAt(kDataBlockMinElements, 1);
  const uint64_t minPointers = readIntegerAt(kSecondaryBlockMinPointers, 1);
  const uint64_t pageBits = readIntegerAt(kMaxPageElementsBits, 1);
  if (maxElementsBits == 0 || maxElementsBits > kMaxBits) throwParameter("maximum elements bits", maxElementsBits);
  // The limit on the logarithm keeps the subtraction for superBlocks below from wrapping.
  if (!isPowerOfTwo(dataBlockMinElements) || log2Exact(dataBlockMinElements) > maxElementsBits)
    throwParameter("data block minimum elements", dataBlockMinElements);
  if (!isPowerOfTwo(minPointers) || minPointers < 2) throwParameter("secondary block minimum pointers", minPointers);
  if (pageBits >= kMaxBits || pageBits > maxElementsBits) throwParameter("page elements bits", pageBits);

  pageElements = uint64_t{1} << pageBits;
  blockOffsetSize = (maxElementsBits + 7) / 8;
  // With 32 bits and a minimum of 16 this is 1 + 32 - 4 = 29 super blocks, numbered 0 to 28.
  superBlocks = 1 + maxElementsBits - log2Exact(dataBlockMinElements);
  // Each pair of super blocks doubles the data block count, so 4 pointers give 4 super blocks with
  // 1 + 1 + 2 + 2 = 6 data blocks, the 2 * (4 - 1) addresses set below. Lookups through the index
  // block consult no page bitmap, hence the page size check that follows.
  indexBlockSuperBlocks = 2 * log2Exact(minPointers);
  // The library never pages the data blocks that the index block lists.
  if (indexBlockSuperBlocks > 0 && dataBlockElementsOf(indexBlockSuperBlocks - 1, dataBlockMinElements) > pageElements)
    throw MalformedFileError("malformed file: extensible array page of " + std::to_string(pageElements) +
                             " elements is smaller than the data blocks of its index block");

  H5ExtensibleArrayIndexBlock::Geometry geometry;
  geometry.format = format;
  geometry.numElements = readIntegerAt(kIndexBlockElements, 1);
  geometry.dataBlockAddresses = 2 * (minPointers - 1);
  // A small array can have fewer super blocks than the index block covers; the unsigned difference
  // would then wrap, so the count is 0.
  geometry.secondaryBlockAddresses = superBlocks > indexBlockSuperBlocks ? superBlocks - indexBlockSuperBlocks : 0;
  geometry.headerAddress = offset;
  indexBlock = H5ExtensibleArrayIndexBlock(fileSpan, readIntegerAt(kIndexBlockAddress, 8), geometry);
}

H5ChunkArrayElement H5ExtensibleArrayHeader::element(uint64_t i) const { return format.read(fileSpan, place(i)); }

H5ChunkArrayElementPlace H5ExtensibleArrayHeader::place(uint64_t i) const {
  // The guard avoids a shift by 64; with 64 bits any uint64_t index is within the capacity.
  if (maxElementsBits < kMaxBits && (i >> maxElementsBits) != 0)
    throw std::runtime_error("extensible array index " + std::to_string(i) + " beyond its capacity of 2^" +
                             std::to_string(maxElementsBits) + " elements");
  if (i < indexBlock.numElements()) return indexBlock.place(i);
  // Elements past the index block are numbered from 0 over the super blocks.
  const uint64_t k = i - indexBlock.numElements();
  const uint64_t quotient = k / dataBlockMinElements;
  // Reached only with a minimum of 1 and the largest k; quotient + 1 would wrap to 0 and have no
  // logarithm.
  if (quotient == ~uint64_t{0}) throwParameter("index", i);
  // This is floor(log2(quotient + 1)). With a minimum of 16, k = 100 gives quotient 6 and s = 2;
  // that super block starts at element 48, so j is 52.
  const uint64_t s = static_cast<uint64_t>(std::bit_width(quotient + 1)) - 1;
  if (s >= superBlocks)
    throw std::runtime_error("extensible array index " + std::to_string(i) + " beyond its " +
                             std::to_string(superBlocks) + " super blocks");
  const uint64_t j = k - firstElementOf(s, dataBlockMinElements);
  if (s >= indexBlockSuperBlocks) return placeInSecondaryBlock(s, j);
  const uint64_t elements = dataBlockElementsOf(s, dataBlockMinElements);
  // Continuing with k = 100: blocks of 32 elements put j = 52 in the second block of super block
  // 2, at list entry 2 + 1 = 3, element 20.
  const uint64_t blockAddress = indexBlock.dataBlockAddress(firstDataBlockOf(s) + j / elements);
  return placeInDataBlock(blockAddress, elements, j % elements);
}

H5ChunkArrayElementPlace H5ExtensibleArrayHeader::placeInDataBlock(uint64_t blockAddress, uint64_t elements,
                                                                   uint64_t j) const {
  if (blockAddress == kUndefinedAddress) return {};
  const H5ExtensibleArrayDataBlock block(fileSpan, blockAddress,
                                         {format, elements, blockOffsetSize, pageElements, offset});
  return block.place(j);
}

H5ChunkArrayElementPlace H5ExtensibleArrayHeader::placeInSecondaryBlock(uint64_t s, uint64_t j) const {
  // The secondary block list starts at the first super block that the index block does not cover.
  const uint64_t address = indexBlock.secondaryBlockAddress(s - indexBlockSuperBlocks);
  if (address == kUndefinedAddress) return {};
  const uint64_t elements = dataBlockElementsOf(s, dataBlockMinElements);
  // Both sizes are powers of two, so the division is exact: 256 elements in pages of 64 make 4
  // pages. 0 tells the secondary block that it has no bitmap, which also shifts where its
  // addresses start.
  const uint64_t pages = elements > pageElements ? elements / pageElements : 0;
  const H5ExtensibleArraySecondaryBlock secondary(fileSpan, address,
                                                  {format, dataBlocksOf(s), blockOffsetSize, pages, offset});
  const uint64_t d = j / elements;
  const uint64_t inBlock = j % elements;
  // The bitmap must be consulted before the data block, whose place() verifies the checksum of the
  // page it is asked for.
  if (!secondary.pageInitialised(d, pages ? inBlock / pageElements : 0)) return {};
  return placeInDataBlock(secondary.dataBlockAddress(d), elements, inBlock);
}
