/*
 * Finds the checksummed structures and the runs of equal-width index entries in an HDF5 image, and
 * can compute, read and rewrite the checksums. Building a StructureMap runs a Finder, which probes
 * for superblocks and then scans the bytes once per four-letter signature, handing each hit to a
 * step that works out the structure's length and records it through seal or entries. Index and
 * secondary blocks of extensible arrays must be scanned before data blocks, because they fill the
 * two maps that give a data block's size and written pages. Lengths and addresses come from the
 * image itself, so they are treated as arbitrary numbers and bounded before use.
 */
#include "fuzz/StructureMap.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "h5/btree/H5BTreeVersion2.h"
#include "h5/file/Lookup3.h"

namespace structfuzz {

namespace {

constexpr size_t kAddressWidth = 8;  // offsets and lengths
constexpr size_t kChecksumWidth = 4;
constexpr uint64_t kUndefined = ~uint64_t{0};

// Superblock versions 2 and 3: signature (8), version (1), size of offsets (1), size of lengths
// (1), flags (1), then four addresses (base, extension, end of file, root object header).
constexpr std::string_view kSuperblockSignature("\x89HDF\r\n\x1a\n", 8);
constexpr size_t kSuperblockVersion = 8;
constexpr size_t kSuperblockOffsetSize = 9;
constexpr size_t kSuperblockAddresses = 12;
constexpr size_t kSuperblockAddressCount = 4;

// Object header version 2 and its continuation blocks.
constexpr size_t kHeaderVersion = 4;  // 1 byte: 2
constexpr size_t kHeaderFlags = 5;
constexpr size_t kHeaderAfterFlags = 6;
constexpr uint8_t kFlagSizeWidth = 0x03;
constexpr uint8_t kFlagCreationOrder = 0x04;
constexpr uint8_t kFlagPhaseChange = 0x10;
constexpr uint8_t kFlagTimes = 0x20;
constexpr size_t kTimesSize = 16;
constexpr size_t kPhaseChangeSize = 4;
constexpr size_t kMessageHeader = 4;  // type (1), size (2), flags (1); then the optional creation order (2)
constexpr size_t kCreationOrderWidth = 2;
constexpr uint8_t kContinuationType = 0x10;
constexpr size_t kContinuationSize = 16;  // address (8), length (8)
constexpr size_t kSignatureWidth = 4;
// Caps the list entries that objectHeader visits for one header; repeated addresses count towards
// it as well.
constexpr size_t kMaxContinuationBlocks = 256;

// Fixed array header "FAHD" and data block "FADB".
constexpr size_t kFixedArrayElementSize = 6;  // 1 byte
constexpr size_t kFixedArrayPageBits = 7;     // 1 byte
constexpr size_t kFixedArrayElements = 8;     // 8 bytes
// Like the other lengths handed to seal, this stops where the checksum begins: 8 one-byte
// positions, the element count (8) and an address (8) make 24.
constexpr size_t kFixedArrayHeaderLength = 24;
// Every array block: signature (4), version (1), client id (1), header address (8).
constexpr size_t kBlockHeaderAddress = 6;
constexpr size_t kBlockPrefix = 14;

// Extensible array header "EAHD" and its blocks.
constexpr size_t kEaElementSize = 6;  // 1 byte each from here
constexpr size_t kEaMaxElementsBits = 7;
constexpr size_t kEaIndexBlockElements = 8;
constexpr size_t kEaDataBlockMinElements = 9;
constexpr size_t kEaSecondaryMinPointers = 10;
constexpr size_t kEaPageBits = 11;
constexpr size_t kEaHeaderLength = 68;  // six 8-byte statistics and the index block address follow
// Shifting a 64-bit value by 64 or more is undefined in C++, so bit counts read from the image
// must stay below this. It also bounds the depth of a B-tree and serves as a super block number
// that is out of range.
constexpr uint64_t kMaxBits = 64;

// Version-2 B-tree header "BTHD" and nodes.
constexpr size_t kBtNodeSize = 6;     // 4 bytes
constexpr size_t kBtRecordSize = 10;  // 2 bytes
constexpr size_t kBtDepth = 12;       // 2 bytes
constexpr size_t kBtRootAddress = 16;
constexpr size_t kBtRootRecords = 24;  // 2 bytes
constexpr size_t kBtHeaderLength = 34;
constexpr size_t kBtFirstRecord = 6;
constexpr size_t kBtNodeOverhead = 10;  // signature, version, type, checksum
// Depth alone ends the recursion, but nodes that share children could still be visited a huge
// number of times; this budget bounds the visits for one tree.
constexpr size_t kMaxBtNodes = 2048;

// Fractal heap header "FRHP" and blocks.
constexpr size_t kHeapFiltersLength = 7;  // 2 bytes
constexpr size_t kHeapFlags = 9;
constexpr uint8_t kHeapChecksummedBlocks = 0x02;
constexpr size_t kHeapTableWidth = 110;  // 2 bytes
constexpr size_t kHeapStartingBlock = 112;
constexpr size_t kHeapMaxDirectBlock = 120;
constexpr size_t kHeapMaxHeapBits = 128;  // 2 bytes
constexpr size_t kHeapRootAddress = 132;
constexpr size_t kHeapRootRows = 140;           // 2 bytes
constexpr size_t kHeapHeaderLength = 142;       // without the filter fields
constexpr size_t kHeapFilteredRootFields = 12;  // filtered size (8) and filter mask (4)
constexpr size_t kHeapBlockHeaderAddress = 5;   // after signature (4) and version (1)
constexpr size_t kHeapBlockOffset = 13;

// Version-1 B-tree node "TREE": type (1), level (1), entries used (2), siblings (2 x 8).
constexpr size_t kTreeType = 4;
constexpr size_t kTreeEntriesUsed = 6;
constexpr size_t kTreeFirstKey = 24;
constexpr size_t kChunkKeyFixed = 8;  // chunk size (4), filter mask (4); then 8 bytes per dimension

// Global heap collection: signature, version (1), 3 reserved bytes, the collection's size (8,
// header included); then objects of index (2), reference count (2), 4 reserved bytes, size (8)
// and the data padded to 8 bytes, the free space (index 0) last. A virtual dataset's mapping list
// starts with its version (0) and an entry count (8) and ends with its checksum.
constexpr size_t kCollectionSize = 8;
constexpr size_t kCollectionHeader = 16;
constexpr size_t kHeapObjectSize = 8;
constexpr size_t kHeapObjectHeader = 16;
constexpr size_t kMappingListMinimum = 1 + 8 + kChecksumWidth;
// HDF5 allows a rank of at most 32, and a chunk key has one more offset for the element dimension.
constexpr size_t kMaxChunkDimensions = 33;

bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }
// Exact only for a power of two, so callers test with isPowerOfTwo first: 512 gives 9, while 0
// would give 64.
uint64_t log2Exact(uint64_t powerOfTwo) { return static_cast<uint64_t>(std::countr_zero(powerOfTwo)); }

// The extensible array parameters that size its blocks (the header's, checked as the reader
// checks them).
struct ExtensibleArray {
  uint64_t elementSize = 0;
  uint64_t maxElementsBits = 0;
  uint64_t indexBlockElements = 0;
  uint64_t dataBlockMinElements = 0;
  uint64_t minPointers = 0;
  uint64_t pageElements = 0;
  uint64_t blockOffsetSize = 0;
  uint64_t superBlocks = 0;
  uint64_t indexBlockSuperBlocks = 0;

