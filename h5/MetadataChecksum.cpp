/*
 * Computes the lookup3 checksum of a metadata structure and compares it with the one stored in the
 * file.
 */
#include "h5/MetadataChecksum.h"

#include <string>

#include "h5/FormatErrors.h"
#include "h5/Lookup3.h"

namespace {
constexpr uint64_t kChecksumSize = 4;
}  // namespace

uint32_t metadataChecksum(const char* bytes, uint64_t length) { return H5_checksum_lookup3(bytes, length, 0); }

void verifyMetadataChecksum(const H5Object& view, uint64_t checkedLength, std::string_view structure) {
  // The stored checksum directly follows the bytes it covers, so checkedLength is both their
  // length and its position.
  const auto stored = static_cast<uint32_t>(view.readIntegerAt(checkedLength, kChecksumSize));
  const uint32_t computed = metadataChecksum(view.bytesAt(0, checkedLength, structure), checkedLength);
  if (stored != computed)
    throwMalformed(structure, view.address(),
                   "has checksum " + hex(stored) + ", its bytes give " + hex(computed) +
                       " (incorrect metadata checksum)");
}
