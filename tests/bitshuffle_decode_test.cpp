// bshufUncompressLz4 and the inverse bit transform, checked against the real bitshuffle library
// (dlopened from its libhdf5 filter plugin) and against chunks libhdf5 wrote through the filter.
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "compression/BitUntranspose.h"
#include "compression/BitshuffleLz4.h"
#include "support/BitshuffleLibrary.h"
#include "support/H5Writer.h"

namespace {

using zorbel::bitshuffle::UntransposePath;

const fixture::BitshuffleLibrary& library() { return fixture::BitshuffleLibrary::get(ZORBEL_HDF5_PLUGIN_DIR); }

constexpr char kCanary = static_cast<char>(0xA5);
constexpr size_t kCanaryBytes = 64;
using zorbel::bitshuffle::kAllPaths;

enum class Content { Random, Sparse };
const char* contentName(Content c) { return c == Content::Random ? "random" : "sparse"; }

// Little-endian counts as a detector writes them: mostly 0..3, a few bright pixels and, every
// so often, a run at the type's maximum (module gaps).
std::vector<char> makeData(size_t elements, size_t e, Content content, uint32_t seed) {
  std::vector<char> data(elements * e);
  std::mt19937 rng(seed);
  if (content == Content::Random) {
    for (char& c : data) c = static_cast<char>(rng());
    return data;
  }
  std::poisson_distribution<unsigned> counts(0.7);
  for (size_t i = 0; i < elements; ++i) {
    uint64_t value = counts(rng);
    if (rng() % 97 == 0) value = rng() % 5000;
    if (i % 1031 < 5) value = ~uint64_t{0};
    for (size_t b = 0; b < e; ++b) data[i * e + b] = static_cast<char>(b < 8 ? value >> (8 * b) : 0);
  }
  return data;
}

void putBigEndian(std::vector<char>& bytes, size_t pos, uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes[pos + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * (width - 1 - i)));
}

std::vector<char> header(uint64_t total, uint32_t blockBytes) {
  std::vector<char> bytes(12);
  putBigEndian(bytes, 0, total, 8);
  putBigEndian(bytes, 8, blockBytes, 4);
  return bytes;
}

// Block starts of a chunk: walks the 4-byte lengths (the test's own reading of the layout).
std::vector<size_t> blockStarts(const std::vector<char>& chunk, size_t blocks) {
  std::vector<size_t> starts;
  size_t pos = 12;
  for (size_t i = 0; i < blocks; ++i) {
    starts.push_back(pos);
    uint32_t c = 0;
    for (int k = 0; k < 4; ++k) c = (c << 8) | static_cast<unsigned char>(chunk[pos + static_cast<size_t>(k)]);
    pos += 4 + c;
  }
  starts.push_back(pos);  // the plain tail, or the end
  return starts;
}

// A decode into a buffer of `room` bytes followed by a canary. The source is copied into a
// buffer of exactly srcSize bytes so the sanitizer sees any read past it.
struct Outcome {
  std::vector<char> dst;  // room + kCanaryBytes
  size_t dstSize = 0;
  int64_t consumed = 0;
  std::string error;  // empty on success
};
Outcome decode(const std::vector<char>& chunk, size_t srcSize, size_t room, size_t e,
               zorbel::bitshuffle::UntransposeFn fn = nullptr) {
  Outcome o;
  o.dst.assign(room + kCanaryBytes, kCanary);
  o.dstSize = room;
  const std::vector<char> src(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(srcSize));
  try {
    o.consumed = fn ? zorbel::bitshuffle::uncompressLz4With(fn, src.data(), src.size(), o.dst.data(), o.dstSize, e)
                    : bshufUncompressLz4(src.data(), src.size(), o.dst.data(), o.dstSize, e);
  } catch (const std::runtime_error& err) {
    o.error = err.what();
  }
  return o;
}

// Nothing at or after `from` was written.
bool untouchedFrom(const std::vector<char>& dst, size_t from) {
  return std::all_of(dst.begin() + static_cast<std::ptrdiff_t>(from), dst.end(), [](char c) { return c == kCanary; });
}

// ---------------------------------------------------------------------------------------------
// The inverse transform of every path against the library's forward transform.

