/*
 * Generates HDF5 test files with libhdf5 and offers helpers that inspect or alter what was
 * written. Datasets funnel into datasetInSlabs, which creates the dataset through createDataset
 * and addFilter, then lets writeSlabs pull bytes from a callback one slab at a time. writeSeries
 * builds on that to lay out a detector series: optional data files first, then a master holding
 * frames, external links or a virtual dataset. Element bytes are produced in little-endian order
 * by encodeElement, and libhdf5 converts when the stored type differs. libhdf5 is used under
 * Libhdf5Lock, whose recursive mutex lets these functions call one another while holding it.
 */
#include "H5Writer.h"

#include "H5Handle.h"

#include <lzo/lzo1x.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <zstd.h>
#include <cstdio>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fixture {

using detail::check;
using detail::checked;
using detail::Hid;
using detail::Libhdf5Lock;
using detail::where;

namespace {

// Registered HDF5 filter identifiers.
constexpr H5Z_filter_t kLz4FilterId = 32004;
constexpr H5Z_filter_t kBitshuffleFilterId = 32008;
constexpr H5Z_filter_t kLzfFilterId = 32000;
constexpr H5Z_filter_t kZstdFilterId = 32015;
constexpr H5Z_filter_t kBzip2FilterId = 307;
constexpr H5Z_filter_t kBloscFilterId = 32001;
constexpr H5Z_filter_t kZfpFilterId = 32013;
// LZO, zstd and JPEG are the filters registered from callbacks in this file when libhdf5 does not
// have them yet; the other ids above need a plugin.
constexpr H5Z_filter_t kLzoFilterId = 305;
constexpr H5Z_filter_t kJpegFilterId = 32019;
// Goes into value 0 of the JPEG client data, where jpegFilter reads it back as the encoder
// quality.
constexpr unsigned kJpegQuality = 90;
// zfp's client data as its plugin takes them: mode, 0, then the mode's parameter (a double in two
// values for rate and accuracy); its set_local turns them into zfp's header.
constexpr unsigned kZfpRateMode = 1, kZfpPrecisionMode = 2, kZfpAccuracyMode = 3, kZfpReversibleMode = 5;
// These two are doubles and go through zfpClientData, which spreads each over two client data
// values.
constexpr double kZfpRate = 16, kZfpAccuracy = 0.01;
// The precision is a whole number, so it takes a single client data value and bypasses
// zfpClientData.
constexpr unsigned kZfpPrecision = 20;

// Copies the bit pattern of the parameter into two 32-bit words in host order, without rounding
// it. On a little-endian host a rate of 16 is 0x4030000000000000, so mode 1 gives {1, 0, 0,
// 0x40300000}.
std::vector<unsigned> zfpClientData(unsigned mode, double parameter) {
  unsigned words[2];
  std::memcpy(words, &parameter, sizeof words);
  return {mode, 0, words[0], words[1]};
}
// libhdf5 accepts an even number of at most 32 here.
constexpr unsigned kSzipPixelsPerBlock = 8;
// Digits kept after the decimal point of float data, which makes that pipeline lossy: 1.234 comes
// back as about 1.23.
constexpr int kScaleOffsetDecimalScale = 2;
// bzip2 takes 1 to 9 here, in units of 100 kB; 9 is its largest block.
constexpr unsigned kBzip2BlockSize = 9;
// Blosc client data: four values its set_local fills in, then level, shuffle, compressor.
constexpr unsigned kBloscLevel = 5;
// Values for position 5 of the Blosc client data, directly after the level.
constexpr unsigned kBloscNoShuffle = 0, kBloscByteShuffle = 1, kBloscBitShuffle = 2;
// Values for position 6 of the Blosc client data, the compressor used inside the Blosc container.
constexpr unsigned kBloscLz = 0, kBloscLz4 = 1, kBloscZstd = 5;
// n-bit: the bits an unsigned integer of 2 bytes or more loses.
constexpr int kNbitDroppedBits = 3;
constexpr unsigned kDeflateLevel = 4;
constexpr int kZstdLevel = 3;
// Bitshuffle client data are stored as {major, minor, element size, block size, compression}.
// The caller passes only {block size, compression}: the filter's set_local callback prepends
// the other three (passing all five would shift them and select compression 3, zstd).
constexpr unsigned kBitshuffleWithLz4 = 2;
// Also the value rewriteBitshuffleAsZstd demands of a dataset before it replaces the chunks.
constexpr unsigned kBitshuffleUncompressed = 0;
// Upper bound of one write buffer of datasetInSlabs (a whole chunk row may exceed it).
constexpr uint64_t kSlabBytes = uint64_t{64} << 20;

// Used in the data files and in the master alike, so an external link or a virtual mapping can
// name the same path in whichever file holds the frames.
const char* const kDataPath = "/entry/data/data";
const char* const kDetectorSpecific = "/entry/instrument/detector/detectorSpecific";

// Multiplies the extents from index `from` on. An empty range gives 1, so a scalar counts as one
// element and a rank 1 dataset as one element per entry. For {10, 4, 5} the total is 200, and from
// 1 it is 20, the elements of one entry.
uint64_t product(const std::vector<uint64_t>& dims, size_t from = 0) {
  uint64_t total = 1;
  for (size_t i = from; i < dims.size(); ++i) total *= dims[i];
  return total;
}

// Writes the lowest `size` bytes, least significant first, by shifting, so the result does not
// depend on the host's byte order. Higher bytes are dropped: 0x123456 in 2 bytes becomes 56 34.
// The size must not exceed 8, since a shift by 64 is undefined.
void storeLittleEndian(uint64_t value, int size, char* out) {
  for (int i = 0; i < size; ++i) out[i] = static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
}

// Stores a floating value in a float type, or its integer part in an integer type.
void encodeReal(ElementType type, double value, char* out) {
  // The bits are copied out with memcpy and stored by shifting, which keeps floats little-endian
  // on every host.
  if (type.cls == ElementType::Float) {
    if (type.size == 4) {
      const float narrow = static_cast<float>(value);
      uint32_t bits = 0;
      std::memcpy(&bits, &narrow, sizeof bits);
      storeLittleEndian(bits, 4, out);
    } else {
      // A float size other than 4 lands here and writes 8 bytes, so the caller must have checked
      // the size and the room in out.
      uint64_t bits = 0;
      std::memcpy(&bits, &value, sizeof bits);
      storeLittleEndian(bits, 8, out);
    }
    return;
  }
  // The range check keeps the conversion to int64_t defined.
  if (!(value > -9.2e18 && value < 9.2e18)) throw std::invalid_argument("scalar value out of the integer range");
  // The inner cast truncates toward zero and the outer one keeps the two's complement bits: -1.5
  // becomes -1, stored in 2 bytes as FF FF. NaN fails the comparison above and is refused as well.
  // encodeElement comes back to encodeReal for floats alone, so the two cannot loop.
  encodeElement(type, static_cast<uint64_t>(static_cast<int64_t>(value)), out);
}

// Builds the link property list that makes libhdf5 create missing parent groups. It is what allows
// a dataset or link deep in the tree to be written without calls to group() first. The caller owns
// the returned list and must keep it alive across the create call.
Hid intermediateGroupsLcpl(const std::string& place) {
  Hid lcpl = checked(H5Pcreate(H5P_LINK_CREATE), H5Pclose, "H5Pcreate(link create)", place);
  check(H5Pset_create_intermediate_group(lcpl.get(), 1), "H5Pset_create_intermediate_group", place);
  return lcpl;
}

// Fails loudly when the plugin cannot be loaded: a mandatory filter that is missing must
// never turn into unfiltered data.
void requireFilterPlugin(H5Z_filter_t id, Filter filter, const std::string& place) {
  // Besides looking at registered filters, this makes libhdf5 search its plugin folders. Zero
  // means not found and a negative value an error; both end in the exception.
  const htri_t available = H5Zfilter_avail(id);
  if (available <= 0) {
    // This path throws its own message instead of going through throwLibhdf5Error, so the error
    // stack has to be emptied here or a later failure would find stale entries on it.
    H5Eclear2(H5E_DEFAULT);
    throw std::runtime_error(std::string("HDF5 filter plugin ") + filterName(filter) + " (id " + std::to_string(id) +
                             ") not available (plugin folder " ZORBEL_HDF5_PLUGIN_DIR "), needed for " + place);
  }
  // A filter can be present for reading alone, so its ability to encode is asked for separately;
  // otherwise the gap would first show at the chunk write.
  unsigned config = 0;
  check(H5Zget_filter_info(id, &config), "H5Zget_filter_info", place);
  if ((config & H5Z_FILTER_CONFIG_ENCODE_ENABLED) == 0)
    throw std::runtime_error(std::string("HDF5 filter plugin ") + filterName(filter) + " cannot encode, needed for " +
                             place);
}

// The zstd filter (32015) as its writers store chunks: one zstd frame holding the chunk, which
// states its content size. libhdf5 owns the buffers: they are swapped, never freed here twice.
size_t zstdFilter(unsigned flags, size_t, const unsigned[], size_t nbytes, size_t* bufferSize, void** buffer) {
  // libhdf5 calls one callback for both directions and marks reading with the reverse flag. The
  // callback returns the number of valid bytes, or 0 for failure.
  const bool decode = (flags & H5Z_FLAG_REVERSE) != 0;
  const unsigned long long decodedSize = decode ? ZSTD_getFrameContentSize(*buffer, nbytes) : 0;
  // The content size decides how much is allocated, so a frame that is broken or does not state it
  // is refused.
  if (decode && (decodedSize == ZSTD_CONTENTSIZE_ERROR || decodedSize == ZSTD_CONTENTSIZE_UNKNOWN)) return 0;
  // ZSTD_compressBound is the worst case for nbytes, so one compression attempt is enough.
  const size_t room = decode ? static_cast<size_t>(decodedSize) : ZSTD_compressBound(nbytes);
  // The block must come from libhdf5's allocator, because libhdf5 later resizes or frees it with
  // the matching functions.
  void* out = H5allocate_memory(room, false);
  if (out == nullptr) return 0;
  const size_t n =
      decode ? ZSTD_decompress(out, room, *buffer, nbytes) : ZSTD_compress(out, room, *buffer, nbytes, kZstdLevel);
  // zstd reports errors as special size_t values, so n has to be tested before it is used as a
  // length. On failure the new block is released and libhdf5 keeps its input buffer unchanged.
  if (ZSTD_isError(n)) {
    H5free_memory(out);
    return 0;
  }
  // The input is released only after the conversion has succeeded. *bufferSize receives the
  // capacity of the new block, while the return value says how many of its bytes count.
  H5free_memory(*buffer);
  *buffer = out;
  *bufferSize = room;
  return n;
}

// The LZO filter (305) as PyTables stores chunks: one LZO1X-1 stream, with checksum (client data
// value 0 set) followed by the Adler-32 of the chunk, native order. A chunk that does not shrink
// is refused, as PyTables' filter does (the filter is optional).
size_t lzoFilter(unsigned flags, size_t cdCount, const unsigned cd[], size_t nbytes, size_t* bufferSize,
                 void** buffer) {
  // LZO requires a successful lzo_init before its other calls, and repeating it is harmless, so
  // the callback does it itself and needs no setup order.
  if (lzo_init() != LZO_E_OK) return 0;
  // Missing client data is treated as no checksum.
  const bool checksum = cdCount > 0 && cd[0] != 0;
  const auto* in = static_cast<const unsigned char*>(*buffer);
  if ((flags & H5Z_FLAG_REVERSE) != 0) {
    // The decoded size is not stored: a room that doubles until the stream fits, as PyTables does.
    const size_t stream = checksum ? (nbytes < 4 ? 0 : nbytes - 4) : nbytes;
    // First guess for the decoded size: at least four times the stored bytes plus 64, or the
    // capacity of the current buffer when that is larger. A stored chunk of 100 bytes starts with
    // 464 or more.
    size_t room = std::max<size_t>(*bufferSize, 4 * nbytes + 64);
    for (;;) {
      auto* out = static_cast<unsigned char*>(H5allocate_memory(room, false));
      if (out == nullptr) return 0;
      // Goes in as the capacity of out and comes back as the number of bytes produced, so it is
      // set again on each attempt.
      lzo_uint decoded = room;
      const int status = lzo1x_decompress_safe(in, stream, out, &decoded, nullptr);
      // Only an output overrun is worth another attempt. The room doubles, for example 464, 928,
      // 1856, until it has reached 4 GiB; after that an overrun is treated like any other failure.
      if (status == LZO_E_OUTPUT_OVERRUN && room < (size_t{1} << 32)) {
        H5free_memory(out);
        room *= 2;
        continue;
      }
      lzo_uint32_t sum = 0;
      // The sum covers the decoded bytes, not the stream. The inner call with a null pointer
      // yields the Adler-32 start value.
      if (checksum && status == LZO_E_OK) sum = lzo_adler32(lzo_adler32(0, nullptr, 0), out, decoded);
      // The status is tested first, so the trailing sum is compared only after a good decode. A
      // chunk shorter than 4 bytes has an empty stream, which does not decode, and therefore never
      // reaches the comparison. memcmp avoids reading an unaligned integer.
      if (status != LZO_E_OK || (checksum && std::memcmp(&sum, in + stream, sizeof sum) != 0)) {
        H5free_memory(out);
        return 0;
      }
      H5free_memory(*buffer);
      *buffer = out;
      *bufferSize = room;
      return decoded;
    }
  }
  // LZO's worst case for data that does not compress is n + n/16 + 64 + 3; the last 4 bytes hold
  // the checksum. For 1600 bytes that makes 1771.
  const size_t room = nbytes + nbytes / 16 + 64 + 3 + 4;
  // Scratch memory for the compressor, local to the call so that no state is shared between
  // chunks.
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  auto* out = static_cast<unsigned char*>(H5allocate_memory(room, false));
  if (out == nullptr) return 0;
  lzo_uint written = 0;
  // Returning 0 on an optional filter makes libhdf5 store the chunk unfiltered and set the
  // filter's bit in the chunk's mask. The size is compared before the checksum is added: a
  // 100-byte chunk compressed to 98 is accepted and stored as 102 bytes.
  if (lzo1x_1_compress(in, nbytes, out, &written, work.data()) != LZO_E_OK || written >= nbytes) {
    H5free_memory(out);
    return 0;
  }
  if (checksum) {
    // Summed over the uncompressed input, matching what the decoding branch verifies after
    // decompression.
    const lzo_uint32_t sum = lzo_adler32(lzo_adler32(0, nullptr, 0), in, nbytes);
    std::memcpy(out + written, &sum, sizeof sum);
    written += sizeof sum;
  }
  H5free_memory(*buffer);
  *buffer = out;
  *bufferSize = room;
  return written;
}

// The JPEG filter (32019) as the HDF Group's plugin stores chunks of 8-bit grey images: one
// baseline JPEG of cd[1] columns and cd[2] rows at quality cd[0]. Errors give up the chunk
// (libjpeg's default would end the process): they jump back here.
struct JpegJump {
  // Must stay the first member: libjpeg hands back a pointer to this manager, and jpegJumpOut
  // casts it to the enclosing JpegJump.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
// libjpeg expects error_exit not to return. The jump lands in the setjmp of whichever of
// jpegDecode and jpegEncode is running, so that function's frame must still be active.
void jpegJumpOut(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegJump*>(info->err)->jump, 1); }

// Decodes a grey image of exactly columns x rows into out; false on any error.
bool jpegDecode(const unsigned char* in, size_t nbytes, unsigned char* out, unsigned columns, unsigned rows) {
  JpegJump error;
  jpeg_decompress_struct info;
  // jpeg_std_error fills in the whole table of callbacks, so the replacement of error_exit has to
  // come after it.
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegJumpOut;
  // Returns 0 when first called and 1 when an error jumps back. It stands before
  // jpeg_create_decompress because that call can already report an error, and without a landing
  // point the jump would be undefined.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, in, static_cast<unsigned long>(nbytes));
  // TRUE demands an image: a stream that has only tables counts as an error and takes the jump.
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  // The output dimensions are final once jpeg_start_decompress has run. They are checked before
  // the first row is written because out has room for columns x rows bytes and no more. A mismatch
  // leaves through the same cleanup as a libjpeg error.
  if (info.output_width != columns || info.output_height != rows || info.output_components != 1)
    jpegJumpOut(reinterpret_cast<j_common_ptr>(&info));
  while (info.output_scanline < info.output_height) {
    // Rows go straight to their place in out: with 100 columns, row 3 starts at byte 300. libjpeg
    // advances output_scanline itself, which ends the loop.
    JSAMPROW row = out + size_t{info.output_scanline} * columns;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// Encodes a grey image; *encoded is libjpeg's (free it with free), null on any error.
void jpegEncode(unsigned char* in, unsigned columns, unsigned rows, int quality, unsigned char** encoded,
                unsigned long* encodedSize) {
  // *encoded must be null and *encodedSize 0 on entry, so that libjpeg allocates the output
  // itself. The setup of error manager and jump target follows the same order as in jpegDecode.
  JpegJump error;
  jpeg_compress_struct info;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegJumpOut;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    // Drops a partial result; the null pointer stored next is how jpegFilter learns of the
    // failure.
    std::free(*encoded);
    *encoded = nullptr;
    return;
  }
  jpeg_create_compress(&info);
  // libjpeg allocates and enlarges the output with malloc. Pointer and size are final only after
  // jpeg_finish_compress.
  jpeg_mem_dest(&info, encoded, encodedSize);
  info.image_width = columns;
  info.image_height = rows;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  // Reads in_color_space to choose its settings, so the fields above must be set first. It also
  // installs a default quality, which is why jpeg_set_quality comes afterwards.
  jpeg_set_defaults(&info);
  // TRUE limits the quantisation values to 8 bits, as baseline JPEG requires.
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = in + size_t{info.next_scanline} * columns;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
}

// Client data are {quality, columns, rows, 0}, as addFilter builds them; fewer values or a nonzero
// fourth one are refused. There is no set_local callback, so the image size in them must already
// match the chunk.
size_t jpegFilter(unsigned flags, size_t cdCount, const unsigned cd[], size_t nbytes, size_t* bufferSize,
                  void** buffer) {
  if (cdCount < 4 || cd[3] != 0) return 0;
  const unsigned columns = cd[1], rows = cd[2];
  const size_t image = size_t{columns} * rows;
  auto* in = static_cast<unsigned char*>(*buffer);
  if ((flags & H5Z_FLAG_REVERSE) != 0) {
    // The decoded size is known from the client data, so the room is exact and jpegDecode rejects
    // an image of another size.
    auto* out = static_cast<unsigned char*>(H5allocate_memory(image, false));
    if (out == nullptr) return 0;
    if (!jpegDecode(in, nbytes, out, columns, rows)) {
      H5free_memory(out);
      return 0;
    }
    H5free_memory(*buffer);
    *buffer = out;
    *bufferSize = image;
    return image;
  }
  // The chunk must be exactly one image of one byte per pixel. A chunk of {1, 20, 30} has 600
  // bytes for 30 columns and 20 rows; {2, 20, 30} has 1200 and is refused, which fails the write
  // because the filter is set as mandatory.
  if (nbytes != image) return 0;
  unsigned char* encoded = nullptr;
  unsigned long encodedSize = 0;
  jpegEncode(in, columns, rows, static_cast<int>(cd[0]), &encoded, &encodedSize);
  if (encoded == nullptr) return 0;
  // libjpeg's output came from malloc, so it is copied into a block libhdf5 may free.
  auto* out = static_cast<unsigned char*>(H5allocate_memory(encodedSize, false));
  if (out != nullptr) std::memcpy(out, encoded, encodedSize);
  // Freed before the null test on out, so both outcomes release libjpeg's buffer.
  std::free(encoded);
  if (out == nullptr) return 0;
  H5free_memory(*buffer);
  *buffer = out;
  *bufferSize = encodedSize;
  return encodedSize;
}

// The last filter of the pipeline, the one each pipeline is checked by.
H5Z_filter_t filterId(Filter filter) {
  // Shuffle and Fletcher-32 variants return the id of the compressor that follows them, so
  // variants can share one id. Code that needs the variant has to look at the Filter value
  // instead.
  switch (filter) {
    case Filter::None: break;
    case Filter::Lz4:
    case Filter::ShuffleLz4: return kLz4FilterId;
    case Filter::Bitshuffle:
    case Filter::BitshufflePlain: return kBitshuffleFilterId;
    case Filter::Deflate:
    case Filter::ShuffleDeflate:
    case Filter::Fletcher32Deflate: return H5Z_FILTER_DEFLATE;
    case Filter::Lzf: return kLzfFilterId;
    case Filter::Zstd: return kZstdFilterId;
    case Filter::Szip: return H5Z_FILTER_SZIP;
    case Filter::Nbit: return H5Z_FILTER_NBIT;
    case Filter::ScaleOffset: return H5Z_FILTER_SCALEOFFSET;
    case Filter::Bzip2: return kBzip2FilterId;
    case Filter::BloscLz4:
    case Filter::BloscZstd:
    case Filter::BloscLz: return kBloscFilterId;
    case Filter::ZfpRate:
    case Filter::ZfpAccuracy:
    case Filter::ZfpPrecision:
    case Filter::ZfpReversible: return kZfpFilterId;
    case Filter::Lzo:
    case Filter::LzoChecksum: return kLzoFilterId;
    case Filter::Jpeg: return kJpegFilterId;
  }
  // Reached for Filter::None. addFilter and requireFilterInPipeline return before asking in that
  // case.
  return H5Z_FILTER_NONE;
}

// Appends the filters of options to the creation list. The order of the H5Pset calls is the order
// in which filters run on writing, and reading reverses it. Cases of the switch that return use
// libhdf5's own setter; those that break leave client data for the common H5Pset_filter call at
// the end.
void addFilter(hid_t dcpl, const DatasetOptions& options, ElementType type, const std::vector<uint64_t>& chunk,
               const std::string& place) {
  const Filter filter = options.filter;
  if (filter == Filter::None) return;
  // Shuffle must be added before the compressor, since it regroups the bytes that the compressor
  // then sees.
  if (filter == Filter::ShuffleDeflate || filter == Filter::ShuffleLz4)
    check(H5Pset_shuffle(dcpl), "H5Pset_shuffle", place);
  // Added ahead of deflate, so the checksum is computed over the uncompressed chunk and is
  // compressed along with it.
  if (filter == Filter::Fletcher32Deflate) check(H5Pset_fletcher32(dcpl), "H5Pset_fletcher32", place);
  const H5Z_filter_t id = filterId(filter);
  std::vector<unsigned> clientData;
  switch (filter) {
    case Filter::Deflate:
    case Filter::ShuffleDeflate:
    case Filter::Fletcher32Deflate: check(H5Pset_deflate(dcpl, kDeflateLevel), "H5Pset_deflate", place); return;
    case Filter::Zstd:
      // Makes the filter known first: H5Pset_filter with a mandatory filter fails for an id
      // libhdf5 cannot find.
      registerZstdFilter(place);
      clientData = {static_cast<unsigned>(kZstdLevel)};
      break;
    case Filter::Lz4:
    case Filter::ShuffleLz4: clientData = {options.lz4BlockSize}; break;
    // Two values only, since the filter's set_local puts three more in front; the stored list then
    // has five, with the block size at index 3 and the compression at index 4.
    case Filter::Bitshuffle: clientData = {options.bitshuffleBlockSize, kBitshuffleWithLz4}; break;
    case Filter::BitshufflePlain: clientData = {options.bitshuffleBlockSize, kBitshuffleUncompressed}; break;
    case Filter::Szip:
      check(H5Pset_szip(dcpl, H5_SZIP_NN_OPTION_MASK, kSzipPixelsPerBlock), "H5Pset_szip", place);
      return;
    // Takes no parameters: libhdf5 derives them from the datatype, whose precision createDataset
    // reduces for unsigned integers of 2 bytes or more.
    case Filter::Nbit: check(H5Pset_nbit(dcpl), "H5Pset_nbit", place); return;
    case Filter::ScaleOffset:
      // Floats are rounded to a decimal scale and lose digits. For integers libhdf5 works out the
      // number of bits for each chunk and the values stay exact.
      if (type.cls == ElementType::Float)
        check(H5Pset_scaleoffset(dcpl, H5Z_SO_FLOAT_DSCALE, kScaleOffsetDecimalScale), "H5Pset_scaleoffset", place);
      else
        check(H5Pset_scaleoffset(dcpl, H5Z_SO_INT, H5Z_SO_INT_MINBITS_DEFAULT), "H5Pset_scaleoffset", place);
      return;
    case Filter::Bzip2: clientData = {kBzip2BlockSize}; break;
    // The four zeros hold the places that set_local overwrites, so that level, shuffle and
    // compressor sit at positions 4, 5 and 6.
    case Filter::BloscLz4: clientData = {0, 0, 0, 0, kBloscLevel, kBloscByteShuffle, kBloscLz4}; break;
    case Filter::BloscZstd: clientData = {0, 0, 0, 0, kBloscLevel, kBloscBitShuffle, kBloscZstd}; break;
    case Filter::BloscLz: clientData = {0, 0, 0, 0, kBloscLevel, kBloscNoShuffle, kBloscLz}; break;
    case Filter::ZfpRate: clientData = zfpClientData(kZfpRateMode, kZfpRate); break;
    case Filter::ZfpAccuracy: clientData = zfpClientData(kZfpAccuracyMode, kZfpAccuracy); break;
    case Filter::ZfpPrecision: clientData = {kZfpPrecisionMode, 0, kZfpPrecision}; break;
    // Reversible mode has no parameter, so the mode alone is passed.
    case Filter::ZfpReversible: clientData = {kZfpReversibleMode}; break;
    case Filter::Jpeg: {
      registerJpegFilter(place);
      // The image is the chunk's last two dimensions; the others must be 1.
      if (chunk.size() < 2 || type.size != 1) throw std::invalid_argument("JPEG chunks are 8-bit images, for " + place);
      // Columns come from the last dimension and rows from the one before. A chunk of {1, 20, 30}
      // gives {90, 30, 20, 0}. Leading extents are not looked at here; jpegFilter refuses the
      // chunk by its byte count when they are not 1.
      clientData = {kJpegQuality, static_cast<unsigned>(chunk[chunk.size() - 1]),
                    static_cast<unsigned>(chunk[chunk.size() - 2]), 0};
      break;
    }
    case Filter::Lzo:
    case Filter::LzoChecksum:
      registerLzoFilter(place);
      clientData = {filter == Filter::LzoChecksum ? 1u : 0u};
      break;
    // LZF is given no client data here; the list stays empty.
    case Filter::Lzf:
    case Filter::None: break;
  }
  // The three excluded ids were registered by their register call in the switch. The remaining
  // ones rely on a plugin, whose absence is reported here by name.
  if (filter != Filter::Zstd && id != kLzoFilterId && id != kJpegFilterId) requireFilterPlugin(id, filter, place);
  // LZF refuses a chunk it cannot shrink: optional, as its writers set it, such a chunk is
  // stored as it is with the filter's bit set in its mask.
  // Blosc's and LZO's writers set them optional too: they give up on a chunk that does not shrink.
  const bool optional = filter == Filter::Lzf || id == kBloscFilterId || id == kLzoFilterId;
  // When a mandatory filter fails on a chunk, the write fails. When an optional one does, the
  // chunk is stored without it.
  const unsigned flags = optional ? H5Z_FLAG_OPTIONAL : H5Z_FLAG_MANDATORY;
  check(H5Pset_filter(dcpl, id, flags, clientData.size(), clientData.data()), "H5Pset_filter", place);
}

// What libhdf5 made of the request, checked once more after creation.
void requireFilterInPipeline(hid_t dataset, Filter filter, const std::string& place) {
  if (filter == Filter::None) return;
  // Reads the creation list back from the dataset itself, not from the list that was passed in.
  Hid dcpl = checked(H5Dget_create_plist(dataset), H5Pclose, "H5Dget_create_plist", place);
  unsigned flags = 0;
  size_t count = 0;
  unsigned config = 0;
  // The call fails when the filter is not in the pipeline, so its status is the whole test and the
  // values it returns are ignored.
  check(H5Pget_filter_by_id2(dcpl.get(), filterId(filter), &flags, &count, nullptr, 0, nullptr, &config),
        "H5Pget_filter_by_id2", place);
}

// Gives the chunk shape in use: the one requested, or a single chunk covering the dataset, so {0,
// 20, 30} becomes {1, 20, 30}. createDataset and writeSlabs both ask here, which keeps the slabs
// aligned with the real chunks.
std::vector<uint64_t> effectiveChunk(const std::vector<uint64_t>& dims, const DatasetOptions& options) {
  if (!options.chunk.empty()) return options.chunk;
  std::vector<uint64_t> chunk = dims;
  for (auto& extent : chunk) extent = std::max<uint64_t>(extent, 1);  // libhdf5 refuses empty chunk extents
  return chunk;
}

// Checks the option combinations before it creates any libhdf5 object, then builds datatype,
// dataspace and creation list and creates the dataset with them. The caller owns the result. No
// data is written here, though early allocation may already reserve space and write fill values.
Hid createDataset(hid_t file, const std::string& place, const std::string& path, ElementType type,
                  const std::vector<uint64_t>& dims, const DatasetOptions& options) {
  const size_t rank = dims.size();
  if (!options.chunk.empty() && options.chunk.size() != rank)
    throw std::invalid_argument("chunk rank differs from the dataset rank for " + place);
  if (!options.maxDims.empty() && options.maxDims.size() != rank)
    throw std::invalid_argument("maxDims rank differs from the dataset rank for " + place);
  if (options.filter != Filter::None && options.layout != Layout::Chunked)
    throw std::invalid_argument("a filter needs the chunked layout, for " + place);
  // Also rejects unsupported element sizes early, because standardType throws for them. The fill
  // value below is described to libhdf5 in this type.
  const hid_t memoryType = detail::standardType(type);
  // n-bit has something to drop only where the type's precision is below its size.
  Hid narrowType;
  if (options.filter == Filter::Nbit && type.cls == ElementType::Integer && !type.isSigned && type.size >= 2) {
    // Lowers the precision of a copy, since the predefined types cannot be changed. A 2-byte
    // unsigned type keeps 8 * 2 - 3 = 13 bits, so values up to 8191 survive unchanged.
    narrowType = checked(H5Tcopy(detail::fileOrderType(type)), H5Tclose, "H5Tcopy", place);
    check(H5Tset_precision(narrowType.get(), static_cast<size_t>(8 * type.size - kNbitDroppedBits)), "H5Tset_precision",
          place);
  }
  // narrowType is invalid unless the n-bit branch filled it. The predefined alternative is not
  // owned and must not be closed.
  const hid_t fileType = narrowType.get() >= 0 ? narrowType.get() : detail::fileOrderType(type);

  Hid space;
  if (rank == 0) {
    space = checked(H5Screate(H5S_SCALAR), H5Sclose, "H5Screate", place);
  } else {
    const std::vector<hsize_t> current = detail::toHsize(dims);
    // Starts as a copy of the current extents, so without maxDims the dataset has a fixed size. A
    // negative entry in maxDims stands for unlimited.
    std::vector<hsize_t> maximum = current;
    for (size_t i = 0; i < options.maxDims.size(); ++i)
      maximum[i] = options.maxDims[i] < 0 ? H5S_UNLIMITED : static_cast<hsize_t>(options.maxDims[i]);
    space = checked(H5Screate_simple(static_cast<int>(rank), current.data(), maximum.data()), H5Sclose,
                    "H5Screate_simple", place);
  }

  Hid dcpl = checked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "H5Pcreate(dataset create)", place);
  switch (options.layout) {
    case Layout::Compact: check(H5Pset_layout(dcpl.get(), H5D_COMPACT), "H5Pset_layout(compact)", place); break;
    case Layout::Contiguous:
      check(H5Pset_layout(dcpl.get(), H5D_CONTIGUOUS), "H5Pset_layout(contiguous)", place);
      break;
    case Layout::Chunked: {
      // libhdf5 wants a chunk rank equal to the dataset rank and nonzero extents; the rank check
      // above and effectiveChunk provide them.
      const std::vector<hsize_t> chunk = detail::toHsize(effectiveChunk(dims, options));
      check(H5Pset_chunk(dcpl.get(), static_cast<int>(rank), chunk.data()), "H5Pset_chunk", place);
      break;
    }
  }
  // Runs for each layout, but a filter other than None has already been refused unless the layout
  // is chunked. The chunk shape is passed for the JPEG image size.
  addFilter(dcpl.get(), options, type, effectiveChunk(dims, options), place);
  switch (options.allocation) {
    case Allocation::Default: break;
    case Allocation::Early:
      check(H5Pset_alloc_time(dcpl.get(), H5D_ALLOC_TIME_EARLY), "H5Pset_alloc_time", place);
      break;
    case Allocation::Late: check(H5Pset_alloc_time(dcpl.get(), H5D_ALLOC_TIME_LATE), "H5Pset_alloc_time", place); break;
    case Allocation::Incremental:
      check(H5Pset_alloc_time(dcpl.get(), H5D_ALLOC_TIME_INCR), "H5Pset_alloc_time", place);
      break;
  }
  // Default leaves libhdf5's own fill value in place. Set passes the encoded value, and the
  // remaining choice passes a null pointer, which libhdf5 records as an undefined fill value.
  if (options.fill != FillValue::Default) {
    std::vector<char> value(static_cast<size_t>(type.size));
    encodeElement(type, options.fillValue, value.data());
    check(H5Pset_fill_value(dcpl.get(), memoryType, options.fill == FillValue::Set ? value.data() : nullptr),
          "H5Pset_fill_value", place);
  }
  switch (options.fillTime) {
    case FillTime::Default: break;
    case FillTime::OnAllocation:
      check(H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_ALLOC), "H5Pset_fill_time", place);
      break;
    case FillTime::IfSet: check(H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_IFSET), "H5Pset_fill_time", place); break;
    case FillTime::Never: check(H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_NEVER), "H5Pset_fill_time", place); break;
  }

  Hid lcpl = intermediateGroupsLcpl(place);
  Hid dataset = checked(H5Dcreate2(file, path.c_str(), fileType, space.get(), lcpl.get(), dcpl.get(), H5P_DEFAULT),
                        H5Dclose, "H5Dcreate2", place);
  // If this throws, the dataset identifier is closed by its Hid, but the dataset already exists in
  // the file.
  requireFilterInPipeline(dataset.get(), options.filter, place);
  return dataset;
}

