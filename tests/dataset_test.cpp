// Dataset: opening across external links, reading every storage and filter as libhdf5
// reads it, and the refusals of what it cannot read.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <libdeflate.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "h5/data/Dataset.h"
#include "h5/file/H5File.h"
#include "support/CollectingSink.h"
#include "support/H5Writer.h"
#include "support/HostModule.h"

namespace {

using fixture::DatasetOptions;
using fixture::Layout;

// Byte i is (i * 7 + i / 251) mod 256, so byte 1 is 7 and byte 251 is 1758 mod 256 = 222. The i *
// 7 part repeats after 256 bytes, while i / 251 grows by one or two over that distance: byte 0 is
// 0 but byte 256 is 1. Data taken from 256 bytes too early or too late therefore differs at every
// position.
std::vector<char> arange(size_t bytes) {
  std::vector<char> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return data;
}

// Selects from the origin to dim(), with the buffer sized from elementCount() and dataSize(). For
// a scalar both selection vectors are empty and the result is the bytes of a single element.
std::vector<char> readAll(const Dataset& dataset) {
  std::vector<char> out(dataset.elementCount() * dataset.dataSize());
  dataset.readSelection(out.data(), std::vector<uint64_t>(dataset.dim().size(), 0), dataset.dim());
  return out;
}

// The filter inside options is a placeholder: the test copies the options and sets the filter
// itself, so a case describes shape and chunking alone.
struct StorageCase {
  std::string name;
  std::vector<uint64_t> dims;
  DatasetOptions options;
};

std::vector<StorageCase> storageCases() {
  // An empty maxDims leaves the dataset at its fixed size, and -1 marks a dimension that may grow
  // without limit. Growable and fixed shapes are both listed because libhdf5 can choose a
  // different chunk index for them.
  auto chunked = [](std::vector<uint64_t> chunk, std::vector<int64_t> maxDims = {}) {
    DatasetOptions options;
    options.layout = Layout::Chunked;
    options.chunk = std::move(chunk);
    options.maxDims = std::move(maxDims);
    return options;
  };
  // Some shapes don't divide evenly by their chunks. 37 x 53 in chunks of 8 x 16 gives a grid of 5
  // x 4, whose last chunk starts at {32, 48} and holds 5 x 5 real elements. With 9 rows in chunks
  // of 4, the third chunk along that dimension holds one row.
  return {
      {"frames, one per chunk", {6, 9, 11}, chunked({1, 9, 11})},
      {"frames, growable", {7, 9, 11}, chunked({1, 9, 11}, {-1, 9, 11})},
      {"two unlimited dimensions", {5, 9, 11}, chunked({1, 4, 11}, {-1, -1, 11})},
      {"2-D grid with edge chunks", {37, 53}, chunked({8, 16})},
      {"2-D grid, growable", {37, 53}, chunked({8, 16}, {-1, 53})},
      {"one chunk covering the shape", {9, 11}, chunked({9, 11})},
  };
}

class DatasetStorage : public ::testing::TestWithParam<fixture::Format> {};

// Runs once per file format and crosses the storage cases with filters and element types. libhdf5
// writes the file and supplies the expected bytes; the same data is then read through
// readSelection(), readSelectionTo() and read(), so a failure shows which path departs from the
// library.
TEST_P(DatasetStorage, EverySelectionAndChunkEqualsLibhdf5) {
  const fixture::Format format = GetParam();
  for (const StorageCase& storage : storageCases()) {
    std::vector<fixture::Filter> filters{fixture::Filter::None};
    filters.insert(filters.end(), std::begin(fixture::kAllFilters), std::end(fixture::kAllFilters));
    for (const fixture::Filter filter : filters) {
      for (const fixture::ElementType type : {fixture::u8(), fixture::u16(), fixture::i32()}) {
        SCOPED_TRACE(storage.name + ", " + fixture::filterName(filter) + ", " + std::to_string(type.size) + " bytes");
        fixture::TempDir dir;
        const std::string path = dir.file("data.h5");
        const uint64_t elements = std::accumulate(storage.dims.begin(), storage.dims.end(), uint64_t{1},
                                                  [](uint64_t a, uint64_t b) { return a * b; });
        {
          // The inner block ends the writer's life before either reader opens the path.
          fixture::H5Writer writer(path, format);
          DatasetOptions options = storage.options;
          options.filter = filter;
          writer.dataset("/d", type, storage.dims, arange(elements * static_cast<uint64_t>(type.size)), options);
        }
        const fixture::DatasetBytes expected = fixture::readWithLibhdf5(path, "/d");
        // The H5File is a temporary that is destroyed at the end of this statement, so the Dataset
        // has to keep whatever it needs for the reads below.
        const Dataset dataset(H5File(path), "/d");
        EXPECT_EQ(dataset.dim(), storage.dims);
        EXPECT_EQ(dataset.dataSize(), static_cast<uint64_t>(type.size));
        EXPECT_EQ(dataset.isSigned(), type.isSigned);
        EXPECT_EQ(readAll(dataset), expected.data);
        // The whole dataset handed to a sink: gathered from every chunk.
        fixture::CollectingSink all(static_cast<size_t>(type.size));
        dataset.readSelectionTo(std::vector<uint64_t>(storage.dims.size(), 0), storage.dims, all);
        EXPECT_EQ(all.bytes, expected.data);

        // Each chunk through read(), against the same chunk cut out of libhdf5's data.
        const std::vector<uint64_t> shape = dataset.chunkShape();
        for (const fixture::ChunkInfo& chunk : fixture::chunkInfoWithLibhdf5(path, "/d")) {
          bool inside = true;
          // A chunk is kept if its origin lies within the shape in each dimension. This also
          // protects the unsigned subtraction below: an offset beyond dims[d] would wrap to a huge
          // count instead of going negative.
          for (size_t d = 0; d < shape.size(); ++d) inside = inside && chunk.offset[d] < storage.dims[d];
          if (!inside) continue;  // libhdf5 1.10 misreports offsets of some extensible-array chunks
          // read() gets room for a full chunk even at the edge of the dataset, where part of the
          // chunk lies outside the shape.
          std::vector<char> decoded(dataset.chunkDataSize());
          dataset.read(decoded.data(), std::vector<size_t>(chunk.offset.begin(), chunk.offset.end()));
          std::vector<uint64_t> count(shape.size());
          // Clips the chunk to the dataset. The chunk at {32, 48} of the 37 x 53 grid gives min(8,
          // 5) by min(16, 5), a 5 x 5 selection.
          for (size_t d = 0; d < shape.size(); ++d) count[d] = std::min(shape[d], storage.dims[d] - chunk.offset[d]);
          std::vector<char> selected(
              std::accumulate(count.begin(), count.end(), uint64_t{1}, [](uint64_t a, uint64_t b) { return a * b; }) *
              static_cast<uint64_t>(type.size));
          dataset.readSelection(selected.data(), chunk.offset, count);
          // The first row of the chunk as read() decoded it equals the selection's first row.
          const size_t row = static_cast<size_t>(count.back()) * static_cast<size_t>(type.size);
          EXPECT_EQ(std::memcmp(decoded.data(), selected.data(), row), 0) << "chunk at " << chunk.address;
          // The same selection handed to a sink: straight from the decoder for a whole chunk.
          fixture::CollectingSink sink(static_cast<size_t>(type.size));
          dataset.readSelectionTo(chunk.offset, count, sink);
          // Here all rows are compared, so an edge chunk must reach the sink without its padding:
          // a 5 x 5 piece of 16-bit elements is 50 bytes, not the 256 of the full 8 x 16 chunk.
          EXPECT_EQ(sink.bytes, selected) << "chunk at " << chunk.address;
        }
      }
    }
  }
}

// The generator turns the format name into the test's suffix. GoogleTest requires these suffixes
// to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, DatasetStorage, ::testing::ValuesIn(fixture::kAllFormats),
                         [](const auto& param) { return std::string(fixture::formatName(param.param)); });

