/*
 * Decodes an attribute message of an object header and returns its value as text, an integer or
 * raw bytes. The constructor refuses unsupported versions and shared parts and checks that name,
 * datatype and dataspace fit, since the accessors find each part from the sizes of those before
 * it. The value is not checked there, so each value reader checks the range it needs before
 * reading. Variable-length strings take a further step through the global heap. The two functions
 * over a header build these views message by message.
 */
#include "h5/header/H5AttributeMsg.h"

#include <cstdint>
#include <stdexcept>

#include "h5/file/CheckedArithmetic.h"
#include "h5/file/FormatErrors.h"
#include "h5/header/ElementBits.h"
#include "h5/heap/H5GlobalHeap.h"

namespace {
// Attribute message fields (HDF5 file format, "Attribute Message").
constexpr uint64_t kVersion = 0;        // 1 byte: 1, 2 or 3
constexpr uint64_t kFlags = 1;          // 1 byte: reserved (version 1); bits 0 and 1 shared datatype, dataspace
constexpr uint64_t kNameSize = 2;       // 2 bytes: name length including its null terminator
constexpr uint64_t kDatatypeSize = 4;   // 2 bytes
constexpr uint64_t kDataspaceSize = 6;  // 2 bytes
constexpr uint64_t kNameV1V2 = 8;       // versions 1 and 2: the name follows the sizes
constexpr uint64_t kNameV3 = 9;         // version 3: after the 1-byte character set encoding
constexpr uint64_t kVersion1Alignment = 8;
constexpr uint8_t kSharedParts = 0x03;

// Datatype classes and the string padding of the class bit field (bits 0 to 3).
constexpr uint8_t kFixedPointClass = 0;
constexpr uint8_t kStringClass = 3;
constexpr uint8_t kVariableLengthClass = 9;
constexpr uint8_t kVariableLengthString = 1;  // variable-length type, bits 0 to 3 of the class bit field
constexpr uint64_t kClassBits0 = 1;           // in the datatype message
constexpr uint8_t kVariableLengthTypeBits = 0x0f;

// A variable-length element: its length (4 bytes), then the global heap ID: the collection's
// address (8 bytes, the reader's offset size) and the object's index (4 bytes).
constexpr std::string_view kVariableLengthStructure = "variable-length string";
constexpr uint64_t kSequenceLength = 0;
constexpr uint64_t kHeapAddress = 4;
constexpr uint64_t kHeapIndex = 12;

std::string withoutPadding(std::string text) { return withoutStringPadding(std::move(text)); }
}  // namespace

