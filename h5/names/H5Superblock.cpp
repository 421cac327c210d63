#include "h5/names/H5Superblock.h"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include "h5/file/ErrorLine.h"
#include "h5/file/FormatErrors.h"
#include "h5/file/MetadataChecksum.h"
#include "h5/header/H5ObjectHeader.h"
#include "h5/names/H5SymbolTableEntry.h"
#include "h5/names/PathResolverV0.h"
#include "h5/names/PathResolverV2.h"

namespace {
// Superblock fields (HDF5 file format, "Superblock"), with 8-byte offsets and lengths.
constexpr uint64_t kSignature = 0;  // 8 bytes: \x89 H D F \r \n \x1a \n
constexpr uint64_t kSignatureSize = 8;
constexpr uint64_t kVersion = 8;  // 1 byte
// Version 0.
constexpr uint64_t kV0FreeSpaceVersion = 9;      // 1 byte: 0
constexpr uint64_t kV0RootEntryVersion = 10;     // 1 byte: 0, root group symbol table entry
constexpr uint64_t kV0SharedHeaderVersion = 12;  // 1 byte: 0, shared header message format
constexpr uint64_t kV0SizeOfOffsets = 13;        // 1 byte
constexpr uint64_t kV0SizeOfLengths = 14;        // 1 byte
constexpr uint64_t kV0BaseAddress = 24;          // 8 bytes: absolute position of the superblock
constexpr uint64_t kV0EndOfFile = 40;            // 8 bytes: end-of-file address
constexpr uint64_t kV0RootGroupEntry = 56;       // 40 bytes: root group symbol table entry
// Versions 2 and 3.
constexpr uint64_t kV2SizeOfOffsets = 9;      // 1 byte
constexpr uint64_t kV2SizeOfLengths = 10;     // 1 byte
constexpr uint64_t kV2ConsistencyFlags = 11;  // 1 byte; tested in version 3 only
constexpr uint64_t kV2BaseAddress = 12;       // 8 bytes: absolute position of the superblock
constexpr uint64_t kV2EndOfFile = 28;         // 8 bytes: end-of-file address
constexpr uint64_t kV2RootGroupHeader = 36;   // 8 bytes: root group object header address
constexpr uint64_t kV2Checksum = 44;          // 4 bytes: over all fields before it
// Version 3 consistency flags: opened for write access (bit 0), for SWMR writing (bit 2).
// libhdf5 reads a file flagged with both (a SWMR writer's, or a killed one's) as a SWMR
// reader, and refuses either bit alone.
constexpr uint8_t kWriteAccessFlags = 0x05;
constexpr uint8_t kSwmrWritingFlags = 0x05;

constexpr uint64_t kSupportedSize = 8;
constexpr char kHdf5Signature[] = "\x89HDF\r\n\x1a\n";
// Where libhdf5 looks for the signature after offset 0: powers of two from 512 (a user block).
constexpr uint64_t kFirstUserBlockSize = 512;

bool signatureAt(const FileSpan& file, uint64_t position) {
  return file.contains(position, kSignatureSize) &&
         std::memcmp(file.bytes(position, kSignatureSize, "superblock signature"), kHdf5Signature, kSignatureSize) == 0;
}

// The first place that holds the signature; 0 when none does. Ends: the candidate doubles
// until it passes the end of the file (or wraps to 0).
uint64_t signaturePosition(const FileSpan& file) {
  if (signatureAt(file, 0)) return 0;
  for (uint64_t position = kFirstUserBlockSize; position != 0 && file.contains(position, kSignatureSize); position *= 2)
    if (signatureAt(file, position)) return position;
  return 0;
}
}  // namespace

H5Superblock::H5Superblock(const FileSpan& file)
    : H5Object(file, 0, kStructure), positionInFile_(signaturePosition(file)) {
  // Addresses count from the base address: the views below read a span that starts there.
  fileSpan = FileSpan(file.base() + positionInFile_, file.length() - positionInFile_);
}

int H5Superblock::version() const { return static_cast<int>(readIntegerAt(kVersion, 1)); }

uint64_t H5Superblock::endOfFileAddress() const {
  const int v = version();
  switch (v) {
    case 0: return readIntegerAt(kV0EndOfFile, 8);
    case 2:
    case 3: return readIntegerAt(kV2EndOfFile, 8);
    default: throwUnsupportedVersion(kStructure, static_cast<uint64_t>(v));
  }
}

