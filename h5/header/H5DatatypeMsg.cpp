#include "h5/header/H5DatatypeMsg.h"

#include <stdexcept>

#include "h5/file/FormatErrors.h"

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
constexpr uint8_t kEnumeratedClass = 8;
constexpr uint64_t kEnumMemberCount = 1;     // 2 bytes: class bit field bits 0..15 (enumerated)
constexpr uint64_t kEnumBase = 8;            // the base type: a datatype message of its own
constexpr uint64_t kFixedPointMessage = 12;  // a fixed-point datatype message: 8 bytes and 4 of properties
constexpr uint64_t kMaxMemberName = 1024;    // bytes a member name may take, its null included
constexpr uint64_t kClassBits8 = 2;          // 1 byte: class bit field, bits 8..15 (floating point: sign location)
constexpr uint64_t kProperties = 8;          // where each class's properties start
// Bytes of the properties of the classes whose properties have a fixed size.
constexpr uint64_t kFixedPointProperties = 4, kFloatingPointProperties = 12, kTimeProperties = 2;
constexpr uint8_t kCompoundClass = 6;
constexpr uint64_t kCompoundMemberCount = 1;     // 2 bytes: class bit field bits 0..15 (compound)
constexpr uint64_t kCompoundV1ArrayFields = 28;  // version 1, after the offset: dimensionality (1),
                                                 // reserved (3), permutation (4), reserved (4), 4 sizes (4 each)
constexpr uint64_t kCompoundV1Dimensions = 12;   // where the 4 dimension sizes start in those fields
constexpr uint64_t kMaxCompoundV1Rank = 4;
constexpr uint8_t kArrayClass = 10;
constexpr uint64_t kArrayRank = 8;        // 1 byte: dimensionality
constexpr uint64_t kArrayV2Dims = 12;     // version 2: 3 reserved bytes, then 4 bytes per dimension,
                                          // then a 4-byte permutation index per dimension
constexpr uint64_t kArrayV3Dims = 9;      // version 3: 4 bytes per dimension, no permutation
constexpr uint64_t kOpaqueTagLength = 1;  // 1 byte: class bit field bits 0..7, the tag's padded length
constexpr uint8_t kTimeClass = 2, kStringClass = 3, kBitFieldClass = 4, kOpaqueClass = 5, kReferenceClass = 7,
                  kVariableLengthClass = 9;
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

std::string H5DatatypeMsg::nameAt(uint64_t& at) const {
  std::string name;
  for (uint64_t i = 0;; ++i) {
    if (i == kMaxMemberName) throwMalformed(kStructure, address(), "has a member name without its end");
    const char c = static_cast<char>(readIntegerAt(at + i, 1));
    if (c == '\0') {
      at += version() >= 3 ? i + 1 : (i + 1 + 7) / 8 * 8;
      return name;
    }
    name.push_back(c);
  }
}

bool H5DatatypeMsg::enumBaseIsBigEndian() const {
  if (typeId() != kEnumeratedClass)
    throw std::runtime_error("datatype class " + std::to_string(typeId()) + " is not an enumeration");
  return H5DatatypeMsg(file(), absolute(kEnumBase)).isBigEndian();
}

std::vector<std::pair<std::string, uint64_t>> H5DatatypeMsg::enumMembers() const {
  const bool bigEndian = enumBaseIsBigEndian();
  const H5DatatypeMsg base(file(), absolute(kEnumBase));
  const uint64_t size = base.dataSize();
  if (base.typeId() != kFixedPointClass || size == 0 || size > 8)
    throw std::runtime_error("enumeration of a base other than an integer of up to 8 bytes not supported.");
  const uint64_t count = readIntegerAt(kEnumMemberCount, 2);
  // Names are null-terminated, padded to 8 bytes before version 3.
  std::vector<std::string> names;
  uint64_t at = kEnumBase + kFixedPointMessage;
  for (uint64_t k = 0; k < count; ++k) names.push_back(nameAt(at));
  std::vector<std::pair<std::string, uint64_t>> members;
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t value = 0;
    for (uint64_t b = 0; b < size; ++b) {
      const uint64_t byte = readIntegerAt(at + k * size + b, 1);
      value |= byte << (8 * (bigEndian ? size - 1 - b : b));
    }
    members.emplace_back(std::move(names[k]), value);
  }
  return members;
}

uint64_t H5DatatypeMsg::messageSize() const { return messageSize(0); }

