// The elements of the array-based chunk indexes (fixed and extensible arrays, HDF5 file
// format "Fixed Array" / "Extensible Array" data blocks): a chunk address, and for filtered
// chunks the chunk's stored size (of a variable width) and its filter mask.
#pragma once

#include <cstdint>
#include <string_view>

#include "h5/file/H5Object.h"

struct H5ChunkArrayElement {
  uint64_t address = kUndefinedAddress;  // undefined: the chunk was never written
  uint64_t storedSize = 0;               // filtered chunks only; 0 otherwise
  uint32_t filterMask = 0;               // filtered chunks only
  bool filtered = false;                 // whether storedSize and filterMask were stored
};

// Where an element of an array lies: its position in the file and the bytes whose checksum
// covers it (its block, or its page), the checksum right after them. Tests and fuzz inputs
// that change an element reseal it with metadataChecksum over those bytes.
struct H5ChunkArrayElementPlace {
  uint64_t position = kUndefinedAddress;  // undefined: in a block or page never written
  uint64_t checkedStart = 0;
  uint64_t checkedLength = 0;
};

// How the elements of one array are stored, from the array header's client id and element size.
class H5ChunkArrayElementFormat {
 public:
  // Client ids of the chunk index arrays.
  static constexpr uint8_t kChunkClient = 0;          // address only
  static constexpr uint8_t kFilteredChunkClient = 1;  // address, chunk size, filter mask

  H5ChunkArrayElementFormat() = default;
  // Refuses other client ids ("<structure> client id N not supported.") and element sizes
  // that cannot hold the client's fields (MalformedFileError).
  H5ChunkArrayElementFormat(uint8_t clientId, uint64_t elementSize, std::string_view structure);

  uint64_t size() const { return size_; }
  bool filtered() const { return filtered_; }
  // The prefix every block of both arrays begins with after its signature: version 0, this
  // array's client id and the address of the array's header (the back-pointer).
  // throwUnsupportedVersion for another version, MalformedFileError for another client or header.
  void checkBlockPrefix(const H5Object& block, uint64_t headerAddress, std::string_view structure) const;
  // The element at relative position of block.
  H5ChunkArrayElement read(const H5Object& block, uint64_t position) const;
  // The element at place (a chunk never written when the place is undefined).
  H5ChunkArrayElement read(const FileSpan& file, const H5ChunkArrayElementPlace& place) const;

 private:
  uint64_t size_ = 8;
  bool filtered_ = false;
};