using TransformParam = std::tuple<UntransposePath, size_t /*e*/, size_t /*n*/, Content>;
class InverseTransform : public testing::TestWithParam<TransformParam> {};

TEST_P(InverseTransform, UndoesTheLibrarysTransform) {
  const auto [path, e, n, content] = GetParam();
  const zorbel::bitshuffle::UntransposeFn fn = zorbel::bitshuffle::untransposeFunction(path);
  if (fn == nullptr) GTEST_SKIP() << pathName(path) << " not supported by this CPU";
  const std::vector<char> data = makeData(n, e, content, static_cast<uint32_t>(n * 131 + e));
  std::vector<char> planes(data.size());
  ASSERT_EQ(library().transBitElem(data.data(), planes.data(), n, e), static_cast<int64_t>(data.size()));

  std::vector<char> out(data.size() + kCanaryBytes, kCanary);
  fn(planes.data(), out.data(), n, e);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  EXPECT_TRUE(untouchedFrom(out, data.size()));
}

// n: one group; groups that fill no SIMD vector; whole SSE2 but not AVX2 vectors; whole AVX2 but
// not AVX-512 vectors; vectors plus a remainder; default blocks of 4-, 2- and 1-byte elements;
// larger than the scalar tile. Paths this CPU lacks are skipped, by name.
INSTANTIATE_TEST_SUITE_P(AllPaths, InverseTransform,
                         testing::Combine(testing::ValuesIn(kAllPaths), testing::Values<size_t>(1, 2, 3, 4, 8, 12),
                                          testing::Values<size_t>(8, 104, 128, 8 * 37, 256, 8 * 96, 2048, 4096,
                                                                  8 * 1000, 8192),
                                          testing::Values(Content::Random, Content::Sparse)),
                         [](const testing::TestParamInfo<TransformParam>& p) {
  return std::string(pathName(std::get<0>(p.param))) + "_e" + std::to_string(std::get<1>(p.param)) + "_n" +
         std::to_string(std::get<2>(p.param)) + "_" + contentName(std::get<3>(p.param));
});

// Streaming stores write what ordinary stores write, wherever the output starts: aligned to
// every vector width (streamed), to 32 bytes (AVX-512 falls back), to 16 bytes only (SSE2
// streams, the wider paths fall back) and to none.
using StoresParam = std::tuple<UntransposePath, size_t /*e*/>;
class StreamingStores : public testing::TestWithParam<StoresParam> {};