  // The super block of the block whose first element is at offset (elements after the index block's).
  uint64_t superBlockAt(uint64_t offset) const {
    // Super block s holds 2^s times dataBlockMinElements elements, so it starts at (2^s - 1) times
    // that number. With a minimum of 16, offset 48 gives quotient 3, bit width 3 of the value 4,
    // and so super block 2, which covers offsets 48 to 111.
    const uint64_t quotient = offset / dataBlockMinElements;
    // A quotient of all ones would wrap to 0 when 1 is added. The 64 returned instead is refused
    // by the callers' range test, as superBlocks is at most 1 + 63.
    return quotient == ~uint64_t{0} ? kMaxBits : static_cast<uint64_t>(std::bit_width(quotient + 1)) - 1;
  }
  // The number of blocks doubles at every second super block: 1, 1, 2, 2, 4, 4. Block sizes double
  // at the steps between, so each super block holds twice the elements of the one before.
  static uint64_t dataBlocksOf(uint64_t s) { return uint64_t{1} << (s / 2); }
  uint64_t dataBlockElementsOf(uint64_t s) const { return (uint64_t{1} << ((s + 1) / 2)) * dataBlockMinElements; }
  // Zero means that the block is not paged, which includes a block of exactly one page's elements.
  // With 1024 elements per page, 1024 gives 0 and 2048 gives 2. Both numbers are powers of two, so
  // the division leaves no rest.
  uint64_t pagesOf(uint64_t elements) const { return elements > pageElements ? elements / pageElements : 0; }
};

// The shape of a heap's doubling table. The methods rely on the checks in heapParameters: sizes
// that are powers of two, and a first row whose byte count neither is zero nor overflows.
struct FractalHeap {
  uint64_t filtersLength = 0;
  bool checksummedBlocks = false;
  uint64_t width = 0;
  uint64_t startingBlock = 0;
  uint64_t maxDirectBlock = 0;
  uint64_t blockOffsetSize = 0;
  uint64_t rootAddress = 0;
  uint64_t rootRows = 0;

  // The size of the block whose first byte is at offset in the heap's space: row 0 and row 1
  // hold blocks of the starting size, each row after doubles it.
  uint64_t blockSizeAt(uint64_t offset) const {
    const uint64_t rowZero = width * startingBlock;
    if (offset < rowZero) return startingBlock;
    // With width 4 and a starting block of 512, row 0 spans 2048 bytes. Offset 2048 then gives row
    // 1 with blocks of 512, and offset 4096 gives row 2 with blocks of 1024.
    const uint64_t row = static_cast<uint64_t>(std::bit_width(offset / rowZero));
    // Size 0 stands for a row out of range; both callers refuse it, one as no power of two, the
    // other as too small for the block's own header.
    return row > kMaxBits - 2 ? 0 : startingBlock << (row - 1);
  }
  // Counts the rows whose blocks are no larger than maxDirectBlock. The 2 stands for rows 0 and 1,
  // both of the starting size: 512 up to 65536 gives 16 + 2 - 9 = 9 rows.
  uint64_t directRows() const { return log2Exact(maxDirectBlock) + 2 - log2Exact(startingBlock); }
};

}  // namespace

const char* sealedKindName(SealedKind kind) {
  switch (kind) {
    case SealedKind::Superblock: return "superblock";
    case SealedKind::ObjectHeader: return "object header OHDR";
    case SealedKind::HeaderContinuation: return "continuation block OCHK";
    case SealedKind::FixedArrayHeader: return "fixed array header FAHD";
    case SealedKind::FixedArrayDataBlock: return "fixed array data block FADB";
    case SealedKind::FixedArrayPage: return "fixed array page";
    case SealedKind::ExtensibleArrayHeader: return "extensible array header EAHD";
    case SealedKind::ExtensibleArrayIndexBlock: return "extensible array index block EAIB";
    case SealedKind::ExtensibleArraySecondaryBlock: return "extensible array secondary block EASB";
    case SealedKind::ExtensibleArrayDataBlock: return "extensible array data block EADB";
    case SealedKind::ExtensibleArrayPage: return "extensible array page";
    case SealedKind::BTreeHeader: return "v2 B-tree header BTHD";
    case SealedKind::BTreeInternalNode: return "v2 B-tree internal node BTIN";
    case SealedKind::BTreeLeaf: return "v2 B-tree leaf BTLF";
    case SealedKind::FractalHeapHeader: return "fractal heap header FRHP";
    case SealedKind::FractalHeapIndirectBlock: return "fractal heap indirect block FHIB";
    case SealedKind::FractalHeapDirectBlock: return "fractal heap direct block FHDB";
    case SealedKind::VirtualMapping: return "virtual mapping list in GCOL";
  }
  // Reached only by a value that matches no case above. Without a default label, a compiler can
  // warn when a new kind is missing from the switch.
  return "?";
}

