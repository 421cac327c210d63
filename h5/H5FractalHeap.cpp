#include "h5/H5FractalHeap.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "h5/FormatErrors.h"

namespace {
// Header fields (HDF5 file format, "Fractal Heap Header"), 8-byte offsets and lengths.
constexpr uint64_t kFiltersEncodedLength = 7;   // 2 bytes: 0 without I/O filters
constexpr uint64_t kTableWidth = 110;           // 2 bytes: W, blocks per row
constexpr uint64_t kStartingBlockSize = 112;    // 8 bytes: S
constexpr uint64_t kMaximumDirectBlockSize = 120;  // 8 bytes: M
constexpr uint64_t kMaximumHeapSize = 128;      // 2 bytes: H, bits of managed space offsets
constexpr uint64_t kRootBlockAddress = 132;     // 8 bytes
constexpr uint64_t kRootRows = 140;             // 2 bytes: rows of the root indirect block, 0: direct root

// Indirect block fields: signature (4), version (1), heap header address (8), block offset (B).
constexpr uint64_t kIndirectBlockOffset = 13;
constexpr uint64_t kChildAddressSize = 8;

// Names of the blocks in the messages of reads that fail.
constexpr std::string_view kDirectBlock = "fractal heap direct block";
constexpr std::string_view kIndirectBlock = "fractal heap indirect block";
constexpr std::string_view kHeapObject = "fractal heap object";

bool isPowerOfTwo(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

uint64_t log2Floor(uint64_t x) {
  uint64_t bits = 0;
  while (x >>= 1) ++bits;
  return bits;
}

// True when a lies within the 2^bits bytes that a block covers.
bool within(uint64_t a, uint64_t bits) { return bits >= 64 || (a >> bits) == 0; }
}  // namespace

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
  const H5Object root(fileSpan, getRootBlockAddress(), rows == 0 ? kDirectBlock : kIndirectBlock);
  if (rows == 0) {
    if (heapOffset >= getStartingBlockSize())
      throw std::out_of_range("heap offset " + std::to_string(heapOffset) + " beyond the root direct block");
    return getHeapObjectInDirectBlock(root, heapOffset);
  }
  // The root holds at most as many rows as the heap's offsets can address.
  const uint64_t maxRows = getMaximumRootRows();
  if (rows > maxRows)
    throw MalformedFileError("malformed file: fractal heap at " + hex(offset) + " has " + std::to_string(rows) +
                             " root rows, more than its " + std::to_string(maxRows));
  return getHeapObjectInIndirectBlock(root, rows, heapOffset);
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
  const uint64_t entries = kIndirectBlockOffset + getBlockOffsetSize();

  std::unordered_set<uint64_t> visited;
  H5Object current = block;
  for (;;) {
    if (!visited.insert(current.address()).second)
      throw MalformedFileError("malformed file: fractal heap at " + hex(offset) + " reaches its indirect block at " +
                               hex(current.address()) + " twice");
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
      return getHeapObjectInDirectBlock(H5Object(fileSpan, address, kDirectBlock), a - childStart);
    }
    const uint64_t directInBlock = width * std::min(rows, directRows);
    const uint64_t address =
        current.readIntegerAt(entries + kChildAddressSize * (directInBlock + entry - directEntries), kChildAddressSize);
    if (row <= widthBits)
      throw MalformedFileError("malformed file: fractal heap at " + hex(offset) + ": indirect block entry in row " +
                               std::to_string(row) + " covers no rows");
    current = H5Object(fileSpan, address, kIndirectBlock);
    rows = row - widthBits;
    a -= childStart;
  }
}

H5Object H5FractalHeap::getHeapObjectInDirectBlock(const H5Object& block, uint64_t heapOffset) const {
  return H5Object(fileSpan, block.absolute(heapOffset), kHeapObject);
}