TEST_P(StreamingStores, WriteWhatOrdinaryStoresWrite) {
  using zorbel::bitshuffle::UntransposeStores;
  const auto [path, e] = GetParam();
  const auto streaming = zorbel::bitshuffle::untransposeFunction(path, UntransposeStores::Streaming);
  if (streaming == nullptr) GTEST_SKIP() << pathName(path) << " not supported by this CPU";
  ASSERT_NE(streaming, zorbel::bitshuffle::untransposeFunction(path, UntransposeStores::Ordinary))
      << "no streaming kernel";
  // n: around one SSE2, one AVX2 and one AVX-512 vector of groups (plane bytes 16, 32 and 64),
  // the default blocks of 4- and 2-byte elements, and blocks with a scalar remainder.
  for (const size_t n : {size_t{8}, size_t{120}, size_t{128}, size_t{136}, size_t{248}, size_t{256}, size_t{264},
                         size_t{504}, size_t{512}, size_t{520}, size_t{2048}, size_t{4096}, size_t{8000}}) {
    const std::vector<char> data = makeData(n, e, Content::Sparse, static_cast<uint32_t>(n + e));
    std::vector<char> planes(data.size());
    ASSERT_EQ(library().transBitElem(data.data(), planes.data(), n, e), static_cast<int64_t>(data.size()));
    for (const size_t offset : {size_t{0}, size_t{32}, size_t{16}, size_t{8}}) {
      SCOPED_TRACE("n " + std::to_string(n) + ", output at 64-byte alignment + " + std::to_string(offset));
      std::vector<char> room(kCanaryBytes + data.size() + kCanaryBytes, kCanary);
      char* aligned = room.data() + (kCanaryBytes - reinterpret_cast<uintptr_t>(room.data()) % kCanaryBytes);
      streaming(planes.data(), aligned + offset, n, e);
      const size_t start = static_cast<size_t>(aligned + offset - room.data());
      EXPECT_TRUE(std::equal(data.begin(), data.end(), room.begin() + static_cast<std::ptrdiff_t>(start)));
      EXPECT_TRUE(std::all_of(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(start),
                              [](char c) { return c == kCanary; }));
      EXPECT_TRUE(untouchedFrom(room, start + data.size()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, StreamingStores,
                         testing::Combine(testing::Values(UntransposePath::Sse2, UntransposePath::Avx2,
                                                          UntransposePath::Avx512, UntransposePath::Avx512Gfni),
                                          testing::Values<size_t>(1, 2, 4, 8)),
                         [](const testing::TestParamInfo<StoresParam>& p) {
  return std::string(pathName(std::get<0>(p.param))) + "_e" + std::to_string(std::get<1>(p.param));
});
#if defined(__x86_64__) || defined(__i386__)
TEST(InverseTransformPaths, FastestPathIsTheBestThisCpuHas) {
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  const UntransposePath expected = avx512 && __builtin_cpu_supports("gfni") ? UntransposePath::Avx512Gfni
                                   : avx512                                 ? UntransposePath::Avx512
                                   : __builtin_cpu_supports("avx2")         ? UntransposePath::Avx2
                                   : __builtin_cpu_supports("sse2")         ? UntransposePath::Sse2
                                                                            : UntransposePath::Scalar;
  EXPECT_EQ(zorbel::bitshuffle::fastestPath(), expected);
}
#endif

// ---------------------------------------------------------------------------------------------
// Whole chunks made by the library's bshuf_compress_lz4, decoded by every path.

struct ChunkCase {
  const char* name;
  size_t e;
  size_t elements;
  size_t blockElements;      // given to the library; 0: its default
  int64_t headerBlockBytes;  // -1: what the HDF5 filter writes
  Content content;
};

class LibraryChunk : public testing::TestWithParam<ChunkCase> {};

TEST_P(LibraryChunk, DecodesLikeTheLibrary) {
  const ChunkCase& c = GetParam();
  const std::vector<char> data = makeData(c.elements, c.e, c.content, static_cast<uint32_t>(c.elements + c.e));
  const uint32_t headerBytes = c.headerBlockBytes >= 0 ? static_cast<uint32_t>(c.headerBlockBytes)
                                                       : library().filterHeaderBlockBytes(c.e, c.blockElements);
  const std::vector<char> chunk = library().chunk(data, c.e, c.blockElements, headerBytes);

  std::vector<char> reference(data.size());
  const int64_t libraryConsumed =
      library().decompressLz4(chunk.data() + 12, reference.data(), c.elements, c.e, c.blockElements);
  ASSERT_EQ(libraryConsumed, static_cast<int64_t>(chunk.size() - 12));
  ASSERT_EQ(reference, data);

  for (UntransposePath path : kAllPaths) {
    const auto fn = zorbel::bitshuffle::untransposeFunction(path);
    if (fn == nullptr) continue;
    SCOPED_TRACE(pathName(path));
    const Outcome o = decode(chunk, chunk.size(), data.size() + 100, c.e, fn);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.consumed, libraryConsumed);
    EXPECT_EQ(o.dstSize, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), o.dst.begin()));
    EXPECT_TRUE(untouchedFrom(o.dst, data.size()));
  }
  const Outcome o = decode(chunk, chunk.size(), data.size(), c.e);  // the public entry point
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.consumed, libraryConsumed);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), o.dst.begin()));
}

