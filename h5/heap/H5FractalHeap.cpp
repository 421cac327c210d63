#include "h5/heap/H5FractalHeap.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "h5/file/CheckedArithmetic.h"
#include "h5/file/FormatErrors.h"
#include "h5/file/MetadataChecksum.h"

namespace {
// Header fields (HDF5 file format, "Fractal Heap Header"), 8-byte offsets and lengths.
constexpr std::string_view kHeaderSignature = "FRHP";  // 4 bytes
constexpr uint64_t kVersion = 4;                       // 1 byte: 0, in the header and in every block
constexpr uint64_t kFiltersEncodedLength = 7;          // 2 bytes: 0 without I/O filters
constexpr uint64_t kFlags = 9;                         // 1 byte
constexpr uint8_t kFlagDirectBlockChecksums = 0x02;
constexpr uint64_t kTableWidth = 110;              // 2 bytes: W, blocks per row
constexpr uint64_t kStartingBlockSize = 112;       // 8 bytes: S
constexpr uint64_t kMaximumDirectBlockSize = 120;  // 8 bytes: M
constexpr uint64_t kMaximumHeapSize = 128;         // 2 bytes: H, bits of managed space offsets
constexpr uint64_t kRootBlockAddress = 132;        // 8 bytes
constexpr uint64_t kRootRows = 140;                // 2 bytes: rows of the root indirect block, 0: direct root
constexpr uint64_t kHeaderEnd = 142;               // without filters, the checksum (4 bytes) is here
// With I/O filters: the filtered root direct block size (8) and filter mask (4), then the
// encoded filter pipeline, then the checksum.
constexpr uint64_t kFilteredRootSize = 12;

// Block fields: signature (4), version (1), heap header address (8), block offset (B); then
// in an indirect block the child entries and the checksum, in a direct block the checksum
// (when the header's flag says so, over the whole block with its own 4 bytes taken as 0).
constexpr std::string_view kIndirectSignature = "FHIB";
constexpr std::string_view kDirectSignature = "FHDB";
constexpr uint64_t kBlockHeapHeader = 5;  // 8 bytes
constexpr uint64_t kBlockOffset = 13;
constexpr uint64_t kChildAddressSize = 8;

// Names of the blocks in the messages of reads that fail.
constexpr std::string_view kDirectBlock = "fractal heap direct block";
constexpr std::string_view kIndirectBlock = "fractal heap indirect block";
constexpr std::string_view kHeapObject = "fractal heap object";

// A block of the heap, recognised by its signature.
class HeapBlock : public H5Object {
 public:
  HeapBlock(const FileSpan& file, uint64_t position, std::string_view structure, std::string_view signature)
      : H5Object(file, position, structure) {
    requireSignature(signature);
  }
};

bool isPowerOfTwo(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

uint64_t log2Floor(uint64_t x) {
  uint64_t bits = 0;
  while (x >>= 1) ++bits;
  return bits;
}

// True when a lies within the 2^bits bytes that a block covers.
bool within(uint64_t a, uint64_t bits) { return bits >= 64 || (a >> bits) == 0; }
}  // namespace

H5FractalHeap::H5FractalHeap(const FileSpan& file, uint64_t position) : H5Object(file, position, kStructure) {
  checkHeader();
}

H5FractalHeap::H5FractalHeap(const H5Object& object) : H5Object(object, kStructure) { checkHeader(); }

void H5FractalHeap::checkHeader() const {
  requireSignature(kHeaderSignature);
  if (const uint64_t version = readIntegerAt(kVersion, 1); version != 0) throwUnsupportedVersion(kStructure, version);
  const uint64_t filters = getFiltersEncodedLength();
  verifyMetadataChecksum(*this, kHeaderEnd + (filters ? kFilteredRootSize + filters : 0), kStructure);
}

bool H5FractalHeap::directBlocksChecksummed() const { return readIntegerAt(kFlags, 1) & kFlagDirectBlockChecksums; }

void H5FractalHeap::checkBlockPrefix(const H5Object& block, std::string_view structure) const {
  if (const uint64_t version = block.readIntegerAt(kVersion, 1); version != 0)
    throwUnsupportedVersion(structure, version);
  if (const uint64_t header = block.readIntegerAt(kBlockHeapHeader, 8); header != offset)
    throwMalformed(structure, block.address(), "names heap header " + hex(header) + ", not " + hex(offset));
}

H5Object H5FractalHeap::indirectBlock(uint64_t address, uint64_t rows) const {
  const HeapBlock block(fileSpan, address, kIndirectBlock, kIndirectSignature);
  checkBlockPrefix(block, kIndirectBlock);
  // Entries: W x min(rows, R) direct blocks, then W x (rows - R) indirect blocks.
  const uint64_t entries = checkedMultiply(getTableWidth(), rows, "fractal heap indirect block entries");
  verifyMetadataChecksum(block,
                         checkedAdd(kBlockOffset + getBlockOffsetSize(),
                                    checkedMultiply(kChildAddressSize, entries, "fractal heap indirect block entries"),
                                    "fractal heap indirect block size"),
                         kIndirectBlock);
  return block;
}

H5Object H5FractalHeap::directBlock(uint64_t address, uint64_t size) const {
  const HeapBlock block(fileSpan, address, kDirectBlock, kDirectSignature);
  checkBlockPrefix(block, kDirectBlock);
  if (directBlocksChecksummed())
    verifyZeroedMetadataChecksum(block, kBlockOffset + getBlockOffsetSize(), size, kDirectBlock);
  return block;
}

uint16_t H5FractalHeap::getFiltersEncodedLength() const {
  return static_cast<uint16_t>(readIntegerAt(kFiltersEncodedLength, 2));
}
uint16_t H5FractalHeap::getTableWidth() const { return static_cast<uint16_t>(readIntegerAt(kTableWidth, 2)); }
uint64_t H5FractalHeap::getStartingBlockSize() const { return readIntegerAt(kStartingBlockSize, 8); }
uint64_t H5FractalHeap::getMaximumDirectBlockSize() const { return readIntegerAt(kMaximumDirectBlockSize, 8); }
uint16_t H5FractalHeap::getMaximumHeapSize() const { return static_cast<uint16_t>(readIntegerAt(kMaximumHeapSize, 2)); }
uint64_t H5FractalHeap::getRootBlockAddress() const { return readIntegerAt(kRootBlockAddress, 8); }
uint16_t H5FractalHeap::getRootRows() const { return static_cast<uint16_t>(readIntegerAt(kRootRows, 2)); }

uint64_t H5FractalHeap::getBlockOffsetSize() const { return (getMaximumHeapSize() + 7u) / 8u; }

uint64_t H5FractalHeap::getMaximumRootRows() const {
  const uint64_t firstRowBits = log2Floor(getTableWidth()) + log2Floor(getStartingBlockSize());
  return getMaximumHeapSize() >= firstRowBits ? getMaximumHeapSize() - firstRowBits + 1 : 0;
}

// As libhdf5 does, the rows of direct blocks are never more than the root can have.
uint64_t H5FractalHeap::getDirectRows() const {
  const uint64_t rows = log2Floor(getMaximumDirectBlockSize()) + 2 - log2Floor(getStartingBlockSize());
  return std::min(rows, getMaximumRootRows());
}

uint64_t H5FractalHeap::getMaximumNumberOfDirectBlocks() const { return getTableWidth() * getDirectRows(); }

uint64_t H5FractalHeap::getRow(uint64_t x) const {
  const uint64_t firstRow = getTableWidth() * getStartingBlockSize();
  return x < firstRow ? 0 : log2Floor(x / firstRow) + 1;
}

uint64_t H5FractalHeap::getRowOffset(uint64_t row) const {
  return row == 0 ? 0 : (getTableWidth() * getStartingBlockSize()) << (row - 1);
}

uint64_t H5FractalHeap::getBlockSize(uint64_t row) const {
  return row == 0 ? getStartingBlockSize() : getStartingBlockSize() << (row - 1);
}

// The table must be one libhdf5 can write: powers of two, a direct block size no smaller
// than the starting size, and offsets of at most 64 bits. Then every row size, offset and
// entry number below stays within 64 bits.
void H5FractalHeap::checkTable() const {
  if (filtersArePresent()) throw std::runtime_error("fractal heap with I/O filters not supported.");
  const uint64_t width = getTableWidth();
  const uint64_t start = getStartingBlockSize();
  const uint64_t maximum = getMaximumDirectBlockSize();
  const uint64_t bits = getMaximumHeapSize();
  if (!isPowerOfTwo(width) || !isPowerOfTwo(start) || !isPowerOfTwo(maximum) || maximum < start || bits == 0 ||
      bits > 64 || log2Floor(width) + log2Floor(start) >= 64 || getMaximumRootRows() == 0)
    throw MalformedFileError("malformed file: fractal heap at " + hex(offset) + " has a table of width " +
                             std::to_string(width) + ", block sizes " + std::to_string(start) + " to " +
                             std::to_string(maximum) + " and " + std::to_string(bits) + "-bit offsets");
}

H5Object H5FractalHeap::getHeapObject(uint64_t heapOffset) const {
  checkTable();
  const uint64_t rows = getRootRows();
  if (rows == 0) {
    if (heapOffset >= getStartingBlockSize())
      throw std::out_of_range("heap offset " + std::to_string(heapOffset) + " beyond the root direct block");
    return getHeapObjectInDirectBlock(directBlock(getRootBlockAddress(), getStartingBlockSize()), heapOffset);
  }
  // The root holds at most as many rows as the heap's offsets can address.
  const uint64_t maxRows = getMaximumRootRows();
  if (rows > maxRows)
    throw MalformedFileError("malformed file: fractal heap at " + hex(offset) + " has " + std::to_string(rows) +
                             " root rows, more than its " + std::to_string(maxRows));
  return getHeapObjectInIndirectBlock(indirectBlock(getRootBlockAddress(), rows), rows, heapOffset);
}

// Each step goes into a child indirect block of row r, which has r - log2(W) rows, fewer
// than the block it lies in: the descent ends. A block met twice is refused.
H5Object H5FractalHeap::getHeapObjectInIndirectBlock(const H5Object& block, uint64_t rows, uint64_t a) const {
  checkTable();
  const uint64_t width = getTableWidth();
  const uint64_t widthBits = log2Floor(width);
  const uint64_t firstRowBits = widthBits + log2Floor(getStartingBlockSize());
  const uint64_t directRows = getDirectRows();
  const uint64_t directEntries = getMaximumNumberOfDirectBlocks();
  const uint64_t entries = kBlockOffset + getBlockOffsetSize();

  // Each block address is taken once, before its view (and checksum) is made.
  std::unordered_set<uint64_t> visited{block.address()};
  H5Object current = block;
  for (;;) {
    // An indirect block of n rows covers W x S x 2^(n - 1) bytes.
    if (rows == 0 || !within(a, firstRowBits + rows - 1))
      throw std::out_of_range("heap offset beyond the rows of the indirect block at " + hex(current.address()));
    const uint64_t row = getRow(a);
    const uint64_t blockSize = getBlockSize(row);
    const uint64_t column = (a - getRowOffset(row)) / blockSize;
    const uint64_t childStart = getRowOffset(row) + column * blockSize;
    const uint64_t entry = row * width + column;
    if (entry < directEntries) {
      const uint64_t address = current.readIntegerAt(entries + kChildAddressSize * entry, kChildAddressSize);
      return getHeapObjectInDirectBlock(directBlock(address, blockSize), a - childStart);
    }
    const uint64_t directInBlock = width * std::min(rows, directRows);
    const uint64_t address =
        current.readIntegerAt(entries + kChildAddressSize * (directInBlock + entry - directEntries), kChildAddressSize);
    if (row <= widthBits)
      throw MalformedFileError("malformed file: fractal heap at " + hex(offset) + ": indirect block entry in row " +
                               std::to_string(row) + " covers no rows");
    if (!visited.insert(address).second)
      throw MalformedFileError("malformed file: fractal heap at " + hex(offset) + " reaches its indirect block at " +
                               hex(address) + " twice");
    rows = row - widthBits;
    current = indirectBlock(address, rows);
    a -= childStart;
  }
}

H5Object H5FractalHeap::getHeapObjectInDirectBlock(const H5Object& block, uint64_t heapOffset) const {
  return H5Object(fileSpan, block.absolute(heapOffset), kHeapObject);
}