// Writes whole chunks along dimension 0 per H5Dwrite, so the filter sees each chunk once and
// libhdf5 never reads a chunk back.
void writeSlabs(hid_t dataset, const std::string& place, ElementType type, const std::vector<uint64_t>& dims,
                const DatasetOptions& options, const H5Writer::SlabFill& fill) {
  // Despite its name this is the type of the buffer in memory: little-endian even for a big-endian
  // dataset, so libhdf5 swaps the bytes during H5Dwrite.
  const hid_t fileType = detail::standardType(type);
  // A scalar has no dimension 0 to walk, so fill is asked once for one entry at 0.
  if (dims.empty()) {
    std::vector<char> element(type.size);
    fill(0, 1, element.data());
    check(H5Dwrite(dataset, fileType, H5S_ALL, H5S_ALL, H5P_DEFAULT, element.data()), "H5Dwrite", place);
    return;
  }
  // An extent of 0 leaves nothing to write, and returning here also keeps the division below from
  // having a zero divisor.
  if (product(dims) == 0) return;
  // Bytes of one index along dimension 0. For {1000, 1024, 1024} with 4-byte elements that is 4
  // MiB; with chunks of one frame, 16 fit into the 64 MiB limit, giving 62 slabs of 16 frames and
  // a last one of 8.
  const uint64_t entryBytes = product(dims, 1) * type.size;
  // Slabs advance by multiples of the chunk's first extent, so a chunk is never split between two
  // writes. Other layouts have no such unit and use 1.
  const uint64_t unit = options.layout == Layout::Chunked ? effectiveChunk(dims, options)[0] : 1;
  // At least one unit, so a chunk row larger than the limit is still written, in one piece.
  const uint64_t unitsPerSlab = std::max<uint64_t>(1, kSlabBytes / (entryBytes * unit));
  const uint64_t slabEntries = std::min(dims[0], unitsPerSlab * unit);

  // Reused for each slab, so fill must write every byte of the entries it is asked for; anything
  // it skips would carry values from the slab before.
  std::vector<char> buffer(slabEntries * entryBytes);
  Hid fileSpace = checked(H5Dget_space(dataset), H5Sclose, "H5Dget_space", place);
  std::vector<hsize_t> start(dims.size(), 0);
  // Later dimensions keep their full extent; the loop changes only the first one.
  std::vector<hsize_t> count = detail::toHsize(dims);
  for (uint64_t first = 0; first < dims[0]; first += slabEntries) {
    // The last slab may be shorter than the others.
    const uint64_t entries = std::min(slabEntries, dims[0] - first);
    fill(first, entries, buffer.data());
    start[0] = first;
    count[0] = entries;
    check(H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr),
          "H5Sselect_hyperslab", place);
    // Has the shape of the current selection, so the buffer is read from its start. It is rebuilt
    // in each round because the last slab can be shorter.
    Hid memorySpace = checked(H5Screate_simple(static_cast<int>(dims.size()), count.data(), nullptr), H5Sclose,
                              "H5Screate_simple", place);
    check(H5Dwrite(dataset, fileType, memorySpace.get(), fileSpace.get(), H5P_DEFAULT, buffer.data()), "H5Dwrite",
          place);
  }
}