const ChunkCase kChunkCases[] = {
    {"e1_default_partial_block_and_tail", 1, 3 * 8192 + 1000 + 3, 0, -1, Content::Sparse},
    {"e2_default_partial_block_and_tail", 2, 70005, 0, -1, Content::Sparse},
    {"e4_default_frame_rows", 4, 2068 * 64 + 3, 0, -1, Content::Sparse},
    {"e4_default_random", 4, 5 * 2048 + 17, 0, -1, Content::Random},
    {"e8_default", 8, 10007, 0, -1, Content::Sparse},
    {"e3_default_scalar_only", 3, 5003, 0, -1, Content::Random},
    {"e12_default_scalar_only", 12, 3001, 0, -1, Content::Sparse},
    {"e2_N1000_B128_seven_blocks_and_104", 2, 1000, 128, -1, Content::Sparse},
    {"e2_N1005_B128_plus_tail_of_5", 2, 1005, 128, -1, Content::Sparse},
    {"e4_B256", 4, 5000, 256, -1, Content::Random},
    {"e4_B2048_tail", 4, 3 * 2048 + 9, 2048, -1, Content::Sparse},
    {"e1_B2048", 1, 20000, 2048, -1, Content::Random},
    {"e8_B256", 8, 777, 256, -1, Content::Sparse},
    {"e4_B8_smallest_block", 4, 100, 8, -1, Content::Random},
    {"e2_header_0_means_B4096", 2, 8192 + 8 + 3, 4096, 0, Content::Sparse},
    {"e2_header_8192_bytes_is_B4096", 2, 8192 + 8 + 3, 4096, 8192, Content::Sparse},
    {"e2_header_1_byte_below_e_is_default", 2, 8192 + 8 + 3, 4096, 1, Content::Sparse},
    {"e4_header_not_a_multiple_of_e", 4, 2048 + 8, 2048, 8195, Content::Sparse},
    {"e1_header_block_far_beyond_the_data", 1, 1003, 1000, 0xFFFFFFF8, Content::Random},
    {"e4_fewer_than_8_elements_all_tail", 4, 5, 0, -1, Content::Random},
    {"e2_large_explicit_block_heap_scratch", 2, 70000, 65536, -1, Content::Sparse},
};
INSTANTIATE_TEST_SUITE_P(Chunks, LibraryChunk, testing::ValuesIn(kChunkCases),
                         [](const testing::TestParamInfo<ChunkCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Header checks, library error codes and truncated input, each with its exact text.

// A chunk of N = 1005 two-byte elements in blocks of 128: eight blocks, then a plain tail of 5.
struct SmallChunk {
  static constexpr size_t kE = 2, kElements = 1005, kBlock = 128, kBlocks = 8;
  std::vector<char> data = makeData(kElements, kE, Content::Sparse, 7);
  std::vector<char> chunk = library().chunk(data, kE, kBlock, kBlock* kE);
  std::vector<size_t> starts = blockStarts(chunk, kBlocks);
};

// The chunk with its first block replaced by `block` (raw LZ4 bytes).
std::vector<char> withFirstBlock(const SmallChunk& s, const std::vector<char>& block) {
  std::vector<char> out(s.chunk.begin(), s.chunk.begin() + 12);
  std::vector<char> length(4);
  putBigEndian(length, 0, block.size(), 4);
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), block.begin(), block.end());
  out.insert(out.end(), s.chunk.begin() + static_cast<std::ptrdiff_t>(s.starts[1]), s.chunk.end());
  return out;
}

