// The LZO filter (id 305), as PyTables writes it: each chunk is one LZO1X stream; writers built
// with its checksum option append the Adler-32 of the decoded bytes (4 bytes, in the writer's
// byte order: little-endian here). Decoded with liblzo2's bounded decoder.
#include <lzo/lzo1x.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"

namespace zorbel {
namespace {

constexpr size_t kChecksumSize = 4;

// liblzo2 checks once that it was built for this ABI.
void requireLzo() {
  static std::once_flag once;
  static int status = LZO_E_OK;
  std::call_once(once, [] { status = lzo_init(); });
  if (status != LZO_E_OK) throw std::runtime_error("liblzo2 refuses to start (error " + std::to_string(status) + ")");
}

std::runtime_error damaged(const std::string& why) { return std::runtime_error("LZO chunk damaged: " + why); }

class LzoFilter final : public ChunkFilter {
 public:
  // A run of one byte: about 255 bytes per byte of stream.
  uint64_t maxExpansion() const override { return 256; }

  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    requireLzo();
    lzo_uint decoded = dstSize;
    const auto* in = reinterpret_cast<const unsigned char*>(src);
    const int status = lzo1x_decompress_safe(in, srcSize, reinterpret_cast<unsigned char*>(dst), &decoded, nullptr);
    if (status == LZO_E_INPUT_NOT_CONSUMED) {
      // The stream ended before the chunk: only a checksum may follow it, and must match.
      if (srcSize < kChecksumSize) throw damaged("its stream ends early");
      const lzo_uint streamEnd = srcSize - kChecksumSize;
      lzo_uint again = dstSize;
      if (lzo1x_decompress_safe(in, streamEnd, reinterpret_cast<unsigned char*>(dst), &again, nullptr) != LZO_E_OK)
        throw damaged(std::to_string(srcSize - streamEnd) + " bytes after its stream are not its checksum");
      const lzo_uint32_t sum =
          lzo_adler32(lzo_adler32(0, nullptr, 0), reinterpret_cast<const unsigned char*>(dst), again);
      uint32_t stored = 0;
      std::memcpy(&stored, src + streamEnd, kChecksumSize);
      if (stored != sum) throw damaged("checksum mismatch");
      return again;
    }
    if (status == LZO_E_OUTPUT_OVERRUN) throw damaged("it decodes to more than " + std::to_string(dstSize) + " bytes");
    if (status != LZO_E_OK) throw damaged("liblzo2 error " + std::to_string(status));
    return decoded;
  }
};

}  // namespace

std::shared_ptr<const ChunkFilter> makeLzoFilter(const FilterEntry&) { return std::make_shared<LzoFilter>(); }

}  // namespace zorbel
