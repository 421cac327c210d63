#include "h5/H5DatatypeMsg.h"

namespace {
// Datatype message fields (HDF5 file format, "Datatype Message").
constexpr uint64_t kClassAndVersion = 0;  // 1 byte: version in the high four bits, class in the low four
constexpr uint64_t kClassBits0 = 1;       // 1 byte: class bit field, bits 0..7
constexpr uint64_t kSize = 4;             // 4 bytes: element size in bytes
constexpr uint8_t kBigEndianBit = 0x01;   // bit 0 of the class bit field (fixed- and floating-point)
constexpr uint8_t kVaxOrderBits = 0x41;   // bits 0 and 6 (floating-point, version 3 on)
constexpr uint8_t kFirstVersionWithVax = 3;
constexpr uint8_t kFloatingPointClass = 1;
constexpr uint8_t kFixedPointClass = 0;
constexpr uint8_t kFixedPointSigned = 0x08;  // bit 3 of the class bit field
constexpr uint64_t kClassBits8 = 2;          // 1 byte: class bit field, bits 8..15 (floating point: sign location)
// Properties of fixed- and floating-point numbers.
constexpr uint64_t kBitOffset = 8;          // 2 bytes: first significant bit
constexpr uint64_t kBitPrecision = 10;      // 2 bytes: number of significant bits
constexpr uint64_t kExponentLocation = 12;  // 1 byte (floating point)
constexpr uint64_t kExponentSize = 13;      // 1 byte
constexpr uint64_t kMantissaLocation = 14;  // 1 byte
constexpr uint64_t kMantissaSize = 15;      // 1 byte
constexpr uint64_t kExponentBias = 16;      // 4 bytes

// The fields of IEEE half, single and double precision, as libhdf5 writes them.
struct FloatLayout {
  uint32_t size, signLocation, exponentLocation, exponentSize, mantissaLocation, mantissaSize, bias;
};
constexpr FloatLayout kIeeeLayouts[] = {
    {2, 15, 10, 5, 0, 10, 15}, {4, 31, 23, 8, 0, 23, 127}, {8, 63, 52, 11, 0, 52, 1023}};
}  // namespace

uint8_t H5DatatypeMsg::version() const { return static_cast<uint8_t>(readIntegerAt(kClassAndVersion, 1) >> 4); }
uint8_t H5DatatypeMsg::typeId() const { return static_cast<uint8_t>(readIntegerAt(kClassAndVersion, 1) & 0x0f); }
uint32_t H5DatatypeMsg::dataSize() const { return static_cast<uint32_t>(readIntegerAt(kSize, 4)); }

bool H5DatatypeMsg::isBigEndian() const {
  const uint8_t type = typeId();
  if (type != kFixedPointClass && type != kFloatingPointClass) return false;
  return (readIntegerAt(kClassBits0, 1) & kBigEndianBit) != 0 && !isVaxOrder();
}

bool H5DatatypeMsg::isVaxOrder() const {
  if (typeId() != kFloatingPointClass || version() < kFirstVersionWithVax) return false;
  return (readIntegerAt(kClassBits0, 1) & kVaxOrderBits) == kVaxOrderBits;
}

bool H5DatatypeMsg::isSigned() const {
  if (typeId() != kFixedPointClass) return true;
  return (readIntegerAt(kClassBits0, 1) & kFixedPointSigned) != 0;
}

std::string H5DatatypeMsg::valuesRefusal() const {
  if (isVaxOrder()) return "VAX-order floating-point data not supported.";
  const uint8_t type = typeId();
  if (type != kFixedPointClass && type != kFloatingPointClass) return "";
  const uint64_t width = 8 * uint64_t{dataSize()};
  const uint64_t bitOffset = readIntegerAt(kBitOffset, 2);
  const uint64_t precision = readIntegerAt(kBitPrecision, 2);
  const auto bits = [&] {
    return std::to_string(precision) + " significant bits at bit offset " + std::to_string(bitOffset) + " of " +
           std::to_string(width);
  };
  if (type == kFixedPointClass) {
    if (bitOffset == 0 && (precision == width || (!isSigned() && precision < width))) return "";
    return std::string(isSigned() ? "signed" : "unsigned") + " integers of " + bits() + " not supported.";
  }
  for (const FloatLayout& ieee : kIeeeLayouts)
    if (dataSize() == ieee.size && bitOffset == 0 && precision == width &&
        readIntegerAt(kClassBits8, 1) == ieee.signLocation &&
        readIntegerAt(kExponentLocation, 1) == ieee.exponentLocation &&
        readIntegerAt(kExponentSize, 1) == ieee.exponentSize &&
        readIntegerAt(kMantissaLocation, 1) == ieee.mantissaLocation &&
        readIntegerAt(kMantissaSize, 1) == ieee.mantissaSize && readIntegerAt(kExponentBias, 4) == ieee.bias)
      return "";
  return "floating-point data of " + bits() + " other than IEEE half, single or double precision not supported.";
}