// Does the one pass that fills a StructureMap. As a nested class it appends directly to the map's
// private sealed_ and runs_, and its own two maps carry facts from the index and secondary block
// steps to the data block step.
class StructureMap::Finder {
 public:
  Finder(const uint8_t* image, size_t size, StructureMap& map) : image_(image), size_(size), map_(map) {}

  void run() {
    // HDF5 allows a superblock at 0, 512, 1024 and each further doubling. In an image shorter than
    // the signature the subtraction wraps, and the length checks in the body then turn the one
    // probe down.
    for (size_t at = 0; at < size_ && at <= size_ - kSuperblockSignature.size(); at = at == 0 ? 512 : 2 * at)
      if (has(at, kSignatureWidth) && signatureAt(at, kSuperblockSignature)) superblock(at);
    // Index and secondary blocks go first: they say how many elements their data blocks hold
    // and which pages of them exist.
    scanFor("EAIB", &Finder::eaIndexBlock);
    scanFor("EASB", &Finder::eaSecondaryBlock);
    // These steps read any header they need straight from the image, so their order among
    // themselves decides only the order of the records and which ones are kept once the limit is
    // reached.
    for (const auto& [signature, step] : std::initializer_list<std::pair<std::string_view, void (Finder::*)(size_t)>>{
             {"OHDR", &Finder::objectHeader},
             {"FAHD", &Finder::fixedArrayHeader},
             {"FADB", &Finder::fixedArrayDataBlock},
             {"EAHD", &Finder::eaHeader},
             {"EADB", &Finder::eaDataBlock},
             {"BTHD", &Finder::bTreeHeader},
             {"FRHP", &Finder::heapHeader},
             {"FHIB", &Finder::heapIndirectBlock},
             {"FHDB", &Finder::heapDirectBlock},
             {"TREE", &Finder::bTreeV1Node},
             {"GCOL", &Finder::globalHeap}})
      scanFor(signature, step);
  }

 private:
  // Subtracts instead of adding, so a huge length cannot wrap round: at 10 in an image of 100
  // bytes, any length above 90 fails. Length 0 passes even at the very end.
  bool has(uint64_t at, uint64_t length) const { return at <= size_ && length <= size_ - at; }
  // Little-endian, so bytes 34 12 give 0x1234. It checks nothing itself: the caller must have
  // shown that the bytes lie in the image, and width must not exceed 8. Width 0 gives 0.
  uint64_t read(size_t at, size_t width) const {
    uint64_t value = 0;
    for (size_t b = 0; b < width; ++b) value |= uint64_t{image_[at + b]} << (8 * b);
    return value;
  }
  bool signatureAt(uint64_t at, std::string_view signature) const {
    return has(at, signature.size()) && std::memcmp(image_ + at, signature.data(), signature.size()) == 0;
  }
  // One limit is shared by both lists, so many structures leave less room for runs and the other
  // way round.
  bool full() const { return map_.sealed_.size() + map_.runs_.size() >= kMaxStructures; }