std::vector<char> lz4Block(const std::vector<char>& raw) {
  std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  const int n =
      LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// What the library reports for an LZ4 decoder error on the first block: that error - 1000.
std::string lz4ErrorText(const std::vector<char>& block, size_t decodedBytes) {
  std::vector<char> room(decodedBytes);
  const int r =
      LZ4_decompress_safe(block.data(), room.data(), static_cast<int>(block.size()), static_cast<int>(room.size()));
  EXPECT_LT(r, 0) << "the test block was meant to be invalid";
  return "bitshuffle returned with error code: " + std::to_string(r - 1000);
}

TEST(BitshuffleChunkErrors, ExactTexts) {
  const SmallChunk s;
  const size_t t = s.data.size();
  const size_t blockBytes = SmallChunk::kBlock * SmallChunk::kE;
  std::vector<char> shortBlock(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(blockBytes - 16));
  std::vector<char> garbage(40, static_cast<char>(0xFF));
  const std::vector<char> zeroLength{};

  struct Row {
    const char* name;
    std::vector<char> chunk;
    size_t room, e;
    std::string error;    // empty: succeeds
    size_t dstSizeAfter;  // dstSize on return (also after a failure past the size check)
  };
  auto cat = [](std::vector<char> a, const std::vector<char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Row> rows = {
      {"T_0_decodes_nothing", header(0, 8192), 16, 4, "", 0},
      {"T_equal_to_room_succeeds", s.chunk, t, 2, "", t},
      {"T_room_plus_one_fails_first", s.chunk, t - 1, 2, "DCompression: outBufferSize too small", t - 1},
      {"T_6_with_e_4", cat(header(6, 0), std::vector<char>(6)), 6, 4, "Non integer number of elements", 6},
      {"element_size_0", s.chunk, t, 0, "bitshuffle chunk: element size 0", t},
      {"B_100_not_multiple_of_8", cat(header(1000, 100), std::vector<char>(20)), 1000, 1,
       "bitshuffle returned with error code: -81", 1000},
      {"B_1_from_6_bytes_over_e_4", cat(header(1000, 6), std::vector<char>(20)), 1000, 4,
       "bitshuffle returned with error code: -81", 1000},
      {"block_decodes_short", withFirstBlock(s, lz4Block(shortBlock)), t, 2, "bitshuffle returned with error code: -91",
       t},
      {"block_length_0", withFirstBlock(s, zeroLength), t, 2, lz4ErrorText(zeroLength, blockBytes), t},
      {"block_not_lz4", withFirstBlock(s, garbage), t, 2, lz4ErrorText(garbage, blockBytes), t},
      {"header_cut", std::vector<char>(s.chunk.begin(), s.chunk.begin() + 11), t, 2,
       "bitshuffle chunk truncated: header at byte 0 needs 12 bytes, 11 available", t},
      {"block_length_cut", std::vector<char>(s.chunk.begin(), s.chunk.begin() + 14), t, 2,
       "bitshuffle chunk truncated: block length at byte 12 needs 4 bytes, 2 available", t},
      {"block_cut", std::vector<char>(s.chunk.begin(), s.chunk.begin() + static_cast<std::ptrdiff_t>(s.starts[1] - 1)),
       t, 2,
       "bitshuffle chunk truncated: block at byte 16 needs " + std::to_string(s.starts[1] - 16) + " bytes, " +
           std::to_string(s.starts[1] - 17) + " available",
       t},
      {"tail_cut", std::vector<char>(s.chunk.begin(), s.chunk.end() - 1), t, 2,
       "bitshuffle chunk truncated: plain tail at byte " + std::to_string(s.starts.back()) +
           " needs 10 bytes, 9 available",
       t},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome o = decode(row.chunk, row.chunk.size(), row.room, row.e);
    EXPECT_EQ(o.error, row.error);
    EXPECT_EQ(o.dstSize, row.dstSizeAfter);
    if (row.error == "DCompression: outBufferSize too small") {
      EXPECT_TRUE(untouchedFrom(o.dst, 0)) << "written before the size check";
    }
    if (o.error.empty() && row.dstSizeAfter > 0) {
      EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), o.dst.begin()));
      EXPECT_EQ(o.consumed, static_cast<int64_t>(row.chunk.size() - 12));
    }
    EXPECT_TRUE(untouchedFrom(o.dst, row.dstSizeAfter));
  }
}

// Every cut in a window around the header and around each block start, and just before the
// end, fails as truncated and writes nothing past T.
TEST(BitshuffleChunkErrors, EveryCutNearABoundaryFailsCleanly) {
  const SmallChunk s;
  std::vector<size_t> cuts;
  for (size_t cut = 0; cut < 24; ++cut) cuts.push_back(cut);
  for (size_t start : s.starts) {
    for (size_t cut = start - 6; cut <= start + 6; ++cut) cuts.push_back(cut);
  }
  for (size_t cut = s.chunk.size() - 12; cut < s.chunk.size(); ++cut) cuts.push_back(cut);
  for (size_t cut : cuts) {
    if (cut >= s.chunk.size()) continue;
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Outcome o = decode(s.chunk, cut, s.data.size(), SmallChunk::kE);
    EXPECT_EQ(o.error.rfind("bitshuffle chunk truncated: ", 0), 0u) << o.error;
    EXPECT_TRUE(untouchedFrom(o.dst, s.data.size()));
  }
}