uint64_t H5Superblock::baseAddressField() const {
  const int v = version();
  switch (v) {
    case 0: return kV0BaseAddress;
    case 2:
    case 3: return kV2BaseAddress;
    default: throwUnsupportedVersion(kStructure, static_cast<uint64_t>(v));
  }
}

bool H5Superblock::baseAddressIsPosition() const { return readIntegerAt(baseAddressField(), 8) == positionInFile_; }

// libhdf5 takes the superblock's position as the base address whatever the field says (a
// file whose user block was added or removed after it was written), so the views already
// read from there. Every frame call resolves paths, so the line is written once per file
// mapping in a row (the last one warned of is remembered), not once per frame.
void H5Superblock::warnOfBaseAddress() const {
  if (baseAddressIsPosition()) return;
  static std::atomic<const char*> lastWarned{nullptr};
  const char* mapping = fileSpan.base();
  if (lastWarned.load(std::memory_order_relaxed) == mapping ||
      lastWarned.exchange(mapping, std::memory_order_relaxed) == mapping)
    return;
  zorbel::printErrorLine("ZORBEL WARNING: superblock at " + hex(positionInFile_) + " has base address " +
                         hex(readIntegerAt(baseAddressField(), 8)) +
                         ", not its own position; addresses are read from its position, as libhdf5 reads them");
}

void H5Superblock::checkSignature() const {
  if (!signatureAt(fileSpan, kSignature)) throw std::runtime_error("not an HDF5 file: no HDF5 signature at offset 0");
}

void H5Superblock::checkSizes(uint64_t offsetsField, uint64_t lengthsField) const {
  const uint64_t offsets = readIntegerAt(offsetsField, 1);
  const uint64_t lengths = readIntegerAt(lengthsField, 1);
  if (offsets != kSupportedSize || lengths != kSupportedSize)
    throw std::runtime_error("size of offsets " + std::to_string(offsets) + " and of lengths " +
                             std::to_string(lengths) + " not supported.");
}

H5Superblock::WriterState H5Superblock::writerState() const {
  if (!signatureAt(fileSpan, kSignature) || !fileSpan.contains(kV2ConsistencyFlags, 1)) return WriterState::Unknown;
  switch (version()) {
    case 0: return WriterState::Unflagged;
    case 2: return WriterState::Final;
    case 3: {
      const auto flags = static_cast<uint8_t>(readIntegerAt(kV2ConsistencyFlags, 1)) & kWriteAccessFlags;
      if (flags == 0) return WriterState::Final;
      return flags == kSwmrWritingFlags ? WriterState::SwmrWriting : WriterState::Writing;
    }
    default: return WriterState::Unknown;
  }
}

ResolvedPath H5Superblock::resolve(const H5Path& path) const {
  checkSignature();
  const int v = version();
  switch (v) {
    case 0: return resolveV0(path);
    case 2:
    case 3: return resolveV2(path);
    default: throwUnsupportedVersion(kStructure, static_cast<uint64_t>(v));
  }
}

ResolvedPath H5Superblock::resolveV0(const H5Path& path) const {
  for (const auto& [field, name] : {std::pair{kV0FreeSpaceVersion, "superblock free-space storage"},
                                    std::pair{kV0RootEntryVersion, "superblock root group symbol table entry"},
                                    std::pair{kV0SharedHeaderVersion, "superblock shared header message format"}})
    if (const uint64_t v = readIntegerAt(field, 1); v != 0) throwUnsupportedVersion(name, v);
  checkSizes(kV0SizeOfOffsets, kV0SizeOfLengths);
  warnOfBaseAddress();
  return PathResolverV0(H5SymbolTableEntry(fileSpan, kV0RootGroupEntry)).resolve(path);
}

ResolvedPath H5Superblock::resolveV2(const H5Path& path) const {
  checkSizes(kV2SizeOfOffsets, kV2SizeOfLengths);
  if (version() == 3) {
    const auto flags = static_cast<uint8_t>(readIntegerAt(kV2ConsistencyFlags, 1));
    if ((flags & kWriteAccessFlags) != 0 && (flags & kWriteAccessFlags) != kSwmrWritingFlags)
      throw std::runtime_error("file opened for write access");
  }
  const uint64_t rootGroupHeader = readIntegerAt(kV2RootGroupHeader, 8);
  verifyMetadataChecksum(*this, kV2Checksum, kStructure);
  warnOfBaseAddress();
  return PathResolverV2(H5ObjectHeader(fileSpan, rootGroupHeader)).resolve(path);
}