  void scanFor(std::string_view signature, void (Finder::*step)(size_t)) {
    for (size_t at = 0; at + signature.size() <= size_ && !full(); ++at) {
      // Jumps to the next byte equal to the signature's first letter. The scan resumes one byte
      // after a hit, so it also looks inside structures already recorded, and a signature that is
      // only chance data reaches the step, whose checks must weed it out.
      const void* hit = std::memchr(image_ + at, signature[0], size_ - at);
      if (!hit) return;
      at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - image_);
      if (signatureAt(at, signature)) (this->*step)(at);
    }
  }

  // Records a structure whose checksum follows the covered bytes, when both lie in the image.
  bool seal(SealedKind kind, uint64_t begin, uint64_t length) {
    // The first has proves that begin + length does not wrap, which the second one needs. A false
    // result also covers a full map, so callers that stop on it stop then too.
    if (full() || !has(begin, length) || !has(begin + length, kChecksumWidth)) return false;
    // The stored checksum is not compared, so a structure whose checksum is already wrong is
    // recorded like any other.
    map_.sealed_.push_back(
        {kind, static_cast<size_t>(begin), static_cast<size_t>(length), static_cast<size_t>(begin + length)});
    return true;
  }
  void entries(IndexKind kind, uint64_t first, uint64_t width, uint64_t count) {
    // A run needs at least two entries. has with length 0 shows that first is within the image, so
    // that size_ - first cannot wrap, and dividing by width avoids a product that could overflow.
    if (full() || width == 0 || count < 2 || !has(first, 0) || count > (size_ - first) / width) return;
    map_.runs_.push_back({kind, static_cast<size_t>(first), static_cast<size_t>(width), static_cast<size_t>(count)});
  }

  void superblock(size_t at) {
    if (!has(at, kSuperblockAddresses)) return;
    const uint8_t version = image_[at + kSuperblockVersion];
    const uint8_t offsetSize = image_[at + kSuperblockOffsetSize];
    if ((version != 2 && version != 3) || (offsetSize != 2 && offsetSize != 4 && offsetSize != 8)) return;
    // With 8-byte offsets the covered part is 12 + 4 x 8 = 44 bytes and the checksum sits at byte
    // 44; with 4-byte offsets both are 28.
    seal(SealedKind::Superblock, at, kSuperblockAddresses + kSuperblockAddressCount * offsetSize);
  }

  // A version-2 object header, then every continuation block its messages lead to.
  void objectHeader(size_t at) {
    if (!has(at, kHeaderAfterFlags) || image_[at + kHeaderVersion] != 2) return;
    const uint8_t flags = image_[at + kHeaderFlags];
    // Counted from the start of the header. For flags 0x21 the times move it from 6 to 22, the
    // size field is 2 bytes wide, and the messages begin at 24.
    uint64_t position = kHeaderAfterFlags + ((flags & kFlagTimes) ? kTimesSize : 0) +
                        ((flags & kFlagPhaseChange) ? kPhaseChangeSize : 0);
    const size_t sizeWidth = size_t{1} << (flags & kFlagSizeWidth);
    if (!has(at + position, sizeWidth)) return;
    const uint64_t chunkSize = read(at + position, sizeWidth);
    position += sizeWidth;
    // Comparing chunkSize with the image size first keeps position + chunkSize from wrapping
    // before seal sees it.
    if (chunkSize > size_ || !seal(SealedKind::ObjectHeader, at, position + chunkSize)) return;
    const size_t messageHeader = kMessageHeader + ((flags & kFlagCreationOrder) ? kCreationOrderWidth : 0);
    std::vector<std::pair<uint64_t, uint64_t>> pending;
    continuations(at + position, chunkSize, messageHeader, pending);
    std::set<uint64_t> seen;
    // pending works as a queue that grows while it is walked: each continuation block may append
    // more. Hence the loop by index, and the copy of the pair below, since an append can move the
    // vector's storage.
    for (size_t i = 0; i < pending.size() && i < kMaxContinuationBlocks; ++i) {
      const auto [address, length] = pending[i];
      // The set breaks cycles of blocks that point at each other. The minimum length keeps the
      // subtractions of signature and checksum width below from wrapping.
      if (!seen.insert(address).second || length < kSignatureWidth + kChecksumWidth) continue;
      if (!signatureAt(address, "OCHK")) continue;
      if (!seal(SealedKind::HeaderContinuation, address, length - kChecksumWidth)) continue;
      // Blocks have no flags of their own, so the message header width of the object header
      // applies to them as well.
      continuations(address + kSignatureWidth, length - kSignatureWidth - kChecksumWidth, messageHeader, pending);
    }
  }
  void continuations(uint64_t first, uint64_t length, size_t messageHeader,
                     std::vector<std::pair<uint64_t, uint64_t>>& pending) const {
    uint64_t position = first;
    const uint64_t end = first + length;
    // position never passes end, because a message whose data would overrun it stops the walk; the
    // difference therefore cannot wrap. A rest too short for a message header is left alone.
    while (end - position >= messageHeader) {
      const uint8_t type = image_[position];
      const uint64_t dataSize = read(position + 1, 2);
      const uint64_t data = position + messageHeader;
      if (dataSize > end - data) return;
      // The address and length are queued unchecked; objectHeader tests them when it takes them
      // from the queue.
      if (type == kContinuationType && dataSize >= kContinuationSize)
        pending.emplace_back(read(data, kAddressWidth), read(data + kAddressWidth, kAddressWidth));
      position = data + dataSize;
    }
  }

  void fixedArrayHeader(size_t at) { seal(SealedKind::FixedArrayHeader, at, kFixedArrayHeaderLength); }

  void fixedArrayDataBlock(size_t at) {
    if (!has(at, kBlockPrefix)) return;
    const uint64_t header = read(at + kBlockHeaderAddress, kAddressWidth);
    // The block does not store its own size. It points back to its header, and the element size,
    // page size and element count are taken from there.
    if (!signatureAt(header, "FAHD") || !has(header, kFixedArrayHeaderLength)) return;
    const uint64_t elementSize = image_[header + kFixedArrayElementSize];
    const uint64_t pageBits = image_[header + kFixedArrayPageBits];
    const uint64_t elements = read(header + kFixedArrayElements, kAddressWidth);
    // Guards the divisions by elementSize and the shift by pageBits below.
    if (elementSize == 0 || pageBits >= kMaxBits) return;
    const uint64_t pageElements = uint64_t{1} << pageBits;
    // An array that fits in one page is stored unpaged: the elements follow the prefix directly,
    // and one checksum covers both.
    if (elements <= pageElements) {
      if (elements > size_ / elementSize) return;
      if (seal(SealedKind::FixedArrayDataBlock, at, kBlockPrefix + elements * elementSize))
        entries(IndexKind::FixedArrayElements, at + kBlockPrefix, elementSize, elements);
      return;
    }
    // Rounds up without adding to elements first, which could wrap. For example, 2500 elements in
    // pages of 1024 make 3 pages, the last with 452 elements, and a bitmap of 1 byte.
    const uint64_t pages = elements / pageElements + (elements % pageElements != 0);
    const uint64_t bitmapSize = (pages + 7) / 8;
    if (bitmapSize > size_ || !seal(SealedKind::FixedArrayDataBlock, at, kBlockPrefix + bitmapSize)) return;
    // Page 0 is the highest bit of the first byte, so page 9 is bit 0x40 of the second.
    const uint8_t* bitmap = image_ + at + kBlockPrefix;
    uint64_t page = at + kBlockPrefix + bitmapSize + kChecksumWidth;
    for (uint64_t k = 0; k < pages && !full(); ++k) {
      const uint64_t inPage = std::min(pageElements, elements - k * pageElements);
      if (inPage > size_ / elementSize || !has(page, inPage * elementSize + kChecksumWidth)) return;
      // A page never initialised holds no checksum.
      if (bitmap[k / 8] & (0x80 >> (k % 8))) {
        seal(SealedKind::FixedArrayPage, page, inPage * elementSize);
        entries(IndexKind::FixedArrayElements, page, elementSize, inPage);
      }
      // A page that was never written still takes up its room, so the position moves on whether or
      // not the page was recorded.
      page += inPage * elementSize + kChecksumWidth;
    }
  }

  // On false the array may be partly filled and must not be used. On true the shifts and divisions
  // done with its fields are in range.
  bool eaParameters(uint64_t header, ExtensibleArray& array) const {
    if (!signatureAt(header, "EAHD") || !has(header, kEaHeaderLength)) return false;
    array.elementSize = image_[header + kEaElementSize];
    array.maxElementsBits = image_[header + kEaMaxElementsBits];
    array.indexBlockElements = image_[header + kEaIndexBlockElements];
    array.dataBlockMinElements = image_[header + kEaDataBlockMinElements];
    array.minPointers = image_[header + kEaSecondaryMinPointers];
    const uint64_t pageBits = image_[header + kEaPageBits];
    if (array.elementSize == 0 || array.maxElementsBits == 0 || array.maxElementsBits >= kMaxBits) return false;
    if (!isPowerOfTwo(array.dataBlockMinElements) || log2Exact(array.dataBlockMinElements) > array.maxElementsBits)
      return false;
    if (!isPowerOfTwo(array.minPointers) || array.minPointers < 2 || pageBits > array.maxElementsBits) return false;
    array.pageElements = uint64_t{1} << pageBits;
    array.blockOffsetSize = (array.maxElementsBits + 7) / 8;
    // For 32 bits of element index and data blocks of at least 16 elements this gives 1 + 32 - 4 =
    // 29 super blocks.
    array.superBlocks = 1 + array.maxElementsBits - log2Exact(array.dataBlockMinElements);
    array.indexBlockSuperBlocks = 2 * log2Exact(array.minPointers);
    return true;
  }

  void eaHeader(size_t at) { seal(SealedKind::ExtensibleArrayHeader, at, kEaHeaderLength); }

  void eaIndexBlock(size_t at) {
    ExtensibleArray array;
    if (!has(at, kBlockPrefix) || !eaParameters(read(at + kBlockHeaderAddress, kAddressWidth), array)) return;
    // The index block lists the data blocks of its first super blocks itself. With minPointers 4
    // those are 2 x 2 = 4 super blocks of 1, 1, 2 and 2 data blocks, which is the 2 x (4 - 1) = 6
    // computed here.
    const uint64_t dataBlocks = 2 * (array.minPointers - 1);
    const uint64_t secondaryBlocks =
        array.superBlocks > array.indexBlockSuperBlocks ? array.superBlocks - array.indexBlockSuperBlocks : 0;
    const uint64_t length =
        kBlockPrefix + array.indexBlockElements * array.elementSize + (dataBlocks + secondaryBlocks) * kAddressWidth;
    // Sealing first also proves that the address list read below lies in the image.
    if (!seal(SealedKind::ExtensibleArrayIndexBlock, at, length)) return;
    entries(IndexKind::ExtensibleArrayElements, at + kBlockPrefix, array.elementSize, array.indexBlockElements);
    // The data blocks it lists, super block after super block. libhdf5 stores a block offset in
    // them that counts the data blocks of earlier super blocks again, so their size is known
    // only from here.
    uint64_t listed = at + kBlockPrefix + array.indexBlockElements * array.elementSize;
    // Walks the addresses in stored order while s gives the size of each block. An undefined
    // address enters the map too, but no scan hit can lie there, so it is never looked up.
    for (uint64_t s = 0; s < array.indexBlockSuperBlocks && s < array.superBlocks; ++s)
      for (uint64_t d = 0; d < ExtensibleArray::dataBlocksOf(s) && listed < at + length; ++d, listed += kAddressWidth)
        dataBlockElements_[read(listed, kAddressWidth)] = array.dataBlockElementsOf(s);
  }

  void eaSecondaryBlock(size_t at) {
    ExtensibleArray array;
    if (!has(at, kBlockPrefix) || !eaParameters(read(at + kBlockHeaderAddress, kAddressWidth), array)) return;
    if (!has(at + kBlockPrefix, array.blockOffsetSize)) return;
    // Here the stored block offset does identify the super block, and the number and size of its
    // data blocks follow from that. The range test on the next line keeps the shifts valid.
    const uint64_t s = array.superBlockAt(read(at + kBlockPrefix, array.blockOffsetSize));
    if (s >= array.superBlocks) return;
    const uint64_t dataBlocks = ExtensibleArray::dataBlocksOf(s);
    const uint64_t pages = array.pagesOf(array.dataBlockElementsOf(s));
    // Each paged data block has its own run of whole bytes here. With a minimum of 16 elements and
    // pages of 1024, super block 13 has 64 data blocks of 2048 elements, so 2 pages and 1 bitmap
    // byte per block.
    const uint64_t bitmapPerBlock = pages ? (pages + 7) / 8 : 0;
    const uint64_t bitmap = at + kBlockPrefix + array.blockOffsetSize;
    const uint64_t addresses = bitmap + dataBlocks * bitmapPerBlock;
    if (dataBlocks > size_ / (kAddressWidth + bitmapPerBlock)) return;
    if (!seal(SealedKind::ExtensibleArraySecondaryBlock, at, addresses + dataBlocks * kAddressWidth - at)) return;
    for (uint64_t d = 0; d < dataBlocks; ++d)
      dataBlockElements_[read(addresses + d * kAddressWidth, kAddressWidth)] = array.dataBlockElementsOf(s);
    // Keeps the bitmap's position in the image for each data block, so that eaDataBlock can test
    // its pages without finding the secondary block again.
    for (uint64_t d = 0; d < dataBlocks && pages; ++d)
      pageBitmaps_[read(addresses + d * kAddressWidth, kAddressWidth)] = {bitmap + d * bitmapPerBlock, bitmapPerBlock};
  }

  void eaDataBlock(size_t at) {
    ExtensibleArray array;
    if (!has(at, kBlockPrefix) || !eaParameters(read(at + kBlockHeaderAddress, kAddressWidth), array)) return;
    if (!has(at + kBlockPrefix, array.blockOffsetSize)) return;
    // Listed by an index or secondary block, or else sized by its block offset.
    const auto listed = dataBlockElements_.find(at);
    const uint64_t s = array.superBlockAt(read(at + kBlockPrefix, array.blockOffsetSize));
    if (listed == dataBlockElements_.end() && s >= array.superBlocks) return;
    // A listed size wins over the one derived from the block's own offset, which is used only when
    // no index or secondary block names this address.
    const uint64_t elements = listed != dataBlockElements_.end() ? listed->second : array.dataBlockElementsOf(s);
    const uint64_t prefix = kBlockPrefix + array.blockOffsetSize;
    const uint64_t pages = array.pagesOf(elements);
    if (pages == 0) {
      if (elements > size_ / array.elementSize) return;
      if (seal(SealedKind::ExtensibleArrayDataBlock, at, prefix + elements * array.elementSize))
        entries(IndexKind::ExtensibleArrayElements, at + prefix, array.elementSize, elements);
      return;
    }
    // In a paged block the first checksum covers only the prefix; every page that follows carries
    // its own.
    if (!seal(SealedKind::ExtensibleArrayDataBlock, at, prefix)) return;
    // Only pages that the secondary block listing this data block marks as written.
    const auto bitmap = pageBitmaps_.find(at);
    // Without a bitmap nothing tells which pages were written, so only the prefix is recorded.
    if (bitmap == pageBitmaps_.end() || array.pageElements > size_ / array.elementSize) return;
    const uint64_t pageLength = array.pageElements * array.elementSize;
    uint64_t page = at + prefix + kChecksumWidth;
    for (uint64_t k = 0; k < pages && !full() && has(page, pageLength + kChecksumWidth); ++k) {
      const auto [bitmapAt, bitmapBytes] = bitmap->second;
      // The page count comes from this block's header and the bitmap's length from the secondary
      // block's, and in a damaged image the two can disagree; the first test keeps the lookup
      // within the bitmap.
      if (k / 8 < bitmapBytes && (image_[bitmapAt + k / 8] & (0x80 >> (k % 8)))) {
        seal(SealedKind::ExtensibleArrayPage, page, pageLength);
        entries(IndexKind::ExtensibleArrayElements, page, array.elementSize, array.pageElements);
      }
      page += pageLength + kChecksumWidth;
    }
  }

  // The header, then every node down from the root: a node's record count is in its parent.
  void bTreeHeader(size_t at) {
    if (!seal(SealedKind::BTreeHeader, at, kBtHeaderLength)) return;
    BTree tree;
    tree.nodeSize = read(at + kBtNodeSize, 4);
    tree.recordSize = read(at + kBtRecordSize, 2);
    const uint64_t depth = read(at + kBtDepth, 2);
    // Excludes a division by zero and a wrapping subtraction below, and bounds both the loop over
    // depths and the recursion of bTreeNode.
    if (tree.recordSize == 0 || tree.nodeSize <= kBtNodeOverhead || depth >= kMaxBits) return;
    // As libhdf5 sizes the child pointers (H5B2hdr.c): the record count width N comes from the
    // most records a leaf holds, the total-records width of depth d from the most records below it.
    const uint64_t leafRecords = (tree.nodeSize - kBtNodeOverhead) / tree.recordSize;
    tree.countWidth = H5BTreeVersion2::getNumberOfBytesNeededToStoreValue(leafRecords);
    uint64_t cumulative = leafRecords;
    // A pointer to a leaf has no total field, as the leaf's own record count is already the total.
    tree.totalWidth.push_back(0);
    for (uint64_t d = 1; d <= depth; ++d) {
      const uint64_t pointer = kAddressWidth + tree.countWidth + tree.totalWidth[d - 1];
      if (tree.nodeSize < kBtNodeOverhead + pointer) return;
      // A node with r records has r + 1 child pointers, so one pointer is taken off before
      // dividing by record plus pointer. For nodes of 2048 bytes, 24-byte records and 9-byte
      // pointers that is 2029 / 33 = 61 records.
      const uint64_t records = (tree.nodeSize - kBtNodeOverhead - pointer) / (tree.recordSize + pointer);
      // Saturates instead of wrapping. With 84 records in a leaf and 61 in the node above, the
      // most records at depth 1 are 62 x 84 + 61 = 5269.
      const uint64_t below =
          cumulative > (~uint64_t{0} - records) / (records + 1) ? ~uint64_t{0} : (records + 1) * cumulative + records;
      cumulative = below;
      tree.totalWidth.push_back(H5BTreeVersion2::getNumberOfBytesNeededToStoreValue(cumulative));
    }
    size_t budget = kMaxBtNodes;
    bTreeNode(tree, read(at + kBtRootAddress, kAddressWidth), read(at + kBtRootRecords, 2), depth, budget);
  }
  // The sizes shared by all nodes of one tree, worked out once in bTreeHeader and passed down
  // unchanged.
  struct BTree {
    uint64_t nodeSize = 0;
    uint64_t recordSize = 0;
    uint64_t countWidth = 0;
    std::vector<uint64_t> totalWidth;  // by depth
  };
  void bTreeNode(const BTree& tree, uint64_t address, uint64_t records, uint64_t depth, size_t& budget) {
    // The budget is passed by reference, so all branches draw on the same count, and a node that
    // fails the later checks has used up its share too.
    if (budget == 0 || address == kUndefined || !has(address, tree.nodeSize)) return;
    --budget;
    // The signature must match the depth reached. Bounding records by what a node can hold keeps
    // the products below small.
    if (!signatureAt(address, depth == 0 ? "BTLF" : "BTIN") || records > tree.nodeSize / tree.recordSize) return;
    const uint64_t recordBytes = records * tree.recordSize;
    const uint64_t pointer = depth == 0 ? 0 : kAddressWidth + tree.countWidth + tree.totalWidth[depth - 1];
    // The checksum follows the last record or pointer in use, not the end of the node: a leaf with
    // 3 records of 24 bytes covers 6 + 72 = 78 bytes and has its checksum at byte 78.
    const uint64_t length = kBtFirstRecord + recordBytes + (depth == 0 ? 0 : (records + 1) * pointer);
    if (!seal(depth == 0 ? SealedKind::BTreeLeaf : SealedKind::BTreeInternalNode, address, length)) return;
    entries(IndexKind::BTreeV2Records, address + kBtFirstRecord, tree.recordSize, records);
    // The bound is inclusive because n records separate n + 1 children. Only the address and
    // record count of each pointer are read; the total is skipped as part of its width.
    for (uint64_t i = 0; depth > 0 && i <= records; ++i) {
      const uint64_t child = address + kBtFirstRecord + recordBytes + i * pointer;
      bTreeNode(tree, read(child, kAddressWidth), read(child + kAddressWidth, tree.countWidth), depth - 1, budget);
    }
  }

  bool heapParameters(uint64_t header, FractalHeap& heap) const {
    if (!signatureAt(header, "FRHP") || !has(header, kHeapHeaderLength)) return false;
    heap.filtersLength = read(header + kHeapFiltersLength, 2);
    heap.checksummedBlocks = (image_[header + kHeapFlags] & kHeapChecksummedBlocks) != 0;
    heap.width = read(header + kHeapTableWidth, 2);
    heap.startingBlock = read(header + kHeapStartingBlock, kAddressWidth);
    heap.maxDirectBlock = read(header + kHeapMaxDirectBlock, kAddressWidth);
    heap.blockOffsetSize = (read(header + kHeapMaxHeapBits, 2) + 7) / 8;
    heap.rootAddress = read(header + kHeapRootAddress, kAddressWidth);
    heap.rootRows = read(header + kHeapRootRows, 2);
    // The order matters: startingBlock is known to be non-zero before the last test divides by it.
    // That test keeps the first row's byte count from overflowing, and the comparison of the block
    // sizes makes directRows at least 2.
    return isPowerOfTwo(heap.width) && isPowerOfTwo(heap.startingBlock) && isPowerOfTwo(heap.maxDirectBlock) &&
           heap.maxDirectBlock >= heap.startingBlock && heap.blockOffsetSize <= kAddressWidth &&
           heap.width <= (~uint64_t{0} >> 1) / heap.startingBlock;
  }

  void heapHeader(size_t at) {
    if (!has(at, kHeapHeaderLength)) return;
    const uint64_t filters = read(at + kHeapFiltersLength, 2);
    // Filters add the 12 bytes of root fields and their own description: a description of 20 bytes
    // makes the covered part 142 + 12 + 20 = 174.
    seal(SealedKind::FractalHeapHeader, at, kHeapHeaderLength + (filters ? kHeapFilteredRootFields + filters : 0));
  }

  void heapIndirectBlock(size_t at) {
    FractalHeap heap;
    if (!has(at, kHeapBlockOffset) || !heapParameters(read(at + kHeapBlockHeaderAddress, kAddressWidth), heap)) return;
    if (!has(at + kHeapBlockOffset, heap.blockOffsetSize)) return;
    uint64_t rows = heap.rootRows;
    // Only the root's row count is stored in the header; for any other indirect block it follows
    // from how much heap space the block spans.
    if (heap.rootAddress != at) {
      const uint64_t blockSize = heap.blockSizeAt(read(at + kHeapBlockOffset, heap.blockOffsetSize));
      const uint64_t firstRow = heap.width * heap.startingBlock;
      if (!isPowerOfTwo(blockSize) || blockSize < firstRow) return;
      // The first two rows together span twice the first row, and each further row doubles the
      // sum. With a first row of 2048 bytes, a block spanning 4096 has 12 - 11 + 1 = 2 rows.
      rows = log2Exact(blockSize) - log2Exact(firstRow) + 1;
    }
    // Rows of blocks too large to be direct point to indirect blocks, whose entries hold only an
    // address even in a filtered heap. Taking the minimum keeps rows - directRows from wrapping.
    const uint64_t directRows = std::min(rows, heap.directRows());
    const uint64_t directEntry = kAddressWidth + (heap.filtersLength ? kHeapFilteredRootFields : 0);
    const uint64_t entries = directRows * heap.width * directEntry + (rows - directRows) * heap.width * kAddressWidth;
    seal(SealedKind::FractalHeapIndirectBlock, at, kHeapBlockOffset + heap.blockOffsetSize + entries);
  }

  // The checksum of a direct block covers the whole block, with its own field counted as zero.
  void heapDirectBlock(size_t at) {
    FractalHeap heap;
    if (!has(at, kHeapBlockOffset) || !heapParameters(read(at + kHeapBlockHeaderAddress, kAddressWidth), heap)) return;
    // Direct blocks have a checksum only when the heap's flag says so. A filtered block is skipped
    // because its stored length differs from the size the table gives.
    if (!heap.checksummedBlocks || heap.filtersLength != 0 || !has(at + kHeapBlockOffset, heap.blockOffsetSize)) return;
    const uint64_t blockSize = heap.blockSizeAt(read(at + kHeapBlockOffset, heap.blockOffsetSize));
    const uint64_t checksumAt = at + kHeapBlockOffset + heap.blockOffsetSize;
    if (full() || !has(at, blockSize) || checksumAt + kChecksumWidth > at + blockSize) return;
    // Appended without seal, which expects the checksum after the covered bytes; here it lies
    // inside them, just behind the block offset. With a 5-byte offset that is byte 18 of the
    // block.
    map_.sealed_.push_back(
        {SealedKind::FractalHeapDirectBlock, at, static_cast<size_t>(blockSize), static_cast<size_t>(checksumAt)});
  }

  // A chunk node's key width depends on the dataset's rank, which the node does not store: it is
  // the smallest for which every key before the last has a chunk size, a last offset (the element
  // dimension) of 0 and a child address inside the image, as in every node libhdf5 writes.
  void globalHeap(size_t at) {
    if (!has(at, kCollectionHeader)) return;
    const uint64_t size = read(at + kCollectionSize, 8);
    if (size < kCollectionHeader || !has(at, size)) return;
    // Every object moves position on by at least its header.
    for (uint64_t position = kCollectionHeader; size - position >= kHeapObjectHeader && !full();) {
      const uint64_t index = read(at + position, 2);
      const uint64_t objectSize = read(at + position + kHeapObjectSize, 8);
      const uint64_t data = position + kHeapObjectHeader;
      // Index 0 marks the free space, after which no object follows. The size test keeps the
      // object, and so the seal and the rounding below, within the collection.
      if (index == 0 || objectSize > size - data) return;
      // The collection does not say what its objects are, so one is taken for a mapping list by
      // its first byte, the version 0, and by being at least 13 bytes long.
      if (objectSize >= kMappingListMinimum && image_[at + data] == 0)
        seal(SealedKind::VirtualMapping, at + data, objectSize - kChecksumWidth);
      // Rounds up to 8, so 13 bytes advance by 16. The minimum stops at the collection's end when
      // the last object's padding would pass it.
      position = data + std::min<uint64_t>((objectSize + 7) / 8 * 8, size - data);
    }
  }

  void bTreeV1Node(size_t at) {
    // Type 1 is a chunk node; group nodes have another key layout. A node with fewer than two
    // entries would give no run, so it is dropped below.
    if (!has(at, kTreeFirstKey) || image_[at + kTreeType] != 1) return;
    const uint64_t used = read(at + kTreeEntriesUsed, 2);
    if (used < 2) return;
    for (uint64_t dimensions = 2; dimensions <= kMaxChunkDimensions; ++dimensions) {
      // The dimensions include the element dimension, hence the start at 2. For a dataset of rank
      // 2 there are 3, which makes a key of 32 bytes and a key with its child address 40.
      const uint64_t key = kChunkKeyFixed + dimensions * kAddressWidth;
      const uint64_t pair = key + kAddressWidth;
      // A node ends with one key more than it has children. A wider key only needs more room, so
      // the search can stop here.
      if (!has(at + kTreeFirstKey, used * pair + key)) return;
      bool plausible = true;
      for (uint64_t i = 0; i < used && plausible; ++i) {
        const uint64_t keyAt = at + kTreeFirstKey + i * pair;
        const uint64_t child = read(keyAt + key, kAddressWidth);
        plausible =
            read(keyAt, 4) != 0 && read(keyAt + key - kAddressWidth, kAddressWidth) == 0 && child != 0 && child < size_;
      }
      if (plausible) {
        entries(IndexKind::BTreeV1ChunkNode, at + kTreeFirstKey, pair, used);
        return;
      }
    }
  }

  const uint8_t* image_;
  size_t size_;
  StructureMap& map_;
  // Complete before the first eaDataBlock call. If several blocks list the same address, the last
  // one scanned decides.
  std::map<uint64_t, uint64_t> dataBlockElements_;  // data block address -> elements it holds
  // Data block address -> where its page bitmap lies in a secondary block, and its bytes.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> pageBitmaps_;
};

