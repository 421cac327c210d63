// The bzip2 filter (id 307): each chunk is one bzip2 stream.
#include <bzlib.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

#include "compression/ChunkFilter.h"
#include "compression/FilterTable.h"

namespace zorbel {
namespace {

class Bzip2Filter final : public ChunkFilter {
 public:
  // Runs of equal bytes are coded twice over (run lengths, then move-to-front runs): a few
  // dozen bytes hold megabytes.
  uint64_t maxExpansion() const override { return UINT64_MAX; }

  size_t decode(const char* src, size_t srcSize, char* dst, size_t dstSize) const override {
    if (srcSize > UINT_MAX || dstSize > UINT_MAX)
      throw std::runtime_error("bzip2 chunk of " + std::to_string(dstSize) + " bytes not supported (4 GiB at most)");
    unsigned decoded = static_cast<unsigned>(dstSize);
    // libbz2 takes a non-const source it never writes.
    const int status =
        BZ2_bzBuffToBuffDecompress(dst, &decoded, const_cast<char*>(src), static_cast<unsigned>(srcSize), 0, 0);
    if (status == BZ_OUTBUFF_FULL)
      throw std::runtime_error("bzip2 chunk damaged: it decodes to more than " + std::to_string(dstSize) + " bytes");
    if (status != BZ_OK) throw std::runtime_error("bzip2 chunk damaged: libbz2 error " + std::to_string(status));
    return decoded;
  }
};

}  // namespace

std::shared_ptr<const ChunkFilter> makeBzip2Filter(const FilterEntry&) { return std::make_shared<Bzip2Filter>(); }

}  // namespace zorbel