uint64_t H5DatatypeMsg::messageSize(int depth) const {
  if (depth > kMaxNesting)
    throw std::runtime_error("datatypes nested deeper than " + std::to_string(kMaxNesting) + " not supported.");
  switch (typeId()) {
    case kFixedPointClass:
    case kBitFieldClass: return kProperties + kFixedPointProperties;
    case kFloatingPointClass: return kProperties + kFloatingPointProperties;
    case kTimeClass: return kProperties + kTimeProperties;
    case kStringClass:
    case kReferenceClass: return kProperties;
    case kOpaqueClass: return kProperties + readIntegerAt(kOpaqueTagLength, 1);
    case kCompoundClass: {
      uint64_t end = kProperties;
      for (const CompoundMember& member : compoundMembers(depth))
        end = member.type.address() - address() + member.type.messageSize(depth + 1);
      return end;
    }
    case kEnumeratedClass: {
      const H5DatatypeMsg base(file(), absolute(kEnumBase));
      uint64_t at = kEnumBase + base.messageSize(depth + 1);
      const uint64_t count = readIntegerAt(kEnumMemberCount, 2);
      for (uint64_t k = 0; k < count; ++k) nameAt(at);
      return at + count * base.dataSize();
    }
    case kVariableLengthClass: return kProperties + H5DatatypeMsg(file(), absolute(kProperties)).messageSize(depth + 1);
    case kArrayClass: return arrayBaseAt() + arrayBase().messageSize(depth + 1);
    default: throw std::runtime_error("datatype class " + std::to_string(typeId()) + " not supported.");
  }
}

std::vector<H5DatatypeMsg::CompoundMember> H5DatatypeMsg::compoundMembers() const { return compoundMembers(0); }

std::vector<H5DatatypeMsg::CompoundMember> H5DatatypeMsg::compoundMembers(int depth) const {
  if (typeId() != kCompoundClass)
    throw std::runtime_error("datatype class " + std::to_string(typeId()) + " is not a compound");
  const uint8_t v = version();
  if (v < 1 || v > 3) throwUnsupportedVersion("compound datatype", v);
  // Version 3 stores each offset in as few bytes as the element's size needs.
  uint64_t offsetBytes = 4;
  if (v == 3) {
    offsetBytes = 1;
    while (offsetBytes < 4 && (uint64_t{dataSize()} >> (8 * offsetBytes)) != 0) ++offsetBytes;
  }
  const uint64_t count = readIntegerAt(kCompoundMemberCount, 2);
  std::vector<CompoundMember> members;
  uint64_t at = kProperties;
  for (uint64_t k = 0; k < count; ++k) {
    std::string name = nameAt(at);
    const uint64_t memberOffset = readIntegerAt(at, offsetBytes);
    at += offsetBytes;
    std::vector<uint64_t> dims;
    if (v == 1) {
      const uint64_t rank = readIntegerAt(at, 1);
      if (rank > kMaxCompoundV1Rank)
        throwMalformed(kStructure, address(), "has a member of " + std::to_string(rank) + " dimensions, at most 4");
      for (uint64_t d = 0; d < rank; ++d) dims.push_back(readIntegerAt(at + kCompoundV1Dimensions + 4 * d, 4));
      at += kCompoundV1ArrayFields;
    }
    H5DatatypeMsg type(file(), absolute(at));
    at += type.messageSize(depth + 1);
    members.push_back({std::move(name), memberOffset, std::move(dims), std::move(type)});
  }
  return members;
}

uint64_t H5DatatypeMsg::arrayBaseAt() const {
  if (typeId() != kArrayClass)
    throw std::runtime_error("datatype class " + std::to_string(typeId()) + " is not an array");
  const uint64_t rank = readIntegerAt(kArrayRank, 1);
  switch (version()) {
    case 2: return kArrayV2Dims + 8 * rank;
    case 3: return kArrayV3Dims + 4 * rank;
    default: throwUnsupportedVersion("array datatype", version());
  }
}

std::vector<uint64_t> H5DatatypeMsg::arrayDims() const {
  arrayBaseAt();  // refuses another class or version
  const uint64_t first = version() == 2 ? kArrayV2Dims : kArrayV3Dims;
  const uint64_t rank = readIntegerAt(kArrayRank, 1);
  std::vector<uint64_t> dims;
  for (uint64_t d = 0; d < rank; ++d) dims.push_back(readIntegerAt(first + 4 * d, 4));
  return dims;
}

H5DatatypeMsg H5DatatypeMsg::arrayBase() const { return H5DatatypeMsg(file(), absolute(arrayBaseAt())); }
