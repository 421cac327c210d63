// The reference readers of the frame benchmark: libhdf5's ordinary read path, its direct chunk
// read, and the best decode the bitshuffle and LZ4 libraries offer for a chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// One series opened through libhdf5: the master file and every frame dataset (through the
// master's external links), all opened once before any measurement, as a reader that keeps
// its handles would. Not thread-safe: callers serialise every call (libhdf5 is one lock anyway).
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

 private:
  int64_t dataset(int frame, uint64_t& index) const;

  int64_t file_ = -1;
  std::vector<int64_t> datasets_;
  int framesPerFile_ = 0;
  size_t elementSize_ = 0;
  size_t pixels_ = 0;
  std::vector<int32_t> mask_;
};

// The best chunk decode the libraries offer for a bitshuffle+LZ4 chunk: a bounded block loop
// with LZ4_decompress_safe into a block-sized scratch and the bitshuffle library's
// bshuf_untrans_bit_elem (dlopened from Debian's filter plugin) from there into the frame.
// One per thread (the scratch is its own).
class LibraryDecoder {
 public:
  explicit LibraryDecoder(size_t elementSize);
  // Decodes the whole chunk (12-byte filter header included) into out, exactly outSize bytes.
  void decode(const char* chunk, size_t size, char* out, size_t outSize);

 private:
  size_t elementSize_;
  std::vector<char> scratch_;
};

}  // namespace bench