TEST(Dataset, ScalarsOfEveryWidthAndBothFloatWidths) {
  fixture::TempDir dir;
  const std::string path = dir.file("scalars.h5");
  const std::vector<std::pair<std::string, fixture::ElementType>> scalars = {
      {"u8", fixture::u8()},   {"i8", fixture::i8()},   {"u16", fixture::u16()}, {"i16", fixture::i16()},
      {"u32", fixture::u32()}, {"i32", fixture::i32()}, {"u64", fixture::u64()}, {"i64", fixture::i64()},
      {"f32", fixture::f32()}, {"f64", fixture::f64()}};
  {
    fixture::H5Writer writer(path, fixture::Format::Earliest);
    // The value -3 is passed for unsigned and float types too. What it becomes in them doesn't
    // matter, since the expected bytes are read back through libhdf5 and not computed here.
    for (const auto& [name, type] : scalars) writer.scalarInt("/" + name, type, -3);
  }
  for (const auto& [name, type] : scalars) {
    SCOPED_TRACE(name);
    const Dataset dataset(H5File(path), "/" + name);
    // A scalar has rank 0: no dimensions, and a chunk size equal to one element.
    EXPECT_TRUE(dataset.dim().empty());
    EXPECT_EQ(dataset.chunkDataSize(), static_cast<uint64_t>(type.size));
    EXPECT_EQ(dataset.dataTypeId(), type.cls == fixture::ElementType::Float ? 1 : 0);
    EXPECT_EQ(readAll(dataset), fixture::readWithLibhdf5(path, "/" + name).data);
    std::vector<char> viaRead(static_cast<size_t>(type.size));
    // With no dimensions the chunk position is an empty vector; read() must deliver the same bytes
    // as the empty selection does.
    dataset.read(viaRead.data(), {});
    EXPECT_EQ(viaRead, readAll(dataset));
  }
}

