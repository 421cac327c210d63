#include "h5/header/H5DatatypeMsg.h"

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