// Frame storage rule, as documented beside SeriesOptions, for a dataset of `dims`.
DatasetOptions frameOptions(const SeriesOptions& series, const std::vector<uint64_t>& dims) {
  DatasetOptions options = series.frameStorage;
  // The series filter is the one that counts. frameStorage may repeat it or leave None, but a
  // different one is refused instead of silently replaced.
  if (options.filter != Filter::None && options.filter != series.filter)
    throw std::invalid_argument("frameStorage.filter differs from the series filter; set SeriesOptions::filter");
  options.filter = series.filter;
  if (series.contiguousFrames) {
    if (options.layout != Layout::Contiguous || !options.chunk.empty() || !options.maxDims.empty())
      throw std::invalid_argument("contiguousFrames excludes a frameStorage layout, chunk or maxDims");
    // If the series also has a filter, createDataset will refuse the combination, since filters
    // need chunks.
    return options;
  }
  // Compact storage has no chunks, so the default chunk and the clamping below do not apply.
  if (options.layout == Layout::Compact) return options;
  options.layout = Layout::Chunked;
  // One whole frame per chunk unless frameStorage says otherwise.
  if (options.chunk.empty()) options.chunk = {1, static_cast<uint64_t>(series.ny), static_cast<uint64_t>(series.nx)};
  if (options.chunk.size() != 3 || (!options.maxDims.empty() && options.maxDims.size() != 3))
    throw std::invalid_argument("frameStorage chunk and maxDims need rank 3 (frame, row, column)");
  // libhdf5 refuses a chunk larger than a fixed dimension (the last file may hold one frame).
  for (size_t i = 0; i < dims.size(); ++i) {
    // Extents that are unlimited or may still grow are treated by their sign alone: a negative
    // maximum leaves the chunk as requested.
    const bool fixed = options.maxDims.empty() || options.maxDims[i] >= 0;
    // With a requested chunk of 10 frames and a last file of 4, the chunk becomes 4 frames deep.
    // The inner maximum keeps the extent at 1 for a dataset without frames.
    if (fixed) options.chunk[i] = std::min(options.chunk[i], std::max<uint64_t>(dims[i], 1));
  }
  return options;
}