// The Finder lives only for this call. Its records are positions and lengths counted from the
// start of the image, not pointers into it.
StructureMap::StructureMap(const uint8_t* image, size_t size) { Finder(image, size, *this).run(); }

uint32_t computedChecksum(const uint8_t* image, const Sealed& structure) {
  // With the checksum behind the covered bytes they can be hashed in place; otherwise the field
  // lies among them and has to count as zero.
  if (structure.checksumAt >= structure.begin + structure.length)
    return H5_checksum_lookup3(image + structure.begin, structure.length, 0);
  // Zeroing is done in a copy because the image is const here; the field's position is made
  // relative to the start of the structure.
  std::vector<uint8_t> copy(image + structure.begin, image + structure.begin + structure.length);
  std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(structure.checksumAt - structure.begin), kChecksumWidth, 0);
  return H5_checksum_lookup3(copy.data(), copy.size(), 0);
}

uint32_t storedChecksum(const uint8_t* image, const Sealed& structure) {
  uint32_t value = 0;
  for (size_t b = 0; b < kChecksumWidth; ++b) value |= uint32_t{image[structure.checksumAt + b]} << (8 * b);
  return value;
}

// Changes only the four checksum bytes, after which storedChecksum equals computedChecksum. The
// old checksum never influences the new one, even where the field lies inside the covered bytes,
// so calling it again changes nothing.
void reseal(uint8_t* image, const Sealed& structure) {
  const uint32_t value = computedChecksum(image, structure);
  for (size_t b = 0; b < kChecksumWidth; ++b) image[structure.checksumAt + b] = static_cast<uint8_t>(value >> (8 * b));
}

}  // namespace structfuzz