// Writes master.h5 in dir/sub with /link -> (target, /d), and the target.
struct LinkedFiles {
  explicit LinkedFiles(const fixture::TempDir& dir, const std::string& targetName = "data.h5") {
    const std::string sub = dir.file("sub");
    // The quotes keep a path with spaces in one argument. EXPECT is used because GoogleTest's
    // ASSERT macros return from the function, which a constructor doesn't allow.
    EXPECT_EQ(system(("mkdir -p '" + sub + "'").c_str()), 0);
    master = sub + "/master.h5";
    target = sub + "/" + targetName;
    fixture::H5Writer writer(master, fixture::Format::Earliest);
    // The link stores the bare file name, so it can be resolved only by adding the directory of
    // master.h5.
    writer.externalLink("/link", targetName, "/d");
    writer.externalLink("/missing", "absent.h5", "/d");
    // This link leads back to itself, so following it would never end without a limit on the
    // number of links.
    writer.externalLink("/self", "master.h5", "/self");
    // The target uses another format than the master, so following the link also crosses from one
    // to the other. Both writers are destroyed when the constructor returns, before a test opens
    // the files.
    fixture::H5Writer data(target, fixture::Format::Latest);
    data.dataset("/d", fixture::u16(), {3, 4}, arange(24));
  }
  std::string master, target;
};

TEST(Dataset, ExternalLinksAreResolvedFromTheLinkingFilesDirectory) {
  fixture::TempDir dir;
  const LinkedFiles files(dir);
  const std::vector<char> expected = fixture::readWithLibhdf5(files.target, "/d").data;
  EXPECT_EQ(readAll(Dataset(H5File(files.master), "/link")), expected);

  // Opened by a relative name: the data file is found relative to the master's directory.
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // The data file is in sub, not in the new working directory, so a lookup relative to the process
  // would miss it.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::vector<char> relative;
  // The working directory belongs to the whole process. EXPECT_NO_THROW keeps an exception from
  // skipping the chdir back, and the comparison waits until the directory is restored.
  EXPECT_NO_THROW(relative = readAll(Dataset(H5File("sub/master.h5"), "/link")));
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(relative, expected);
}

