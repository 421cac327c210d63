// lz4Decode: chunks of the HDF5 LZ4 filter, built here with liblz4 and written by libhdf5
// through the real filter plugin.
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compression/Lz4Decode.h"
#include "support/H5Writer.h"

namespace {

// Fills the destination before decoding. A stray write of this same value cannot be noticed.
constexpr char kCanary = static_cast<char>(0xA5);
// Bytes added after the room given to the decoder; an overrun within them shows up as a changed
// canary.
constexpr size_t kCanaryBytes = 64;

// Most significant byte first, as the chunk's header and block lengths are stored: bigEndian(300,
// 4) gives 0, 0, 1, 44. Bits above the width are dropped.
std::vector<char> bigEndian(uint64_t value, int width) {
  std::vector<char> bytes(static_cast<size_t>(width));
  for (int i = 0; i < width; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * (width - 1 - i)));
  return bytes;
}
// The left operand is taken by value and extended, so neither argument changes and a chunk can be
// written as a sum of its fields.
std::vector<char> operator+(std::vector<char> a, const std::vector<char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Copies the half-open range from..to. Nothing is checked, so callers must keep from <= to <=
// v.size().
std::vector<char> slice(const std::vector<char>& v, size_t from, size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Compressible but not trivial: small counts with a few bright values.
std::vector<char> counts(size_t n, uint32_t seed) {
  std::vector<char> data(n);
  std::mt19937 rng(seed);
  // About one byte in sixteen gets a random value and the rest are 0 to 2. The seed fixes the
  // sequence, so a failure can be repeated.
  for (char& c : data) c = static_cast<char>(rng() % 16 == 0 ? rng() : rng() % 3);
  return data;
}

std::vector<char> lz4Block(const std::vector<char>& raw) {
  // LZ4_compressBound is the worst-case size, so even incompressible input fits; the result is
  // then trimmed to what was written.
  std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  const int n =
      LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A block is its stored length in four bytes, then the stored bytes. block({}) is therefore just a
// length of 0.
std::vector<char> block(const std::vector<char>& stored) { return bigEndian(stored.size(), 4) + stored; }

// A chunk as the filter writes it: each block LZ4-compressed (or stored plain when the
// compressed form is not smaller), with the block start positions.
struct Chunk {
  std::vector<char> data, bytes;
  // Offsets of the blocks' length fields, followed by the end of the chunk, so there is one entry
  // more than there are blocks.
  std::vector<size_t> blockStarts;
};
// blockSize must not be 0 for non-empty data, or the loop would not advance. The header takes 12
// bytes, total size then block size, so the first block starts at byte 12.
Chunk makeChunk(const std::vector<char>& data, uint32_t blockSize) {
  Chunk c{data, bigEndian(data.size(), 8) + bigEndian(blockSize, 4), {}};
  for (size_t pos = 0; pos < data.size(); pos += blockSize) {
    // The last block holds what remains: 10000 bytes in blocks of 8192 leave 1808.
    const std::vector<char> raw = slice(data, pos, std::min(data.size(), pos + blockSize));
    std::vector<char> stored = lz4Block(raw);
    // A stored length equal to the decoded length is what marks a plain block. A compressed form
    // of exactly that length must therefore be replaced too, hence >= and not >.
    if (stored.size() >= raw.size()) stored = raw;
    c.blockStarts.push_back(c.bytes.size());
    c.bytes = c.bytes + block(stored);
  }
  c.blockStarts.push_back(c.bytes.size());
  return c;
}

// What one call left behind. An empty error means success; dstSize goes in as the room and comes
// back as the decoded size, or unchanged on failure.
struct Outcome {
  std::vector<char> dst;
  size_t dstSize = 0;
  uint64_t result = 0;
  std::string error;
};
// The source is copied into a buffer of exactly srcSize bytes so the sanitizer sees any read
// past it; the destination has a canary after the room.
Outcome decode(const std::vector<char>& chunk, size_t srcSize, size_t room) {
  Outcome o;
  o.dst.assign(room + kCanaryBytes, kCanary);
  o.dstSize = room;
  const std::vector<char> src = slice(chunk, 0, srcSize);
  try {
    // Only std::runtime_error is turned into a result; an exception of another type escapes and
    // fails the test.
    o.result = lz4Decode(src.data(), src.size(), o.dst.data(), o.dstSize);
  } catch (const std::runtime_error& e) {
    o.error = e.what();
  }
  return o;
}
// True for an empty range too, so from may equal dst.size().
bool untouchedFrom(const std::vector<char>& dst, size_t from) {
  return std::all_of(dst.begin() + static_cast<std::ptrdiff_t>(from), dst.end(), [](char c) { return c == kCanary; });
}

TEST(Lz4Decode, Table) {
  const Chunk two = makeChunk(counts(10000, 1), 8192);  // blocks of 8192 and 1808 bytes
  ASSERT_EQ(two.blockStarts.size(), 3u);

  // A block stored plain whose bytes are themselves a valid LZ4 block of other content.
  const std::vector<char> lz4Bytes = lz4Block(std::vector<char>(3000, 'x'));
  // Total size, block size and stored length are all the same, so the block must be copied as it
  // is. Decompressing it would produce a run of x instead.
  const std::vector<char> plainLooksLz4 =
      bigEndian(lz4Bytes.size(), 8) + bigEndian(static_cast<uint32_t>(lz4Bytes.size()), 4) + block(lz4Bytes);

  const std::vector<char> small = counts(300, 2);
  // Holds 250 bytes but is placed under a header that promises 300: valid LZ4 that comes out too
  // short.
  const std::vector<char> shortBlock = lz4Block(slice(small, 0, 250));
  // In LZ4 a byte of 255 continues a length, so this literal length runs to the end of the input
  // without finishing.
  const std::vector<char> garbage(40, static_cast<char>(0xFF));
  // Asks the library for its own return value on the same block and room, so the expected messages
  // do not hard-code its negative error codes.
  auto lz4Result = [](const std::vector<char>& b, size_t room) {
    std::vector<char> out(room);
    return LZ4_decompress_safe(b.data(), out.data(), static_cast<int>(b.size()), static_cast<int>(room));
  };
  // c is the stored length of the block, 40 for garbage, and r is what the LZ4 decoder returned.
  auto sizeError = [](size_t c, int r) {
    return "DCompression: Decompressed size of " + std::to_string(c) + " bytes expected. Got " + std::to_string(r) +
           " bytes.\n";
  };
  const std::vector<char> smallHeader = bigEndian(300, 8) + bigEndian(300, 4);

  struct Row {
    const char* name;
    std::vector<char> chunk;
    size_t room;
    std::vector<char> expected;  // decoded bytes on success
    std::string error;           // empty: succeeds
    size_t dstSizeAfter;
  };
  // The truncation rows follow from the layout. With 13 bytes, the block length at byte 12 has one
  // of its four bytes. The first block's data starts at byte 16, so cutting one byte before the
  // second block leaves blockStarts[1] - 17 of the blockStarts[1] - 16 bytes needed.
  const std::vector<Row> rows = {
      {"T_0_whatever_follows", bigEndian(0, 8) + std::vector<char>(3, 'z'), 10, {}, "", 0},
      {"T_10000_S_8192_two_blocks", two.bytes, 10000, two.data, "", 10000},
      {"T_below_room_leaves_the_rest", two.bytes, 10050, two.data, "", 10000},
      {"plain_block_that_parses_as_lz4", plainLooksLz4, lz4Bytes.size(), lz4Bytes, "", lz4Bytes.size()},
      {"T_room_plus_one", two.bytes, 9999, {}, "DCompression: outBufferSize too small", 9999},
      {"S_0_with_T_above_0",
       bigEndian(10, 8) + bigEndian(0, 4) + bigEndian(0, 4) + bigEndian(0, 4),
       10,
       {},
       "LZ4 chunk has block size 0 for 10 decoded bytes",
       10},
      {"block_decodes_short",
       smallHeader + block(shortBlock),
       300,
       {},
       sizeError(shortBlock.size(), lz4Result(shortBlock, 300)),
       300},
      {"block_not_lz4", smallHeader + block(garbage), 300, {}, sizeError(40, lz4Result(garbage, 300)), 300},
      {"block_length_0", smallHeader + block({}), 300, {}, sizeError(0, lz4Result({}, 300)), 300},
      {"header_cut_in_T",
       slice(two.bytes, 0, 7),
       10000,
       {},
       "LZ4 chunk truncated: header at byte 0 needs 8 bytes, 7 available",
       10000},
      {"header_cut_in_S",
       slice(two.bytes, 0, 10),
       10000,
       {},
       "LZ4 chunk truncated: header at byte 8 needs 4 bytes, 2 available",
       10000},
      {"block_length_cut",
       slice(two.bytes, 0, 13),
       10000,
       {},
       "LZ4 chunk truncated: block length at byte 12 needs 4 bytes, 1 available",
       10000},
      {"block_cut",
       slice(two.bytes, 0, two.blockStarts[1] - 1),
       10000,
       {},
       "LZ4 chunk truncated: block at byte 16 needs " + std::to_string(two.blockStarts[1] - 16) + " bytes, " +
           std::to_string(two.blockStarts[1] - 17) + " available",
       10000},
      {"second_block_missing",
       slice(two.bytes, 0, two.blockStarts[1]),
       10000,
       {},
       "LZ4 chunk truncated: block length at byte " + std::to_string(two.blockStarts[1]) +
           " needs 4 bytes, 0 available",
       10000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome o = decode(row.chunk, row.chunk.size(), row.room);
    EXPECT_EQ(o.error, row.error);
    EXPECT_EQ(o.dstSize, row.dstSizeAfter);
    if (row.error.empty()) {
      EXPECT_EQ(o.result, row.dstSizeAfter);
      EXPECT_EQ(slice(o.dst, 0, row.expected.size()), row.expected);
    }
    // The total is compared with the room before any block is decoded, so not even the first byte
    // may change. Other failures may leave decoded bytes inside the room.
    if (row.error == "DCompression: outBufferSize too small") {
      EXPECT_TRUE(untouchedFrom(o.dst, 0)) << "written before the size check";
    }
    // On success this also covers room beyond the decoded size, such as the 50 spare bytes when
    // 10000 bytes go into 10050.
    EXPECT_TRUE(untouchedFrom(o.dst, row.dstSizeAfter));
  }
}

// Every cut in a window around the header and each block start, and just before the end,
// fails as truncated and writes nothing past T.
TEST(Lz4Decode, EveryCutNearABoundaryFailsCleanly) {
  // 3172 bytes make three blocks of 1024 and one of 100.
  const Chunk c = makeChunk(counts(3 * 1024 + 100, 3), 1024);
  std::vector<size_t> cuts;
  // Covers the 12-byte header, the first block's length and the first bytes of its data.
  for (size_t cut = 0; cut < 24; ++cut) cuts.push_back(cut);
  for (size_t start : c.blockStarts) {
    // Six bytes to either side reach past the four-byte length field. The smallest start is 12, so
    // the subtraction cannot wrap.
    for (size_t cut = start - 6; cut <= start + 6; ++cut) cuts.push_back(cut);
  }
  for (size_t cut = c.bytes.size() - 12; cut < c.bytes.size(); ++cut) cuts.push_back(cut);
  for (size_t cut : cuts) {
    // The last entry of blockStarts is the chunk's end, so some cuts land at or past it; those are
    // not truncations, and slice could not serve them.
    if (cut >= c.bytes.size()) continue;
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Outcome o = decode(c.bytes, cut, c.data.size());
    // rfind with position 0 tests whether the message starts with this text.
    EXPECT_EQ(o.error.rfind("LZ4 chunk truncated: ", 0), 0u) << o.error;
    EXPECT_TRUE(untouchedFrom(o.dst, c.data.size()));
  }
  // The uncut chunk must decode, which ties the failures above to the cuts.
  const Outcome whole = decode(c.bytes, c.bytes.size(), c.data.size());
  EXPECT_EQ(whole.error, "");
  EXPECT_EQ(slice(whole.dst, 0, c.data.size()), c.data);
}

// Single-byte changes anywhere decode or fail with a runtime error, never writing past T (and,
// in the sanitizer build, never reading past the source).
TEST(Lz4Decode, CorruptedBytesStayInBounds) {
  const Chunk c = makeChunk(counts(3 * 1024 + 100, 4), 1024);
  std::mt19937 rng(99);
  for (int i = 0; i < 2000; ++i) {
    std::vector<char> bad = c.bytes;
    // The first 120 rounds go six times over bytes 0 to 19, the header, the first length and the
    // start of its data; later rounds pick any byte.
    const size_t pos = i < 120 ? static_cast<size_t>(i) % 20 : rng() % bad.size();
    // The new value may equal the old one or still decode, so neither success nor failure is
    // asserted.
    bad[pos] = static_cast<char>(rng());
    const Outcome o = decode(bad, bad.size(), c.data.size());
    // A damaged total can succeed with a smaller size, and then the bytes after that size must be
    // untouched. The min keeps the start within the room.
    ASSERT_TRUE(untouchedFrom(o.dst, std::min(o.dstSize, c.data.size()))) << "byte " << pos;
  }
}

// Chunks that libhdf5 wrote through the LZ4 filter plugin decode to the data written.
TEST(Lz4Decode, ChunksWrittenByTheFilter) {
  struct Case {
    const char* name;
    fixture::ElementType type;
    int ny, nx;
    unsigned blockSize;  // 0: the filter's default
  };
  // A u32 frame is 12000 bytes, split into 4096, 4096 and 3808; a u8 frame is 2800 bytes, split
  // into 1000, 1000 and 800. Both end in a short block.
  const Case cases[] = {{"u16_default_block", fixture::u16(), 67, 129, 0},
                        {"u32_blocks_of_4096", fixture::u32(), 50, 60, 4096},
                        {"u8_blocks_of_1000", fixture::u8(), 40, 70, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    const std::string file = dir.file("lz4.h5");
    const size_t frameBytes = static_cast<size_t>(c.ny * c.nx * c.type.size);
    const int frames = 3;
    const std::vector<char> data = counts(frameBytes * frames, 5);
    {
      // The writer is destroyed at the end of this scope, before the file's bytes are read.
      fixture::H5Writer writer(file, fixture::Format::Latest);
      fixture::DatasetOptions options;
      options.layout = fixture::Layout::Chunked;
      // One chunk per frame, so a chunk's first offset is its frame number.
      options.chunk = {1, static_cast<uint64_t>(c.ny), static_cast<uint64_t>(c.nx)};
      options.filter = fixture::Filter::Lz4;
      options.lz4BlockSize = c.blockSize;
      writer.dataset("/data", c.type, {frames, static_cast<uint64_t>(c.ny), static_cast<uint64_t>(c.nx)}, data,
                     options);
    }
    const std::vector<char> fileBytes = fixture::readFileBytes(file);
    const std::vector<fixture::ChunkInfo> chunks = fixture::chunkInfoWithLibhdf5(file, "/data");
    ASSERT_EQ(chunks.size(), static_cast<size_t>(frames));
    for (const fixture::ChunkInfo& info : chunks) {
      // A mask of 0 means that no filter was skipped for this chunk, so its bytes really are in
      // the LZ4 layout.
      ASSERT_EQ(info.filterMask, 0u);
      ASSERT_LT(info.size, frameBytes) << "the filter did not compress";
      const Outcome o = decode(slice(fileBytes, info.address, info.address + info.size), info.size, frameBytes);
      ASSERT_EQ(o.error, "");
      // Frame 2 of the u32 case starts at byte 24000 of the data written.
      const size_t first = info.offset[0] * frameBytes;
      EXPECT_EQ(slice(o.dst, 0, frameBytes), slice(data, first, first + frameBytes));
    }
  }
}

}  // namespace
