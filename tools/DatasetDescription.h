// The storage of one dataset as the dataset and info commands show it, read from its object
// header's messages with the reader's own classes: shape, element type, layout, chunk
// index and filters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "h5/header/H5AttributeMsg.h"
#include "h5/header/H5DataLayoutMsg.h"
#include "h5/header/H5DataspaceMsg.h"
#include "h5/header/H5DatatypeMsg.h"
#include "h5/header/H5FilterMsg.h"
#include "h5/header/H5ObjectHeader.h"

// A compound or array type, field by field, as the dataset command shows and hashes it:
// numbers (the integers and floats the reader delivers), arrays of one type and compounds of
// named members at their offsets, nested in one another.
struct ElementType {
  struct Member;
  int typeClass = -1;
  uint64_t size = 0;  // bytes per element
  bool isSigned = false;
  bool bigEndian = false;
  std::vector<uint64_t> dims;     // array: the extents
  std::vector<ElementType> base;  // array: the type of its elements (one)
  std::vector<Member> members;    // compound: in the order the type lists them
  std::string refusal;            // why this type, or one inside it, is not numbers; empty when it is
};
struct ElementType::Member {
  std::string name;
  uint64_t offset;
  ElementType type;
};
// The type a datatype message describes. Errors of the message's own structure pass through.
ElementType elementType(const H5DatatypeMsg& type);
// "compound of 2 members", "array 2 x 3 of signed 16-bit integer", "64-bit float".
std::string elementTypeName(const ElementType& type);
// One element, its numbers already little-endian: "{id: 7, x: 1.5}", "[[1 2] [3 4]]".
std::string elementText(const ElementType& type, const char* element);
// Puts the numbers of one element into little-endian order, in place.
void toLittleEndian(const ElementType& type, char* element);

// The storage of one dataset, read from its object header's messages.
struct DatasetLayout {
  std::vector<uint64_t> dims;
  std::vector<uint64_t> maxDims;
  uint64_t elementSize = 0;
  int typeClass = -1;  // HDF5 datatype class: 0 integer, 1 float, ...
  bool variableLengthString = false;
  // Bit fields (class 4) and enumerations (class 8): whether their integers are stored most
  // significant byte first, and an enumeration's members (name, value).
  bool integerBigEndian = false;
  int stringPadding = 0;  // fixed-length strings: 0 null-terminated, 1 null-padded, 2 space-padded
  std::vector<std::pair<std::string, uint64_t>> enumMembers;
  ElementType fields;  // compounds and arrays
  bool isSigned = false;
  bool bigEndian = false;
  int layoutVersion = -1;
  std::string layout;  // "compact", "contiguous", "chunked", "virtual" or "class N"
  bool isVirtual = false;
  std::vector<uint64_t> chunk;
  std::string chunkIndex;  // chunked only: "version-1 B-tree", "fixed array", ...
  struct Filter {
    uint16_t id;
    std::string name;
    std::vector<int32_t> clientData;
  };
  std::vector<Filter> filters;
};
// typeName: "unsigned 16-bit integer", "32-bit float", ...
std::string typeName(const DatasetLayout& layout);
std::string filterLabel(const DatasetLayout::Filter& filter);

// The dataset at path, following links into other files (file names relative to the
// holder's directory). std::out_of_range when the path does not lead to an object;
// std::runtime_error for unsupported or malformed structures.
DatasetLayout describeDataset(const std::string& fileName, const std::string& path);

// The messages of a dataset's header that describe its storage. std::runtime_error when
// the header lacks a dataspace, datatype or data layout message.
struct StorageMessages {
  std::optional<H5DataspaceMsg> dataspace;
  std::optional<H5DatatypeMsg> datatype;
  std::optional<H5DataLayoutMsg> layout;
  std::optional<H5FilterMsg> filters;
};
StorageMessages storageMessages(const H5ObjectHeader& header);

// The datatype classes the dataset command shows beside numbers.
inline constexpr int kBitFieldClass = 4;
inline constexpr int kFixedStringClass = 3;
inline constexpr int kNullTerminated = 0, kNullPadded = 1;
inline constexpr int kOpaqueClass = 5;
inline constexpr int kEnumeratedClass = 8;
inline constexpr int kCompoundClass = 6;
inline constexpr int kArrayClass = 10;

// An enumeration's value as "NAME (value)", or the value alone when no member has it.
std::string enumText(const std::vector<std::pair<std::string, uint64_t>>& members, uint64_t value);
// How many values of a dataset or attribute the dataset command prints, at most.
inline constexpr uint64_t kShownValues = 16;
// Bytes of one compound or array element the dataset command prints, at most.
inline constexpr uint64_t kShownElementBytes = 4096;

// The numbers in `count` elements of little-endian bytes of an integer or floating-point
// type of `size` bytes, separated by spaces (floating point in the shortest form that reads
// back the same). Empty for another class.
std::string numbersText(const char* bytes, uint64_t count, int typeClass, uint64_t size, bool isSigned);

// An attribute as the dataset command shows it: a string (padding removed, as h5py returns
// it), up to kShownValues numbers, or what its datatype is.
std::string attributeText(const H5AttributeMsg& attribute);

// Whether the header is a group's (it holds links or a symbol table, and no data layout).
bool isGroupHeader(const H5ObjectHeader& header);

// The bytes h5py's tobytes() gives for `size` bytes of whole elements as the reader delivers
// them: numbers as they are (little-endian already); bit fields and enumerations in little-endian
// order; fixed-length strings as null-padded ones of the same size (the conversion libhdf5 makes
// for h5py: up to the terminator, trailing spaces of a space-padded string dropped); opaque
// data as they are; compounds and arrays of numbers as stored (a compound at its members' offsets
// in its own element size, padding bytes included, as h5py reads it with the file's layout),
// each number in little-endian order.
std::string h5pyBytes(const DatasetLayout& layout, const char* bytes, size_t size);
