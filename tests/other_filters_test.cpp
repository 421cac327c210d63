// The filters of other writers (szip, n-bit, scale-offset, bzip2, blosc, zfp, LZO, JPEG), written
// by libhdf5 and the filters' own plugins (LZO and JPEG by the fixture writer's filters): one
// table of filter x element type x byte order x chunking, each cell read whole and chunk by
// chunk and compared with libhdf5's reading; then each filter's damaged chunks, refused with the
// filter named and nothing written past the room.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "compression/FilterPipeline.h"
#include "h5/data/Dataset.h"
#include "h5/file/H5File.h"
#include "support/H5Writer.h"

namespace {

using fixture::DatasetOptions;
using fixture::ElementType;
using fixture::Filter;

// Values that every coder compresses (runs of sixteen: blosc gives up on a chunk that does not shrink), signed
// ones below zero too, and whole numbers for floating point.
std::vector<char> compressible(ElementType type, uint64_t count) {
  // The buffer holds count elements of the type's own size, in the byte order that type asks for.
  std::vector<char> data(count * static_cast<uint64_t>(type.size));
  for (uint64_t i = 0; i < count; ++i) {
    // The value rises by 3 every 16 elements and starts over after 97 runs, while i / 211 adds a
    // slow drift. For i = 400 and a signed type this is 25 * 3 + 1 - 60 = 16. At i = 1551 an
    // unsigned one reaches 288 + 7 = 295, more than 8 bits hold. That does no harm to the
    // comparison, which is made with what libhdf5 reads back, not with these values.
    const int64_t value =
        static_cast<int64_t>(i / 16 % 97) * 3 + static_cast<int64_t>(i / 211) - (type.isSigned ? 60 : 0);
    // A negative value is passed as its 64-bit two's complement pattern, so one unsigned parameter
    // serves signed and unsigned types alike.
    fixture::encodeElement(type, static_cast<uint64_t>(value), data.data() + i * static_cast<uint64_t>(type.size));
  }
  return data;
}

// dims and chunk must have the same rank, since the test walks both with one index.
struct Chunking {
  std::string name;
  std::vector<uint64_t> dims, chunk;
};

const std::vector<Chunking>& chunkings() {
  // The grid of 37 x 53 in chunks of 16 x 24 gives 3 x 3 chunks. The last row and column hold 37 -
  // 32 = 5 and 53 - 48 = 5 elements, so the corner chunk has only 5 x 5 real ones.
  static const std::vector<Chunking> kChunkings = {
      {"2-D grid with edge chunks", {37, 53}, {16, 24}},
      {"frames of one chunk each", {3, 40, 60}, {1, 40, 60}},
  };
  return kChunkings;
}

std::vector<ElementType> elementTypes() {
  std::vector<ElementType> types;
  for (const ElementType type : {fixture::u8(), fixture::i8(), fixture::u16(), fixture::i16(), fixture::u32(),
                                 fixture::i32(), fixture::u64(), fixture::i64(), fixture::f32(), fixture::f64()}) {
    // Each of the ten types enters in both byte orders, the 8-bit ones included, where only the
    // datatype's description can differ.
    types.push_back(type);
    types.push_back(fixture::asBigEndian(type));
  }
  return types;
}

std::string typeName(ElementType type) {
  // The name is built from kind, bits and order, for example u16be or f64le, and appears in the
  // trace of a failing cell.
  return std::string(type.cls == ElementType::Float ? "f"
                     : type.isSigned                ? "i"
                                                    : "u") +
         std::to_string(8 * type.size) + (type.bigEndian ? "be" : "le");
}

std::vector<char> readAll(const Dataset& dataset) {
  std::vector<char> out(dataset.elementCount() * dataset.dataSize());
  // The selection starts at zero in every dimension and has the dataset's full extent as count, so
  // every chunk is read.
  dataset.readSelection(out.data(), std::vector<uint64_t>(dataset.dim().size(), 0), dataset.dim());
  return out;
}

class OtherWritersFilter : public ::testing::TestWithParam<Filter> {};

TEST_P(OtherWritersFilter, EveryTypeByteOrderAndChunkingEqualsLibhdf5) {
  const Filter filter = GetParam();
  for (const Chunking& chunking : chunkings()) {
    for (const ElementType type : elementTypes()) {
      // Not every filter accepts every type. Cells the filter cannot take are left out here,
      // before a file is written.
      if (!fixture::filterTakes(filter, type)) continue;
      SCOPED_TRACE(chunking.name + ", " + typeName(type));
      fixture::TempDir dir;
      const std::string path = dir.file("data.h5");
      uint64_t elements = 1;
      for (const uint64_t extent : chunking.dims) elements *= extent;
      {
        // The writer is confined to this block, so it is gone before libhdf5 and the reader open
        // the file.
        fixture::H5Writer writer(path, fixture::Format::Earliest);
        DatasetOptions options;
        options.layout = fixture::Layout::Chunked;
        options.chunk = chunking.chunk;
        options.filter = filter;
        writer.dataset("/d", type, chunking.dims, compressible(type, elements), options);
      }
      // The filter really coded the chunks (an optional filter may have skipped them).
      const auto chunks = fixture::chunkInfoWithLibhdf5(path, "/d");
      // A set bit in filterMask means that the filter was skipped for that chunk. One chunk with
      // mask 0 is enough: without any, the comparison would pass on raw data and say nothing about
      // the decoder.
      ASSERT_TRUE(std::any_of(chunks.begin(), chunks.end(), [](const auto& c) { return c.filterMask == 0; }));

      // The reference is libhdf5's reading and not the values written, so lossy filters can be
      // compared for equality too.
      const fixture::DatasetBytes expected = fixture::readWithLibhdf5(path, "/d");
      const Dataset dataset(H5File(path), "/d");
      EXPECT_EQ(readAll(dataset), expected.data);
      // Each chunk on its own, edge chunks included.
      const size_t rank = chunking.dims.size();
      const size_t elementSize = static_cast<size_t>(type.size);
      for (const fixture::ChunkInfo& chunk : chunks) {
        std::vector<uint64_t> count(rank);
        // Edge chunks are stored at full size, but only the part inside the dataset can be
        // selected. At offset 32 of 37 with chunk extent 16 this is min(16, 5) = 5.
        for (size_t d = 0; d < rank; ++d) count[d] = std::min(chunking.chunk[d], chunking.dims[d] - chunk.offset[d]);
        uint64_t n = 1;
        for (const uint64_t c : count) n *= c;
        std::vector<char> part(n * elementSize);
        dataset.readSelection(part.data(), chunk.offset, count);
        // The same box cut out of libhdf5's whole reading, row by row of the last dimension.
        std::vector<char> want;
        std::vector<uint64_t> at(rank, 0);
        // One pass copies one run along the last dimension. The 5 x 5 corner has 25 elements and
        // takes 25 / 5 = 5 passes.
        for (uint64_t row = 0; row < n / count[rank - 1]; ++row) {
          uint64_t flat = 0;
          // The row-major index is built up one dimension at a time. In the 37 x 53 grid, the
          // chunk at {16, 24} and its second row give 17 * 53 + 24 = 925.
          for (size_t d = 0; d < rank; ++d) flat = flat * chunking.dims[d] + chunk.offset[d] + at[d];
          const auto from = expected.data.begin() + static_cast<long>(flat * elementSize);
          want.insert(want.end(), from, from + static_cast<long>(count[rank - 1] * elementSize));
          // This advances at like an odometer, from the second to last dimension upwards: a full
          // one goes back to 0 and carries into the next. The last dimension is left out, as each
          // row is copied whole. The decrement inside the condition lets the unsigned d stop after
          // 0.
          for (size_t d = rank - 1; d-- > 0;) {
            if (++at[d] < count[d]) break;
            at[d] = 0;
          }
        }
        EXPECT_EQ(part, want) << "chunk at element " << chunk.offset[0];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, OtherWritersFilter, ::testing::ValuesIn(fixture::kOtherWritersFilters),
                         [](const ::testing::TestParamInfo<Filter>& param) {
  return std::string(fixture::filterName(param.param));
});

// One chunk of 16-bit values as the filter stores it, with the pipeline that decodes it.
struct StoredChunk {
  zorbel::FilterPipeline pipeline;
  std::vector<char> bytes;
  // The size in bytes after decoding, which is the room the decoder is given.
  size_t decodedSize = 0;
};

StoredChunk storedChunk(Filter filter, ElementType type) {
  fixture::TempDir dir;
  const std::string path = dir.file("one.h5");
  const std::vector<uint64_t> dims{40, 60};
  {
    fixture::H5Writer writer(path, fixture::Format::Earliest);
    DatasetOptions options;
    options.layout = fixture::Layout::Chunked;
    // A chunk as large as the dataset means that exactly one is stored, so entry 0 below is all
    // the data: 2400 elements, or 4800 bytes for 16-bit values.
    options.chunk = dims;
    options.filter = filter;
    writer.dataset("/d", type, dims, compressible(type, 40 * 60), options);
  }
  // Identifiers and client data are taken from the file, because a filter may complete its
  // parameters when the dataset is created, and decoding needs the stored ones.
  std::vector<zorbel::FilterEntry> entries;
  for (const fixture::FilterInfo& info : fixture::storageWithLibhdf5(path, "/d").filters)
    entries.push_back(
        {static_cast<uint16_t>(info.id), std::vector<int32_t>(info.clientData.begin(), info.clientData.end())});
  const auto chunks = fixture::chunkInfoWithLibhdf5(path, "/d");
  // The chunk is cut out of the raw file by address and size, so its bytes are still encoded and
  // can be damaged without libhdf5 taking part.
  const std::vector<char> file = fixture::readFileBytes(path);
  const auto from = file.begin() + static_cast<long>(chunks.at(0).address);
  return {zorbel::FilterPipeline(entries), std::vector<char>(from, from + static_cast<long>(chunks.at(0).size)),
          40 * 60 * static_cast<size_t>(type.size)};
}

TEST(OtherWritersFilters, DamagedChunksAreRefusedAndNothingIsWrittenPastTheRoom) {
  using Mutation = std::function<void(std::vector<char>&)>;
  const auto cut = [](size_t keep) {
    // The min keeps this from lengthening a chunk that is already shorter than keep.
    return Mutation([keep](std::vector<char>& b) { b.resize(std::min(keep, b.size())); });
  };
  // n must not exceed the chunk's size, or the unsigned subtraction wraps.
  const auto shortBy = [](size_t n) { return Mutation([n](std::vector<char>& b) { b.resize(b.size() - n); }); };
  // Writers may leave a byte or two after the coded values: half the chunk is surely short.
  const auto half = Mutation([](std::vector<char>& b) { b.resize(b.size() / 2); });
  const auto setByte = [](size_t at, char value) {
    // The bounds-checked at() makes a chunk too short for the position stop the test. The damage
    // is done outside the try block, so this cannot pass for a refusal.
    return Mutation([at, value](std::vector<char>& b) { b.at(at) = value; });
  };
  struct Case {
    std::string name;
    Filter filter;
    ElementType type;
    Mutation damage;
    std::string message;  // the start of the refusal
  };
  // The positions follow each filter's stored form. The szip size field is 4 little-endian bytes,
  // so cut(3) leaves it incomplete, and 0x7f in byte 2 makes it over 8 million where 4800 is
  // right. Blosc keeps the decoded size in bytes 4 to 7 and the compressed size in 12 to 15, so
  // bytes 7 and 15 are their highest. Scale-offset starts with the bits per value, and 17 is one
  // more than the type has. A JPEG stream opens with a two-byte marker, whose second byte is
  // cleared.
  const std::vector<Case> cases = {
      {"szip cut short", Filter::Szip, fixture::u16(), half, "szip chunk damaged"},
      {"szip without its size field", Filter::Szip, fixture::u16(), cut(3), "szip chunk damaged"},
      {"szip size field too large", Filter::Szip, fixture::u16(), setByte(2, 0x7f), "szip chunk damaged"},
      {"n-bit cut short", Filter::Nbit, fixture::u16(), half, "n-bit chunk damaged"},
      {"scale-offset cut short", Filter::ScaleOffset, fixture::u16(), half, "scale-offset chunk damaged"},
      {"scale-offset without its header", Filter::ScaleOffset, fixture::u16(), cut(20), "scale-offset chunk damaged"},
      {"scale-offset bits per value too large", Filter::ScaleOffset, fixture::u16(), setByte(0, 17),
       "scale-offset chunk damaged"},
      {"scale-offset floats cut short", Filter::ScaleOffset, fixture::f64(), half, "scale-offset chunk damaged"},
      {"bzip2 cut short", Filter::Bzip2, fixture::u16(), shortBy(4), "bzip2 chunk damaged"},
      {"bzip2 header byte flipped", Filter::Bzip2, fixture::u16(), setByte(0, 'C'), "bzip2 chunk damaged"},
      {"blosc cut short", Filter::BloscLz4, fixture::u16(), shortBy(1), "blosc chunk damaged"},
      {"blosc size field too large", Filter::BloscLz4, fixture::u16(), setByte(7, 0x10), "blosc chunk damaged"},
      {"blosc compressed size too large", Filter::BloscZstd, fixture::u16(), setByte(15, 0x10), "blosc chunk damaged"},
      {"zfp fixed rate cut short", Filter::ZfpRate, fixture::i32(), half, "zfp chunk damaged"},
      {"zfp fixed accuracy cut short", Filter::ZfpAccuracy, fixture::f64(), half, "zfp chunk damaged"},
      {"zfp reversible cut short", Filter::ZfpReversible, fixture::i64(), half, "zfp chunk damaged"},
      {"LZO cut short", Filter::Lzo, fixture::u16(), half, "LZO chunk damaged"},
      {"LZO checksum byte flipped", Filter::LzoChecksum, fixture::u16(),
       Mutation([](std::vector<char>& b) { b.back() = static_cast<char>(b.back() ^ 0x40); }), "LZO chunk damaged"},
      {"LZO with checksum cut short", Filter::LzoChecksum, fixture::u16(), half, "LZO chunk damaged"},
      {"JPEG cut short", Filter::Jpeg, fixture::u8(), half, "JPEG chunk damaged"},
      {"JPEG without its start of image", Filter::Jpeg, fixture::u8(), setByte(1, 0), "JPEG chunk damaged"},
  };
  // These bytes lie behind the room the decoder is told of, for 16-bit values at 4800 to 4863, and
  // must keep their pattern.
  constexpr size_t kCanary = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredChunk chunk = storedChunk(c.filter, c.type);
    std::vector<char> out(chunk.decodedSize + kCanary, '\x5a');
    // The chunk as stored decodes; damaged, it is refused.
    EXPECT_NO_THROW(chunk.pipeline.decode(chunk.bytes.data(), chunk.bytes.size(), out.data(), chunk.decodedSize, 0));
    // The good decode has used the buffer. Filling it again makes the check at the end speak for
    // the damaged decode alone.
    std::fill(out.begin(), out.end(), '\x5a');
    c.damage(chunk.bytes);
    try {
      // The size passed is decodedSize and not out.size(), so the decoder does not know of the
      // extra bytes and any write there is an overrun.
      chunk.pipeline.decode(chunk.bytes.data(), chunk.bytes.size(), out.data(), chunk.decodedSize, 0);
      ADD_FAILURE() << "decoded without an error";
    } catch (const std::runtime_error& error) {
      // rfind with position 0 can match only at the very start, so this tests for a prefix without
      // searching the rest.
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
    }
    // This runs after a refusal as well as after a wrongly accepted chunk, since a decoder may
    // write too far before it notices the damage.
    EXPECT_EQ(std::vector<char>(out.end() - kCanary, out.end()), std::vector<char>(kCanary, '\x5a'));
  }
}

// n-bit stores signed integers and floating point of reduced precision that libhdf5 converts
// (sign extension, exponent and mantissa moved) when it reads them: the reader refuses such a
// datatype by name, whatever filter stored it, rather than deliver the bits as values.
TEST(OtherWritersFilters, NarrowSignedAndNonIeeeTypesAreRefusedByName) {
  struct Case {
    std::string name;
    hid_t base;
    // Both are in bits: how many are significant, and how far they sit above the lowest bit of the
    // element. Together they must fit the base type, as 12 + 2 does in 16.
    size_t precision, offset;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"signed 13 of 16 bits", H5T_STD_I16LE, 13, 0,
       "signed integers of 13 significant bits at bit offset 0 of 16 not supported."},
      {"unsigned 12 bits at offset 2", H5T_STD_U16LE, 12, 2,
       "unsigned integers of 12 significant bits at bit offset 2 of 16 not supported."},
      {"float of 20 bits", H5T_IEEE_F32LE, 20, 0,
       "floating-point data of 20 significant bits at bit offset 0 of 32 other than IEEE half, single or double "
       "precision not supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    const std::string path = dir.file("narrow.h5");
    {
      // libhdf5 calls made directly take the shared mutex. It is released at the end of this
      // block, before the reader opens the file.
      const std::lock_guard lock(fixture::libhdf5Mutex());
      const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
      const hid_t type = H5Tcopy(c.base);
      // The mantissa takes bits 0 to 11, the exponent 12 to 18 and the sign bit 19, 20 in all. The
      // fields must be moved before the precision is lowered, because libhdf5 rejects a precision
      // that no longer covers them.
      if (c.base == H5T_IEEE_F32LE) H5Tset_fields(type, 19, 12, 7, 0, 12);  // sign, exponent, mantissa
      H5Tset_precision(type, c.precision);
      H5Tset_offset(type, c.offset);
      const hsize_t dims[1] = {64}, chunk[1] = {16};
      const hid_t space = H5Screate_simple(1, dims, nullptr);
      const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
      // Filters work on chunks only, so n-bit needs a chunked layout. The 64 elements fall into
      // four chunks of 16.
      H5Pset_chunk(dcpl, 1, chunk);
      H5Pset_nbit(dcpl);
      const hid_t dataset = H5Dcreate2(file, "/d", type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
      const std::vector<int16_t> values(64, 3);
      // libhdf5 converts the 16-bit values to the narrow type on writing, and 3 is representable
      // in all of them.
      H5Dwrite(dataset, H5T_NATIVE_INT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
      // Chunks may stay in the cache until the dataset is closed, so a failing filter can show up
      // only here.
      ASSERT_GE(H5Dclose(dataset), 0);
      H5Pclose(dcpl);
      H5Sclose(space);
      H5Tclose(type);
      H5Fclose(file);
    }
    // Opening is outside the try block: a dataset of such a type must still open, and the refusal
    // is expected from the read.
    const Dataset dataset(H5File(path), "/d");
    std::vector<char> out(64 * dataset.dataSize());
    try {
      dataset.readSelection(out.data(), {0}, {64});
      ADD_FAILURE() << "read without an error";
    } catch (const std::runtime_error& error) {
      // The whole text is compared, because precision, offset and element size in it are what
      // tells the user which datatype was met.
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
