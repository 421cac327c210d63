// The reference readers of the frame benchmark: libhdf5's ordinary read path, its direct chunk
// read, and the best decode the compression libraries (bitshuffle, LZ4, libdeflate, zstd) offer
// for a chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BenchSeries.h"
#include "compression/FilterPipeline.h"

struct libdeflate_decompressor;
struct ZSTD_DCtx_s;

namespace bench {

// One series opened through libhdf5: the master file and every frame dataset (through the
// master's external links), all opened once before any measurement, as a reader that keeps
// its handles would; with framesPerFile 0 the master's /entry/data/data holds every frame (a
// virtual master). Not thread-safe: callers serialise every call (libhdf5 is one lock anyway).
// Registers with libhdf5 a bitshuffle filter (32008) that also decodes the zstd mode, which
// Debian's plugin lacks: zstd-mode chunks by LibraryDecoder's block loop, the other modes by
// the plugin's own filter function. LibrarySeries calls it; calling it again is harmless.
void registerBitshuffleWithZstd();

class LibrarySeries {
 public:
  LibrarySeries(const std::string& master, int frames, int framesPerFile);
  ~LibrarySeries();
  LibrarySeries(const LibrarySeries&) = delete;
  LibrarySeries& operator=(const LibrarySeries&) = delete;

  size_t elementSize() const { return elementSize_; }
  size_t pixels() const { return pixels_; }
  // The pixel mask converted to override values (0, -1, -2), as the host module does.
  const std::vector<int32_t>& mask() const { return mask_; }

  // H5Dread of frame `frame` (from 0) as a one-frame hyperslab through the filter pipeline,
  // into out (pixels() * elementSize() bytes, native type = stored type).
  void readFrame(int frame, char* out) const;
  // H5Dread_chunk of the chunk of frame `frame`: its stored (compressed) bytes, grown as needed.
  // Returns the stored size; throws when the chunk skipped its filter.
  size_t readChunk(int frame, std::vector<char>& chunk) const;
  // The frames' filter pipeline as libhdf5 reports it (ids and client data), for zorbel's decoders.
  std::vector<zorbel::FilterEntry> filters() const;

 private:
  int64_t dataset(int frame, uint64_t& index) const;

  int64_t file_ = -1;
  std::vector<int64_t> datasets_;
  int framesPerFile_ = 0;
  size_t elementSize_ = 0;
  size_t pixels_ = 0;
  std::vector<int32_t> mask_;
};

// The best chunk decode the libraries offer, by codec. Bitshuffle+LZ4 and bitshuffle+zstd: a
// bounded block loop (LZ4_decompress_safe, or ZSTD_decompressDCtx) into a block-sized scratch
// and the bitshuffle library's bshuf_untrans_bit_elem (dlopened from Debian's filter plugin)
// from there into the frame. LZ4 alone: the HDF5 LZ4 filter's block loop. Deflate:
// libdeflate's zlib decoder, then for shuffle+deflate the byte-plane gather libhdf5's shuffle
// filter makes. Zstd: one ZSTD_decompressDCtx. Bzip2: libbz2's BZ2_bzBuffToBuffDecompress.
// Blosc: libblosc's blosc_decompress_ctx. Uncompressed: the chunk as it is. Szip, n-bit,
// scale-offset, zfp, LZO and JPEG have no decoder here outside libhdf5 (libsz and libzfp need the
// client data; libsz misses a stream cut short; LZO and JPEG go through the fixture writer's
// filters): their rows 3 and 4 are not measured. One per thread (the scratch and
// contexts are its own).
class LibraryDecoder {
 public:
  // Whether a library outside libhdf5 decodes the codec's chunks.
  static bool decodes(Codec codec);
  LibraryDecoder(Codec codec, size_t elementSize);
  ~LibraryDecoder();
  LibraryDecoder(const LibraryDecoder&) = delete;
  LibraryDecoder& operator=(const LibraryDecoder&) = delete;
  // Decodes the whole chunk (any filter header included) to exactly outSize bytes and returns
  // where they are: out, or the chunk itself when it is stored uncompressed.
  const char* decode(const char* chunk, size_t size, char* out, size_t outSize);

 private:
  void bitshuffleBlocks(const char* chunk, size_t size, char* out, size_t outSize);
  void lz4Blocks(const char* chunk, size_t size, char* out, size_t outSize);
  void inflate(const char* chunk, size_t size, char* out, size_t outSize);

  Codec codec_;
  size_t elementSize_;
  std::vector<char> scratch_;
  libdeflate_decompressor* inflater_ = nullptr;
  ZSTD_DCtx_s* zstd_ = nullptr;
};

}  // namespace bench
