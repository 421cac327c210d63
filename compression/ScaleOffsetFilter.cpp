// The scale-offset filter (id 6), which libhdf5 applies itself: each element less the chunk's
// minimum, packed in the fewest bits that hold the chunk's span; floating-point values first
// multiplied by 10^D and rounded (D-scale). libhdf5 writes twenty client data values (the scale
// type and factor, the chunk's element count, the datatype's class, size, sign and byte order,
// and the fill value); each chunk starts with 21 bytes: the number of bits per value (4 bytes,
// least significant first), the size of the minimum (1 byte) and the minimum (8 bytes, least
// significant first), then 8 bytes of zeros. The decoded elements are in the dataset's byte
// order, as libhdf5 hands them on.
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"
#include "compression/PackedBits.h"

namespace zorbel {
namespace {

// Client data values (libhdf5's H5Zscaleoffset.c).
constexpr size_t kScaleTypeIndex = 0;
constexpr size_t kScaleFactorIndex = 1;
constexpr size_t kElementsIndex = 2;
constexpr size_t kClassIndex = 3;
constexpr size_t kSizeIndex = 4;
constexpr size_t kOrderIndex = 6;  // (5, the sign, changes nothing: sums wrap alike)
constexpr size_t kFillDefinedIndex = 7;
constexpr size_t kFillIndex = 8;
constexpr size_t kClientValues = 20;
enum ScaleType : int32_t { kDecimalScale = 0, kExponentScale = 1, kIntegerScale = 2 };
enum Class : int32_t { kIntegerClass = 0, kFloatClass = 1 };

// The chunk's header.
constexpr size_t kHeaderSize = 21;
constexpr size_t kMinimumSizeOffset = 4;  // 1 byte
constexpr size_t kMinimumOffset = 5;      // up to 8 bytes

uint32_t loadLittleEndian32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::runtime_error damaged(const std::string& why) { return std::runtime_error("scale-offset chunk damaged: " + why); }

struct ScaleOffsetParameters {
  bool isFloat = false;
  size_t size = 0;
  bool bigEndian = false;
  uint64_t elements = 0;
  int32_t scaleFactor = 0;  // integers: bits per value (0: chosen per chunk); floats: D
  bool fillDefined = false;
  uint64_t fill = 0;  // the fill value's bits
};

class ScaleOffsetFilter final : public ChunkFilter {
 public:
  explicit ScaleOffsetFilter(const ScaleOffsetParameters& p) : p_(p) {}
  // A chunk of values all equal to its minimum is 21 bytes, whatever its size.
  uint64_t maxExpansion() const override { return UINT64_MAX; }

  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    // The room is the chunk's size, or more when another filter is undone after this one.
    if (p_.elements > dstSize / p_.size)
      throw std::runtime_error("scale-offset chunk of " + std::to_string(p_.elements) + " elements of " +
                               std::to_string(p_.size) + " bytes, room for " + std::to_string(dstSize));
    const size_t decodedSize = p_.elements * p_.size;
    const unsigned width = static_cast<unsigned>(8 * p_.size);
    // Integers stored at full width are not filtered at all.
    if (!p_.isFloat && p_.scaleFactor == static_cast<int32_t>(width)) {
      if (srcSize > dstSize)
        throw std::runtime_error("scale-offset chunk of " + std::to_string(srcSize) + " bytes, room for " +
                                 std::to_string(dstSize));
      if (srcSize != 0) std::memcpy(dst, src, srcSize);  // an empty chunk may have no bytes at all
      return srcSize;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(src);
    if (srcSize < kHeaderSize)
      throw damaged(std::to_string(srcSize) + " bytes, shorter than its " + std::to_string(kHeaderSize) +
                    "-byte header");
    const uint32_t bits = loadLittleEndian32(bytes);
    if (bits > width)
      throw damaged(std::to_string(bits) + " bits per value for elements of " + std::to_string(width) + " bits");
    uint64_t minimum = 0;
    const size_t minimumSize = bytes[kMinimumSizeOffset] < 8 ? bytes[kMinimumSizeOffset] : 8;
    for (size_t i = 0; i < minimumSize; ++i) minimum |= uint64_t{bytes[kMinimumOffset + i]} << (8 * i);
    const uint64_t needed = bits == width ? decodedSize : PackedBits::bytesFor(p_.elements, bits);
    if (srcSize - kHeaderSize < needed)
      throw damaged(std::to_string(srcSize) + " bytes where its " + std::to_string(p_.elements) + " values of " +
                    std::to_string(bits) + " bits need " + std::to_string(kHeaderSize + needed));
    const unsigned char* packed = bytes + kHeaderSize;
    if (bits == width) {
      // Stored whole, in the byte order of the machine that wrote it: little-endian here.
      if (srcSize != 0) std::memcpy(dst, packed, decodedSize);
      if (p_.bigEndian)
        withUnsignedOfSize(p_.size, [&](auto type) {
          using T = decltype(type);
          for (uint64_t i = 0; i < p_.elements; ++i) {
            T element;
            std::memcpy(&element, dst + i * sizeof(T), sizeof(T));
            storeAs<T>(element, true, dst + i * sizeof(T));
          }
        });
      return decodedSize;
    }
    if (p_.isFloat)
      decodeFloats(packed, bits, minimum, dst);
    else
      decodeIntegers(packed, bits, minimum, dst);
    return decodedSize;
  }

