#include "AttributeNumbers.h"

#include <stdexcept>
#include <string>

#include "h5/header/ElementBits.h"
#include "h5/header/H5AttributeMsg.h"

namespace {

// Attribute message fields (HDF5 file format, "Attribute Message").
constexpr uint64_t kNameSizeAt = 2;       // 2 bytes
constexpr uint64_t kDatatypeSizeAt = 4;   // 2 bytes
constexpr uint64_t kDataspaceSizeAt = 6;  // 2 bytes
constexpr uint64_t kFieldsV1V2 = 8;       // version, flags or reserved, the three sizes
constexpr uint64_t kFieldsV3 = 9;         // the same and the name's character set
constexpr uint64_t kVersion1Alignment = 8;

constexpr int32_t kFixedPointClass = 0;
constexpr int32_t kFloatingPointClass = 1;

uint64_t padded(uint64_t size, uint8_t version) {
  return version == 1 ? (size + kVersion1Alignment - 1) / kVersion1Alignment * kVersion1Alignment : size;
}

// Where the value starts in the message: after the fields, the name, the datatype and the
// dataspace (each padded to 8 bytes in version 1).
uint64_t valueOffset(const H5AttributeMsg& attribute) {
  const uint8_t version = attribute.version();
  const uint64_t fields = version == 3 ? kFieldsV3 : kFieldsV1V2;
  return fields + padded(attribute.readIntegerAt(kNameSizeAt, 2), version) +
         padded(attribute.readIntegerAt(kDatatypeSizeAt, 2), version) +
         padded(attribute.readIntegerAt(kDataspaceSizeAt, 2), version);
}

}  // namespace

std::optional<std::vector<double>> numericAttribute(const H5ObjectHeader& header, std::string_view name) {
  const std::optional<H5AttributeMsg> attribute = findAttribute(header, name);
  if (!attribute) return std::nullopt;
  const H5DatatypeMsg type = attribute->datatype();
  const uint64_t size = type.dataSize();
  const bool number = (type.typeId() == kFloatingPointClass && (size == 4 || size == 8)) ||
                      (type.typeId() == kFixedPointClass && size >= 1 && size <= 8);
  if (!number || type.isBigEndian())
    throw std::runtime_error("attribute " + std::string(name) + " is not little-endian numbers");
  uint64_t count = 1;
  for (const uint64_t extent : attribute->dataspace().dimensions()) {
    if (extent != 0 && count > attribute->bytesAvailableAt(0) / extent)
      throw std::runtime_error("attribute " + std::string(name) + " holds more values than its message");
    count *= extent;
  }
  const uint64_t start = valueOffset(*attribute);
  const char* bytes = attribute->bytesAt(start, count * size, "attribute value");  // bounded by the message
  std::vector<double> values;
  values.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t bits = 0;
    for (uint64_t b = 0; b < size; ++b)
      bits |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i * size + b])) << (8 * b);
    if (type.typeId() == kFloatingPointClass)
      values.push_back(floatFromBits(bits, size));
    else
      values.push_back(type.isSigned() ? static_cast<double>(signedFromBits(bits, size)) : static_cast<double>(bits));
  }
  return values;
}