std::string withoutStringPadding(std::string text) {
  // Null-terminated, null-padded and space-padded strings all end at their first trailing pad.
  const size_t nul = text.find('\0');
  // The cut at the null comes before the spaces are stripped, so spaces in front of the null go
  // too: "ab", a space, a null and "x" give "ab".
  if (nul != std::string::npos) text.resize(nul);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool isVariableLengthString(const H5DatatypeMsg& type) {
  // Class 9 alone is not enough, as it also covers variable-length sequences. Only the low four
  // bits are compared, so a bit field byte of 0x11 still counts as a string.
  return type.typeId() == kVariableLengthClass &&
         (type.readIntegerAt(kClassBits0, 1) & kVariableLengthTypeBits) == kVariableLengthString;
}

// Reads 16 bytes at element without a bounds check, so the caller must have made sure they are
// there.
std::string variableLengthString(const FileSpan& file, const char* element) {
  const auto field = [&](uint64_t at, int width) {
    uint64_t value = 0;
    // Builds the value from its lowest byte up, whatever the host's byte order: bytes 2c 01 00 00
    // give 0x2c + 0x100 = 300. The cast to unsigned char keeps bytes from 0x80 up from counting as
    // negative.
    for (int b = 0; b < width; ++b) value |= uint64_t{static_cast<unsigned char>(element[at + b])} << (8 * b);
    return value;
  };
  const uint64_t length = field(kSequenceLength, 4);
  const uint64_t address = field(kHeapAddress, 8);
  const uint64_t index = field(kHeapIndex, 4);
  const H5GlobalHeap heap(file, address);
  // Must precede the narrowing to 16 bits, where an index of 65537 would turn into object 1.
  if (index == 0 || index > UINT16_MAX)
    throwMalformed(kVariableLengthStructure, address, "names global heap object " + std::to_string(index));
  const H5GlobalHeap::Object object = heap.object(static_cast<uint16_t>(index));
  if (length > object.size)
    throwMalformed(
        kVariableLengthStructure, address,
        "holds a string of " + std::to_string(length) + " bytes in an object of " + std::to_string(object.size));
  // Takes the element's length, not the object's size, because the object may be larger than the
  // string.
  return withoutStringPadding(std::string(object.data, length));
}

H5AttributeMsg::H5AttributeMsg(const H5HeaderMessage& message)
    : H5Object(message.object, kStructure), messageSize_(message.size) {
  const uint64_t messageVersion = version();
  if (messageVersion < 1 || messageVersion > 3) throwUnsupportedVersion("Attribute Message", messageVersion);
  // In version 1 this byte is reserved, so its bits say nothing about sharing and are not looked
  // at.
  if (messageVersion > 1 && (readIntegerAt(kFlags, 1) & kSharedParts) != 0)
    throw std::runtime_error("Attribute Message with a shared datatype or dataspace not supported.");
  // Goes in storage order, so the error names the first part that does not fit. The sizes are
  // 2-byte fields, so the offsets added up from them cannot wrap.
  requireInside(nameOffset(), nameSize(), "name");
  requireInside(datatypeOffset(), datatypeSize(), "datatype");
  requireInside(dataspaceOffset(), dataspaceSize(), "dataspace");
}

uint8_t H5AttributeMsg::version() const { return static_cast<uint8_t>(readIntegerAt(kVersion, 1)); }
uint64_t H5AttributeMsg::nameSize() const { return readIntegerAt(kNameSize, 2); }
uint64_t H5AttributeMsg::datatypeSize() const { return readIntegerAt(kDatatypeSize, 2); }
uint64_t H5AttributeMsg::dataspaceSize() const { return readIntegerAt(kDataspaceSize, 2); }

uint64_t H5AttributeMsg::padded(uint64_t size) const {
  if (version() != 1) return size;
  // Rounds up to the next multiple of 8: a size of 9 gives 16 / 8 * 8 = 16, while 8 gives 15 / 8 *
  // 8 = 8.
  return (size + kVersion1Alignment - 1) / kVersion1Alignment * kVersion1Alignment;
}

uint64_t H5AttributeMsg::nameOffset() const { return version() == 3 ? kNameV3 : kNameV1V2; }
// Each offset builds on the one before. With sizes 6, 8 and 8, version 1 puts the datatype at 16,
// the dataspace at 24 and the data at 32; version 3, unpadded and starting at 9, puts them at 15,
// 23 and 31.
uint64_t H5AttributeMsg::datatypeOffset() const { return nameOffset() + padded(nameSize()); }
uint64_t H5AttributeMsg::dataspaceOffset() const { return datatypeOffset() + padded(datatypeSize()); }
uint64_t H5AttributeMsg::dataOffset() const { return dataspaceOffset() + padded(dataspaceSize()); }

void H5AttributeMsg::requireInside(uint64_t relative, uint64_t size, std::string_view what) const {
  // Compares by subtraction because relative + size could wrap for a huge size. In a message of 40
  // bytes, 8 bytes at 32 fit and 9 do not.
  if (relative > messageSize_ || size > messageSize_ - relative)
    throwMalformed(kStructure, address(),
                   "has its " + std::string(what) + " (" + std::to_string(size) + " bytes at " +
                       std::to_string(relative) + ") beyond its " + std::to_string(messageSize_) + " bytes");
}

std::string H5AttributeMsg::name() const {
  // The stored size includes the terminator, which is cut off here. Trailing spaces go as well, so
  // findAttribute compares names without them.
  return withoutPadding(std::string(bytesAt(nameOffset(), nameSize(), "attribute name"), nameSize()));
}

H5DatatypeMsg H5AttributeMsg::datatype() const { return H5DatatypeMsg(file(), absolute(datatypeOffset())); }
H5DataspaceMsg H5AttributeMsg::dataspace() const { return H5DataspaceMsg(file(), absolute(dataspaceOffset())); }

std::string H5AttributeMsg::stringValue() const {
  const H5DataspaceMsg space = dataspace();
  uint64_t elements = 1;
  // An empty list of dimensions leaves the product at 1, and so do dimensions that are all 1. A
  // dimension of 0 makes it 0, which is refused below.
  for (const uint64_t size : space.dimensions()) elements = checkedMultiply(elements, size, "attribute elements");
  if (elements != 1)
    throw std::runtime_error("attribute " + name() + " holds " + std::to_string(elements) + " values, not one");
  const H5DatatypeMsg type = datatype();
  if (type.typeId() == kStringClass) {
    requireInside(dataOffset(), type.dataSize(), "value");
    return withoutPadding(std::string(bytesAt(dataOffset(), type.dataSize(), "attribute value"), type.dataSize()));
  }
  if (!isVariableLengthString(type)) throw std::runtime_error("attribute " + name() + " is not a string");
  // Only the 16-byte reference has to fit in the message; the characters are in the heap object,
  // whose size bounds the length further down.
  requireInside(dataOffset(), kVariableLengthElement, "value");
  const uint64_t length = readIntegerAt(dataOffset() + kSequenceLength, 4);
  const H5GlobalHeap heap(file(), readIntegerAt(dataOffset() + kHeapAddress, 8));
  const uint64_t index = readIntegerAt(dataOffset() + kHeapIndex, 4);
  if (index == 0 || index > UINT16_MAX)
    throwMalformed(kStructure, address(), "names global heap object " + std::to_string(index));
  const H5GlobalHeap::Object object = heap.object(static_cast<uint16_t>(index));
  if (length > object.size)
    throwMalformed(
        kStructure, address(),
        "has a value of " + std::to_string(length) + " bytes in a heap object of " + std::to_string(object.size));
  return withoutPadding(std::string(object.data, length));
}

int64_t H5AttributeMsg::integerValue() const {
  const H5DataspaceMsg space = dataspace();
  uint64_t elements = 1;
  for (const uint64_t size : space.dimensions()) elements = checkedMultiply(elements, size, "attribute elements");
  const H5DatatypeMsg type = datatype();
  const uint64_t size = type.dataSize();
  // The size test also protects signedFromBits, which would shift by 64 for a size of 0.
  if (elements != 1 || type.typeId() != kFixedPointClass || (size != 1 && size != 2 && size != 4 && size != 8))
    throw std::runtime_error("attribute " + name() + " is not one integer");
  requireInside(dataOffset(), size, "value");
  const char* stored = bytesAt(dataOffset(), size, "attribute value");
  uint64_t bits = 0;
  for (uint64_t i = 0; i < size; ++i) {
    // Picks the most significant byte first in either byte order. Little-endian 2c 01 yields 01,
    // then 2c, so bits becomes 0x012c = 300.
    const uint64_t byte = static_cast<unsigned char>(stored[type.isBigEndian() ? i : size - 1 - i]);
    bits = bits << 8 | byte;
  }
  // Needs the bits above the size to be zero or irrelevant, as the sign bit is moved to the top
  // and back: 0xff of size 1 is shifted by 56 and returns as -1.
  if (type.isSigned()) return signedFromBits(bits, size);
  // Only an 8-byte unsigned value can reach this limit; narrower ones always fit.
  if (bits > static_cast<uint64_t>(INT64_MAX)) throw std::runtime_error("attribute " + name() + " out of range");
  return static_cast<int64_t>(bits);
}

std::string H5AttributeMsg::valueBytes() const {
  uint64_t elements = 1;
  for (const uint64_t size : dataspace().dimensions()) elements = checkedMultiply(elements, size, "attribute elements");
  // Both products are checked for overflow, since a wrapped one could look small enough to pass
  // requireInside. For variable-length types the result holds the heap references, not the text.
  const uint64_t bytes = checkedMultiply(elements, datatype().dataSize(), "attribute value");
  requireInside(dataOffset(), bytes, "value");
  return std::string(bytesAt(dataOffset(), bytes, "attribute value"), bytes);
}

std::vector<H5AttributeMsg> headerAttributes(const H5ObjectHeader& header) {
  std::vector<H5AttributeMsg> attributes;
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    // Constructing the view validates the message, so one malformed or unsupported attribute makes
    // the whole call throw.
    if (message.type == H5ObjectHeader::kAttributeType) attributes.emplace_back(message);
  }
  return attributes;
}

std::optional<H5AttributeMsg> findAttribute(const H5ObjectHeader& header, std::string_view name) {
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    if (message.type != H5ObjectHeader::kAttributeType) continue;
    // Attributes ahead of the match are validated too and can throw before it is reached; those
    // after it are never looked at. With duplicate names the first one wins.
    H5AttributeMsg attribute(message);
    if (attribute.name() == name) return attribute;
  }
  return std::nullopt;
}
