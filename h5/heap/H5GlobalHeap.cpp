#include "h5/heap/H5GlobalHeap.h"

#include <string>

#include "h5/file/FormatErrors.h"

namespace {

constexpr std::string_view kStructure = "global heap collection";
// Collection header fields (HDF5 file format, "Global Heap Collection").
constexpr uint64_t kVersion = 4;         // 1 byte: 1
constexpr uint64_t kCollectionSize = 8;  // 8 bytes: the whole collection, header included
constexpr uint64_t kFirstObject = 16;    // after 3 reserved bytes and the size
// Object header fields, relative to the object.
constexpr uint64_t kObjectIndex = 0;  // 2 bytes: 0 for the free space
constexpr uint64_t kObjectSize = 8;   // 8 bytes, after the reference count (2) and 4 reserved
constexpr uint64_t kObjectData = 16;  // the data, padded to a multiple of 8
constexpr uint64_t kAlignment = 8;

// size rounded up to the alignment; the caller has checked it fits the collection.
uint64_t padded(uint64_t size) { return size + (kAlignment - size % kAlignment) % kAlignment; }
}  // namespace

H5GlobalHeap::H5GlobalHeap(const FileSpan& file, uint64_t address) : H5Object(file, address, kStructure) {
  requireSignature("GCOL");
  const uint64_t version = readIntegerAt(kVersion, 1);
  if (version != 1) throwUnsupportedVersion("Global Heap Collection", version);
  const uint64_t size = collectionSize();
  if (size < kFirstObject)
    throwMalformed(kStructure, offset, "has a size of " + std::to_string(size) + " bytes, below its header");
  bytesAt(0, size, kStructure);
}

uint64_t H5GlobalHeap::collectionSize() const { return readIntegerAt(kCollectionSize, 8); }

H5GlobalHeap::Object H5GlobalHeap::object(uint16_t index) const {
  const uint64_t size = collectionSize();
  uint64_t position = kFirstObject;
  // Every step moves at least kObjectData bytes on, and position stays below size.
  while (index != 0 && size - position >= kObjectData) {
    const auto found = static_cast<uint16_t>(readIntegerAt(position + kObjectIndex, 2));
    if (found == 0) break;  // the free space: no objects after it
    const uint64_t objectSize = readIntegerAt(position + kObjectSize, 8);
    const uint64_t room = size - position - kObjectData;
    if (objectSize > room)
      throwMalformed(kStructure, offset,
                     "has object " + std::to_string(found) + " of " + std::to_string(objectSize) + " bytes at +" +
                         hex(position) + ", beyond its " + std::to_string(size) + " bytes");
    if (found == index)
      return Object{bytesAt(position + kObjectData, objectSize, kStructure), objectSize, position + kObjectData};
    if (padded(objectSize) >= room) break;  // the last object
    position += kObjectData + padded(objectSize);
  }
  throwMalformed(kStructure, offset, "of " + std::to_string(size) + " bytes holds no object " + std::to_string(index));
}