TEST(Dataset, FailedOpeningsWriteTheReasonAndThrowOutOfRange) {
  fixture::TempDir dir;
  const LinkedFiles files(dir);
  struct Case {
    std::string path;
    std::vector<std::string> lines;  // standard error, in order
  };
  const Case cases[] = {
      {"/missing",
       {"ZORBEL ERROR: OPENING FILE RETURNED ERROR CODE: 2", "exception during path resolve: Cannot open file"}},
      {"/nothing/here", {"exception during path resolve: could not find nothing"}},
      {"/self", {"exception during path resolve: more than 32 external links followed from /self"}},
  };
  // Opened before the capture starts, so the captured text comes from resolving the path alone.
  const H5File master(files.master);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    host::OutputCapture capture;
    // Stays empty if nothing is thrown, which makes the last comparison below fail; an exception
    // of another type leaves the test and fails it as well.
    std::string what;
    try {
      Dataset dataset(master, c.path);
    } catch (const std::out_of_range& error) {
      what = error.what();
    }
    std::string expected;
    for (const std::string& line : c.lines) expected += line + "\n";
    EXPECT_EQ(capture.err(), expected);
    // The exception carries the reason without the prefix that the last line on standard error
    // has. For /missing, what() must be "Cannot open file".
    EXPECT_EQ("exception during path resolve: " + what + "\n", c.lines.back() + "\n");
  }
}