// One frame's pixels, encoded into out[0 .. nx * ny * size). Integer widths get their own loop:
// large series are generated at the speed the filters compress them.
template <int Size>
void encodeIntegerFrame(const SeriesOptions& series, int frame, char* out) {
  // Size is a compile-time constant, so the byte loop in storeLittleEndian has a fixed length the
  // compiler can unroll. Pixels run row by row with the column fastest, matching the {frame, row,
  // column} order of the dataset.
  for (int row = 0; row < series.ny; ++row) {
    for (int column = 0; column < series.nx; ++column, out += Size) {
      // A series without a pixel function uses the built-in pattern. The value is cut to its
      // lowest Size bytes.
      storeLittleEndian(series.pixel ? series.pixel(frame, row, column) : defaultPixel(frame, row, column), Size, out);
    }
  }
}

void encodeFrame(const SeriesOptions& series, int frame, char* out) {
  if (series.pixelType.cls == ElementType::Integer) {
    // standardTypeSize throws for a size outside these four, so the default label is not reached
    // in practice.
    switch (detail::standardTypeSize(series.pixelType)) {
      case 1: return encodeIntegerFrame<1>(series, frame, out);
      case 2: return encodeIntegerFrame<2>(series, frame, out);
      case 4: return encodeIntegerFrame<4>(series, frame, out);
      case 8: return encodeIntegerFrame<8>(series, frame, out);
      default: break;
    }
  }
  // Floats arrive here and take the general path, where encodeElement converts each integer pixel
  // value to the float type.
  const int size = detail::standardTypeSize(series.pixelType);
  for (int row = 0; row < series.ny; ++row) {
    for (int column = 0; column < series.nx; ++column, out += size) {
      const uint64_t value = series.pixel ? series.pixel(frame, row, column) : defaultPixel(frame, row, column);
      encodeElement(series.pixelType, value, out);
    }
  }
}

// Writes `frames` frames, beginning at frame firstFrame of the series, as one dataset. dims[0]
// counts the frames in this dataset, not in the series.
void writeFrames(H5Writer& file, const std::string& path, const SeriesOptions& series, int firstFrame, int frames) {
  const std::vector<uint64_t> dims = {static_cast<uint64_t>(frames), static_cast<uint64_t>(series.ny),
                                      static_cast<uint64_t>(series.nx)};
  // Has to equal the entry size writeSlabs computes from dims, because the callback places its
  // frames at multiples of it.
  const size_t bytesPerFrame = static_cast<size_t>(series.nx) * series.ny * series.pixelType.size;
  file.datasetInSlabs(
      path, series.pixelType, dims,
      [&](uint64_t first, uint64_t count, char* bytes) {
    // first counts from the start of this dataset and firstFrame adds its place in the series:
    // entry 3 of a file that begins at frame 10 is frame 13.
    for (uint64_t i = 0; i < count; ++i)
      encodeFrame(series, firstFrame + static_cast<int>(first + i), bytes + i * bytesPerFrame);
      },
      frameOptions(series, dims));
}

std::string dataFileStem(int number) {
  char name[32];
  // Pads the number to six digits, so 1 becomes data_000001. The stem serves as the file name,
  // with .h5 added, and as the name of the link in the master.
  std::snprintf(name, sizeof name, "data_%06d", number);
  return name;
}

// Values where integer conversions meet their limits, once truncated to 1, 2, 4 or 8 bytes.
constexpr uint64_t kBoundaryValues[] = {
    ~uint64_t{0},  // unsigned maximum of every width; -1 signed
    0x7f,
    0x80,  // int8 maximum, minimum
    0x7fff,
    0x8000,  // int16
    0x7fffffff,
    0x80000000,  // int32
    0x7fffffffffffffff,
    0x8000000000000000,  // int64
};
// defaultPixel puts the boundary values into this row of each frame, as far as the frame is wide
// enough.
constexpr int kBoundaryRow = 1;
constexpr int kBoundaryCount = static_cast<int>(std::size(kBoundaryValues));

// defaultMask sets one flag per pixel in this row, over the six columns from kFlagFirstColumn on.
constexpr int kFlagRow = 2;
constexpr int kFlagFirstColumn = 2;
constexpr int kFlagCount = 6;  // the flags 1, 2, 4, 8, 16, 32

}  // namespace

// Makes zstdFilter available unless libhdf5 already has a filter of that id, from an earlier call
// or a plugin. In that case the existing one is used, so repeated calls are harmless.
void registerZstdFilter(const std::string& place) {
  static const H5Z_class2_t zstdClass = {H5Z_CLASS_T_VERS,        kZstdFilterId, 1,       1,
                                         "zstd (fixture writer)", nullptr,       nullptr, zstdFilter};
  // addFilter calls this while the lock is already held, which the recursive mutex permits.
  Libhdf5Lock lock;
  if (H5Zfilter_avail(kZstdFilterId) > 0) return;
  check(H5Zregister(&zstdClass), "H5Zregister(zstd)", place);
}

// Registers lzoFilter under the same rule as the zstd one: an existing filter of this id is left
// in place. The two null entries are can_apply and set_local, so the client data is stored exactly
// as addFilter passes it.
void registerLzoFilter(const std::string& place) {
  static const H5Z_class2_t lzoClass = {H5Z_CLASS_T_VERS,       kLzoFilterId, 1,       1,
                                        "LZO (fixture writer)", nullptr,      nullptr, lzoFilter};
  Libhdf5Lock lock;
  if (H5Zfilter_avail(kLzoFilterId) > 0) return;
  check(H5Zregister(&lzoClass), "H5Zregister(LZO)", place);
}

// With no can_apply or set_local callback, libhdf5 does not compare the image size in the client
// data with the chunk. addFilter derives that size, and jpegFilter checks it for each chunk.
void registerJpegFilter(const std::string& place) {
  static const H5Z_class2_t jpegClass = {H5Z_CLASS_T_VERS,        kJpegFilterId, 1,       1,
                                         "JPEG (fixture writer)", nullptr,       nullptr, jpegFilter};
  Libhdf5Lock lock;
  if (H5Zfilter_avail(kJpegFilterId) > 0) return;
  check(H5Zregister(&jpegClass), "H5Zregister(JPEG)", place);
}