// Hostile input: single-byte changes all over a valid chunk either decode or fail with a
// runtime error, never reading or writing outside the buffers (the sanitizer build checks the
// reads; the canary checks the writes).
TEST(BitshuffleChunkErrors, CorruptedBytesStayInBounds) {
  const SmallChunk s;
  std::mt19937 rng(12345);
  for (UntransposePath path : kAllPaths) {
    const auto fn = zorbel::bitshuffle::untransposeFunction(path);
    if (fn == nullptr) continue;
    for (int i = 0; i < 600; ++i) {
      std::vector<char> bad = s.chunk;
      const size_t pos = i < 96 ? static_cast<size_t>(i) % 16 : rng() % bad.size();
      bad[pos] = static_cast<char>(rng());
      const Outcome o = decode(bad, bad.size(), s.data.size(), SmallChunk::kE, fn);
      ASSERT_TRUE(untouchedFrom(o.dst, std::min(o.dstSize, s.data.size()))) << "byte " << pos;
    }
  }
}

// The walk over the block headers that lets blocks go straight to a frame refuses only chunks
// that do not decode whole to the size it was asked about, so that refusing one costs nothing
// but the slower path; and it lets through damage inside the LZ4 blocks, which only decoding
// finds. Chunks of long sparse blocks and of short ones, with one to three bytes changed
// anywhere after the header or in the header's sizes.
TEST(BitshuffleChunkErrors, WhatTheBlockWalkRefusesDoesNotDecodeWhole) {
  struct Source {
    std::string name;
    size_t e, elements, blockElements;
  };
  const Source sources[] = {{"short blocks", 2, 1005, 128}, {"8 KiB blocks", 4, 6 * 2048 + 5, 2048}};
  std::mt19937 rng(321);
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    const std::vector<char> data = makeData(source.elements, source.e, Content::Sparse, 9);
    const std::vector<char> chunk =
        library().chunk(data, source.e, source.blockElements, static_cast<uint32_t>(source.blockElements * source.e));
    ASSERT_TRUE(zorbel::bitshuffle::blocksLieInChunk(chunk.data(), chunk.size(), source.e, data.size()));
    size_t refused = 0, passedButFailed = 0;
    for (int trial = 0; trial < 2000; ++trial) {
      std::vector<char> bad = chunk;
      for (int edit = 0, edits = 1 + static_cast<int>(rng() % 3); edit < edits; ++edit)
        bad[rng() % 8 == 0 ? rng() % 12 : 12 + rng() % (bad.size() - 12)] = static_cast<char>(rng());
      const Outcome o = decode(bad, bad.size(), data.size(), source.e);
      const bool whole = o.error.empty() && o.dstSize == data.size();
      if (zorbel::bitshuffle::blocksLieInChunk(bad.data(), bad.size(), source.e, data.size())) {
        passedButFailed += whole ? 0 : 1;
        continue;
      }
      ++refused;
      ASSERT_FALSE(whole) << "trial " << trial << ": refused, but decodes whole";
    }
    // Not quotas: the properties say something only if both kinds of damage occurred.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(passedButFailed, 0u);
  }
}

