/*
 * Decodes the mapping list of a virtual dataset from one global heap object, front to back through
 * a BlobCursor. Each field starts where the previous one ended, so the order of the reads is the
 * stored order. The checksum comes last, because the entries' length is known only once they are
 * decoded. A failure throws out of the constructor, so no partly filled list is ever visible.
 */
#include "h5/data/VirtualMapping.h"

#include <string>

#include "h5/file/FormatErrors.h"
#include "h5/file/MetadataChecksum.h"
#include "h5/heap/H5GlobalHeap.h"

namespace {

constexpr std::string_view kStructure = "virtual dataset mapping list";
// Fields in the order stored.
constexpr uint64_t kVersionWidth = 1;     // 0
constexpr uint64_t kEntryCountWidth = 8;  // a length
constexpr uint64_t kChecksumWidth = 4;    // lookup3 of all the bytes before it
// The smallest entry: two empty names and two selections of 15 bytes (points version 2
// holding no point in 2-byte values; none and all take 16).
constexpr uint64_t kMinimumEntrySize = 2 + 2 * 15;
}  // namespace

VirtualMapping::VirtualMapping(const FileSpan& file, uint64_t heapAddress, uint32_t index) {
  if (heapAddress == kUndefinedAddress) return;
  const H5GlobalHeap heap(file, heapAddress);
  // Checked before the narrowing cast below, which would turn 65536 into 0 and pick another
  // object.
  if (index > UINT16_MAX)
    throwMalformed(kStructure, heapAddress, "is global heap object " + std::to_string(index) + ", above 65535");
  const H5GlobalHeap::Object object = heap.object(static_cast<uint16_t>(index));
  BlobCursor cursor(heap, object.position, object.size, kStructure);
  if (object.size < kChecksumWidth) cursor.fail("of " + std::to_string(object.size) + " bytes holds no checksum");

  const uint64_t version = cursor.integer(kVersionWidth, "version");
  if (version != 0) throwUnsupportedVersion("Virtual Dataset Global Heap Block", version);
  const uint64_t count = cursor.integer(kEntryCountWidth, "entry count");
  // Bounds the count before reserve, so a corrupt one cannot demand huge memory. An object of 77
  // bytes has 68 left after its 9 bytes of version and count, which allows at most 2 entries of 32
  // bytes.
  if (count > cursor.remaining() / kMinimumEntrySize)
    cursor.fail("has " + std::to_string(count) + " entries, its " + std::to_string(object.size) +
                " bytes hold at most " + std::to_string(cursor.remaining() / kMinimumEntrySize));
  entries_.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    VirtualMappingEntry entry;
    entry.sourceFile = cursor.string("source file name");
    entry.sourceDataset = cursor.string("source dataset name");
    entry.sourceSelection = DataspaceSelection::decode(cursor);
    entry.virtualSelection = DataspaceSelection::decode(cursor);
    entries_.push_back(std::move(entry));
  }
  if (cursor.remaining() != kChecksumWidth)
    cursor.fail("has " + std::to_string(cursor.remaining()) + " bytes after its " + std::to_string(count) +
                " entries, where its 4-byte checksum should be");
  // The cursor now stands at the checksum, so consumed() is exactly the length it covers: 73 bytes
  // of a 77-byte object.
  verifyMetadataChecksum(H5Object(file, heap.absolute(object.position), kStructure), cursor.consumed(), kStructure);
}