 private:
  void decodeIntegers(const unsigned char* packed, unsigned bits, uint64_t minimum, char* dst) const {
    const uint64_t fillMark = (uint64_t{1} << bits) - 1;  // bits < 64 here
    withUnsignedOfSize(p_.size, [&](auto type) {
      using T = decltype(type);
      PackedBits values(packed);
      for (uint64_t i = 0; i < p_.elements; ++i) {
        const uint64_t v = values.read(bits);
        // Sums wrap at the element's width, as libhdf5's do: storeAs keeps the low bytes.
        const uint64_t element = p_.fillDefined && v == fillMark ? p_.fill : v + minimum;
        storeAs<T>(element, p_.bigEndian, dst + i * sizeof(T));
      }
    });
  }

  // value / 10^D + minimum in the element's own precision, as libhdf5 computes it.
  template <typename Float, typename Scaled>
  void decodeFloatsAs(const unsigned char* packed, unsigned bits, uint64_t minimumBits, char* dst) const {
    Float minimum;
    Float fill;
    std::memcpy(&minimum, &minimumBits, sizeof minimum);  // the low bytes: little-endian here
    std::memcpy(&fill, &p_.fill, sizeof fill);
    const Float scale = sizeof(Float) == 4 ? static_cast<Float>(std::pow(10.0f, static_cast<float>(p_.scaleFactor)))
                                           : static_cast<Float>(std::pow(10.0, static_cast<double>(p_.scaleFactor)));
    const uint64_t fillMark = (uint64_t{1} << bits) - 1;
    PackedBits values(packed);
    for (uint64_t i = 0; i < p_.elements; ++i) {
      const uint64_t v = values.read(bits);
      const Float value = p_.fillDefined && v == fillMark
                              ? fill
                              : static_cast<Float>(static_cast<Float>(static_cast<Scaled>(v)) / scale + minimum);
      using Bits = std::conditional_t<sizeof(Float) == 4, uint32_t, uint64_t>;
      Bits valueBits;
      std::memcpy(&valueBits, &value, sizeof value);
      storeAs<Bits>(valueBits, p_.bigEndian, dst + i * sizeof(Float));
    }
  }

  void decodeFloats(const unsigned char* packed, unsigned bits, uint64_t minimum, char* dst) const {
    if (p_.size == 4)
      decodeFloatsAs<float, int32_t>(packed, bits, minimum, dst);
    else
      decodeFloatsAs<double, int64_t>(packed, bits, minimum, dst);
  }

  ScaleOffsetParameters p_;
};

}  // namespace

std::shared_ptr<const ChunkFilter> makeScaleOffsetFilter(const FilterEntry& entry) {
  if (entry.clientData.size() != kClientValues)
    return std::make_shared<RefusedFilter>("scale-offset filter with " + std::to_string(entry.clientData.size()) +
                                           " client data values instead of libhdf5's " + std::to_string(kClientValues));
  const auto value = [&](size_t k) { return entry.clientData[k]; };
  ScaleOffsetParameters p;
  p.isFloat = value(kClassIndex) == kFloatClass;
  p.size = static_cast<size_t>(static_cast<uint32_t>(value(kSizeIndex)));
  p.bigEndian = value(kOrderIndex) == 1;
  p.elements = static_cast<uint32_t>(value(kElementsIndex));
  p.scaleFactor = value(kScaleFactorIndex);
  p.fillDefined = value(kFillDefinedIndex) == 1;
  const int32_t scaleType = value(kScaleTypeIndex);
  if (value(kClassIndex) != kIntegerClass && !p.isFloat)
    return std::make_shared<RefusedFilter>("scale-offset filter of datatype class " +
                                           std::to_string(value(kClassIndex)) + " not supported.");
  const bool sizeFits =
      p.isFloat ? p.size == 4 || p.size == 8 : p.size == 1 || p.size == 2 || p.size == 4 || p.size == 8;
  if (!sizeFits)
    return std::make_shared<RefusedFilter>("scale-offset filter of " + std::to_string(p.size) +
                                           "-byte elements not supported.");
  if (p.isFloat && scaleType == kExponentScale)
    return std::make_shared<RefusedFilter>("scale-offset E-scale not supported (libhdf5 refuses it too).");
  if (scaleType != (p.isFloat ? kDecimalScale : kIntegerScale))
    return std::make_shared<RefusedFilter>("scale-offset scale type " + std::to_string(scaleType) + " for " +
                                           (p.isFloat ? "floating-point" : "integer") + " data not supported.");
  if (!p.isFloat) {
    if (p.scaleFactor < 0) p.scaleFactor = 0;  // libhdf5 chooses the bits per chunk then
    if (p.scaleFactor > static_cast<int32_t>(8 * p.size))
      return std::make_shared<RefusedFilter>("scale-offset filter with more bits per value than its elements hold");
  }
  // The fill value's bytes, least significant first, four to a client data value.
  for (size_t b = 0; b < p.size; ++b) {
    const auto word = static_cast<uint32_t>(value(kFillIndex + b / 4));
    p.fill |= uint64_t{word >> (8 * (b % 4)) & 0xff} << (8 * b);
  }
  return std::make_shared<ScaleOffsetFilter>(p);
}

}  // namespace zorbel
