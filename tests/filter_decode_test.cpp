// The decoders of deflate, shuffle, Fletcher-32, zstd, LZF and bitshuffle's zstd and
// uncompressed modes: exact edges (room, one byte short, a canary after the output), the damaged
// inputs each must refuse cleanly, and the real files of other writers that carry them.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <libdeflate.h>
#include <liblzf/lzf.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "compression/BitshuffleModes.h"
#include "compression/DeflateDecode.h"
#include "compression/FilterPipeline.h"
#include "compression/Fletcher32.h"
#include "compression/LzfDecode.h"
#include "compression/Unshuffle.h"
#include "compression/ZstdDecode.h"
#include "h5/data/Dataset.h"
#include "h5/file/FormatErrors.h"
#include "h5/file/H5File.h"
#include "support/BitshuffleLibrary.h"
#include "support/CollectingSink.h"
#include "support/H5Writer.h"
#include "support/RealFiles.h"

namespace {

using zorbel::FilterEntry;
using zorbel::FilterPipeline;

// A decoder that writes past its room lands in these extra bytes, which belong to the same vector,
// so the overrun shows up as a changed byte instead of corrupting the heap.
constexpr size_t kCanary = 16;
constexpr char kUntouched = static_cast<char>(0xa5);

// Small counts in 4-byte elements, some runs: every coder compresses them.
std::vector<char> counts(size_t bytes) {
  // The value depends only on the index, so a shorter result is a prefix of a longer one:
  // counts(996) equals the first 996 bytes of counts(1000). Only the low byte of an element is
  // set. At i = 388 that is element 97, so 97 % 13 + 1 = 7; in chunks above 1 MiB the sum wraps in
  // the cast to char.
  std::vector<char> data(bytes, '\0');
  for (size_t i = 0; i < bytes; i += 4) data[i] = static_cast<char>(i / 4 % 13 + i / 388);
  return data;
}

std::vector<char> zlibOf(const std::vector<char>& data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  // The bound is the worst case for this input size, so the compression cannot run out of room;
  // the second resize then cuts the vector to the bytes written, because the tests cut and measure
  // the chunk by its size().
  std::vector<char> out(libdeflate_zlib_compress_bound(c, data.size()));
  out.resize(libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::vector<char> zstdOf(const std::vector<char>& data) {
  std::vector<char> out(ZSTD_compressBound(data.size()));
  // The one-shot call knows the input size and records it in the frame header.
  // DamagedInputsAreCleanErrors depends on that, since it edits the recorded size in place.
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

std::vector<char> lzfOf(const std::vector<char>& data) {
  // lzf_compress returns 0 when the result does not fit, which would leave an empty chunk here.
  // The input therefore has to compress, or grow by no more than 64 bytes.
  std::vector<char> out(data.size() + 64);
  out.resize(
      lzf_compress(data.data(), static_cast<unsigned>(data.size()), out.data(), static_cast<unsigned>(out.size())));
  return out;
}

std::vector<char> shuffled(const std::vector<char>& data, size_t e) {
  std::vector<char> out(data.size());
  // The size must be a multiple of e; a remainder would stay zero in the output. Byte b of element
  // i goes to b * n + i: with e = 4 and n = 1001, byte 1 of element 2 moves from 9 to 1003.
  const size_t n = data.size() / e;
  for (size_t i = 0; i < n; ++i)
    for (size_t b = 0; b < e; ++b) out[b * n + i] = data[i * e + b];
  return out;
}

// The chunk with its Fletcher-32 appended little-endian, as libhdf5 stores it.
std::vector<char> withFletcher32(std::vector<char> data) {
  // The sum is taken before anything is appended, so it covers the data alone. The parameter is a
  // copy, and the caller's vector keeps its size.
  const uint32_t sum = zorbel::fletcher32(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(sum >> (8 * i)));
  return data;
}

void putBigEndian(std::vector<char>& out, uint64_t value, int width) {
  // Writes the lowest `width` bytes, the highest of them first: 256 in 4 bytes becomes 00 00 01
  // 00. Higher bits of the value are dropped.
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

const fixture::BitshuffleLibrary& library() { return fixture::BitshuffleLibrary::get(ZORBEL_HDF5_PLUGIN_DIR); }

// The uncompressed mode's chunk: blocks transposed by the bitshuffle library, the tail plain.
// perBlock 0: the library's default.
std::vector<char> bitshufflePlain(const std::vector<char>& data, size_t e, size_t perBlock) {
  if (perBlock == 0) perBlock = library().defaultBlockSize(e);
  // Starting from a copy leaves the tail in place without further work, since the loop below
  // overwrites whole blocks and nothing else.
  std::vector<char> out(data);
  // Bit transposition works on groups of 8 elements, so the count is rounded down to a multiple of
  // 8. For 4004 bytes of 4-byte elements, 1001 becomes 1000 and one element stays plain.
  const size_t blocked = data.size() / e / 8 * 8;
  for (size_t first = 0; first < blocked; first += perBlock) {
    // The last block may be shorter: 1000 elements in blocks of 64 give 15 full blocks and one of
    // 40. With perBlock a multiple of 8, n is one as well, because blocked is too.
    const size_t n = std::min(perBlock, blocked - first);
    library().transBitElem(data.data() + first * e, out.data() + first * e, n, e);
  }
  return out;
}

// The zstd mode's chunk: the header, then each transposed block as a big-endian length and a
// zstd frame, then the plain tail.
std::vector<char> bitshuffleZstd(const std::vector<char>& data, size_t e, size_t perBlock) {
  // The default has to be resolved here as well as in bitshufflePlain, because the header stores
  // the real block size and the loop below must cut the planes at the same boundaries.
  if (perBlock == 0) perBlock = library().defaultBlockSize(e);
  const std::vector<char> planes = bitshufflePlain(data, e, perBlock);
  std::vector<char> out;
  // The header takes 12 bytes: the decoded size of the chunk in 8, then the block size in bytes,
  // not elements, in 4. The first frame's length follows at byte 12 and the frame itself at byte
  // 16, offsets on which the damage tests rely.
  putBigEndian(out, data.size(), 8);
  putBigEndian(out, perBlock * e, 4);
  const size_t blocked = data.size() / e / 8 * 8;
  for (size_t first = 0; first < blocked; first += perBlock) {
    const size_t n = std::min(perBlock, blocked - first);
    const std::vector<char> frame =
        zstdOf({planes.begin() + static_cast<long>(first * e), planes.begin() + static_cast<long>((first + n) * e)});
    putBigEndian(out, frame.size(), 4);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  out.insert(out.end(), data.begin() + static_cast<long>(blocked * e), data.end());
  return out;
}

using Decode = std::function<uint64_t(const char*, size_t, char*, size_t&)>;

// One decoder with a matching pair of plain and encoded bytes. The last argument of decode works
// both ways: it goes in as the room at the output and comes back as the number of bytes decoded.
struct EdgeCase {
  std::string name;
  Decode decode;
  std::vector<char> data;     // what the chunk decodes to
  std::vector<char> encoded;  // the chunk
};

// Gives the decoders one common signature. Lambdas fix the extra arguments of some of them: the
// element size 4 and, for the uncompressed bitshuffle mode, the block size 64. These must equal
// the values the chunks below are encoded with, or the bytes come out in the wrong order.
std::vector<EdgeCase> edgeCases() {
  const std::vector<char> data = counts(4004);  // 1001 elements: bitshuffle's plain tail is used
  const auto unshuffle4 = [](const char* s, size_t n, char* d, size_t& room) {
    return zorbel::unshuffle(s, n, d, room, 4);
  };
  const auto zstd = [](const char* s, size_t n, char* d, size_t& room) { return zorbel::zstdDecode(s, n, d, room); };
  const auto plain = [](const char* s, size_t n, char* d, size_t& room) {
    // The 64 has to be passed in because an uncompressed chunk has no header to read it from; the
    // zstd mode below takes its block size from the chunk.
    zorbel::bitshuffle::untransposePlain(s, n, d, room, 4, 64);
    return uint64_t{room};
  };
  const auto bshufZstd = [](const char* s, size_t n, char* d, size_t& room) {
    zorbel::bitshuffle::uncompressZstd(s, n, d, room, 4);
    return uint64_t{room};
  };
  return {
      {"deflate", zorbel::deflateDecode, data, zlibOf(data)},
      {"shuffle", unshuffle4, data, shuffled(data, 4)},
      {"Fletcher-32", zorbel::fletcher32Strip, data, withFletcher32(data)},
      {"zstd", zstd, data, zstdOf(data)},
      {"LZF", zorbel::lzfDecode, data, lzfOf(data)},
      {"bitshuffle uncompressed", plain, data, bitshufflePlain(data, 4, 64)},
      {"bitshuffle zstd", bshufZstd, data, bitshuffleZstd(data, 4, 64)},
  };
}

// Decodes into a room followed by a canary; whatever happens, nothing after the reported size changes.
bool decodeGuarded(const EdgeCase& c, const std::vector<char>& chunk, size_t room, std::vector<char>& out,
                   std::string& error) {
  // The whole buffer is refilled on each call, room included, so bytes left by an earlier decode
  // cannot pass for output of this one.
  out.assign(room + kCanary, kUntouched);
  size_t size = room;
  bool ok = false;
  try {
    c.decode(chunk.data(), chunk.size(), out.data(), size);
    ok = true;
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_LE(size, room);
  // After a success the check starts at the reported size, so unused room must be untouched too.
  // After a refusal a decoder may have left partial output inside its room, so only the canary
  // from `room` on is checked.
  for (size_t i = ok ? size : room; i < out.size(); ++i) EXPECT_EQ(out[i], kUntouched) << "byte " << i << " written";
  // A refused chunk leaves `out` empty, so callers cannot compare partial output by mistake.
  out.resize(ok ? size : 0);
  return ok;
}

TEST(FilterDecoders, ExactRoomDecodesAndEveryShortfallIsRefused) {
  for (const EdgeCase& c : edgeCases()) {
    SCOPED_TRACE(c.name);
    std::vector<char> out;
    std::string error;
    ASSERT_TRUE(decodeGuarded(c, c.encoded, c.data.size(), out, error)) << error;
    EXPECT_EQ(out, c.data);
    // With 4005 bytes of room for 4004 bytes of data, the decoder must report 4004. decodeGuarded
    // also sees to it that the spare byte keeps its fill value.
    EXPECT_TRUE(decodeGuarded(c, c.encoded, c.data.size() + 1, out, error)) << error;
    EXPECT_EQ(out, c.data) << "room + 1 decodes to the same bytes";
    EXPECT_FALSE(decodeGuarded(c, c.encoded, c.data.size() - 1, out, error)) << "room one byte short";
    // Drops the chunk's last byte, which differs in role by format: for Fletcher-32 it belongs to
    // the checksum, for the uncompressed bitshuffle mode to the plain tail.
    std::vector<char> cut(c.encoded.begin(), c.encoded.end() - 1);
    std::string cutError;
    const bool cutOk = decodeGuarded(c, cut, c.data.size(), out, cutError);
    // Shuffle and the uncompressed mode have no framing: one byte less is a shorter or uneven chunk.
    if (cutOk) {
      EXPECT_NE(out, c.data) << "input one byte short decoded to the same bytes";
    }
  }
}

TEST(FilterDecoders, DamagedInputsAreCleanErrors) {
  const std::vector<char> data = counts(1000);
  std::vector<char> zstd = zstdOf(data);
  // The frame header: 4 magic bytes, the descriptor, then (single segment) a 2-byte content
  // size stored as size - 256, little-endian.
  ASSERT_EQ(static_cast<unsigned char>(zstd[4]) >> 6, 1u) << "2-byte content size expected";
  std::vector<char> zstdClaimsMore = zstd, zstdClaimsLess = zstd;
  // Byte 5 is the low byte of 1000 - 256 = 744, which is 0x02e8. Going up or down by one needs no
  // carry into byte 6, so the frames claim 1001 and 999 bytes while their content stays that of
  // 1000.
  zstdClaimsMore[5] = static_cast<char>(zstdClaimsMore[5] + 1);
  zstdClaimsLess[5] = static_cast<char>(zstdClaimsLess[5] - 1);
  std::vector<char> fletcher = withFletcher32(data);
  // Flips one bit of the data and leaves the appended checksum as it was, so the two disagree.
  fletcher[100] = static_cast<char>(fletcher[100] ^ 1);
  // The early-end case removes 8 bytes: the 4-byte Adler-32 trailer of the zlib format and the 4
  // bytes before it. Its expected message is built from zlib.size(), because the compressed length
  // is up to libdeflate.
  const std::vector<char> zlib = zlibOf(data);
  // Filters are pairs of id and client data. In the bitshuffle entries the third value is the
  // element size, the fourth the block size with 0 for the default, and the fifth the mode: 0
  // uncompressed, 3 zstd.
  const struct Case {
    std::string name;
    std::vector<FilterEntry> filters;
    std::vector<char> stored;
    size_t room;
    // The exact text expected. An empty string means that the chunk must decode to `data`, as in
    // the last case.
    std::string error;
  } cases[] =
      {
          {"deflate stream that ends early",
           {{1, {4}}},
           {zlib.begin(), zlib.end() - 8},
           1000,
           "deflate stream damaged (" + std::to_string(zlib.size() - 8) + " stored bytes)"},
          {"deflate stream that claims more", {{1, {4}}}, zlib, 996, "deflate stream decodes to more than 996 bytes"},
          {"deflate stream that holds less",
           {{1, {4}}},
           zlibOf(counts(996)),
           1000,
           "chunk decoded to 996 bytes instead of 1000"},
          {"Fletcher-32 mismatch",
           {{3, {}}},
           fletcher,
           1000,
           "Fletcher-32 checksum mismatch: chunk of 1000 bytes damaged"},
          {"Fletcher-32 chunk without its checksum",
           {{3, {}}},
           {'a', 'b', 'c'},
           1000,
           "Fletcher-32 chunk of 3 bytes holds no checksum"},
          {"shuffle of element size 0", {{2, {0}}}, data, 1000, "shuffle filter with element size 0"},
          {"shuffle of element size 0 (no client data)", {{2, {}}}, data, 1000, "shuffle filter with element size 0"},
          {"shuffle element size not dividing the chunk",
           {{2, {3}}},
           data,
           1000,
           "shuffled chunk of 1000 bytes is not a whole number of 3-byte elements"},
          {"zstd frame claiming more than the room",
           {{32015, {}}},
           zstdClaimsMore,
           1000,
           "zstd frame claims 1001 bytes, room for 1000"},
          {"zstd frame claiming less than it holds",
           {{32015, {}}},
           zstdClaimsLess,
           1000,
           "zstd frame damaged: Destination buffer is too small"},
          {"zstd chunk that is no frame", {{32015, {}}}, data, 1000, "zstd frame damaged: no zstd frame header"},
          {"bitshuffle mode 0 chunk of fewer bytes",
           {{32008, {0, 3, 4, 0, 0}}},
           bitshufflePlain(counts(992), 4, 0),
           1000,
           "chunk decoded to 992 bytes instead of 1000"},
          {"bitshuffle mode 0 chunk of more bytes",
           {{32008, {0, 3, 4, 0, 0}}},
           bitshufflePlain(counts(1008), 4, 0),
           1000,
           "uncompressed bitshuffle chunk of 1008 bytes, room for 1000"},
          {"bitshuffle mode 0 chunk of uneven elements",
           {{32008, {0, 3, 4, 0, 0}}},
           counts(999),
           1000,
           "Non integer number of elements"},
          {"bitshuffle mode 0 block size not a multiple of 8",
           {{32008, {0, 3, 4, 12, 0}}},
           data,
           1000,
           "bitshuffle returned with error code: -81"},
          {"bitshuffle zstd block damaged",
           {{32008, {0, 3, 4, 0, 3}}},
           [&] {
    std::vector<char> chunk = bitshuffleZstd(data, 4, 0);
    // Byte 16 comes after the 12-byte header and the 4-byte length of the first block. The length
    // stays valid, so the decoder gets as far as the frame before it fails.
    chunk[12 + 4] = 0;  // the first frame's magic number
    return chunk;
           }(),
           1000,
           "bitshuffle zstd block damaged: no zstd frame header"},
          {"bitshuffle unknown mode",
           {{32008, {0, 3, 4, 0, 7}}},
           data,
           1000,
           "bitshuffle compression mode 7 not supported."},
          {"bitshuffle mode 0 once read as LZ4 blocks",
           {{32008, {0, 3, 4, 0, 0}}},
           bitshufflePlain(data, 4, 0),
           1000,
           ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> out(c.room + kCanary, kUntouched);
    try {
      FilterPipeline(c.filters).decode(c.stored.data(), c.stored.size(), out.data(), c.room, 0);
      // Reached when nothing was thrown. If an error was expected, this comparison fails and
      // prints the text that did not come.
      EXPECT_EQ(c.error, "") << "decoded";
      EXPECT_EQ(std::vector<char>(out.begin(), out.begin() + static_cast<long>(c.room)), data);
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
    // Runs after a success and after a refusal alike: a damaged chunk must not make the pipeline
    // write past its room either.
    for (size_t i = c.room; i < out.size(); ++i) EXPECT_EQ(out[i], kUntouched);
  }
}

TEST(FilterDecoders, ShuffleVectorPathsEqualTheScalarLoop) {
  for (const size_t e : {1u, 2u, 3u, 4u, 8u, 16u}) {
    // Counts of 15, 16 and 17 lie on both sides of a 16-element step, and 0 and 1 leave nothing or
    // almost nothing to work on, so whole steps, leftovers and their combination are exercised.
    for (const size_t elements : {0u, 1u, 15u, 16u, 17u, 100u, 1000u}) {
      SCOPED_TRACE(std::to_string(e) + "-byte elements, " + std::to_string(elements));
      std::vector<char> data(e * elements);
      // i * 7 alone repeats after 256 bytes; i / 251 shifts the pattern so that misplaced blocks
      // show. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 after the cast.
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
      const std::vector<char> stored = shuffled(data, e);
      std::vector<char> scalar(data.size()), fast(data.size() + kCanary, kUntouched);
      zorbel::detail::unshuffleScalar(reinterpret_cast<const unsigned char*>(stored.data()),
                                      reinterpret_cast<unsigned char*>(scalar.data()), elements, e);
      size_t room = data.size();
      zorbel::unshuffle(stored.data(), stored.size(), fast.data(), room, e);
      // Both results are compared with the original data rather than with each other, so an error
      // shared by the two paths would still be noticed.
      EXPECT_EQ(scalar, data);
      EXPECT_EQ(std::vector<char>(fast.begin(), fast.begin() + static_cast<long>(data.size())), data);
      for (size_t i = data.size(); i < fast.size(); ++i) EXPECT_EQ(fast[i], kUntouched);
    }
  }
}

// libhdf5's Fletcher-32 of an odd number of bytes: a u8 dataset of 37 elements in one chunk.
TEST(FilterDecoders, Fletcher32OfOddLengthsAsLibhdf5WritesIt) {
  fixture::TempDir dir;
  const std::string path = dir.file("fletcher.h5");
  // The lengths mix odd and even, since the checksum works on 16-bit words and an odd length
  // leaves a single byte over. 721 to 723 lie just past 720 bytes, or 360 words.
  for (const hsize_t n : {1u, 36u, 37u, 721u, 722u, 723u}) {
    SCOPED_TRACE(n);
    {
      // The lock covers the direct libhdf5 calls, as the library's global state is not safe for
      // concurrent use in its default build. The enclosing scope ends with the file closed, so the
      // reader below finds complete bytes on disk.
      std::lock_guard<std::recursive_mutex> lock(fixture::libhdf5Mutex());
      const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
      const hid_t space = H5Screate_simple(1, &n, nullptr);
      const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
      // The chunk has the same extent as the dataset, so a single checksum covers exactly n bytes.
      H5Pset_chunk(dcpl, 1, &n);
      H5Pset_fletcher32(dcpl);
      const hid_t set = H5Dcreate2(file, "/d", H5T_STD_U8LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
      std::vector<unsigned char> values(n);
      for (size_t i = 0; i < n; ++i) values[i] = static_cast<unsigned char>(i * 37 + 11);
      ASSERT_GE(H5Dwrite(set, H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
      // The file goes last: by default libhdf5 keeps a file open for as long as objects in it are
      // open.
      H5Dclose(set), H5Pclose(dcpl), H5Sclose(space), H5Fclose(file);
    }
    const Dataset dataset(H5File(path), "/d");
    std::vector<char> out(n);
    dataset.readSelection(out.data(), {0}, {n});
    EXPECT_EQ(out, fixture::readWithLibhdf5(path, "/d").data);
  }
}

// A damaged chunk of a Fletcher-32 dataset is refused, whichever read reaches it, with a message
// that names the chunk: its first element and where its bytes start in the file.
TEST(FilterDecoders, Fletcher32MismatchNamesTheChunk) {
  fixture::TempDir dir;
  const std::string path = dir.file("fletcher_damaged.h5");
  std::vector<uint16_t> values(48);
  // i * 257 puts i into both bytes of the element, so the 48 values differ and a misplaced element
  // would be noticed.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(i * 257 + 3);
  {
    std::lock_guard<std::recursive_mutex> lock(fixture::libhdf5Mutex());
    // An 8 by 6 dataset in chunks of 4 by 3 gives four chunks, starting at (0, 0), (0, 3), (4, 0)
    // and (4, 3).
    const hsize_t dims[2] = {8, 6}, chunk[2] = {4, 3};
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t space = H5Screate_simple(2, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 2, chunk);
    H5Pset_fletcher32(dcpl);
    const hid_t set = H5Dcreate2(file, "/d", H5T_STD_U16LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    ASSERT_GE(H5Dwrite(set, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
    H5Dclose(set), H5Pclose(dcpl), H5Sclose(space), H5Fclose(file);
  }
  // One byte of the data of the last chunk, at element (4, 3), changed.
  fixture::ChunkInfo damaged;
  for (const fixture::ChunkInfo& chunk : fixture::chunkInfoWithLibhdf5(path, "/d"))
    if (chunk.offset == std::vector<uint64_t>{4, 3}) damaged = chunk;
  // 12 elements of 2 bytes and the 4-byte checksum make 28. The check also stops the test if no
  // chunk at (4, 3) was found, before `damaged.address` is used to change the file.
  ASSERT_EQ(damaged.size, 4 * 3 * 2 + 4u);
  std::vector<char> bytes = fixture::readFileBytes(path);
  // Byte 5 is the high byte of the chunk's third element, (4, 5) in the dataset. The stored
  // checksum is left alone, so it no longer matches.
  bytes[damaged.address + 5] = static_cast<char>(bytes[damaged.address + 5] ^ 0x10);
  fixture::writeFileBytes(path, bytes);
  const std::string message =
      "Fletcher-32 checksum mismatch: chunk of 24 bytes damaged (chunk at element (4, 3), byte " +
      hex(damaged.address) + " of the file)";

  const Dataset dataset(H5File(path), "/d");
  std::vector<char> out(8 * 6 * 2);
  fixture::CollectingSink sink(2);
  const struct {
    std::string name;
    std::function<void()> read;
  } cases[] =
      {
          {"the whole dataset",
           [&] {
    dataset.readSelection(out.data(), {0, 0}, {8, 6});
           }},
          {"exactly the chunk",
           [&] {
    dataset.readSelection(out.data(), {4, 3}, {4, 3});
           }},
    {"a box inside the chunk",
     [&] {
    // This box covers rows 5 and 6 and columns 4 and 5, so it does not contain the changed element
    // (4, 5). The read must fail all the same, because the checksum speaks for the chunk as a
    // whole.
    dataset.readSelection(out.data(), {5, 4}, {2, 2});
     }},
      {"the chunk to a sink",
       [&] {
    dataset.readSelectionTo({4, 3}, {4, 3}, sink);
       }},
      {"the chunk read by its offset",
       [&] {
    dataset.read(out.data(), {4, 3});
       }},
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      ADD_FAILURE() << "a damaged chunk was read";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  // The chunks beside it are whole (the machine is little-endian, as the values were written).
  std::vector<uint16_t> firstRows(4 * 6);
  dataset.readSelection(firstRows.data(), {0, 0}, {4, 6});
  EXPECT_EQ(firstRows, std::vector<uint16_t>(values.begin(), values.begin() + 4 * 6));
}

// The block-by-block path of the zstd mode: a damaged chunk delivers nothing, a whole one
// delivers what the buffer path decodes; chunks staged through the cache and, above 1 MiB,
// streamed past it.
TEST(FilterDecoders, BitshuffleZstdInBlocksDeliversNothingOfADamagedChunk) {
  const FilterPipeline pipeline({{32008, {0, 3, 4, 0, 3}}});
  // Both sizes leave one element over after the groups of 8, so the plain tail is part of either
  // chunk: 1001 elements for the small one, 263145 for the large one.
  for (const size_t bytes : {size_t{4004}, (size_t{1} << 20) + 4004}) {
    SCOPED_TRACE(std::to_string(bytes) + "-byte chunk");
    const std::vector<char> data = counts(bytes);
    const std::vector<char> whole = bitshuffleZstd(data, 4, 0);
    fixture::CollectingSink sink(4);
    ASSERT_TRUE(pipeline.decodeInBlocks(whole.data(), whole.size(), data.size(), 4, 0, sink));
    EXPECT_EQ(sink.bytes, data);

    // Blocks of 64 elements put many whole frames before the damaged one, 15 in the 4004-byte
    // chunk. A decoder that handed over blocks as it went would already have delivered those
    // before reaching the error.
    std::vector<char> lastCut = bitshuffleZstd(data, 4, 64);
    // The length in front of the last frame still counts the 3 missing bytes, so the frame reaches
    // past the end of the chunk.
    lastCut.resize(lastCut.size() - 4 - 3);  // the plain tail (one element) and 3 bytes of the frame
    std::vector<char> firstDamaged = whole;
    firstDamaged[12 + 4] ^= 0x01;  // the first frame's magic number
    const struct {
      const char* name;
      const std::vector<char>& chunk;
    } damages[] = {{"the last frame cut short", lastCut}, {"the first frame damaged", firstDamaged}};
    for (const auto& damage : damages) {
      SCOPED_TRACE(damage.name);
      // A fresh sink for each damage, so that bytes found in it can only come from this chunk.
      fixture::CollectingSink untouched(4);
      EXPECT_THROW(pipeline.decodeInBlocks(damage.chunk.data(), damage.chunk.size(), data.size(), 4, 0, untouched),
                   std::runtime_error);
      EXPECT_TRUE(untouched.bytes.empty()) << untouched.bytes.size() << " bytes delivered of a damaged chunk";
    }
  }
}

TEST(FilterDecoders, RealFilesOfOtherWritersRead) {
  ZORBEL_SKIP_WITHOUT_REALFILES();
  const auto root = fixture::realFilesDir();
  // zstd (32015) as the HDF5 filter's own example writes it, against libhdf5 reading it
  // through the fixture writer's zstd filter.
  const std::string zstdFile = (root / "hdf5_plugins/h5ex_d_zstd.h5").string();
  // Must come before readWithLibhdf5 below, which needs the filter registered to decode the file.
  fixture::registerZstdFilter(zstdFile);
  {
    const Dataset dataset(H5File(zstdFile), "/DS1");
    std::vector<char> out(2 * 512 * 1024);
    dataset.readSelection(out.data(), {0, 0, 0}, dataset.dim());
    EXPECT_EQ(out, fixture::readWithLibhdf5(zstdFile, "/DS1").data);
  }
  // bitshuffle 0.4's regression file: its zstd and LZ4 datasets against the originals.
  const std::string regression = (root / "bitshuffle/regression_0.4.0.h5").string();
  const H5File file(regression);
  const auto readAll = [&](const std::string& path) {
    const Dataset dataset(file, path);
    // The buffer is sized from the dataset itself, and the origin gets as many zeros as the
    // dataset has dimensions, so one helper serves element types and ranks of different kinds.
    std::vector<char> out(dataset.elementCount() * dataset.dataSize());
    dataset.readSelection(out.data(), std::vector<uint64_t>(dataset.dim().size(), 0), dataset.dim());
    return out;
  };
  size_t compared = 0;
  for (const char* name :
       {"a1_a",  "a2_a",  "a3_a",  "a4_a",  "a6_a",  "a8_a",  "a10_a", "|S1_b", "|S1_c",  "|S2_b", "|S2_c",
        "|S3_b", "|S3_c", "|S4_b", "|S4_c", "|S6_b", "|S6_c", "|S8_b", "|S8_c", "|S10_b", "|S10_c"}) {
    SCOPED_TRACE(name);
    const std::vector<char> original = readAll(std::string("/original/") + name);
    EXPECT_EQ(readAll(std::string("/compressed_zstd/") + name), original);
    EXPECT_EQ(readAll(std::string("/compressed/") + name), original);
    // Two empty results would compare equal, so only names with data are counted. The total of 21
    // below is the length of the name list and fails if any original came back empty.
    compared += !original.empty();
  }
  EXPECT_EQ(compared, 21u);
}

}  // namespace
