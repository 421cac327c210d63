// The datatype message (header message type 3): class, element size and signedness, and the
// members of enumerations and compounds and the extents of arrays (HDF5 file format,
// "Datatype Message"). Reads nothing until asked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "h5/file/H5Object.h"

class H5DatatypeMsg : public H5Object {
 public:
  static constexpr std::string_view kStructure = "datatype message";

  H5DatatypeMsg(const FileSpan& file, uint64_t position) : H5Object(file, position, kStructure) {}
  explicit H5DatatypeMsg(const H5Object& message) : H5Object(message, kStructure) {}

  uint8_t version() const;
  // The class as the format numbers it: 0 fixed-point, 1 floating-point, 2 time, 3 string,
  // 4 bit field, 5 opaque, 6 compound, 7 reference, 8 enumerated, 9 variable-length, 10 array.
  uint8_t typeId() const;
  // Bytes per element.
  uint32_t dataSize() const;
  // Fixed-point: the format's signed flag; every other class counts as signed.
  bool isSigned() const;
  // Fixed- and floating-point numbers stored most significant byte first (not VAX order).
  bool isBigEndian() const;
  // Floating-point numbers in VAX order (version 3: byte order bits 0 and 6 both set).
  bool isVaxOrder() const;
  // Why an element's bytes, in their byte order, are not its value as a reader of whole-width
  // numbers takes them, or empty: VAX order; a signed integer whose significant bits do not
  // fill it, or an integer whose bits start above bit 0 (libhdf5 shifts and sign-extends those
  // when it reads them); a floating-point layout other than IEEE half, single or double precision.
  std::string valuesRefusal() const;

  // Enumerated types (class 8) of an integer base: whether the base is stored most significant
  // byte first, and the members as (name, value) in the order the type lists them. The base's
  // size is dataSize(). std::runtime_error for another base; MalformedFileError for a name or
  // value beyond the file.
  bool enumBaseIsBigEndian() const;
  std::vector<std::pair<std::string, uint64_t>> enumMembers() const;

  // Compound types (class 6, versions 1 to 3): the members in the order the type lists them,
  // each with its byte offset in the element and its own datatype message. A version-1 member
  // may be an array of up to four dimensions (dims); later versions give arrays a type of their
  // own. std::runtime_error for another class or version, or types nested deeper than
  // kMaxNesting (legal, but no reader needs them); MalformedFileError for a member beyond the file.
  struct CompoundMember;
  std::vector<CompoundMember> compoundMembers() const;

  // Array types (class 10, versions 2 and 3): the extent of each dimension and the base type.
  // std::runtime_error for another class or version.
  std::vector<uint64_t> arrayDims() const;
  H5DatatypeMsg arrayBase() const;

  // Bytes the message takes, nested types included (what follows it in a compound member).
  uint64_t messageSize() const;

  // Datatypes nested inside one another deeper than this are refused.
  static constexpr int kMaxNesting = 16;

 private:
  uint64_t messageSize(int depth) const;
  std::vector<CompoundMember> compoundMembers(int depth) const;
  uint64_t arrayBaseAt() const;
  // The null-terminated name at `at` (padded to 8 bytes before version 3); moves `at` past it.
  std::string nameAt(uint64_t& at) const;
};

struct H5DatatypeMsg::CompoundMember {
  std::string name;
  uint64_t offset;
  std::vector<uint64_t> dims;  // version 1 only: an array member's extents, empty otherwise
  H5DatatypeMsg type;
};
