// The attribute message (header message type 0x000C, HDF5 file format, "Attribute Message",
// versions 1 to 3): a name, a datatype, a dataspace and the value, all inside the message.
// The reader takes attributes for what the tool reports (a dataset's `units`) and, in the
// module, the frame numbers a data file's frame dataset carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "h5/header/H5DataspaceMsg.h"
#include "h5/header/H5DatatypeMsg.h"
#include "h5/header/H5ObjectHeader.h"

class H5AttributeMsg : public H5Object {
 public:
  static constexpr std::string_view kStructure = "attribute message";

  // Checks the version ("Attribute Message version N not supported.") and that name,
  // datatype and dataspace lie inside the message (MalformedFileError). Shared datatypes or
  // dataspaces are refused as unsupported.
  explicit H5AttributeMsg(const H5HeaderMessage& message);

  uint8_t version() const;
  std::string name() const;
  H5DatatypeMsg datatype() const;
  H5DataspaceMsg dataspace() const;
  // The value of a string attribute holding one element (scalar, or one-dimensional of
  // size 1): fixed-length (padding removed) or variable-length (from the global heap).
  // std::runtime_error for another datatype class or more elements; MalformedFileError when
  // the value does not fit the message or its heap object.
  std::string stringValue() const;
  // The value of a fixed-point attribute holding one element (sizes 1, 2, 4 and 8, either byte
  // order, widened with its sign). std::runtime_error for another class, size or element count,
  // or an unsigned value above INT64_MAX; MalformedFileError when it does not fit the message.
  int64_t integerValue() const;
  // The stored bytes of every element of the value (elements x datatype size), as the file
  // holds them. MalformedFileError when they do not fit the message.
  std::string valueBytes() const;

 private:
  uint64_t nameSize() const;
  uint64_t datatypeSize() const;
  uint64_t dataspaceSize() const;
  // Version 1 pads name, datatype and dataspace to multiples of 8 bytes; later ones do not.
  uint64_t padded(uint64_t size) const;
  uint64_t nameOffset() const;
  uint64_t datatypeOffset() const;
  uint64_t dataspaceOffset() const;
  uint64_t dataOffset() const;
  // MalformedFileError unless [relative, relative + size) lies inside the message.
  void requireInside(uint64_t relative, uint64_t size, std::string_view what) const;

  uint64_t messageSize_ = 0;
};

// The attribute called name among the header's messages, if there is one (attributes kept
// in the header; densely stored attributes are not searched).
std::optional<H5AttributeMsg> findAttribute(const H5ObjectHeader& header, std::string_view name);
// A fixed-length string element as h5py returns it: up to its first null byte, trailing spaces
// removed (null-terminated, null-padded and space-padded strings alike).
std::string withoutStringPadding(std::string text);
// Whether the datatype is a variable-length string.
bool isVariableLengthString(const H5DatatypeMsg& type);
// The string a variable-length string element names: the element (kVariableLengthElement
// bytes: length, global heap collection address, object index) read from `element`, its bytes
// from the collection in file. MalformedFileError when the collection, the object or the
// length does not fit.
inline constexpr uint64_t kVariableLengthElement = 16;
std::string variableLengthString(const FileSpan& file, const char* element);

// Every attribute kept in the header, in the order of its messages.
std::vector<H5AttributeMsg> headerAttributes(const H5ObjectHeader& header);
