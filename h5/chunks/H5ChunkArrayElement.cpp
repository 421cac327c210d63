/*
 * Decodes the chunk entries of array indexes and checks the prefix of the blocks that hold them.
 * The constructor settles the entry layout once, from a client id and an element size, and refuses
 * sizes that cannot hold an entry; the reads and the prefix check depend on that choice. One read
 * decodes an entry inside a block, and the other opens the entry's place in the file and hands
 * over to it.
 */
#include "h5/chunks/H5ChunkArrayElement.h"

#include <stdexcept>
#include <string>

#include "h5/file/FormatErrors.h"

namespace {
// Element fields.
constexpr uint64_t kAddress = 0;  // 8 bytes: chunk address
constexpr uint64_t kAddressWidth = 8;
constexpr uint64_t kChunkSize = 8;        // filtered: 1 to 8 bytes, element size - 12
constexpr uint64_t kFilterMaskWidth = 4;  // filtered: after the chunk size
// Block prefix fields after the 4-byte signature (data, index and secondary blocks).
constexpr uint64_t kBlockVersion = 4;        // 1 byte: 0
constexpr uint64_t kBlockClientId = 5;       // 1 byte: the header's client id
constexpr uint64_t kBlockHeaderAddress = 6;  // 8 bytes: the array header
}  // namespace

H5ChunkArrayElementFormat::H5ChunkArrayElementFormat(uint8_t clientId, uint64_t elementSize, std::string_view structure)
    : size_(elementSize), filtered_(clientId == kFilteredChunkClient) {
  if (clientId != kChunkClient && clientId != kFilteredChunkClient)
    throw std::runtime_error(std::string(structure) + " client id " + std::to_string(clientId) + " not supported.");
  // Filtered entries take 13 to 20 bytes, unfiltered ones exactly 8. This keeps the size width
  // that read derives between 1 and 8; a smaller element would make its subtraction wrap.
  const uint64_t least = filtered_ ? kAddressWidth + 1 + kFilterMaskWidth : kAddressWidth;
  const uint64_t most = filtered_ ? kAddressWidth + 8 + kFilterMaskWidth : kAddressWidth;
  if (elementSize < least || elementSize > most)
    throw MalformedFileError("malformed file: " + std::string(structure) + " element size " +
                             std::to_string(elementSize) + " cannot hold a " + (filtered_ ? "filtered" : "unfiltered") +
                             " chunk entry");
}

H5ChunkArrayElement H5ChunkArrayElementFormat::read(const H5Object& block, uint64_t position) const {
  H5ChunkArrayElement element;
  element.address = block.readIntegerAt(position + kAddress, kAddressWidth);
  element.filtered = filtered_;
  if (filtered_) {
    // What the address and mask leave over: an element of 15 bytes has a 3-byte size at 8 and its
    // mask at 11.
    const uint64_t sizeWidth = size_ - kAddressWidth - kFilterMaskWidth;
    element.storedSize = block.readIntegerAt(position + kChunkSize, sizeWidth);
    element.filterMask =
        static_cast<uint32_t>(block.readIntegerAt(position + kChunkSize + sizeWidth, kFilterMaskWidth));
  }
  return element;
}

H5ChunkArrayElement H5ChunkArrayElementFormat::read(const FileSpan& file, const H5ChunkArrayElementPlace& place) const {
  // No place means no entry to decode, so a default element is returned and the file is not
  // touched.
  if (place.position == kUndefinedAddress) return H5ChunkArrayElement{};
  return read(H5Object(file, place.position, "chunk array element"), 0);
}

void H5ChunkArrayElementFormat::checkBlockPrefix(const H5Object& block, uint64_t headerAddress,
                                                 std::string_view structure) const {
  const uint64_t version = block.readIntegerAt(kBlockVersion, 1);
  // Tested first, since the layout of the fields after it holds for version 0.
  if (version != 0) throwUnsupportedVersion(structure, version);
  const uint64_t clientId = block.readIntegerAt(kBlockClientId, 1);
  // A block of the other client would have entries of another layout, and read would take the
  // wrong bytes.
  if (clientId != (filtered_ ? kFilteredChunkClient : kChunkClient))
    throwMalformed(structure, block.address(), "has client id " + std::to_string(clientId) + ", its header another");
  const uint64_t storedHeader = block.readIntegerAt(kBlockHeaderAddress, kAddressWidth);
  // The back-pointer catches a well-formed block that belongs to a different array.
  if (storedHeader != headerAddress)
    throwMalformed(structure, block.address(),
                   "names its header at " + hex(storedHeader) + ", not the header at " + hex(headerAddress));
}
