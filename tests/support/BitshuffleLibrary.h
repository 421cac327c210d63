// The real bitshuffle library as an oracle, for the decoder tests and the benchmark only.
// Debian ships it only inside its libhdf5 filter plugin libh5bshuf.so; it is dlopened here and
// never linked into the module. The function types follow bitshuffle's public header
// (bitshuffle.h): sizes are element counts, block sizes elements per block (0: the default).
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixture {

class BitshuffleLibrary {
 public:
  using CompressFn = int64_t (*)(const void* in, void* out, size_t size, size_t elemSize, size_t blockSize);
  using BoundFn = size_t (*)(size_t size, size_t elemSize, size_t blockSize);
  using TransposeFn = int64_t (*)(const void* in, void* out, size_t size, size_t elemSize);
  using DefaultBlockFn = size_t (*)(size_t elemSize);

  // The process-wide instance; throws when the plugin or one of its functions is missing, so a
  // missing oracle fails the test instead of skipping it.
  static const BitshuffleLibrary& get(const std::string& pluginDir) {
    static const BitshuffleLibrary library(pluginDir + "/libh5bshuf.so");
    return library;
  }

  CompressFn compressLz4 = nullptr;           // bshuf_compress_lz4: returns bytes written or < 0
  BoundFn compressLz4Bound = nullptr;         // bshuf_compress_lz4_bound
  CompressFn decompressLz4 = nullptr;         // bshuf_decompress_lz4: returns bytes consumed or < 0
  TransposeFn transBitElem = nullptr;         // bshuf_trans_bit_elem
  TransposeFn untransBitElem = nullptr;       // bshuf_untrans_bit_elem
  DefaultBlockFn defaultBlockSize = nullptr;  // bshuf_default_block_size

  // A chunk as the HDF5 bitshuffle filter stores it: the 12-byte header (T in bytes, then
  // headerBlockBytes, both big-endian) followed by bshuf_compress_lz4's output for blockElements
  // elements per block (0: the library's default).
  std::vector<char> chunk(const std::vector<char>& data, size_t elemSize, size_t blockElements,
                          uint32_t headerBlockBytes) const {
    const size_t n = data.size() / elemSize;
    std::vector<char> out(12 + compressLz4Bound(n, elemSize, blockElements));
    const uint64_t total = data.size();
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(total >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + static_cast<size_t>(i)] = static_cast<char>(headerBlockBytes >> (24 - 8 * i));
    const int64_t written = compressLz4(data.data(), out.data() + 12, n, elemSize, blockElements);
    if (written < 0) throw std::runtime_error("bshuf_compress_lz4 failed: " + std::to_string(written));
    out.resize(12 + static_cast<size_t>(written));
    return out;
  }
  // The header value the HDF5 filter writes: the block size in bytes actually used.
  uint32_t filterHeaderBlockBytes(size_t elemSize, size_t blockElements) const {
    const size_t elements = blockElements != 0 ? blockElements : defaultBlockSize(elemSize);
    return static_cast<uint32_t>(elements * elemSize);
  }

  BitshuffleLibrary(const BitshuffleLibrary&) = delete;
  BitshuffleLibrary& operator=(const BitshuffleLibrary&) = delete;

 private:
  explicit BitshuffleLibrary(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error("cannot load the bitshuffle oracle " + path + ": " + dlerror());
    compressLz4 = symbol<CompressFn>("bshuf_compress_lz4");
    compressLz4Bound = symbol<BoundFn>("bshuf_compress_lz4_bound");
    decompressLz4 = symbol<CompressFn>("bshuf_decompress_lz4");
    transBitElem = symbol<TransposeFn>("bshuf_trans_bit_elem");
    untransBitElem = symbol<TransposeFn>("bshuf_untrans_bit_elem");
    defaultBlockSize = symbol<DefaultBlockFn>("bshuf_default_block_size");
  }
  template <class Fn>
  Fn symbol(const char* name) const {
    void* address = dlsym(handle_, name);
    if (address == nullptr) throw std::runtime_error(std::string("bitshuffle oracle lacks ") + name);
    return reinterpret_cast<Fn>(address);
  }

  void* handle_ = nullptr;  // kept open for the life of the process
};

}  // namespace fixture
