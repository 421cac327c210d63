/*
 * Computes the checksum of a metadata structure and throws a malformed-file error when it differs
 * from the stored one. Both verifiers read the stored value through the view, hash the covered
 * bytes with the function that writers can call too, and leave the comparison and its message to
 * one helper.
 */
#include "h5/file/MetadataChecksum.h"

#include <cstring>
#include <string>
#include <vector>

#include "h5/file/FormatErrors.h"
#include "h5/file/Lookup3.h"

namespace {
constexpr uint64_t kChecksumSize = 4;
}  // namespace

uint32_t metadataChecksum(const char* bytes, uint64_t length) { return H5_checksum_lookup3(bytes, length, 0); }

namespace {
void compareChecksums(const H5Object& view, uint32_t stored, uint32_t computed, std::string_view structure) {
  if (stored != computed)
    throwMalformed(
        structure, view.address(),
        "has checksum " + hex(stored) + ", its bytes give " + hex(computed) + " (incorrect metadata checksum)");
}
}  // namespace

void verifyMetadataChecksum(const H5Object& view, uint64_t checkedLength, std::string_view structure) {
  const auto stored = static_cast<uint32_t>(view.readIntegerAt(checkedLength, kChecksumSize));
  compareChecksums(view, stored, metadataChecksum(view.bytesAt(0, checkedLength, structure), checkedLength), structure);
}

void verifyZeroedMetadataChecksum(const H5Object& view, uint64_t checksumPosition, uint64_t blockSize,
                                  std::string_view structure) {
  const auto stored = static_cast<uint32_t>(view.readIntegerAt(checksumPosition, kChecksumSize));
  // Keeps the memset below inside the copy: a checksum at position 20 needs a block of at least 24
  // bytes.
  if (blockSize < checksumPosition + kChecksumSize)
    throwMalformed(structure, view.address(),
                   "of " + std::to_string(blockSize) + " bytes has no room for its checksum");
  const char* bytes = view.bytesAt(0, blockSize, structure);
  // The checksum field counts as zeros in the hash, so it is cleared in a copy and the view's
  // bytes stay unchanged.
  std::vector<char> copy(bytes, bytes + blockSize);
  std::memset(copy.data() + checksumPosition, 0, kChecksumSize);
  compareChecksums(view, stored, metadataChecksum(copy.data(), blockSize), structure);
}
