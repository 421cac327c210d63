// Data layout messages built by hand: versions, classes, dimension widths, indexing types,
// truncation, and the lookups whose answers follow from the message alone (compact,
// contiguous, single chunk, implicit) or whose faults libhdf5 never writes. Versions 1 and 2,
// which libhdf5 1.10 no longer writes: libhdf5's own files with their messages rewritten in
// the old form, and old files of the real-file corpus.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "h5/chunks/ChunkIndex.h"
#include "h5/data/Dataset.h"
#include "h5/header/H5DataLayoutMsg.h"
#include "h5/names/ObjectLocator.h"
#include "support/ByteImage.h"
#include "support/H5Writer.h"
#include "support/RealFiles.h"
#include "support/TestBytes.h"

using fixture::ByteImage;

namespace {

constexpr uint64_t kAt = 32;      // the message
constexpr uint64_t kData = 4096;  // raw data or index structures
constexpr uint64_t kUndefined = ~uint64_t{0};

std::string compact(uint64_t size, const std::string& data) { return le(3, 1) + le(0, 1) + le(size, 2) + data; }
std::string contiguous(uint64_t address, uint64_t size) { return le(3, 1) + le(1, 1) + le(address, 8) + le(size, 8); }
// Version 3: D sizes of 4 bytes, the last the element size.
std::string chunkedV3(const std::vector<uint64_t>& sizes, uint64_t btree) {
  std::string bytes = le(3, 1) + le(2, 1) + le(sizes.size(), 1) + le(btree, 8);
  for (uint64_t s : sizes) bytes += le(s, 4);
  return bytes;
}
// Version 4: flags, D, E, D sizes of E bytes, indexing type, index information, address.
std::string chunkedV4(uint8_t flags, int width, const std::vector<uint64_t>& sizes, uint8_t type,
                      const std::string& info, uint64_t address) {
  std::string bytes = le(4, 1) + le(2, 1) + le(flags, 1) + le(sizes.size(), 1) + le(width, 1);
  for (uint64_t s : sizes) bytes += le(s, width);
  return bytes + le(type, 1) + info + le(address, 8);
}
std::string singleChunk(const std::vector<uint64_t>& sizes, uint64_t address) {
  return chunkedV4(0, 4, sizes, 1, "", address);
}
// Versions 1 and 2: version, D, class, 5 reserved bytes, the address (not for compact), D sizes
// of 4 bytes (the last the element size), and for compact a 4-byte size and the data.
std::string oldLayout(int version, uint8_t layoutClass, const std::vector<uint64_t>& sizes, uint64_t address,
                      const std::string& compactData = "") {
  std::string bytes = le(version, 1) + le(sizes.size(), 1) + le(layoutClass, 1) + std::string(5, '\0');
  if (layoutClass != 0) bytes += le(address, 8);
  for (uint64_t s : sizes) bytes += le(s, 4);
  if (layoutClass == 0) bytes += le(compactData.size(), 4) + compactData;
  return bytes;
}

// An expected exception: a type check and, when given, the exact text.
struct Failure {
  enum Kind { None, Runtime, Malformed, OutOfRange } kind = None;
  std::string text;
};
const Failure kNone{};
Failure runtime(const std::string& text) { return {Failure::Runtime, text}; }
Failure outOfRange(const std::string& text) { return {Failure::OutOfRange, text}; }
const Failure kMalformed{Failure::Malformed, ""};

void expectFailure(const Failure& failure, const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const MalformedFileError& e) {
    EXPECT_EQ(failure.kind, Failure::Malformed) << e.what();
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(failure.kind, Failure::OutOfRange) << e.what();
    if (!failure.text.empty()) {
      EXPECT_EQ(e.what(), failure.text);
    }
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(failure.kind, Failure::Runtime) << e.what();
    if (!failure.text.empty()) {
      EXPECT_EQ(e.what(), failure.text);
    }
  }
}

struct ConstructionCase {
  std::string name;
  std::string message;
  bool chunked;
  std::vector<uint64_t> shape;
  Failure failure;
  std::optional<uint64_t> messageSize = std::nullopt;  // default: the bytes of the message
};

