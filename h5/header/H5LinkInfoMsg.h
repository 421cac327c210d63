// A link info message (HDF5 file format, "Link Info Message", header message type 2): where
// a group with dense link storage keeps its links (a fractal heap) and their name index (a
// version-2 B-tree of link-name hashes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "h5/file/H5Object.h"
#include "h5/header/H5LinkMsg.h"

class H5LinkInfoMsg : public H5Object {
 public:
  static constexpr std::string_view kStructure = "link info message";

  H5LinkInfoMsg(const FileSpan& file, uint64_t position) : H5Object(file, position, kStructure) {}
  explicit H5LinkInfoMsg(const H5Object& object) : H5Object(object, kStructure) {}

  uint8_t getFlags() const;
  bool existsMaximumCreationIndex() const;
  // The undefined address when the group keeps its links compactly.
  uint64_t getFractalHeapAddress() const;
  uint64_t getBTreeAddress() const;
  // Whether the group keeps its links in dense storage: decided by the fractal heap address,
  // as libhdf5 decides; a name index address beside an undefined heap is not looked at.
  bool isDense() const { return getFractalHeapAddress() != kUndefinedAddress; }

  // The link called name in dense storage. Every record with the name's hash is decoded,
  // since names may share a hash. std::out_of_range: "Invalid address" (no dense storage),
  // "hash not found" (no record with the hash), "item not found" (records with the hash,
  // none of them the name's). MalformedFileError for a heap without a name index.
  H5LinkMsg getLinkMessage(const FileSpan& file, const std::string& name) const;
};
