#include "h5/header/H5LinkInfoMsg.h"

#include <optional>
#include <stdexcept>

#include "h5/btree/H5BTreeVersion2.h"
#include "h5/file/FormatErrors.h"
#include "h5/file/Lookup3.h"
#include "h5/heap/H5FractalHeap.h"

namespace {
// Link info message fields (HDF5 file format, "Link Info Message").
constexpr uint64_t kFlags = 1;                       // 1 byte
constexpr uint8_t kFlagMaximumCreationIndex = 0x01;  // 8-byte maximum creation index present
constexpr uint64_t kAddresses = 2;                   // heap address, then name index address, 8 bytes each
constexpr uint64_t kMaximumCreationIndexSize = 8;
constexpr uint64_t kAddressSize = 8;

// Type-5 record of the name index: the name's hash, then the heap ID of its link message.
constexpr uint64_t kRecordHeapId = 4;
// Heap ID: version and type byte, then (managed objects) the offset in the heap's managed space.
constexpr uint64_t kHeapIdFlags = 0;
constexpr uint64_t kHeapIdOffset = 1;
constexpr uint8_t kHeapIdTypeMask = 0x30;
constexpr uint8_t kHeapIdManaged = 0x00;
}  // namespace

uint8_t H5LinkInfoMsg::getFlags() const { return static_cast<uint8_t>(readIntegerAt(kFlags, 1)); }

bool H5LinkInfoMsg::existsMaximumCreationIndex() const { return getFlags() & kFlagMaximumCreationIndex; }

uint64_t H5LinkInfoMsg::getFractalHeapAddress() const {
  return readIntegerAt(kAddresses + (existsMaximumCreationIndex() ? kMaximumCreationIndexSize : 0), kAddressSize);
}

uint64_t H5LinkInfoMsg::getBTreeAddress() const {
  return readIntegerAt(kAddresses + (existsMaximumCreationIndex() ? kMaximumCreationIndexSize : 0) + kAddressSize,
                       kAddressSize);
}

H5LinkMsg H5LinkInfoMsg::getLinkMessage(const FileSpan& file, const std::string& name) const {
  if (!isDense()) throw std::out_of_range("Invalid address");
  const uint64_t treeAddress = getBTreeAddress();
  if (treeAddress == kUndefinedAddress)
    throwMalformed(kStructure, offset,
                   "names a fractal heap at " + hex(getFractalHeapAddress()) + " but no name index");
  const H5BTreeVersion2 tree(file, treeAddress);
  const H5FractalHeap heap(file, getFractalHeapAddress());
  // The heap ID's offset field is as wide as the heap's block offsets.
  const uint64_t offsetWidth = heap.getBlockOffsetSize();
  if (tree.recordSize() < kRecordHeapId + kHeapIdOffset + offsetWidth)
    throw MalformedFileError("malformed file: link name index at " + hex(treeAddress) + " has records of " +
                             std::to_string(tree.recordSize()) + " bytes, too short for a heap ID");

  std::optional<H5LinkMsg> found;
  bool anyRecord = false;
  tree.forEachRecordWithHash(JenkinsLookup3Checksum(name, 0), [&](uint64_t recordAddress) {
    anyRecord = true;
    const H5Object heapId(file, recordAddress + kRecordHeapId);
    const auto idType = static_cast<uint8_t>(heapId.readIntegerAt(kHeapIdFlags, 1) & kHeapIdTypeMask);
    if (idType != kHeapIdManaged)
      throw std::runtime_error("heap ID type " + std::to_string(idType >> 4) + " not supported.");
    H5LinkMsg link(heap.getHeapObject(heapId.readIntegerAt(kHeapIdOffset, offsetWidth)));
    if (link.linkName() != name) return false;
    found.emplace(std::move(link));
    return true;
  });
  if (!anyRecord) throw std::out_of_range("hash not found");
  if (!found) throw std::out_of_range("item not found");
  return *found;
}