TEST(DataLayoutMessage, Construction) {
  const std::string v3 = chunkedV3({1, 512, 1024, 2}, kData);
  const std::vector<ConstructionCase> cases = {
      {"version 3, frame chunks of 2-byte elements", v3, true, {1, 512, 1024}, kNone},
      {"version 3, D = 1", chunkedV3({2}, kData), true, {}, kNone},
      {"version 3, D = 0", chunkedV3({}, kData), true, {}, kNone},
      {"version 4, 1-byte sizes", chunkedV4(0, 1, {1, 200, 2}, 3, le(10, 1), kData), true, {1, 200}, kNone},
      {"version 4, 2-byte sizes", chunkedV4(0, 2, {3, 60000, 4}, 3, le(10, 1), kData), true, {3, 60000}, kNone},
      {"version 4, 3-byte sizes", chunkedV4(0, 3, {70000, 1}, 3, le(10, 1), kData), true, {70000}, kNone},
      {"version 4, 4-byte sizes", chunkedV4(0, 4, {1, 5000000, 8}, 3, le(10, 1), kData), true, {1, 5000000}, kNone},
      {"version 4, 8-byte sizes",
       chunkedV4(0, 8, {1, 2, 2}, 3, le(10, 1), kData),
       true,
       {},
       runtime("Data Layout Message: dimension size of 8 not supported.")},
      {"version 4, 0-byte sizes",
       chunkedV4(0, 0, {}, 3, le(10, 1), kData),
       true,
       {},
       runtime("Data Layout Message: dimension size of 0 not supported.")},
      {"version 4, unknown indexing type constructs", chunkedV4(0, 4, {2, 2}, 6, "", kData), true, {2}, kNone},
      {"compact", compact(3, "abc"), false, {}, kNone},
      {"contiguous", contiguous(kData, 10), false, {}, kNone},
      {"layout class 3",
       le(3, 1) + le(3, 1) + std::string(16, '\0'),
       false,
       {},
       runtime("Data Layout Message layout class 3 not supported.")},
      {"version 0",
       le(0, 1) + le(1, 1) + std::string(16, '\0'),
       false,
       {},
       runtime("Data Layout Message version 0 not supported.")},
      {"version 5",
       le(5, 1) + le(2, 1) + std::string(16, '\0'),
       false,
       {},
       runtime("Data Layout Message version 5 not supported.")},
      {"version 3 cut in the last chunk size", v3.substr(0, v3.size() - 1), true, {}, kMalformed},
      {"version 3 cut before the sizes", v3.substr(0, 9), true, {}, kMalformed},
      {"version 4 without its indexing type", chunkedV4(0, 2, {4, 2}, 3, "", kData).substr(0, 9), true, {}, kMalformed},
      {"one byte only", le(3, 1), false, {}, kMalformed},
      {"compact without its size", compact(0, "").substr(0, 3), false, {}, kMalformed},
      {"contiguous cut in its size", contiguous(kData, 10).substr(0, 17), false, {}, kMalformed},
      {"a chunk extent of 0", chunkedV3({4, 0, 2}, kData), true, {}, kMalformed},
      {"message ends where the file goes on", v3, true, {}, kMalformed, 20},
      {"version 1, frame chunks of 2-byte elements",
       oldLayout(1, 2, {1, 512, 1024, 2}, kData),
       true,
       {1, 512, 1024},
       kNone},
      {"version 2, D = 2", oldLayout(2, 2, {5, 4}, kData), true, {5}, kNone},
      {"version 1, D = 33", oldLayout(1, 2, std::vector<uint64_t>(33, 1), kData), true, std::vector<uint64_t>(32, 1),
       kNone},
      {"version 1, contiguous", oldLayout(1, 1, {10, 20, 2}, kData), false, {}, kNone},
      {"version 2, compact", oldLayout(2, 0, {3, 1}, 0, "abc"), false, {}, kNone},
      {"version 2, compact of D = 1 (a scalar)", oldLayout(2, 0, {4}, 0, "abcd"), false, {}, kNone},
      {"version 1, dimensionality 0", oldLayout(1, 1, {}, kData), false, {}, kMalformed},
      {"version 2, dimensionality 34", oldLayout(2, 2, std::vector<uint64_t>(34, 1), kData), true, {}, kMalformed},
      {"version 1, chunked of D = 1", oldLayout(1, 2, {4}, kData), true, {}, kMalformed},
      {"version 2, a chunk extent of 0", oldLayout(2, 2, {4, 0, 2}, kData), true, {}, kMalformed},
      {"version 1 cut before its class", oldLayout(1, 1, {5, 2}, kData).substr(0, 2), false, {}, kMalformed},
      {"version 1 chunked cut in the last size", oldLayout(1, 2, {5, 2}, kData).substr(0, 23), true, {}, kMalformed},
      {"version 2 chunked cut before the sizes", oldLayout(2, 2, {5, 2}, kData).substr(0, 15), true, {}, kMalformed},
      {"version 2 contiguous cut in its sizes", oldLayout(2, 1, {5, 2}, kData).substr(0, 21), false, {}, kMalformed},
      {"version 1 compact cut in its data size",
       oldLayout(1, 0, {3, 1}, 0, "abc").substr(0, 18),
       false,
       {},
       kMalformed},
      {"version 2 sizes beyond a message that ends where the file goes on",
       oldLayout(2, 2, {5, 2}, kData),
       true,
       {},
       kMalformed,
       20},
      {"version 2, layout class 3",
       le(2, 1) + le(1, 1) + le(3, 1) + std::string(16, '\0'),
       false,
       {},
       runtime("Data Layout Message layout class 3 not supported.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteImage image;
    image.putBytes(kAt, c.message);
    image.resize(kAt + c.message.size() + 64);  // the file goes on past the message
    const H5Object view(image.file(), kAt);
    auto construct = [&] { return H5DataLayoutMsg(view, c.messageSize.value_or(c.message.size())); };
    if (c.failure.kind != Failure::None) {
      expectFailure(c.failure, [&] { construct(); });
      continue;
    }
    const H5DataLayoutMsg layout = construct();
    EXPECT_EQ(layout.isChunked(), c.chunked);
    EXPECT_EQ(layout.chunkShape(), c.shape);
  }
}

struct ReadCase {
  std::string name;
  std::string message;
  std::function<void(ByteImage&)> place;  // structures and data outside the message
  uint64_t elementSize;
  H5DataLayoutMsg::Extent extent;
  std::vector<uint64_t> offset;
  uint64_t expectedPosition;  // of the data, in the image
  uint64_t expectedSize;
  uint32_t expectedMask;
  Failure failure;
};

const auto kNothing = [](ByteImage&) {};
// The file reaches past kData by this much, so raw data there lies inside it.
const auto kDataRegion = [](ByteImage& image) { image.put(kData + 4095, 0, 1); };

// A version-1 B-tree chunk node at kData with one child: rank 1 keys (two offsets).
std::function<void(ByteImage&)> btreeNode(uint8_t type, uint8_t level, uint64_t child) {
  return [=](ByteImage& image) {
    kDataRegion(image);
    image.putBytes(kData, "TREE").put(kData + 4, type, 1).put(kData + 5, level, 1).put(kData + 6, 1, 2);
    image.put(kData + 8, kUndefined, 8).put(kData + 16, kUndefined, 8);
    const uint64_t key0 = kData + 24;
    image.put(key0, 40, 4).put(key0 + 4, 0, 4).put(key0 + 8, 0, 8).put(key0 + 16, 0, 8).put(key0 + 24, child, 8);
    image.put(key0 + 32, 0, 4).put(key0 + 36, 0, 4).put(key0 + 40, 100, 8).put(key0 + 48, 0, 8);
  };
}

TEST(DataLayoutMessage, Lookups) {
  using Extent = H5DataLayoutMsg::Extent;
  const Extent grid{{5, 6}, {}};
  const std::vector<ReadCase> cases = {
      {"compact: the bytes after the size", compact(12, "twelve bytes"), kNothing, 1, {}, {}, kAt + 4, 12, 0, kNone},
      {"compact larger than its message", compact(13, "twelve bytes"), kNothing, 1, {}, {}, 0, 0, 0, kMalformed},
      {"contiguous", contiguous(kData, 100), kDataRegion, 1, {}, {}, kData, 100, 0, kNone},
      {"contiguous never allocated",
       contiguous(kUndefined, 100),
       kNothing,
       1,
       {},
       {},
       0,
       0,
       0,
       outOfRange("object pointing to invalid address")},
      {"contiguous beyond the file", contiguous(kData, 5000), kDataRegion, 1, {}, {}, 0, 0, 0, kMalformed},
      {"unknown indexing type 6",
       chunkedV4(0, 4, {2, 2}, 6, "", kData),
       kDataRegion,
       2,
       {{4}, {}},
       {0},
       0,
       0,
       0,
       runtime("chunk indexing type 6 not supported.")},
      {"indexing type 0",
       chunkedV4(0, 4, {2, 2}, 0, "", kData),
       kDataRegion,
       2,
       {{4}, {}},
       {0},
       0,
       0,
       0,
       runtime("chunk indexing type 0 not supported.")},
      {"single chunk: the whole chunk's size",
       singleChunk({4, 5, 2}, kData),
       kDataRegion,
       2,
       {{4, 5}, {}},
       {3, 4},
       kData,
       40,
       0,
       kNone},
      {"filtered single chunk: stored size and mask",
       chunkedV4(2, 4, {4, 5, 2}, 1, le(17, 8) + le(1, 4), kData),
       kDataRegion,
       2,
       {{4, 5}, {}},
       {},
       kData,
       17,
       1,
       kNone},
      {"single chunk index address cut",
       singleChunk({4, 5, 2}, kData).substr(0, 24),
       kDataRegion,
       2,
       {{4, 5}, {}},
       {},
       0,
       0,
       0,
       kMalformed},
      {"single chunk index for a dataset larger than its chunk",
       singleChunk({4, 5, 2}, kData),
       kDataRegion,
       2,
       {{8, 5}, {}},
       {4, 0},
       0,
       0,
       0,
       kMalformed},
      {"single chunk never written",
       singleChunk({4, 5, 2}, kUndefined),
       kNothing,
       2,
       {{4, 5}, {}},
       {},
       0,
       0,
       0,
       outOfRange("object pointing to invalid address")},
      {"implicit: chunks in row-major order",
       chunkedV4(0, 4, {2, 3, 2}, 2, "", kData),
       kDataRegion,
       2,
       grid,
       {4, 3},
       kData + 5 * 12,
       12,
       0,
       kNone},
      {"implicit: numbered over the maximum sizes",
       chunkedV4(0, 4, {2, 3, 2}, 2, "", kData),
       kDataRegion,
       2,
       {{5, 6}, {5, 9}},
       {4, 3},
       kData + 7 * 12,
       12,
       0,
       kNone},
      {"implicit: any element of the chunk finds it",
       chunkedV4(0, 4, {2, 3, 2}, 2, "", kData),
       kDataRegion,
       2,
       grid,
       {5 - 1, 5},
       kData + 5 * 12,
       12,
       0,
       kNone},
      {"implicit: last chunk beyond the file",
       chunkedV4(0, 4, {2, 3, 2}, 2, "", kData + 4090 - 5 * 12),
       kDataRegion,
       2,
       grid,
       {4, 3},
       0,
       0,
       0,
       kMalformed},
      {"offset outside the dataset",
       chunkedV4(0, 4, {2, 3, 2}, 2, "", kData),
       kDataRegion,
       2,
       grid,
       {5, 0},
       0,
       0,
       0,
       outOfRange("chunk offset 5 outside dimension 0 of size 5")},
      {"implicit index of a scalar dataset (no chunk dimension)",
       chunkedV4(0, 4, {2}, 2, "", kData),
       kDataRegion,
       2,
       {{}, {}},
       {},
       0,
       0,
       0,
       kMalformed},
      {"fixed array index of a scalar dataset (no chunk dimension)",
       chunkedV4(0, 4, {2}, 3, le(10, 1), kData),
       kDataRegion,
       2,
       {{}, {}},
       {},
       0,
       0,
       0,
       kMalformed},
      {"more offsets than dimensions",
       chunkedV4(0, 4, {2, 3, 2}, 2, "", kData),
       kDataRegion,
       2,
       grid,
       {0, 0, 0},
       0,
       0,
       0,
       runtime("chunk offset of 3 values for a dataset of rank 2")},
      {"extent of another rank",
       chunkedV4(0, 4, {2, 3, 2}, 2, "", kData),
       kDataRegion,
       2,
       {{5}, {}},
       {0},
       0,
       0,
       0,
       runtime("chunk shape of 2 dimensions for a dataset of rank 1")},
      {"implicit with an unlimited dimension",
       chunkedV4(0, 4, {2, 3, 2}, 2, "", kData),
       kDataRegion,
       2,
       {{5, 6}, {kUnlimitedSize, 6}},
       {0},
       0,
       0,
       0,
       runtime("implicit chunk index for a dataset with 1 unlimited dimensions")},
      {"B-tree node that is its own child",
       chunkedV3({5, 2}, kData),
       btreeNode(1, 1, kData),
       2,
       {{10}, {}},
       {0},
       0,
       0,
       0,
       kMalformed},
      {"B-tree node of group type",
       chunkedV3({5, 2}, kData),
       btreeNode(0, 0, kData + 512),
       2,
       {{10}, {}},
       {0},
       0,
       0,
       0,
       kMalformed},
      {"B-tree leaf without the chunk",
       chunkedV3({5, 2}, kData),
       btreeNode(1, 0, kData + 512),
       2,
       {{10}, {}},
       {5},
       0,
       0,
       0,
       outOfRange("Not found: chunk at (5, 0) in the version-1 B-tree at 0x1000")},
      {"B-tree leaf with the chunk",
       chunkedV3({5, 2}, kData),
       btreeNode(1, 0, kData + 512),
       2,
       {{10}, {}},
       {4},
       kData + 512,
       40,
       0,
       kNone},
      {"version 2 compact: the bytes after its 4-byte size",
       oldLayout(2, 0, {12, 1}, 0, "twelve bytes"),
       kNothing,
       1,
       {},
       {},
       kAt + 20,
       12,
       0,
       kNone},
      {"version 1 compact larger than its message",
       oldLayout(1, 0, {12, 1}, 0, "twelve bytes").substr(0, 31),
       kNothing,
       1,
       {},
       {},
       0,
       0,
       0,
       kMalformed},
      // The sizes in the message (32 bits each) are not used: the dataspace's are.
      {"version 1 contiguous: its size from the dataspace",
       oldLayout(1, 1, {7, 7, 2}, kData),
       kDataRegion,
       2,
       {{5, 6}, {}},
       {},
       kData,
       60,
       0,
       kNone},
      {"version 2 contiguous scalar", oldLayout(2, 1, {8}, kData), kDataRegion, 8, {}, {}, kData, 8, 0, kNone},
      {"version 2 contiguous beyond the file",
       oldLayout(2, 1, {100, 100, 2}, kData),
       kDataRegion,
       2,
       {{100, 100}, {}},
       {},
       0,
       0,
       0,
       kMalformed},
      {"version 2 contiguous larger than 64 bits",
       oldLayout(2, 1, {1, 1, 2}, kData),
       kDataRegion,
       2,
       {{uint64_t{1} << 40, uint64_t{1} << 40}, {}},
       {},
       0,
       0,
       0,
       runtime("contiguous data size overflows 64 bits")},
      {"version 2 contiguous never allocated",
       oldLayout(2, 1, {5, 2}, kUndefined),
       kNothing,
       2,
       {{5}, {}},
       {},
       0,
       0,
       0,
       outOfRange("object pointing to invalid address")},
      {"version 1 B-tree leaf with the chunk",
       oldLayout(1, 2, {5, 2}, kData),
       btreeNode(1, 0, kData + 512),
       2,
       {{10}, {}},
       {4},
       kData + 512,
       40,
       0,
       kNone},
      {"version 2 B-tree leaf without the chunk",
       oldLayout(2, 2, {5, 2}, kData),
       btreeNode(1, 0, kData + 512),
       2,
       {{10}, {}},
       {5},
       0,
       0,
       0,
       outOfRange("Not found: chunk at (5, 0) in the version-1 B-tree at 0x1000")},
      {"B-tree never written",
       chunkedV3({5, 2}, kUndefined),
       kNothing,
       2,
       {{10}, {}},
       {0},
       0,
       0,
       0,
       outOfRange("object pointing to invalid address")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteImage image;
    image.putBytes(kAt, c.message);
    c.place(image);
    const H5DataLayoutMsg layout(H5Object(image.file(), kAt), c.message.size());
    if (c.failure.kind != Failure::None) {
      expectFailure(c.failure, [&] { findStoredData(layout, c.elementSize, c.extent, c.offset); });
      continue;
    }
    const auto pointer = findStoredData(layout, c.elementSize, c.extent, c.offset);
    EXPECT_EQ(pointer.data - image.file().base(), static_cast<std::ptrdiff_t>(c.expectedPosition));
    EXPECT_EQ(pointer.size, c.expectedSize);
    EXPECT_EQ(pointer.filterMask, c.expectedMask);
    EXPECT_EQ(pointer.available, image.size() - c.expectedPosition);
  }
}

// The layout message of the dataset at path, as libhdf5 1.10 wrote it (version 3), rewritten
// in place in the old form of version: D = rank + 1 sizes, the dataset's extents (contiguous)
// or the chunk's, then the element size, as HDF5 1.4 to 1.6 wrote them. The old form is longer:
// it fits where libhdf5's 8-byte alignment of the message leaves the room.
void rewriteLayoutAsOld(const std::string& file, const std::string& path, int version) {
  const fixture::StorageInfo storage = fixture::storageWithLibhdf5(file, path);
  std::vector<uint64_t> sizes = storage.layout == fixture::Layout::Chunked ? storage.chunk : storage.dims;
  sizes.push_back(static_cast<uint64_t>(storage.type.size));
  uint64_t at = 0, room = 0;
  std::string old;
  {
    const H5File mapped(file);
    const H5ObjectHeader header = ObjectLocator().locate(mapped, path).header;
    for (int i = 0; i < header.numberOfMessages(); ++i) {
      const H5HeaderMessage message = header.headerMessage(i);
      if (message.type != H5ObjectHeader::kDataLayoutType) continue;
      const H5DataLayoutMsg layout(message.object, message.size);
      ASSERT_EQ(layout.version(), 3);
      at = message.object.address();
      room = message.size;
      old = layout.isChunked() ? oldLayout(version, 2, sizes, layout.chunkIndexAddress())
                               : oldLayout(version, 1, sizes, layout.dataAddress());
    }
  }
  ASSERT_FALSE(old.empty()) << "no layout message";
  ASSERT_LE(old.size(), room) << "no room for the old form";
  std::vector<char> bytes = fixture::readFileBytes(file);
  std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + room), '\0');
  std::copy(old.begin(), old.end(), bytes.begin() + static_cast<long>(at));
  fixture::writeFileBytes(file, bytes);
}

// Contiguous and chunked storage (the version-1 B-tree, edge chunks, filtered chunks) in
// versions 1 and 2 read as libhdf5 reads the same rewritten file, and as the data written.
TEST(DataLayoutMessage, OldVersionsOfLibraryWrittenDatasetsReadAsLibhdf5ReadsThem) {
  fixture::DatasetOptions edges;
  edges.layout = fixture::Layout::Chunked;
  edges.chunk = {4};
  fixture::DatasetOptions deflate = edges;
  deflate.chunk = {6};
  deflate.filter = fixture::Filter::Deflate;
  fixture::DatasetOptions frames;
  frames.layout = fixture::Layout::Chunked;
  frames.chunk = {1, 8, 8};
  frames.filter = fixture::Filter::Bitshuffle;
  const struct {
    std::string path;
    fixture::ElementType type;
    std::vector<uint64_t> dims;
    fixture::DatasetOptions options;
  } cases[] = {
      {"/contiguous", fixture::u16(), {13}, {}},
      {"/chunked_edges", fixture::i32(), {10}, edges},
      {"/chunked_deflate", fixture::u32(), {20}, deflate},
      {"/bitshuffle_frames", fixture::u16(), {3, 8, 8}, frames},
  };
  fixture::TempDir dir;
  for (const int version : {1, 2}) {
    const std::string file = dir.file("layout_v" + std::to_string(version) + ".h5");
    {
      fixture::H5Writer writer(file, fixture::Format::Earliest);
      for (const auto& c : cases) {
        uint64_t count = 1;
        for (const uint64_t extent : c.dims) count *= extent;
        writer.dataset(c.path, c.type, c.dims, fixture::distinctElements(c.type, count), c.options);
      }
      writer.close();
    }
    for (const auto& c : cases) rewriteLayoutAsOld(file, c.path, version);
    const H5File mapped(file);
    for (const auto& c : cases) {
      SCOPED_TRACE("version " + std::to_string(version) + " " + c.path);
      const fixture::DatasetBytes expected = fixture::readWithLibhdf5(file, c.path);
      EXPECT_EQ(expected.data,
                fixture::distinctElements(c.type, expected.data.size() / static_cast<size_t>(c.type.size)));
      const Dataset dataset(mapped, c.path);
      std::vector<char> out(expected.data.size());
      dataset.readSelection(out.data(), std::vector<uint64_t>(c.dims.size(), 0), c.dims);
      EXPECT_EQ(out, expected.data);
    }
  }
}

// HDF5's own test file of a version-2 layout: contiguous storage never allocated for a dataset
// of 2^33 x (2^28 + 1) elements, whose sizes do not fit the message's 32-bit fields. A box at
// its far end reads the fill value, as libhdf5 reads it.
TEST(DataLayoutMessage, VersionTwoFileOfTheCorpus) {
  ZORBEL_SKIP_WITHOUT_REALFILES();
  const std::string path = (fixture::realFilesDir() / "hdf5-testfiles/tlayouto.h5").string();
  const std::vector<uint64_t> start = {(uint64_t{1} << 33) - 2, (uint64_t{1} << 28) - 2};
  const std::vector<uint64_t> count = {2, 3};
  std::vector<int32_t> expected(6, 0x5a5a5a5a);
  {
    std::lock_guard<std::recursive_mutex> lock(fixture::libhdf5Mutex());
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t set = H5Dopen2(file, "/Dataset", H5P_DEFAULT);
    const hid_t space = H5Dget_space(set);
    const hsize_t offsets[2] = {start[0], start[1]}, sizes[2] = {count[0], count[1]};
    H5Sselect_hyperslab(space, H5S_SELECT_SET, offsets, nullptr, sizes, nullptr);
    const hid_t memory = H5Screate_simple(2, sizes, nullptr);
    ASSERT_GE(H5Dread(set, H5T_STD_I32LE, memory, space, H5P_DEFAULT, expected.data()), 0);
    H5Sclose(memory), H5Sclose(space), H5Dclose(set), H5Fclose(file);
  }
  const Dataset dataset(H5File(path), "/Dataset");
  ASSERT_EQ(dataset.dim(), (std::vector<uint64_t>{uint64_t{1} << 33, (uint64_t{1} << 28) + 1}));
  std::vector<int32_t> out(6, 0x5a5a5a5a);
  dataset.readSelection(out.data(), start, count);
  EXPECT_EQ(out, expected);
}

TEST(DataLayoutMessage, ClassSpecificFieldsRefuseOtherClasses) {
  ByteImage image;
  const std::string message = chunkedV3({1, 4, 2}, kData);
  image.putBytes(kAt, message);
  const H5DataLayoutMsg layout(H5Object(image.file(), kAt), message.size());
  expectFailure(runtime("wrong layout class"), [&] { layout.dataSize(); });
  expectFailure(runtime("wrong layout class"), [&] { layout.dataAddress(); });
}

}  // namespace