const char* formatName(Format format) {
  switch (format) {
    case Format::Earliest: return "Earliest";
    case Format::V108: return "V108";
    case Format::Latest: return "Latest";
  }
  return "?";
}

const char* filterName(Filter filter) {
  switch (filter) {
    case Filter::None: return "None";
    case Filter::Lz4: return "Lz4";
    case Filter::Bitshuffle: return "Bitshuffle";
    case Filter::Deflate: return "Deflate";
    case Filter::ShuffleDeflate: return "ShuffleDeflate";
    case Filter::Fletcher32Deflate: return "Fletcher32Deflate";
    case Filter::ShuffleLz4: return "ShuffleLz4";
    case Filter::Lzf: return "Lzf";
    case Filter::Zstd: return "Zstd";
    case Filter::BitshufflePlain: return "BitshufflePlain";
    case Filter::Szip: return "Szip";
    case Filter::Nbit: return "Nbit";
    case Filter::ScaleOffset: return "ScaleOffset";
    case Filter::Bzip2: return "Bzip2";
    case Filter::BloscLz4: return "BloscLz4";
    case Filter::BloscZstd: return "BloscZstd";
    case Filter::BloscLz: return "BloscLz";
    case Filter::ZfpRate: return "ZfpRate";
    case Filter::ZfpAccuracy: return "ZfpAccuracy";
    case Filter::ZfpPrecision: return "ZfpPrecision";
    case Filter::ZfpReversible: return "ZfpReversible";
    case Filter::Lzo: return "Lzo";
    case Filter::LzoChecksum: return "LzoChecksum";
    case Filter::Jpeg: return "Jpeg";
  }
  return "?";
}

// Tells whether a pipeline can store the element type, so that callers can skip combinations in
// advance; addFilter does not consult it. JPEG takes unsigned bytes, and zfp takes little-endian
// elements of 4 or 8 bytes, integers included. Other filters are reported as taking anything.
bool filterTakes(Filter filter, const ElementType& type) {
  const bool zfp = filter == Filter::ZfpRate || filter == Filter::ZfpAccuracy || filter == Filter::ZfpPrecision ||
                   filter == Filter::ZfpReversible;
  if (filter == Filter::Jpeg) return type.size == 1 && type.cls == ElementType::Integer && !type.isSigned;
  return !zfp || ((type.size == 4 || type.size == 8) && !type.bigEndian);
}

void encodeElement(ElementType type, uint64_t value, char* out) {
  if (type.cls == ElementType::Float) {
    // The value is read as signed before conversion, so all bits set becomes -1.0 and not 1.8e19.
    encodeReal(type, static_cast<double>(static_cast<int64_t>(value)), out);
    return;
  }
  // Signed and unsigned types share the same bytes: 0x80 in one byte reads back as 128 or -128.
  // type.bigEndian plays no part, since buffers are little-endian and libhdf5 converts on writing.
  storeLittleEndian(value, type.size, out);
}

// ---------------------------------------------------------------------------------------------
// H5Writer

H5Writer::H5Writer(const std::string& path, Format format) : H5Writer(path, format, 0) {}

// Creates the file and truncates an existing one. userBlock reserves bytes in front of the HDF5
// data; libhdf5 takes 0 for none or a power of two from 512 up.
H5Writer::H5Writer(const std::string& path, Format format, uint64_t userBlock) : path_(path) {
  Libhdf5Lock lock;
  H5F_libver_t low = H5F_LIBVER_EARLIEST;
  H5F_libver_t high = H5F_LIBVER_LATEST;
  // Earliest lets libhdf5 use the oldest format that can express each object. The other two
  // choices pin both bounds to one value, so newer structures are used even where old ones would
  // do.
  switch (format) {
    case Format::Earliest: break;
    case Format::V108: low = high = H5F_LIBVER_V18; break;
    case Format::Latest: low = high = H5F_LIBVER_LATEST; break;
  }
  Hid fapl = checked(H5Pcreate(H5P_FILE_ACCESS), H5Pclose, "H5Pcreate(file access)", path);
  check(H5Pset_libver_bounds(fapl.get(), low, high), "H5Pset_libver_bounds", path);
  // With the strong degree H5Fclose also closes objects still open in the file, so the file is
  // really closed and can be reopened or read as bytes.
  check(H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_STRONG), "H5Pset_fclose_degree", path);
  Hid fcpl = checked(H5Pcreate(H5P_FILE_CREATE), H5Pclose, "H5Pcreate(file creation)", path);
  check(H5Pset_userblock(fcpl.get(), userBlock), "H5Pset_userblock", path);
  // The raw identifier moves into file_, and from then on close() or the destructor must close it.
  // If an earlier step throws, the local Hid objects clean up.
  file_ =
      checked(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl.get(), fapl.get()), H5Fclose, "H5Fcreate", path).release();
}

// Opens an existing file for changes without truncating it. Format bounds and user block are not
// set here, as they belong to creation.
H5Writer::H5Writer(const std::string& path) : path_(path) {
  Libhdf5Lock lock;
  Hid fapl = checked(H5Pcreate(H5P_FILE_ACCESS), H5Pclose, "H5Pcreate(file access)", path);
  check(H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_STRONG), "H5Pset_fclose_degree", path);
  file_ = checked(H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl.get()), H5Fclose, "H5Fopen", path).release();
}

// Closes a file that close() has not closed. A destructor must not throw, so a failure is dropped
// and its entries are cleared from the error stack. Callers who need to know about write errors
// call close() themselves.
H5Writer::~H5Writer() {
  if (file_ < 0) return;
  Libhdf5Lock lock;
  H5Fclose(file_);
  H5Eclear2(H5E_DEFAULT);
}

void H5Writer::close() {
  Libhdf5Lock lock;
  if (file_ < 0) return;
  const herr_t status = H5Fclose(file_);
  // Cleared before the status is checked, so that after a failed close the destructor does not
  // close the same identifier again. A second close() returns without doing anything.
  file_ = -1;
  check(status, "H5Fclose", path_);
}

namespace {
// Turns use after close() into a logic_error that names the file, instead of a libhdf5 complaint
// about an invalid identifier.
void requireOpen(int64_t file, const std::string& path) {
  if (file < 0) throw std::logic_error("H5Writer used after close(): " + path);
}
}  // namespace

void H5Writer::group(const std::string& path, const GroupOptions& options) {
  Libhdf5Lock lock;
  const std::string place = where(path_, path);
  requireOpen(file_, path_);
  Hid gcpl = checked(H5Pcreate(H5P_GROUP_CREATE), H5Pclose, "H5Pcreate(group create)", place);
  check(H5Pset_obj_track_times(gcpl.get(), options.trackTimes), "H5Pset_obj_track_times", place);
  // The two flags go together, because libhdf5 indexes creation order only if it also tracks it.
  if (options.trackLinkCreationOrder)
    check(H5Pset_link_creation_order(gcpl.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
          "H5Pset_link_creation_order", place);
  // The pair is the largest number of links kept in compact form and the smallest number kept in
  // dense form; the attribute pair below works the same way. Without a value libhdf5's defaults
  // apply.
  if (options.linkPhaseChange)
    check(H5Pset_link_phase_change(gcpl.get(), options.linkPhaseChange->first, options.linkPhaseChange->second),
          "H5Pset_link_phase_change", place);
  if (options.attributePhaseChange)
    check(
        H5Pset_attr_phase_change(gcpl.get(), options.attributePhaseChange->first, options.attributePhaseChange->second),
        "H5Pset_attr_phase_change", place);
  Hid lcpl = intermediateGroupsLcpl(place);
  // The returned Hid is a temporary, so the new group is closed at the end of this statement. A
  // group that already exists makes the call fail.
  checked(H5Gcreate2(file_, path.c_str(), lcpl.get(), gcpl.get(), H5P_DEFAULT), H5Gclose, "H5Gcreate2", place);
}

void H5Writer::dataset(const std::string& path, ElementType type, const std::vector<uint64_t>& dims,
                       const std::vector<char>& data, const DatasetOptions& options) {
  Libhdf5Lock lock;
  const std::string place = where(path_, path);
  // Compares bytes, not elements: {2, 3} of a 2-byte type needs exactly 12. With writeData off the
  // data is not looked at and may be empty.
  if (options.writeData && data.size() != product(dims) * detail::standardTypeSize(type))
    throw std::invalid_argument("data of " + std::to_string(data.size()) + " bytes does not match the shape of " +
                                place);
  // Stays 0 for a scalar, whose branch in the callback does not use it.
  const uint64_t entryBytes = dims.empty() ? 0 : product(dims, 1) * type.size;
  datasetInSlabs(
      path, type, dims,
      [&](uint64_t first, uint64_t count, char* bytes) {
    if (dims.empty()) {
      std::memcpy(bytes, data.data(), data.size());
    } else {
      // Copies the requested run of entries out of the caller's data; with 20-byte entries, first
      // 2 and count 3 copy bytes 40 to 99.
      std::memcpy(bytes, data.data() + first * entryBytes, count * entryBytes);
    }
      },
      options);
}

void H5Writer::datasetInSlabs(const std::string& path, ElementType type, const std::vector<uint64_t>& dims,
                              const SlabFill& fill, const DatasetOptions& options) {
  Libhdf5Lock lock;
  const std::string place = where(path_, path);
  requireOpen(file_, path_);
  // Throws if the path already exists, since the dataset is created and never reopened here.
  Hid created = createDataset(file_, place, path, type, dims, options);
  if (options.writeData) writeSlabs(created.get(), place, type, dims, options, fill);
  // The identifier is released and closed by hand because Hid's destructor ignores the status, and
  // a failed flush would then go unnoticed.
  const herr_t status = H5Dclose(created.release());  // flushes the chunk cache: filter errors show here
  check(status, "H5Dclose", place);
}

// Stores one number as a rank 0 dataset. An integer type receives the truncated value, and
// standardTypeSize rejects unsupported sizes before anything is encoded.
void H5Writer::scalar(const std::string& path, ElementType type, double value) {
  std::vector<char> bytes(detail::standardTypeSize(type));
  encodeReal(type, value, bytes.data());
  dataset(path, type, {}, bytes);
}

// Keeps integers exact over the full 64 bits, where scalar() would pass them through a double and
// lose 2^53 + 1, for instance.
void H5Writer::scalarInt(const std::string& path, ElementType type, int64_t value) {
  std::vector<char> bytes(detail::standardTypeSize(type));
  encodeElement(type, static_cast<uint64_t>(value), bytes.data());
  dataset(path, type, {}, bytes);
}

// Overwrites entries [first, first + count) along dimension 0 of an existing dataset. It does not
// enlarge the dataset: a range beyond the current extent makes H5Dwrite fail. A range that covers
// part of a chunk makes libhdf5 merge it with what is stored.
void H5Writer::writeEntries(const std::string& path, ElementType type, uint64_t first, uint64_t count,
                            const std::vector<char>& data) {
  Libhdf5Lock lock;
  const std::string place = where(path_, path);
  requireOpen(file_, path_);
  Hid dataset = checked(H5Dopen2(file_, path.c_str(), H5P_DEFAULT), H5Dclose, "H5Dopen2", place);
  Hid fileSpace = checked(H5Dget_space(dataset.get()), H5Sclose, "H5Dget_space", place);
  const int rank = H5Sget_simple_extent_ndims(fileSpace.get());
  // Catches scalars as well as a negative rank from a failed query.
  if (rank < 1) throw std::invalid_argument("writeEntries needs a dataset of rank 1 or more: " + place);
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  H5Sget_simple_extent_dims(fileSpace.get(), dims.data(), nullptr);
  // The other extents come from the file, so the caller gives no more than the range along
  // dimension 0.
  std::vector<hsize_t> start(dims.size(), 0), counts = dims;
  start[0] = first;
  counts[0] = count;
  uint64_t elements = 1;
  for (const hsize_t extent : counts) elements *= extent;
  // For a dataset of {10, 4, 5} with 2-byte elements, count 2 needs 2 * 4 * 5 * 2 = 80 bytes. The
  // check keeps H5Dwrite from reading past the end of data.
  if (data.size() != elements * static_cast<uint64_t>(type.size))
    throw std::invalid_argument("data of " + std::to_string(data.size()) + " bytes does not match the entries of " +
                                place);
  check(H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, start.data(), nullptr, counts.data(), nullptr),
        "H5Sselect_hyperslab", place);
  Hid memory = checked(H5Screate_simple(rank, counts.data(), nullptr), H5Sclose, "H5Screate_simple", place);
  // The data must be little-endian elements of `type`; libhdf5 converts them to whatever type the
  // dataset has.
  check(H5Dwrite(dataset.get(), detail::standardType(type), memory.get(), fileSpace.get(), H5P_DEFAULT, data.data()),
        "H5Dwrite", place);
}