TEST(Dataset, WhatItCannotDecodeIsRefusedWithAClearError) {
  fixture::TempDir dir;
  const std::string path = dir.file("refused.h5");
  {
    fixture::H5Writer writer(path, fixture::Format::Earliest);
    writer.group("/g");
    // Guards the direct libhdf5 calls in this block. Being declared after the writer, the lock is
    // released before the writer is destroyed.
    std::lock_guard<std::recursive_mutex> lock(fixture::libhdf5Mutex());
    // The id still belongs to the writer, so it isn't closed here with the others.
    const hid_t file = static_cast<hid_t>(writer.fileId());
    const hsize_t dims[2] = {8, 8};
    const hid_t space = H5Screate_simple(2, dims, nullptr);
    std::vector<uint16_t> values(64, 7);
    // ASSERT_GE returns from the lambda, not from the test, so a failed creation is recorded and
    // the remaining datasets are still attempted.
    auto create = [&](const char* name, hid_t type, hid_t properties) {
      const hid_t set = H5Dcreate2(file, name, type, space, H5P_DEFAULT, properties, H5P_DEFAULT);
      ASSERT_GE(set, 0) << name;
      // The memory type is the same for all datasets; libhdf5 converts to the file type. A 7 is
      // thus stored as bytes 00 07 in /big_endian and as a VAX float in /vax_float.
      H5Dwrite(set, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
      H5Dclose(set);
    };
    const hsize_t chunk[2] = {4, 4};
    const hid_t deflate = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(deflate, 2, chunk);
    H5Pset_deflate(deflate, 4);
    create("/deflate", H5T_STD_U16LE, deflate);
    const hid_t twoFilters = H5Pcopy(deflate);
    // Filters run in the order they were added, so writing deflates first and then shuffles.
    // Reading has to undo the shuffle before it inflates.
    H5Pset_shuffle(twoFilters);
    create("/shuffle_deflate", H5T_STD_U16LE, twoFilters);
    create("/big_endian", H5T_STD_U16BE, H5P_DEFAULT);
    create("/vax_float", H5T_VAX_F32, H5P_DEFAULT);
    H5Pclose(deflate);
    H5Pclose(twoFilters);
    H5Sclose(space);
  }
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/g", "object has no data layout message: not a dataset"},
      {"/vax_float", "VAX-order floating-point data not supported."},
  };
  const H5File file(path);
  // Refused once, read now: one filter, a pipeline of two, and big-endian numbers.
  for (const char* decodable : {"/deflate", "/shuffle_deflate", "/big_endian"}) {
    SCOPED_TRACE(decodable);
    EXPECT_EQ(readAll(Dataset(file, decodable)), fixture::readWithLibhdf5(path, decodable).data);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Opening stands outside the try block: even the group must open without an exception, and the
    // refusal is expected from the calls inside it.
    const Dataset dataset(file, c.path);
    // Enough for 8 x 8 elements of up to 8 bytes.
    std::vector<char> out(8 * 8 * 8);
    try {
      dataset.readSelection(out.data(), std::vector<uint64_t>(dataset.dim().size(), 0), dataset.dim());
      ADD_FAILURE() << "read succeeded";
    } catch (const std::out_of_range& error) {
      ADD_FAILURE() << "a refusal is not a missing object: " << error.what();
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// A deflate dataset whose odd chunks were stored without it (bit 0 of their filter mask, as
// libhdf5 does when an optional filter fails): each chunk is undone by its own mask.
TEST(Dataset, DeflateWithSkippedChunksEqualsLibhdf5) {
  fixture::TempDir dir;
  const std::string path = dir.file("skipped.h5");
  constexpr hsize_t kChunk = 64, kChunks = 4;
  const std::vector<char> values = arange(kChunk * kChunks * 2);
  {
    fixture::H5Writer writer(path, fixture::Format::Latest);
    std::lock_guard<std::recursive_mutex> lock(fixture::libhdf5Mutex());
    const hid_t file = static_cast<hid_t>(writer.fileId());
    const hsize_t dims[1] = {kChunk * kChunks}, chunk[1] = {kChunk};
    const hid_t space = H5Screate_simple(1, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 1, chunk);
    H5Pset_deflate(dcpl, 4);
    const hid_t set = H5Dcreate2(file, "/d", H5T_STD_U16LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    ASSERT_GE(set, 0);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(4);
    for (hsize_t k = 0; k < kChunks; ++k) {
      const char* raw = values.data() + k * kChunk * 2;
      std::vector<char> stored(raw, raw + kChunk * 2);
      // Chunks 0 and 2 get mask 0 and are compressed; 1 and 3 get mask 1, which marks the first
      // filter, here deflate, as skipped.
      const uint32_t mask = k % 2;
      if (mask == 0) {
        // Grows the buffer to the worst-case size, then shrinks it to the length actually
        // produced. The input is raw because stored is overwritten. The zlib wrapper is used since
        // that is the form HDF5's deflate filter stores.
        stored.resize(libdeflate_zlib_compress_bound(compressor, kChunk * 2));
        stored.resize(libdeflate_zlib_compress(compressor, raw, kChunk * 2, stored.data(), stored.size()));
      }
      // Chunk offsets count elements, not bytes: chunk 3 starts at element 192, while its data
      // starts at byte 384 of values.
      const hsize_t offset[1] = {k * kChunk};
      // H5Dwrite_chunk bypasses the filter pipeline and stores the bytes and mask as given, so the
      // two must agree.
      ASSERT_GE(H5Dwrite_chunk(set, H5P_DEFAULT, mask, offset, stored.size(), stored.data()), 0);
    }
    libdeflate_free_compressor(compressor);
    H5Dclose(set), H5Pclose(dcpl), H5Sclose(space);
  }
  const fixture::DatasetBytes expected = fixture::readWithLibhdf5(path, "/d");
  // Checks the hand-made chunks first: if libhdf5 doesn't return the original values, the file is
  // wrong and the comparison below would mean nothing.
  ASSERT_EQ(expected.data, values);
  EXPECT_EQ(readAll(Dataset(H5File(path), "/d")), expected.data);
}

}  // namespace
