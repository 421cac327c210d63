// The zfp filter (id 32013), as the H5Z-ZFP plugin writes it: its client data are a version
// word (the plugin's, the library's and its codec's) and then zfp's full header (magic, the
// field's type and dimensions, the compression mode: rate, precision, accuracy, reversible or
// expert), as a bit stream of 32-bit words; each chunk is the zfp stream of one chunk's field
// without a header. libzfp decodes it. Its bit stream reads whole 64-bit words and does not
// look where the stream ends, so the chunk is copied into zeroed room for the most any stream of
// that field and mode can take; a stream that reaches past the chunk's own bytes is damaged.
#include <zfp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"

namespace zorbel {
namespace {

constexpr size_t kVersionIndex = 0;
constexpr unsigned kCodecShift = 12;  // bits 12..15 of the version word: the writer's zfp codec
constexpr size_t kWordBytes = 8;      // libzfp's stream word

// Frees what libzfp allocated, in one place.
struct ZfpParts {
  ~ZfpParts() {
    if (field) zfp_field_free(field);
    if (stream) zfp_stream_close(stream);
    if (bits) stream_close(bits);
  }
  bitstream* bits = nullptr;
  zfp_stream* stream = nullptr;
  zfp_field* field = nullptr;
};

size_t typeSize(zfp_type type) {
  switch (type) {
    case zfp_type_int32:
    case zfp_type_float: return 4;
    case zfp_type_int64:
    case zfp_type_double: return 8;
    default: return 0;
  }
}

std::runtime_error damaged(const std::string& why) { return std::runtime_error("zfp chunk damaged: " + why); }

class ZfpFilter final : public ChunkFilter {
 public:
  ZfpFilter(uint64_t mode, uint64_t meta) : mode_(mode), meta_(meta) {}
  // A block of equal values in fixed-accuracy mode takes a few bits.
  uint64_t maxExpansion() const override { return UINT64_MAX; }

  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    ZfpParts parts;
    parts.field = zfp_field_alloc();
    parts.stream = zfp_stream_open(nullptr);
    if (!parts.field || !parts.stream) throw std::runtime_error("zfp: cannot allocate a decoder");
    zfp_field_set_metadata(parts.field, meta_);
    zfp_stream_set_mode(parts.stream, mode_);
    const size_t decoded = zfp_field_size(parts.field, nullptr) * typeSize(zfp_field_type(parts.field));
    // The room is the chunk's size, or more when another filter is undone after this one.
    if (decoded > dstSize)
      throw std::runtime_error("zfp chunk of " + std::to_string(decoded) + " bytes, room for " +
                               std::to_string(dstSize));
    const size_t most = zfp_stream_maximum_size(parts.stream, parts.field);
    const size_t words = (std::max(most, srcSize) + kWordBytes - 1) / kWordBytes + 2;
    std::vector<uint64_t> room(words, 0);
    if (srcSize != 0) std::memcpy(room.data(), src, srcSize);
    parts.bits = stream_open(room.data(), words * kWordBytes);
    if (!parts.bits) throw std::runtime_error("zfp: cannot open a bit stream");
    zfp_stream_set_bit_stream(parts.stream, parts.bits);
    zfp_stream_rewind(parts.stream);
    zfp_field_set_pointer(parts.field, dst);
    const size_t used = zfp_decompress(parts.stream, parts.field);
    if (used == 0) throw damaged("libzfp could not decode it");
    // Whole words: the last may reach up to 7 bytes past the stream's end.
    if (used > (srcSize + kWordBytes - 1) / kWordBytes * kWordBytes)
      throw damaged("its stream needs " + std::to_string(used) + " bytes, the chunk holds " + std::to_string(srcSize));
    return decoded;
  }

 private:
  uint64_t mode_;
  uint64_t meta_;
};

}  // namespace

std::shared_ptr<const ChunkFilter> makeZfpFilter(const FilterEntry& entry) {
  const std::vector<int32_t>& cd = entry.clientData;
  if (cd.size() < 2) return std::make_shared<RefusedFilter>("zfp filter without its header in its client data");
  const unsigned writerCodec = static_cast<uint32_t>(cd[kVersionIndex]) >> kCodecShift & 0xf;
  if (writerCodec > ZFP_CODEC)
    return std::make_shared<RefusedFilter>("zfp codec " + std::to_string(writerCodec) + " newer than libzfp's " +
                                           std::to_string(ZFP_CODEC) + ": not supported.");
  // The header's words as the file stores them (little-endian), in whole stream words.
  std::vector<uint64_t> header((4 * (cd.size() - 1) + kWordBytes - 1) / kWordBytes + 1, 0);
  for (size_t k = 1; k < cd.size(); ++k) {
    const auto word = static_cast<uint32_t>(cd[k]);
    unsigned char bytes[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                              static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
    std::memcpy(reinterpret_cast<unsigned char*>(header.data()) + 4 * (k - 1), bytes, 4);
  }
  ZfpParts parts;
  parts.bits = stream_open(header.data(), header.size() * kWordBytes);
  parts.stream = parts.bits ? zfp_stream_open(parts.bits) : nullptr;
  parts.field = zfp_field_alloc();
  if (!parts.stream || !parts.field) throw std::runtime_error("zfp: cannot allocate a header reader");
  if (zfp_read_header(parts.stream, parts.field, ZFP_HEADER_FULL) == 0)
    return std::make_shared<RefusedFilter>("zfp filter whose client data hold no zfp header it can read");
  if (typeSize(zfp_field_type(parts.field)) == 0)
    return std::make_shared<RefusedFilter>("zfp filter of a type other than 32- or 64-bit integers or floats");
  return std::make_shared<ZfpFilter>(zfp_stream_mode(parts.stream), zfp_field_metadata(parts.field));
}

}  // namespace zorbel