// A chunk cut anywhere is refused by the walk, so that its blocks never start towards a frame:
// the cut lands in the header, a block's length, a block or the plain tail.
TEST(BitshuffleChunkErrors, TheBlockWalkRefusesEveryCut) {
  const size_t e = 4, elements = 3 * 2048 + 5;
  const std::vector<char> data = makeData(elements, e, Content::Sparse, 4);
  const std::vector<char> chunk = library().chunk(data, e, 2048, 2048 * 4);
  ASSERT_TRUE(zorbel::bitshuffle::blocksLieInChunk(chunk.data(), chunk.size(), e, data.size()));
  for (size_t cut = 0; cut < chunk.size(); ++cut) {
    const std::vector<char> shorter(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(zorbel::bitshuffle::blocksLieInChunk(shorter.data(), shorter.size(), e, data.size()))
        << "cut at " << cut;
  }
}

// The block scratch is per thread: decodes of one chunk on many threads at once all succeed
// (a shared buffer would mix their blocks; the thread sanitizer build also sees the race).
TEST(BitshuffleConcurrency, ConcurrentDecodesOfOneChunk) {
  const size_t e = 4, elements = 40 * 2048 + 13;
  const std::vector<char> data = makeData(elements, e, Content::Sparse, 77);
  const std::vector<char> chunk = library().chunk(data, e, 0, library().filterHeaderBlockBytes(e, 0));
  constexpr int kThreads = 8, kRounds = 10;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<char> out(data.size());
      for (int round = 0; round < kRounds; ++round) {
        size_t room = out.size();
        bshufUncompressLz4(chunk.data(), chunk.size(), out.data(), room, e);
        if (out != data) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

// ---------------------------------------------------------------------------------------------
// Chunks that libhdf5 itself wrote through the bitshuffle filter plugin.

struct WrittenCase {
  const char* name;
  fixture::ElementType type;
  int ny, nx;
  unsigned blockElements;
};
class FilterWrittenChunk : public testing::TestWithParam<WrittenCase> {};

TEST_P(FilterWrittenChunk, DecodesToWhatLibhdf5Reads) {
  const WrittenCase& c = GetParam();
  fixture::TempDir dir;
  const std::string file = dir.file("bitshuffle.h5");
  const size_t e = static_cast<size_t>(c.type.size);
  const size_t frameElements = static_cast<size_t>(c.ny) * static_cast<size_t>(c.nx);
  const int frames = 3;
  std::vector<char> data;
  for (int f = 0; f < frames; ++f) {
    const std::vector<char> frame = makeData(frameElements, e, Content::Sparse, static_cast<uint32_t>(f + 1));
    data.insert(data.end(), frame.begin(), frame.end());
  }
  {
    fixture::H5Writer writer(file, fixture::Format::Latest);
    fixture::DatasetOptions options;
    options.layout = fixture::Layout::Chunked;
    options.chunk = {1, static_cast<uint64_t>(c.ny), static_cast<uint64_t>(c.nx)};
    options.filter = fixture::Filter::Bitshuffle;
    options.bitshuffleBlockSize = c.blockElements;
    writer.dataset("/data", c.type,
                   {static_cast<uint64_t>(frames), static_cast<uint64_t>(c.ny), static_cast<uint64_t>(c.nx)}, data,
                   options);
  }
  const std::vector<char> fileBytes = fixture::readFileBytes(file);
  const std::vector<fixture::ChunkInfo> chunks = fixture::chunkInfoWithLibhdf5(file, "/data");
  ASSERT_EQ(chunks.size(), static_cast<size_t>(frames));
  for (const fixture::ChunkInfo& info : chunks) {
    SCOPED_TRACE("frame " + std::to_string(info.offset[0]));
    ASSERT_EQ(info.filterMask, 0u);
    const std::vector<char> chunk(fileBytes.begin() + static_cast<std::ptrdiff_t>(info.address),
                                  fileBytes.begin() + static_cast<std::ptrdiff_t>(info.address + info.size));
    const Outcome o = decode(chunk, chunk.size(), frameElements * e, e);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.consumed, static_cast<int64_t>(chunk.size() - 12));
    const std::vector<char> expected = fixture::readFrameWithLibhdf5(file, "/data", info.offset[0]);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), o.dst.begin()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                           data.begin() + static_cast<std::ptrdiff_t>(info.offset[0] * frameElements * e)));
  }
}

INSTANTIATE_TEST_SUITE_P(Libhdf5, FilterWrittenChunk,
                         testing::Values(WrittenCase{"u16_default_block", fixture::u16(), 67, 129, 0},
                                         WrittenCase{"u32_default_block", fixture::u32(), 67, 129, 0},
                                         WrittenCase{"u32_block_256", fixture::u32(), 40, 50, 256},
                                         WrittenCase{"u8_default_block", fixture::u8(), 100, 101, 0},
                                         WrittenCase{"i64_block_128", fixture::i64(), 30, 31, 128}),
                         [](const testing::TestParamInfo<WrittenCase>& p) { return std::string(p.param.name); });

}  // namespace
