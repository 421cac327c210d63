// The n-bit filter (id 5), which libhdf5 applies itself: of each element only its significant
// bits (the datatype's precision, from its bit offset) are stored, packed most significant bit
// first. libhdf5 writes the datatype into the client data: the number of values, whether the
// chunk was left as it is, the chunk's element count, then the type (class 1, an atomic
// number: size, byte order, precision, offset). The decoded elements are in the dataset's byte
// order with every bit outside the precision zero, as libhdf5 hands them on.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"
#include "compression/PackedBits.h"

namespace zorbel {
namespace {

// Client data values (libhdf5's H5Znbit.c).
constexpr size_t kLeftAsItIsIndex = 1;
constexpr size_t kElementsIndex = 2;
constexpr size_t kClassIndex = 3;
constexpr size_t kSizeIndex = 4;
constexpr size_t kOrderIndex = 5;
constexpr size_t kPrecisionIndex = 6;
constexpr size_t kOffsetIndex = 7;
constexpr size_t kAtomicValues = 8;
enum TypeClass : int32_t { kAtomic = 1, kArray = 2, kCompound = 3, kNoOp = 4 };

class NbitFilter final : public ChunkFilter {
 public:
  NbitFilter(uint64_t elements, size_t size, bool bigEndian, unsigned precision, unsigned offset)
      : elements_(elements), size_(size), bigEndian_(bigEndian), precision_(precision), offset_(offset) {}
  // Values of one significant bit in elements of 8 bytes.
  uint64_t maxExpansion() const override { return 64; }

  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    // The room is the chunk's size, or more when another filter is undone after this one.
    if (elements_ > dstSize / size_)
      throw std::runtime_error("n-bit chunk of " + std::to_string(elements_) + " elements of " + std::to_string(size_) +
                               " bytes, room for " + std::to_string(dstSize));
    const uint64_t needed = PackedBits::bytesFor(elements_, precision_);
    if (srcSize < needed)
      throw std::runtime_error("n-bit chunk damaged: " + std::to_string(srcSize) + " bytes where its " +
                               std::to_string(elements_) + " values of " + std::to_string(precision_) + " bits need " +
                               std::to_string(needed));
    withUnsignedOfSize(size_, [&](auto type) {
      using T = decltype(type);
      PackedBits values(reinterpret_cast<const unsigned char*>(src));
      for (uint64_t i = 0; i < elements_; ++i)
        storeAs<T>(values.read(precision_) << offset_, bigEndian_, dst + i * sizeof(T));
    });
    return elements_ * size_;
  }

 private:
  uint64_t elements_;
  size_t size_;
  bool bigEndian_;
  unsigned precision_;
  unsigned offset_;
};

// A chunk libhdf5 left as it was (the type has no padding bits to drop).
class StoredAsItIs final : public ChunkFilter {
 public:
  uint64_t maxExpansion() const override { return kNoExpansion; }
  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    if (srcSize > dstSize)
      throw std::runtime_error("n-bit chunk of " + std::to_string(srcSize) + " bytes, room for " +
                               std::to_string(dstSize));
    if (srcSize != 0) std::memcpy(dst, src, srcSize);  // an empty chunk may have no bytes at all
    return srcSize;
  }
};

}  // namespace

std::shared_ptr<const ChunkFilter> makeNbitFilter(const FilterEntry& entry) {
  const std::vector<int32_t>& cd = entry.clientData;
  if (cd.size() > kLeftAsItIsIndex && cd[kLeftAsItIsIndex] != 0) return std::make_shared<StoredAsItIs>();
  if (cd.size() <= kClassIndex)
    return std::make_shared<RefusedFilter>("n-bit filter without its datatype in its client data");
  switch (cd[kClassIndex]) {
    case kAtomic: break;
    case kArray:
    case kCompound:
    case kNoOp:
      return std::make_shared<RefusedFilter>(
          "n-bit filter of arrays, compounds or opaque data not supported "
          "(the module reads n-bit numbers).");
    default:
      return std::make_shared<RefusedFilter>("n-bit filter with datatype class " + std::to_string(cd[kClassIndex]) +
                                             " in its client data");
  }
  if (cd.size() < kAtomicValues)
    return std::make_shared<RefusedFilter>("n-bit filter with " + std::to_string(cd.size()) +
                                           " client data values for a number, which needs " +
                                           std::to_string(kAtomicValues));
  const auto size = static_cast<uint32_t>(cd[kSizeIndex]);
  const auto precision = static_cast<uint32_t>(cd[kPrecisionIndex]);
  const auto offset = static_cast<uint32_t>(cd[kOffsetIndex]);
  if ((size != 1 && size != 2 && size != 4 && size != 8) || precision == 0 || precision > 8 * size ||
      offset > 8 * size - precision)
    return std::make_shared<RefusedFilter>("n-bit filter with size " + std::to_string(size) + ", precision " +
                                           std::to_string(precision) + " and offset " + std::to_string(offset) +
                                           " not supported.");
  return std::make_shared<NbitFilter>(static_cast<uint32_t>(cd[kElementsIndex]), size, cd[kOrderIndex] == 1, precision,
                                      offset);
}

}  // namespace zorbel