// The target is stored as text and not resolved here, so it may be missing or be created later.
void H5Writer::softLink(const std::string& linkPath, const std::string& target) {
  Libhdf5Lock lock;
  const std::string place = where(path_, linkPath);
  requireOpen(file_, path_);
  Hid lcpl = intermediateGroupsLcpl(place);
  check(H5Lcreate_soft(target.c_str(), file_, linkPath.c_str(), lcpl.get(), H5P_DEFAULT), "H5Lcreate_soft", place);
}

// Adds a second name for an existing object, so the target must already be in this file.
void H5Writer::hardLink(const std::string& linkPath, const std::string& target) {
  Libhdf5Lock lock;
  const std::string place = where(path_, linkPath);
  requireOpen(file_, path_);
  Hid lcpl = intermediateGroupsLcpl(place);
  check(H5Lcreate_hard(file_, target.c_str(), file_, linkPath.c_str(), lcpl.get(), H5P_DEFAULT), "H5Lcreate_hard",
        place);
}

// Neither the other file nor the object in it has to exist yet. The file name is stored as given
// and looked up when the link is followed.
void H5Writer::externalLink(const std::string& linkPath, const std::string& fileName, const std::string& objectPath) {
  Libhdf5Lock lock;
  const std::string place = where(path_, linkPath);
  requireOpen(file_, path_);
  Hid lcpl = intermediateGroupsLcpl(place);
  check(H5Lcreate_external(fileName.c_str(), objectPath.c_str(), file_, linkPath.c_str(), lcpl.get(), H5P_DEFAULT),
        "H5Lcreate_external", place);
}

void H5Writer::attributes(const std::string& objectPath, int n, int bytesEach) {
  Libhdf5Lock lock;
  const std::string place = where(path_, objectPath);
  requireOpen(file_, path_);
  if (n < 0 || bytesEach < 1) throw std::invalid_argument("attributes: need n >= 0 and bytesEach >= 1 for " + place);
  Hid object = checked(H5Oopen(file_, objectPath.c_str(), H5P_DEFAULT), H5Oclose, "H5Oopen", place);
  const hsize_t length = static_cast<hsize_t>(bytesEach);
  Hid space = checked(H5Screate_simple(1, &length, nullptr), H5Sclose, "H5Screate_simple", place);
  std::vector<unsigned char> bytes(bytesEach);
  // Names are zero padded, attr_0000, attr_0001 and so on, always counted from 0, so a second call
  // on the same object fails on a name already taken.
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "attr_%04d", i);
    // The content follows from i and j modulo 256, so a reader can recompute it: attr_0002 starts
    // with 14, 15, 16.
    for (int j = 0; j < bytesEach; ++j) bytes[j] = static_cast<unsigned char>(i * 7 + j);
    Hid attribute = checked(H5Acreate2(object.get(), name, H5T_STD_U8LE, space.get(), H5P_DEFAULT, H5P_DEFAULT),
                            H5Aclose, "H5Acreate2", place + " attribute " + name);
    check(H5Awrite(attribute.get(), H5T_STD_U8LE, bytes.data()), "H5Awrite", place + " attribute " + name);
  }
}

