// The seam between the filter pipeline and one filter's decoder: the entry a pipeline message
// states, the decoder's interface, and the pieces several filters share. To add a filter: one
// file XxxFilter.cpp with its ChunkFilter and factory, the factory declared and given one row in
// FilterTable.h and FilterTable.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "compression/ElementSink.h"

namespace zorbel {

// One entry of the pipeline as the file states it.
struct FilterEntry {
  uint16_t id = 0;
  std::vector<int32_t> clientData;
};

// The decoder of one filter.
class ChunkFilter {
 public:
  virtual ~ChunkFilter() = default;
  // Decodes srcSize bytes at src into dst, which has room for dstSize bytes; returns the
  // decoded size. Reads nothing outside src, writes nothing outside dst; throws
  // std::runtime_error for damaged input.
  virtual size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const = 0;
  // How many times its input the decoded bytes can be at most (a chunk claiming more is damaged).
  virtual uint64_t maxExpansion() const = 0;
  // Throws the refusal of a filter that cannot be undone; nothing for one that can.
  virtual void requireSupported() const {}
  // Hands the chunk to sink without a whole-chunk room of the caller's (block by block, or
  // into the sink's wholeRoom), as decodedSize bytes of elementSize-byte elements, once its
  // header and every block's stored length are found inside it; returns false, having written
  // nothing, when this filter cannot do that for this chunk. A block found damaged while it is
  // decoded throws after what came before it was delivered.
  virtual bool decodeInBlocks(const char* /*src*/, size_t /*srcSize*/, size_t /*decodedSize*/, size_t /*elementSize*/,
                              ElementSink& /*sink*/) const {
    return false;
  }
};

// Builds the decoder of one pipeline entry from its client data.
using FilterFactory = std::shared_ptr<const ChunkFilter> (*)(const FilterEntry&);

inline void requireDecodedSize(size_t decoded, size_t expected) {
  if (decoded != expected)
    throw std::runtime_error("chunk decoded to " + std::to_string(decoded) + " bytes instead of " +
                             std::to_string(expected));
}

// A filter named by the pipeline that cannot be undone: refused when a chunk needs it.
class RefusedFilter final : public ChunkFilter {
 public:
  explicit RefusedFilter(std::string reason) : reason_(std::move(reason)) {}
  size_t decode(const char*, size_t, char*, size_t) const override { throw std::runtime_error(reason_); }
  // Bounds nothing: a chunk that needs it is refused with the reason, not taken for damaged.
  uint64_t maxExpansion() const override { return UINT64_MAX; }
  void requireSupported() const override { throw std::runtime_error(reason_); }

 private:
  std::string reason_;
};

// The most a coding can expand its input, for the codings more than one filter uses: an LZ4
// sequence about 255-fold, a zstd RLE block of 4 bytes 128 KiB. A filter that only reorders
// or strips bytes does not expand its input.
constexpr uint64_t kLz4Expansion = 256;
constexpr uint64_t kZstdExpansion = 32768;
constexpr uint64_t kNoExpansion = 1;

// A filter whose decoder has the form decode(src, srcSize, dst, dstSize&) -> decoded size.
template <uint64_t (*Decode)(const char*, size_t, char*, size_t&), uint64_t Expansion>
class RoomFilter : public ChunkFilter {
 public:
  uint64_t maxExpansion() const override { return Expansion; }
  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    size_t decoded = dstSize;
    Decode(src, srcSize, dst, decoded);
    return decoded;
  }
};

// A filter whose decoder also takes the element size from the filter's client data.
template <auto Decode, uint64_t Expansion>
class ElementFilter : public ChunkFilter {
 public:
  explicit ElementFilter(size_t elementSize) : elementSize_(elementSize) {}
  uint64_t maxExpansion() const override { return Expansion; }
  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    size_t decoded = dstSize;
    Decode(src, srcSize, dst, decoded, elementSize_);
    return decoded;
  }

 protected:
  size_t elementSize_;
};

// Client data value k, or fallback when the pipeline gives fewer values.
inline int32_t clientValue(const FilterEntry& entry, size_t k, int32_t fallback) {
  return k < entry.clientData.size() ? entry.clientData[k] : fallback;
}

}  // namespace zorbel
