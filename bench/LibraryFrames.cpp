/*
 * Reads a series through libhdf5 and decodes its chunks with the codecs' own libraries, as a
 * reference for the benchmark. LibrarySeries opens the master, its frame datasets and the pixel
 * mask. From there a frame takes one of two ways: readFrame lets libhdf5 read and decode it, while
 * readChunk fetches the stored bytes for a LibraryDecoder to decode outside libhdf5. The ways meet
 * in the registered bitshuffle filter, where libhdf5 calls back into a LibraryDecoder for zstd
 * chunks. The filters must be registered before frames are read. Errors are thrown as exceptions,
 * except in that callback, which returns 0.
 */
#include "LibraryFrames.h"

#include <blosc.h>
#include <bzlib.h>
#include <dlfcn.h>
#include <hdf5.h>
#include <libdeflate.h>
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "FrameConversion.h"
#include "plugin/SeriesLayout.h"
#include "support/BitshuffleLibrary.h"
#include "support/H5Handle.h"
#include "support/H5Writer.h"

namespace bench {

namespace {

using zorbel::series::kPixelMaskPath;

// Bitshuffle chunk as the HDF5 filter stores it (bitshuffle's published format): a 12-byte
// header, then blocks of a 4-byte big-endian length and one LZ4 block each, then the last
// (elements mod 8) elements stored plain.
constexpr size_t kTotalSizeField = 0;  // u64 big-endian: decoded bytes
constexpr size_t kBlockSizeField = 8;  // u32 big-endian: bytes per block
// The two fields above, 8 + 4 bytes. lz4Blocks reads a header of the same layout.
constexpr size_t kChunkHeaderSize = 12;
constexpr size_t kBlockLengthSize = 4;  // u32 big-endian before each block

// The bytes 00 00 20 00 give 8192. The cast matters where char is signed: a byte of 0x80 or more
// would otherwise be sign-extended and set all higher bits. The caller makes sure that `bytes`
// bytes, at most 8, can be read.
uint64_t bigEndian(const char* p, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

// Hands a valid identifier back, so that a libhdf5 call can be wrapped where its result is used;
// libhdf5 reports failure by a negative one.
hid_t checkedId(hid_t id, const char* call, const std::string& what) {
  if (id < 0) throw std::runtime_error(std::string(call) + " failed for " + what);
  return id;
}
void checked(herr_t status, const char* call, const std::string& what) {
  if (status < 0) throw std::runtime_error(std::string(call) + " failed for " + what);
}

const fixture::BitshuffleLibrary& bitshuffle() { return fixture::BitshuffleLibrary::get(ZORBEL_HDF5_PLUGIN_DIR); }

// The bitshuffle filter's client data: element size, then the compression mode (3: zstd).
constexpr H5Z_filter_t kBitshuffleFilterId = 32008;
constexpr size_t kBitshuffleElementSizeIndex = 2;
constexpr size_t kBitshuffleModeIndex = 4;
constexpr unsigned kBitshuffleZstdMode = 3;

// Debian's bitshuffle filter function (bshuf_h5_filter of its plugin), for the modes it has.
H5Z_func_t bitshufflePluginFilter() {
  // Looked up once. If the lambda throws, the static stays uninitialised and the next call tries
  // again. The plugin is never closed, since the function pointer must stay valid.
  static const H5Z_func_t filter = [] {
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a read; RTLD_LOCAL
    // keeps the plugin's symbols from serving other libraries.
    void* plugin = dlopen(ZORBEL_HDF5_PLUGIN_DIR "/libh5bshuf.so", RTLD_NOW | RTLD_LOCAL);
    void* function = plugin == nullptr ? nullptr : dlsym(plugin, "bshuf_h5_filter");
    if (function == nullptr) throw std::runtime_error("the bitshuffle filter plugin lacks bshuf_h5_filter");
    return reinterpret_cast<H5Z_func_t>(function);
  }();
  return filter;
}

// The bitshuffle filter as a build of its plugin with zstd would run in libhdf5: zstd-mode
// chunks decoded as bitshuffle's own bshuf_decompress_zstd does (each block with zstd, then the
// library's inverse transform), every other mode and every encode by Debian's plugin. libhdf5
// owns the buffers: they are swapped, never freed here twice.
size_t bitshuffleWithZstd(unsigned flags, size_t valueCount, const unsigned values[], size_t bytes, size_t* bufferSize,
                          void** buffer) {
  // The reverse flag marks decoding. The count is tested before values[4] is read, so a chunk
  // whose client data has no mode goes to the plugin.
  const bool zstdDecode = (flags & H5Z_FLAG_REVERSE) != 0 && valueCount > kBitshuffleModeIndex &&
                          values[kBitshuffleModeIndex] == kBitshuffleZstdMode;
  if (!zstdDecode) return bitshufflePluginFilter()(flags, valueCount, values, bytes, bufferSize, buffer);
  const size_t e = values[kBitshuffleElementSizeIndex];
  // For libhdf5 a filter result of 0 means failure.
  if (bytes < kChunkHeaderSize || e == 0) return 0;
  const auto total = static_cast<size_t>(bigEndian(static_cast<const char*>(*buffer) + kTotalSizeField, 8));
  // libhdf5 frees this buffer later, so it has to come from libhdf5's own allocator.
  void* out = H5allocate_memory(total, false);
  if (out == nullptr) return 0;
  // An exception must not pass through the C frames of libhdf5, so it is turned into a result of 0
  // below.
  try {
    // libhdf5 runs one filter at a time (its global lock): one decoder serves every call.
    static std::unique_ptr<LibraryDecoder> decoder;
    // The decoder is kept between calls to save its zstd context and scratch space, and replaced
    // only when the element size changes.
    static size_t decoderElementSize = 0;
    if (!decoder || decoderElementSize != e) {
      decoder = std::make_unique<LibraryDecoder>(Codec::BitshuffleZstd, e);
      decoderElementSize = e;
    }
    decoder->decode(static_cast<const char*>(*buffer), bytes, static_cast<char*>(out), total);
  } catch (const std::exception&) {
    H5free_memory(out);
    return 0;
  }
  // The input is released only after decoding has succeeded; on the failure paths above, *buffer
  // still belongs to libhdf5 unchanged.
  H5free_memory(*buffer);
  *buffer = out;
  *bufferSize = total;
  return total;
}

}  // namespace

void registerBitshuffleWithZstd() {
  // The two ones say that the filter can encode and decode. libhdf5 looks among registered filters
  // before it searches its plugin folder, so this one is used in place of the plugin on disk.
  static const H5Z_class2_t filterClass = {
      H5Z_CLASS_T_VERS, kBitshuffleFilterId, 1, 1, "bitshuffle with zstd (bench)", nullptr,
      nullptr,          bitshuffleWithZstd};
  bitshufflePluginFilter();  // refused here, before any read, when the plugin is missing
  checked(H5Zregister(&filterClass), "H5Zregister", "bitshuffle with zstd");
}

// A framesPerFile of 0 selects the virtual master with its single dataset; a positive value
// selects the linked master with one dataset per data file.
LibrarySeries::LibrarySeries(const std::string& master, int frames, int framesPerFile) : framesPerFile_(framesPerFile) {
  { fixture::detail::Libhdf5Lock prepare; }  // plugin folder and quiet errors, once
  fixture::registerZstdFilter(master);       // zstd (32015) as libhdf5 would run it through a plugin
  fixture::registerLzoFilter(master);        // LZO (305) and JPEG (32019) likewise
  fixture::registerJpegFilter(master);
  registerBitshuffleWithZstd();  // bitshuffle (32008) with its zstd mode too
  file_ = checkedId(H5Fopen(master.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "H5Fopen", master);
  if (framesPerFile == 0) {
    datasets_.push_back(
        checkedId(H5Dopen2(file_, zorbel::series::kFramesPath, H5P_DEFAULT), "H5Dopen2", zorbel::series::kFramesPath));
    // Lets dataset() use the same division for both masters: with 1000 frames, frame 250 is index
    // 250 of dataset 0 here, and index 50 of dataset 2 when linked at 100 per file.
    framesPerFile_ = frames;
  }
  // Tests the parameter and not the member, which was just changed for the virtual case; that case
  // must skip this loop.
  for (int first = 0, number = 1; framesPerFile > 0 && first < frames; first += framesPerFile, ++number) {
    const std::string path = zorbel::series::frameDatasetPath(static_cast<uint64_t>(number));
    datasets_.push_back(checkedId(H5Dopen2(file_, path.c_str(), H5P_DEFAULT), "H5Dopen2", path));
  }
  // The first dataset stands for all of them. `frames` must be positive for a linked master, or
  // there is no first one.
  const hid_t type = checkedId(H5Dget_type(datasets_.front()), "H5Dget_type", "frames");
  elementSize_ = H5Tget_size(type);
  H5Tclose(type);

  const hid_t maskSet = checkedId(H5Dopen2(file_, kPixelMaskPath, H5P_DEFAULT), "H5Dopen2", kPixelMaskPath);
  const hid_t space = checkedId(H5Dget_space(maskSet), "H5Dget_space", kPixelMaskPath);
  hsize_t dims[2] = {0, 0};
  // The rank is checked first because the next call writes one entry per dimension, and dims has
  // room for two.
  if (H5Sget_simple_extent_ndims(space) != 2) throw std::runtime_error("pixel mask is not two-dimensional");
  H5Sget_simple_extent_dims(space, dims, nullptr);
  H5Sclose(space);
  pixels_ = static_cast<size_t>(dims[0] * dims[1]);
  std::vector<uint32_t> stored(pixels_);
  // libhdf5 converts the stored integer type to 32 bits while reading.
  checked(H5Dread(maskSet, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, stored.data()), "H5Dread", kPixelMaskPath);
  H5Dclose(maskSet);
  mask_.resize(pixels_);
  // The override is worked out once per pixel here, so that reading a frame does not have to
  // interpret the stored flags again.
  for (size_t i = 0; i < pixels_; ++i) mask_[i] = maskOverride(stored[i]);
}

LibrarySeries::~LibrarySeries() {
  // The datasets go first, since libhdf5 keeps a file open as long as objects in it are.
  for (const hid_t dataset : datasets_) H5Dclose(dataset);
  if (file_ >= 0) H5Fclose(file_);
}

int64_t LibrarySeries::dataset(int frame, uint64_t& index) const {
  const auto file = static_cast<size_t>(frame / framesPerFile_);
  // The sign needs its own test: -1 / 100 rounds to 0 and would pass as a frame of the first file.
  if (frame < 0 || file >= datasets_.size()) throw std::out_of_range("frame outside the series");
  index = static_cast<uint64_t>(frame % framesPerFile_);
  return datasets_[file];
}

// `out` must hold one whole frame in the stored element size. On a virtual master libhdf5 also
// finds the data file that the frame lies in.
void LibrarySeries::readFrame(int frame, char* out) const {
  uint64_t index = 0;
  const hid_t set = dataset(frame, index);
  const hid_t fileSpace = checkedId(H5Dget_space(set), "H5Dget_space", "frames");
  hsize_t dims[3] = {0, 0, 0};
  H5Sget_simple_extent_dims(fileSpace, dims, nullptr);
  // One frame in full width and height. The memory space below has the same shape, so the pixels
  // land in `out` without gaps.
  const hsize_t start[3] = {index, 0, 0}, count[3] = {1, dims[1], dims[2]};
  checked(H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start, nullptr, count, nullptr), "H5Sselect_hyperslab",
          "frames");
  const hid_t memorySpace = checkedId(H5Screate_simple(3, count, nullptr), "H5Screate_simple", "frame");
  // Same width as the stored pixels, so nothing is widened; conversion to the host's type is left
  // to the caller.
  const hid_t memoryType = elementSize_ == 4   ? H5T_NATIVE_UINT32
                           : elementSize_ == 2 ? H5T_NATIVE_UINT16
                                               : H5T_NATIVE_UINT8;
  // The status is checked only after both spaces are closed, so that a failed read does not leak
  // them.
  const herr_t status = H5Dread(set, memoryType, memorySpace, fileSpace, H5P_DEFAULT, out);
  H5Sclose(memorySpace);
  H5Sclose(fileSpace);
  checked(status, "H5Dread", "frame " + std::to_string(frame));
}

// Expects each chunk to hold exactly one frame, so the frame's index is the chunk's offset. A
// virtual dataset has no chunks of its own: this needs a series opened with a positive
// framesPerFile.
size_t LibrarySeries::readChunk(int frame, std::vector<char>& chunk) const {
  uint64_t index = 0;
  const hid_t set = dataset(frame, index);
  const hsize_t offset[3] = {index, 0, 0};
  hsize_t stored = 0;
  checked(H5Dget_chunk_storage_size(set, offset, &stored), "H5Dget_chunk_storage_size",
          "frame " + std::to_string(frame));
  // The buffer only grows, to save allocations over many frames. The chunk's length is therefore
  // the returned value and not chunk.size().
  if (chunk.size() < stored) chunk.resize(static_cast<size_t>(stored));
  uint32_t filterMask = 0;
  checked(H5Dread_chunk(set, H5P_DEFAULT, offset, &filterMask, chunk.data()), "H5Dread_chunk",
          "frame " + std::to_string(frame));
  // A set bit means that the filter at that position was left out for this chunk, while the
  // decoders assume that the whole pipeline was applied.
  if (filterMask != 0) throw std::runtime_error("chunk of frame " + std::to_string(frame) + " skipped its filter");
  return static_cast<size_t>(stored);
}

// Lists the filters in pipeline order, taken from the first dataset on behalf of all.
std::vector<zorbel::FilterEntry> LibrarySeries::filters() const {
  const hid_t plist = checkedId(H5Dget_create_plist(datasets_.front()), "H5Dget_create_plist", "frames");
  std::vector<zorbel::FilterEntry> entries;
  const int count = H5Pget_nfilters(plist);
  for (int k = 0; k < count; ++k) {
    unsigned flags = 0, values[16] = {};
    size_t valueCount = 16;
    const H5Z_filter_t id = H5Pget_filter2(plist, unsigned(k), &flags, &valueCount, values, 0, nullptr, nullptr);
    // The list is closed by hand before the throw, as a plain identifier has no destructor.
    if (id < 0) {
      H5Pclose(plist);
      throw std::runtime_error("H5Pget_filter2 failed for the frames");
    }
    zorbel::FilterEntry entry{static_cast<uint16_t>(id), {}};
    for (size_t v = 0; v < valueCount; ++v) entry.clientData.push_back(static_cast<int32_t>(values[v]));
    entries.push_back(entry);
  }
  H5Pclose(plist);
  return entries;
}

// Only the context that the codec needs is created; the other pointer stays null.
LibraryDecoder::LibraryDecoder(Codec codec, size_t elementSize) : codec_(codec), elementSize_(elementSize) {
  if (codec == Codec::Deflate || codec == Codec::ShuffleDeflate) inflater_ = libdeflate_alloc_decompressor();
  if (codec == Codec::Zstd || codec == Codec::BitshuffleZstd) zstd_ = ZSTD_createDCtx();
  if ((inflater_ == nullptr && codec == Codec::Deflate) || (zstd_ == nullptr && codec == Codec::Zstd))
    throw std::runtime_error("cannot allocate a decoder");
}

LibraryDecoder::~LibraryDecoder() {
  if (inflater_ != nullptr) libdeflate_free_decompressor(inflater_);
  // zstd accepts a null context here, so this call needs no test.
  ZSTD_freeDCtx(zstd_);
}

// Use the returned pointer and not `out`: for Codec::None it is the chunk itself, uncopied, and
// valid only as long as the chunk is. Scratch space and contexts are reused from call to call, so
// each thread needs its own decoder.
const char* LibraryDecoder::decode(const char* chunk, size_t size, char* out, size_t outSize) {
  switch (codec_) {
    case Codec::None:
      if (size != outSize) throw std::runtime_error("uncompressed chunk of an unexpected size");
      return chunk;
    case Codec::BitshuffleLz4:
    case Codec::BitshuffleZstd: bitshuffleBlocks(chunk, size, out, outSize); return out;
    case Codec::Lz4: lz4Blocks(chunk, size, out, outSize); return out;
    case Codec::Deflate: inflate(chunk, size, out, outSize); return out;
    case Codec::ShuffleDeflate: {
      // Shuffle stores byte b of every element as plane b; gather each element's bytes back.
      if (scratch_.size() < outSize) scratch_.resize(outSize);
      inflate(chunk, size, scratch_.data(), outSize);
      // With e = 2 and n = 3 the planes a0 b0 c0 a1 b1 c1 become a0 a1 b0 b1 c0 c1.
      const size_t e = elementSize_, n = outSize / e;
      for (size_t b = 0; b < e; ++b) {
        const char* plane = scratch_.data() + b * n;
        for (size_t i = 0; i < n; ++i) out[i * e + b] = plane[i];
      }
      return out;
    }
    case Codec::Zstd: {
      const size_t got = ZSTD_decompressDCtx(zstd_, out, outSize, chunk, size);
      if (ZSTD_isError(got) || got != outSize) throw std::runtime_error("zstd chunk does not decode to the frame");
      return out;
    }
    case Codec::Bzip2: {
      // Goes in as the room in `out` and comes back as the number of bytes written, hence the
      // comparison afterwards. The cast of the chunk only satisfies bzip2's signature, which takes
      // a non-const source.
      unsigned got = static_cast<unsigned>(outSize);
      if (BZ2_bzBuffToBuffDecompress(out, &got, const_cast<char*>(chunk), static_cast<unsigned>(size), 0, 0) != BZ_OK ||
          got != outSize)
        throw std::runtime_error("bzip2 chunk does not decode to the frame");
      return out;
    }
    case Codec::Blosc:
      // The _ctx variant works without blosc's global state; the last argument asks for one
      // thread.
      if (blosc_decompress_ctx(chunk, out, outSize, 1) != static_cast<int>(outSize))
        throw std::runtime_error("blosc chunk does not decode to the frame");
      return out;
    case Codec::Szip:
    case Codec::Nbit:
    case Codec::ScaleOffset:
    case Codec::Zfp:
    case Codec::Lzo:
    case Codec::Jpeg: break;
  }
  throw std::logic_error(std::string("no library outside libhdf5 decodes ") + codecName(codec_));
}

// Has to agree with the switch in decode: a codec refused here ends there in the logic_error.
bool LibraryDecoder::decodes(Codec codec) {
  return codec != Codec::Szip && codec != Codec::Nbit && codec != Codec::ScaleOffset && codec != Codec::Zfp &&
         codec != Codec::Lzo && codec != Codec::Jpeg;
}

// Expects a zlib stream and needs inflater_, which exists for the two deflate codecs only. A
// stream that ends short of a full frame is an error as well.
void LibraryDecoder::inflate(const char* chunk, size_t size, char* out, size_t outSize) {
  size_t got = 0;
  if (libdeflate_zlib_decompress(inflater_, chunk, size, out, outSize, &got) != LIBDEFLATE_SUCCESS || got != outSize)
    throw std::runtime_error("deflate chunk does not decode to the frame");
}

// The HDF5 LZ4 filter's chunk: u64 decoded bytes, u32 block bytes, then per block its u32
// length and the block, stored plain when the length is the block's decoded size.
void LibraryDecoder::lz4Blocks(const char* chunk, size_t size, char* out, size_t outSize) {
  if (size < kChunkHeaderSize) throw std::runtime_error("LZ4 chunk shorter than its header");
  const uint64_t total = bigEndian(chunk + kTotalSizeField, 8);
  const uint64_t blockBytes = bigEndian(chunk + kBlockSizeField, 4);
  // A block size of 0 would keep the loop below from ever advancing.
  if (total != outSize || blockBytes == 0) throw std::runtime_error("LZ4 chunk of an unexpected size");
  size_t pos = kChunkHeaderSize;
  for (uint64_t done = 0; done < total;) {
    // The last block may be shorter: 20000 bytes in blocks of 8192 are 8192, 8192 and 3616.
    const size_t bytes = size_t(std::min<uint64_t>(blockBytes, total - done));
    // pos never passes size, thanks to the header check and the check of each block, so the
    // unsigned subtraction cannot wrap.
    if (size - pos < kBlockLengthSize) throw std::runtime_error("LZ4 chunk truncated before a block length");
    const uint64_t stored = bigEndian(chunk + pos, 4);
    pos += kBlockLengthSize;
    if (stored > size - pos) throw std::runtime_error("LZ4 block longer than the chunk");
    if (stored == bytes)
      std::memcpy(out + done, chunk + pos, bytes);
    else if (LZ4_decompress_safe(chunk + pos, out + done, static_cast<int>(stored), static_cast<int>(bytes)) !=
             static_cast<int>(bytes))
      throw std::runtime_error("LZ4 block does not decode");
    pos += size_t(stored);
    done += bytes;
  }
}

// Undoes the two steps block by block: each block is decompressed into scratch_, then its bits are
// put back in element order in `out`.
void LibraryDecoder::bitshuffleBlocks(const char* chunk, size_t size, char* out, size_t outSize) {
  const size_t e = elementSize_;
  if (size < kChunkHeaderSize) throw std::runtime_error("bitshuffle chunk shorter than its header");
  const uint64_t total = bigEndian(chunk + kTotalSizeField, 8);
  const uint64_t blockBytes = bigEndian(chunk + kBlockSizeField, 4);
  if (total != outSize || total % e != 0) throw std::runtime_error("bitshuffle chunk of an unexpected size");
  const size_t n = total / e;
  // A header field of 0, or one smaller than an element, selects the library's default block size.
  const size_t perBlock = blockBytes / e != 0 ? blockBytes / e : bitshuffle().defaultBlockSize(e);
  // The bit transform works on groups of 8 elements.
  if (perBlock % 8 != 0) throw std::runtime_error("bitshuffle block size not a multiple of 8 elements");
  if (scratch_.size() < perBlock * e) scratch_.resize(perBlock * e);
  size_t pos = kChunkHeaderSize;
  size_t element = 0;
  // Full blocks, then one block of the remainder rounded down to a multiple of 8.
  while (element + 8 <= n) {
    // 5003 elements in blocks of 2048 make blocks of 2048, 2048 and 904, and leave 3 for the plain
    // tail.
    const size_t count = std::min(perBlock, (n - element) / 8 * 8);
    if (size - pos < kBlockLengthSize) throw std::runtime_error("bitshuffle chunk truncated before a block length");
    const uint64_t stored = bigEndian(chunk + pos, 4);
    pos += kBlockLengthSize;
    if (stored > size - pos) throw std::runtime_error("bitshuffle block longer than the chunk");
    const size_t bytes = count * e;
    if (codec_ == Codec::BitshuffleZstd) {
      // zstd's error codes are huge values that never equal `bytes`, so one comparison catches
      // errors and short blocks alike.
      if (ZSTD_decompressDCtx(zstd_, scratch_.data(), bytes, chunk + pos, size_t(stored)) != bytes)
        throw std::runtime_error("zstd block of a bitshuffle chunk does not decode");
    } else if (LZ4_decompress_safe(chunk + pos, scratch_.data(), static_cast<int>(stored), static_cast<int>(bytes)) !=
               static_cast<int>(bytes)) {
      throw std::runtime_error("LZ4 block of a bitshuffle chunk does not decode");
    }
    if (bitshuffle().untransBitElem(scratch_.data(), out + element * e, count, e) < 0)
      throw std::runtime_error("bshuf_untrans_bit_elem failed");
    pos += static_cast<size_t>(stored);
    element += count;
  }
  // Zero to seven elements, neither compressed nor bit-shuffled, so they are copied as they are.
  const size_t tail = (n - element) * e;
  if (size - pos < tail) throw std::runtime_error("bitshuffle chunk truncated before its plain tail");
  std::memcpy(out + element * e, chunk + pos, tail);
}

}  // namespace bench