void H5Writer::stringAttribute(const std::string& objectPath, const std::string& name, const std::string& value,
                               StringKind kind) {
  Libhdf5Lock lock;
  const std::string place = where(path_, objectPath) + " attribute " + name;
  requireOpen(file_, path_);
  Hid object = checked(H5Oopen(file_, objectPath.c_str(), H5P_DEFAULT), H5Oclose, "H5Oopen", place);
  Hid type = checked(H5Tcopy(H5T_C_S1), H5Tclose, "H5Tcopy", place);
  // The extra byte holds the terminating null and also keeps the size at 1 for an empty value, as
  // libhdf5 refuses a string type of size 0.
  check(H5Tset_size(type.get(), kind == StringKind::Variable ? H5T_VARIABLE : value.size() + 1), "H5Tset_size", place);
  Hid space = checked(H5Screate(H5S_SCALAR), H5Sclose, "H5Screate", place);
  Hid attribute = checked(H5Acreate2(object.get(), name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                          H5Aclose, "H5Acreate2", place);
  const char* text = value.c_str();
  // For a variable-length string libhdf5 expects the address of a char pointer, for a fixed-length
  // one the characters themselves. Mixing the two up would make it read the wrong memory.
  check(kind == StringKind::Variable ? H5Awrite(attribute.get(), type.get(), &text)
                                     : H5Awrite(attribute.get(), type.get(), text),
        "H5Awrite", place);
}

void H5Writer::numberAttribute(const std::string& objectPath, const std::string& name,
                               const std::vector<double>& values, ElementType type) {
  Libhdf5Lock lock;
  const std::string place = where(path_, objectPath) + " attribute " + name;
  requireOpen(file_, path_);
  Hid object = checked(H5Oopen(file_, objectPath.c_str(), H5P_DEFAULT), H5Oclose, "H5Oopen", place);
  // The attribute is one-dimensional even for a single value; an empty list makes one of extent 0.
  const hsize_t count = values.size();
  Hid space = checked(H5Screate_simple(1, &count, nullptr), H5Sclose, "H5Screate_simple", place);
  Hid attribute = checked(
      H5Acreate2(object.get(), name.c_str(), detail::fileOrderType(type), space.get(), H5P_DEFAULT, H5P_DEFAULT),
      H5Aclose, "H5Acreate2", place);
  check(H5Awrite(attribute.get(), H5T_NATIVE_DOUBLE, values.data()), "H5Awrite", place);  // libhdf5 converts
}

// ---------------------------------------------------------------------------------------------
// Series

uint64_t defaultPixel(int frame, int row, int column) {
  // Places the boundary values side by side, starting at column 1 + frame % 3, so they shift
  // between frames: in frame 0 they fill columns 1 to 9, in frame 4 columns 2 to 10. Columns
  // beyond the frame width are never asked for, so a narrow frame shows just the first ones.
  if (row == kBoundaryRow) {
    const int k = column - (1 + frame % 3);
    if (k >= 0 && k < kBoundaryCount) return kBoundaryValues[k];
  }
  // The factors keep frame, row and column apart while columns stay below 1009 and rows few
  // enough: frame 2, row 3, column 4 gives 2000006 + 3027 + 4 = 2003037. A pixel stored in the
  // wrong place therefore shows up, before truncation to a narrow type.
  return static_cast<uint64_t>(frame) * 1000003 + static_cast<uint64_t>(row) * 1009 + static_cast<uint64_t>(column);
}

uint64_t defaultMask(int row, int column) {
  // Columns 2 to 7 of this row get 1, 2, 4, 8, 16 and 32, so each flag occurs at a known place.
  if (row == kFlagRow && column >= kFlagFirstColumn && column < kFlagFirstColumn + kFlagCount)
    return uint64_t{1} << (column - kFlagFirstColumn);
  // Scatters further flags over about one pixel in 97. Row 1, column 21 gives 31 + 357 = 388 = 4 *
  // 97, and (1 + 21) % 6 = 4 makes the flag 16.
  if ((31 * row + 17 * column) % 97 == 0) return uint64_t{1} << ((row + column) % kFlagCount);
  return 0;
}

// Returns the bytes a frame should have when read back, using the same encodeFrame as the writer.
// They are little-endian even if the series stores its pixels big-endian.
std::vector<char> frameBytes(const SeriesOptions& series, int frame) {
  std::vector<char> bytes(static_cast<size_t>(series.nx) * series.ny * detail::standardTypeSize(series.pixelType));
  encodeFrame(series, frame, bytes.data());
  return bytes;
}

// Encodes the mask row by row in the order of the pixel_mask dataset. writeSeries stores exactly
// these bytes, so they also serve as the expected content; they are little-endian like those of
// frameBytes.
std::vector<char> maskBytes(const SeriesOptions& series) {
  const int size = detail::standardTypeSize(series.maskType);
  std::vector<char> bytes(static_cast<size_t>(series.nx) * series.ny * size);
  char* out = bytes.data();
  for (int row = 0; row < series.ny; ++row) {
    for (int column = 0; column < series.nx; ++column, out += size) {
      encodeElement(series.maskType, series.mask ? series.mask(row, column) : defaultMask(row, column), out);
    }
  }
  return bytes;
}

namespace {

// Holds the real frames when the master has a virtual dataset but no data files, because kDataPath
// is then taken by the virtual dataset.
const char* const kVirtualSourcePath = "/entry/data/raw";

// Frames [first, first + count) of the series, whole, as a hyperslab of the frame dataset.
Selection frameBox(const SeriesOptions& series, uint64_t first, uint64_t count) {
  Selection box;
  box.kind = Selection::Hyperslab;
  box.start = {first, 0, 0};
  box.stride = {1, 1, 1};
  box.count = {1, 1, 1};
  // One block covers all the frames, with a count of 1 in each dimension, so the selection has a
  // fixed size. For first 10 and count 5 it spans frames 10 to 14.
  box.block = {count, static_cast<uint64_t>(series.ny), static_cast<uint64_t>(series.nx)};
  return box;
}

// The frames as SeriesOptions::virtualFrames says, each mapping bounded (a box of whole frames).
void writeVirtualFrames(H5Writer& master, const SeriesOptions& series, const std::vector<std::string>& stems) {
  const auto frames = static_cast<uint64_t>(series.frames);
  const std::vector<uint64_t> frame = {static_cast<uint64_t>(series.ny), static_cast<uint64_t>(series.nx)};
  std::vector<VirtualSource> mappings;
  // No stems means no data files, either because framesPerFile is 0 or because the series has no
  // frames. The frames then go into the master, and the source file name "." refers to the file
  // that contains the virtual dataset.
  if (stems.empty()) {
    writeFrames(master, kVirtualSourcePath, series, 0, series.frames);
    mappings.push_back({".", kVirtualSourcePath, {frames, frame[0], frame[1]}, {}, {}, frameBox(series, 0, frames)});
  }
  const auto perFile = static_cast<uint64_t>(series.framesPerFile);
  for (uint64_t i = 0; i < stems.size(); ++i) {
    // The last file holds the rest: 25 frames at 10 per file are mapped as 10, 10 and 5, starting
    // at 0, 10 and 20. This has to match how writeSeries splits the frames.
    const uint64_t count = std::min(perFile, frames - i * perFile);
    // The source name has no folder, so the series can be moved as a whole. Its extents are those
    // of the data file, while the box gives the place in the virtual dataset.
    mappings.push_back(
        {stems[i] + ".h5", kDataPath, {count, frame[0], frame[1]}, {}, {}, frameBox(series, i * perFile, count)});
  }
  virtualDataset(master, kDataPath, series.pixelType, {frames, frame[0], frame[1]}, {}, mappings);
}

}  // namespace

// Writes the data files first and the master last, then returns the paths of both. The lock is
// held for the whole series, and the calls below take it again. An exception midway leaves the
// files written so far on disk.
WrittenSeries writeSeries(const std::string& dir, const SeriesOptions& series) {
  if (series.nx < 1 || series.ny < 1 || series.frames < 0 || series.framesPerFile < 0)
    throw std::invalid_argument("writeSeries: need nx, ny >= 1 and frames, framesPerFile >= 0");
  Libhdf5Lock lock;
  WrittenSeries written;
  written.master = dir + "/" + series.masterName;

  std::vector<std::string> linkNames;
  if (series.framesPerFile > 0) {
    // Files are numbered from 1: 25 frames at 10 per file give data_000001 to data_000003. Without
    // frames the loop does not run and no data file is made.
    for (int first = 0, number = 1; first < series.frames; first += series.framesPerFile, ++number) {
      const std::string stem = dataFileStem(number);
      written.dataFiles.push_back(dir + "/" + stem + ".h5");
      H5Writer data(written.dataFiles.back(), series.dataFormat, series.userBlock);
      writeFrames(data, kDataPath, series, first, std::min(series.framesPerFile, series.frames - first));
      // Closed explicitly so that a write error found at the flush is thrown; the destructor would
      // swallow it.
      data.close();
      linkNames.push_back(stem);
    }
  }

  H5Writer master(written.master, series.format, series.userBlock);
  const std::string detector = "/entry/instrument/detector";
  if (series.xPixelSize) master.scalar(detector + "/x_pixel_size", series.pixelSizeType, *series.xPixelSize);
  if (series.yPixelSize) master.scalar(detector + "/y_pixel_size", series.pixelSizeType, *series.yPixelSize);
  master.dataset(std::string(kDetectorSpecific) + "/pixel_mask", series.maskType,
                 {static_cast<uint64_t>(series.ny), static_cast<uint64_t>(series.nx)}, maskBytes(series),
                 series.maskStorage);
  // The count normally equals the frames written, but nimages can override it to make a file whose
  // stated count differs from its content.
  master.scalarInt(std::string(kDetectorSpecific) + "/nimages", series.countType,
                   series.nimages.value_or(series.frames));
  if (series.ntrigger)
    master.scalarInt(std::string(kDetectorSpecific) + "/ntrigger", series.countType, *series.ntrigger);
  // Must come before anything is written below it: the parent would otherwise be created along the
  // way and this call would fail. It also makes the group exist when no link or dataset follows.
  master.group("/entry/data");
  if (series.virtualFrames) {
    writeVirtualFrames(master, series, linkNames);
  } else if (series.framesPerFile > 0) {
    // The link stores a bare file name, which is found next to the master and so survives moving
    // the folder.
    for (const auto& stem : linkNames) master.externalLink("/entry/data/" + stem, stem + ".h5", kDataPath);
  } else {
    writeFrames(master, kDataPath, series, 0, series.frames);
  }
  master.close();
  return written;
}

namespace {

// Joins the rows into the flat list H5Sselect_elements expects: {{1, 2}, {3, 4}} becomes 1, 2, 3,
// 4. Each row must have as many coordinates as the dataspace has dimensions.
std::vector<hsize_t> flatten(const std::vector<std::vector<uint64_t>>& rows) {
  std::vector<hsize_t> values;
  for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
  return values;
}

Hid simpleSpace(const std::vector<uint64_t>& dims, const std::vector<int64_t>& maxDims, const std::string& place) {
  const std::vector<hsize_t> current = detail::toHsize(dims);
  std::vector<hsize_t> maximum = current;
  // Entries missing from maxDims leave that dimension at its current size, surplus ones are
  // ignored, and a negative one means unlimited.
  for (size_t i = 0; i < maxDims.size() && i < maximum.size(); ++i)
    maximum[i] = maxDims[i] < 0 ? H5S_UNLIMITED : static_cast<hsize_t>(maxDims[i]);
  return checked(H5Screate_simple(static_cast<int>(dims.size()), current.data(), maximum.data()), H5Sclose,
                 "H5Screate_simple", place);
}

// Replaces the selection of space by the described one. A hyperslab comes either as start, stride,
// count and block, or as a list of blocks to be united; the list wins when it is not empty.
void select(hid_t space, const Selection& selection, const std::string& place) {
  switch (selection.kind) {
    case Selection::None: check(H5Sselect_none(space), "H5Sselect_none", place); return;
    case Selection::All: check(H5Sselect_all(space), "H5Sselect_all", place); return;
    case Selection::Points: {
      const std::vector<hsize_t> coordinates = flatten(selection.points);
      check(H5Sselect_elements(space, H5S_SELECT_SET, selection.points.size(), coordinates.data()),
            "H5Sselect_elements", place);
      return;
    }
    case Selection::Hyperslab: break;
  }
  if (selection.blocks.empty()) {
    // Each of the four needs one value per dimension, because libhdf5 reads as many as the rank of
    // space.
    const auto start = detail::toHsize(selection.start), stride = detail::toHsize(selection.stride),
               count = detail::toHsize(selection.count), block = detail::toHsize(selection.block);
    check(H5Sselect_hyperslab(space, H5S_SELECT_SET, start.data(), stride.data(), count.data(), block.data()),
          "H5Sselect_hyperslab", place);
    return;
  }
  for (size_t i = 0; i < selection.blocks.size(); ++i) {
    const std::vector<uint64_t>& corners = selection.blocks[i];
    // A block lists its first corner and then its last, both inclusive: {0, 2, 3, 5} starts at {0,
    // 2} and has the extent {4, 4}.
    const size_t rank = corners.size() / 2;
    std::vector<hsize_t> start(rank), ones(rank, 1), extent(rank);
    for (size_t u = 0; u < rank; ++u) {
      start[u] = corners[u];
      extent[u] = corners[rank + u] - corners[u] + 1;
    }
    // The first block has to replace the selection, since a new dataspace has everything selected
    // and a union with that would change nothing. Later blocks are added to it.
    check(H5Sselect_hyperslab(space, i == 0 ? H5S_SELECT_SET : H5S_SELECT_OR, start.data(), nullptr, ones.data(),
                              extent.data()),
          "H5Sselect_hyperslab", place);
  }
}

// What libhdf5 says of the selection of space; elements stays -1 for an unlimited one.
Selection reportSelection(hid_t space, int64_t& elements, const std::string& place) {
  Selection report;
  const int rank = H5Sget_simple_extent_ndims(space);
  if (rank < 0) detail::throwLibhdf5Error("H5Sget_simple_extent_ndims", place);
  const auto width = static_cast<size_t>(rank);
  const H5S_sel_type type = H5Sget_select_type(space);
  if (type < 0) detail::throwLibhdf5Error("H5Sget_select_type", place);
  // The cast relies on Selection::Kind using the same numbers as H5S_sel_type, so neither may be
  // reordered alone.
  report.kind = static_cast<Selection::Kind>(type);
  bool bounded = true;
  if (type == H5S_SEL_POINTS) {
    const hssize_t n = H5Sget_select_elem_npoints(space);
    if (n < 0) detail::throwLibhdf5Error("H5Sget_select_elem_npoints", place);
    // libhdf5 returns the coordinates in one flat list, cut below into one row of `width` values
    // per point.
    std::vector<hsize_t> values(static_cast<size_t>(n) * width);
    check(H5Sget_select_elem_pointlist(space, 0, static_cast<hsize_t>(n), values.data()),
          "H5Sget_select_elem_pointlist", place);
    for (size_t i = 0; i < static_cast<size_t>(n); ++i)
      report.points.emplace_back(values.begin() + static_cast<ptrdiff_t>(i * width),
                                 values.begin() + static_cast<ptrdiff_t>((i + 1) * width));
  }
  if (type == H5S_SEL_HYPERSLABS) {
    // Only a regular hyperslab can be given as start, stride, count and block. An irregular one is
    // reported by its blocks alone.
    if (detail::checkedBool(H5Sis_regular_hyperslab(space), "H5Sis_regular_hyperslab", place)) {
      std::vector<hsize_t> start(width), stride(width), count(width), block(width);
      check(H5Sget_regular_hyperslab(space, start.data(), stride.data(), count.data(), block.data()),
            "H5Sget_regular_hyperslab", place);
      report.start.assign(start.begin(), start.end());
      report.stride.assign(stride.begin(), stride.end());
      report.count.assign(count.begin(), count.end());
      report.block.assign(block.begin(), block.end());
      // An unlimited count or block in any dimension means that neither the blocks nor the
      // elements can be listed or counted.
      for (size_t u = 0; u < width; ++u) bounded = bounded && count[u] != H5S_UNLIMITED && block[u] != H5S_UNLIMITED;
    }
    if (bounded) {
      const hssize_t n = H5Sget_select_hyper_nblocks(space);
      if (n < 0) detail::throwLibhdf5Error("H5Sget_select_hyper_nblocks", place);
      // Two corners per block, first and last inclusive, which is the same form that select()
      // accepts.
      std::vector<hsize_t> values(static_cast<size_t>(n) * 2 * width);
      check(H5Sget_select_hyper_blocklist(space, 0, static_cast<hsize_t>(n), values.data()),
            "H5Sget_select_hyper_blocklist", place);
      for (size_t i = 0; i < static_cast<size_t>(n); ++i)
        report.blocks.emplace_back(values.begin() + static_cast<ptrdiff_t>(i * 2 * width),
                                   values.begin() + static_cast<ptrdiff_t>((i + 1) * 2 * width));
    }
  }
  elements = -1;
  if (bounded) {
    const hssize_t n = H5Sget_select_npoints(space);
    if (n < 0) detail::throwLibhdf5Error("H5Sget_select_npoints", place);
    elements = n;
  }
  return report;
}

// Asks twice: first for the length, which leaves out the terminating null, then for the text into
// a buffer one byte longer. The final resize drops the null again. `get` is either of the two
// libhdf5 getters, and `call` names it in errors.
std::string virtualName(ssize_t (*get)(hid_t, size_t, char*, size_t), hid_t dcpl, size_t i, const char* call,
                        const std::string& place) {
  const ssize_t length = get(dcpl, i, nullptr, 0);
  if (length < 0) detail::throwLibhdf5Error(call, place);
  std::string name(static_cast<size_t>(length) + 1, '\0');
  if (get(dcpl, i, name.data(), name.size()) < 0) detail::throwLibhdf5Error(call, place);
  name.resize(static_cast<size_t>(length));
  return name;
}
}  // namespace

void virtualDataset(H5Writer& file, const std::string& path, ElementType type, const std::vector<uint64_t>& dims,
                    const std::vector<int64_t>& maxDims, const std::vector<VirtualSource>& mappings,
                    std::optional<uint64_t> fillValue) {
  Libhdf5Lock lock;
  const std::string place = "virtual dataset '" + path + "'";
  requireOpen(file.fileId(), place);
  Hid space = simpleSpace(dims, maxDims, place);
  Hid dcpl = checked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "H5Pcreate(dataset create)", place);
  // The value is handed over as a 64-bit unsigned integer and converted by libhdf5. Without one
  // the creation list keeps its default fill value.
  if (fillValue) check(H5Pset_fill_value(dcpl.get(), H5T_NATIVE_UINT64, &*fillValue), "H5Pset_fill_value", place);
  for (const VirtualSource& mapping : mappings) {
    // A selection is part of the dataspace it is made on, so each mapping works on its own copy
    // and `space` stays whole for H5Dcreate2.
    Hid target = checked(H5Scopy(space.get()), H5Sclose, "H5Scopy", place);
    select(target.get(), mapping.target, place);
    Hid source = simpleSpace(mapping.sourceDims, mapping.sourceMaxDims, place);
    select(source.get(), mapping.source, place);
    // Each call appends one mapping and also switches the list to the virtual layout. The source
    // file is not opened, so it may be missing.
    check(H5Pset_virtual(dcpl.get(), target.get(), mapping.file.c_str(), mapping.dataset.c_str(), source.get()),
          "H5Pset_virtual", place);
  }
  Hid lcpl = intermediateGroupsLcpl(place);
  Hid created = checked(H5Dcreate2(file.fileId(), path.c_str(), detail::fileOrderType(type), space.get(), lcpl.get(),
                                   dcpl.get(), H5P_DEFAULT),
                        H5Dclose, "H5Dcreate2", place);
  check(H5Dclose(created.release()), "H5Dclose", place);
}

// Reads back through libhdf5 the mappings a virtual dataset has stored, in stored order, without
// opening the source files itself.
std::vector<VirtualMappingReport> virtualMappingWithLibhdf5(const std::string& file, const std::string& path) {
  Libhdf5Lock lock;
  const std::string place = where(file, path);
  Hid opened = checked(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose, "H5Fopen", file);
  Hid dataset = checked(H5Dopen2(opened.get(), path.c_str(), H5P_DEFAULT), H5Dclose, "H5Dopen2", place);
  Hid dcpl = checked(H5Dget_create_plist(dataset.get()), H5Pclose, "H5Dget_create_plist", place);
  size_t count = 0;
  // Fails for a dataset whose layout is not virtual, which ends in an exception rather than an
  // empty list.
  check(H5Pget_virtual_count(dcpl.get(), &count), "H5Pget_virtual_count", place);
  std::vector<VirtualMappingReport> reports(count);
  for (size_t i = 0; i < count; ++i) {
    VirtualMappingReport& report = reports[i];
    report.file = virtualName(H5Pget_virtual_filename, dcpl.get(), i, "H5Pget_virtual_filename", place);
    report.dataset = virtualName(H5Pget_virtual_dsetname, dcpl.get(), i, "H5Pget_virtual_dsetname", place);
    Hid source = checked(H5Pget_virtual_srcspace(dcpl.get(), i), H5Sclose, "H5Pget_virtual_srcspace", place);
    Hid target = checked(H5Pget_virtual_vspace(dcpl.get(), i), H5Sclose, "H5Pget_virtual_vspace", place);
    report.source = reportSelection(source.get(), report.sourceElements, place);
    report.target = reportSelection(target.get(), report.targetElements, place);
  }
  return reports;
}

// Returns the serialised form of a selection. H5Sencode writes a whole dataspace, so the envelope
// and extent in front of the selection are measured and cut off.
std::string encodedSelectionWithLibhdf5(const std::vector<uint64_t>& dims, const Selection& selection) {
  Libhdf5Lock lock;
  const std::string place = "an encoded selection";
  Hid space = simpleSpace(dims, {}, place);
  select(space.get(), selection, place);
  size_t size = 0;
  // With a null buffer the call only reports the size needed.
  check(H5Sencode(space.get(), nullptr, &size), "H5Sencode", place);
  std::string bytes(size, '\0');
  check(H5Sencode(space.get(), bytes.data(), &size), "H5Sencode", place);
  // The envelope: message type (1 byte), encoding version (1), size of lengths (1), extent
  // size (4), the extent; then the selection.
  constexpr size_t kExtentSizeAt = 3, kExtentAt = 7;
  if (bytes.size() < kExtentAt) throw std::runtime_error("H5Sencode gave " + std::to_string(bytes.size()) + " bytes");
  uint32_t extentSize = 0;
  // The extent size is a little-endian 32-bit number, put together byte by byte. If it is 20, the
  // selection starts at byte 7 + 20 = 27.
  for (size_t i = 0; i < 4; ++i)
    extentSize |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[kExtentSizeAt + i])) << (8 * i);
  // The subtraction cannot wrap, because the size was checked against kExtentAt just above.
  if (extentSize > bytes.size() - kExtentAt) throw std::runtime_error("H5Sencode gave a short extent");
  return bytes.substr(kExtentAt + extentSize);
}

// Gives elements that differ from one another as far as their type allows. Floats get 7, 1007,
// 2007 and so on, small whole numbers a float can hold. Integers step by an odd constant, so even
// when cut to one byte the first 256 differ: 0x08, 0x1D, 0x32.
std::vector<char> distinctElements(ElementType type, uint64_t count) {
  std::vector<char> bytes(count * static_cast<uint64_t>(type.size));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t value =
        type.cls == ElementType::Float ? i * 1000 + 7 : i * 0x9E3779B97F4A7C15u + 0x0102030405060708u;
    encodeElement(type, value, bytes.data() + i * static_cast<uint64_t>(type.size));
  }
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Bitshuffle's zstd mode

namespace {

// Appends the lowest `width` bytes, most significant first: 0x0102 in width 4 adds 00 00 01 02.
void putBigEndian(std::vector<char>& out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Replaces kBitshuffleUncompressed in the stored client data once the chunks have been rewritten.
constexpr unsigned kBitshuffleWithZstd = 3;

}  // namespace

// Expects bytes that are already bit-shuffled and only adds the container: total size in 8 bytes,
// block size in bytes in 4, then per block a 4-byte length and a zstd frame, and last the
// uncompressed remainder. The header numbers are big-endian.
std::vector<char> bitshuffleZstdChunk(const std::vector<char>& plain, size_t elementSize, size_t blockElements) {
  if (elementSize == 0 || blockElements == 0) throw std::invalid_argument("bitshuffleZstdChunk: sizes of 0");
  std::vector<char> out;
  putBigEndian(out, plain.size(), 8);
  putBigEndian(out, blockElements * elementSize, 4);
  const size_t blockBytes = blockElements * elementSize;
  // Blocks cover whole groups of 8 elements; the divisions round down on purpose. With 1003
  // elements of 2 bytes, 1000 elements or 2000 bytes are compressed and 6 bytes remain. At 512
  // elements per block, that makes blocks of 1024 and 976 bytes.
  const size_t blocked = plain.size() / elementSize / 8 * 8 * elementSize;
  for (size_t first = 0; first < blocked; first += blockBytes) {
    const size_t n = std::min(blockBytes, blocked - first);
    std::vector<char> frame(ZSTD_compressBound(n));
    const size_t written = ZSTD_compress(frame.data(), frame.size(), plain.data() + first, n, kZstdLevel);
    if (ZSTD_isError(written)) throw std::runtime_error(std::string("ZSTD_compress: ") + ZSTD_getErrorName(written));
    putBigEndian(out, written, 4);
    out.insert(out.end(), frame.begin(), frame.begin() + static_cast<long>(written));
  }
  // The remainder follows as it is, without a length in front.
  out.insert(out.end(), plain.begin() + static_cast<long>(blocked), plain.end());
  return out;
}

// Turns a dataset stored with plain bitshuffle into one stored with bitshuffle and zstd, in place.
// The chunks are replaced first through libhdf5, then the compression value is patched in the
// file's bytes. Between the two steps the chunks do not match the recorded pipeline, so an
// exception there leaves a file that must not be used.
void rewriteBitshuffleAsZstd(const std::string& file, const std::string& path, unsigned blockElements) {
  Libhdf5Lock lock;
  const std::string place = "bitshuffle zstd rewrite of '" + path + "' in " + file;
  // Newer object headers carry a checksum, which a patched byte would no longer match; the oldest
  // format has none.
  if (superblockVersionWithLibhdf5(file) != 0) throw std::invalid_argument(place + ": needs superblock 0");
  const StorageInfo storage = storageWithLibhdf5(file, path);
  // The chunks must hold nothing but bit-shuffled bytes, so bitshuffle has to be the sole filter,
  // with compression 0 at index 4. The block size at index 3 must equal blockElements, because the
  // new blocks are cut by it.
  if (storage.filters.size() != 1 || storage.filters[0].id != kBitshuffleFilterId ||
      storage.filters[0].clientData.size() != 5 || storage.filters[0].clientData[3] != blockElements ||
      storage.filters[0].clientData[4] != kBitshuffleUncompressed)
    throw std::invalid_argument(place + ": needs bitshuffle without compression, " + std::to_string(blockElements) +
                                " elements per block, alone");
  // Offsets and sizes are collected before the loop starts to change the stored sizes.
  const std::vector<ChunkInfo> chunks = chunkInfoWithLibhdf5(file, path);
  {
    // Both identifiers live in this inner scope so that dataset and file are closed, and their
    // changes written out, before the file is read as plain bytes below.
    Hid opened = checked(H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), H5Fclose, "H5Fopen", place);
    Hid dataset = checked(H5Dopen2(opened.get(), path.c_str(), H5P_DEFAULT), H5Dclose, "H5Dopen2", place);
    for (const ChunkInfo& chunk : chunks) {
      const std::vector<hsize_t> offset = detail::toHsize(chunk.offset);
      std::vector<char> plain(chunk.size);
      uint32_t mask = 0;
      // Reads the stored bytes without running the filters, so `plain` is still bit-shuffled,
      // which is what bitshuffleZstdChunk needs.
      check(H5Dread_chunk(dataset.get(), H5P_DEFAULT, offset.data(), &mask, plain.data()), "H5Dread_chunk", place);
      const std::vector<char> zstd = bitshuffleZstdChunk(plain, static_cast<size_t>(storage.type.size), blockElements);
      // Bypasses the filters as well, since the data is already in its final form, and keeps the
      // chunk's filter mask.
      check(H5Dwrite_chunk(dataset.get(), H5P_DEFAULT, mask, offset.data(), zstd.size(), zstd.data()), "H5Dwrite_chunk",
            place);
    }
  }
  // The pipeline's client data as stored, 4 bytes per value: the last (compression) becomes zstd.
  std::string stored;
  // Rebuilds the byte pattern to search for, lowest byte first: five values give 20 bytes.
  for (const unsigned value : storage.filters[0].clientData)
    for (int b = 0; b < 4; ++b) stored += static_cast<char>(value >> (8 * b));
  std::vector<char> bytes = readFileBytes(file);
  const auto found = std::search(bytes.begin(), bytes.end(), stored.begin(), stored.end());
  // The pattern must occur exactly once, otherwise an unrelated place could be patched. The second
  // search starts one byte further on, so overlapping matches are noticed too. The byte changed
  // next is at offset 16 of the 20, the lowest byte of the last value, whose other three are
  // already 0.
  if (found == bytes.end() || std::search(found + 1, bytes.end(), stored.begin(), stored.end()) != bytes.end())
    throw std::runtime_error(place + ": the filter's client data is not found once");
  *(found + static_cast<long>(stored.size()) - 4) = static_cast<char>(kBitshuffleWithZstd);
  writeFileBytes(file, bytes);
}

}  // namespace fixture
