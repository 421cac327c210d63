// Data layout messages built by hand: versions, classes, dimension widths, indexing types,
// truncation, and the lookups whose answers follow from the message alone (compact,
// contiguous, single chunk, implicit) or whose faults libhdf5 never writes. Every refusal is
// checked by its type and its whole text, which names the structure and the field. Versions 1 and 2,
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

// The expected texts below spell this offset as 0x20, so a change here must be made in them too.
constexpr uint64_t kAt = 32;      // the message
// It appears as 0x1000 in the expected texts. With kDataRegion applied the image is 4096 + 4095 +
// 1 = 8192 bytes long, the 0x2000 that the texts call the end of the file.
constexpr uint64_t kData = 4096;  // raw data or index structures
// All 64 bits set is HDF5's undefined address: storage that was never allocated. The lookups are
// expected to answer it with std::out_of_range and not to treat it as an offset.
constexpr uint64_t kUndefined = ~uint64_t{0};
constexpr uint8_t kCompact = H5DataLayoutMsg::kCompact;
constexpr uint8_t kContiguous = H5DataLayoutMsg::kContiguous;
constexpr uint8_t kChunked = H5DataLayoutMsg::kChunked;

// Version 3 messages.
std::string compact(uint64_t size, const std::string& data) { return le(3, 1) + le(0, 1) + le(size, 2) + data; }
// 1 + 1 + 8 + 8 = 18 bytes, the number the refusal of a cut message names.
std::string contiguous(uint64_t address, uint64_t size) { return le(3, 1) + le(1, 1) + le(address, 8) + le(size, 8); }
// D sizes of 4 bytes, the last the element size.
std::string chunkedV3(const std::vector<uint64_t>& sizes, uint64_t btree) {
  // The B-tree address stands before the sizes here, while version 4 puts the index address last.
  // The part before the sizes takes 1 + 1 + 1 + 8 = 11 bytes, so D = 4 gives 11 + 4 * 4 = 27
  // bytes.
  std::string bytes = le(3, 1) + le(2, 1) + le(sizes.size(), 1) + le(btree, 8);
  for (uint64_t s : sizes) bytes += le(s, 4);
  return bytes;
}

// A version-4 chunked message: flags, D, E, D sizes of E bytes, indexing type, index
// information, address.
struct ChunkedV4 {
  // Set to 2 by the filtered single chunk case, whose index information then holds a stored size
  // and a filter mask. The flags do not add those fields by themselves: the case has to fill in
  // information as well.
  uint8_t flags = 0;
  // The constructor is expected to take widths 1 to 4 and to refuse 0 and 8.
  int width = 4;  // E
  std::vector<uint64_t> sizes{};
  uint8_t indexingType = H5DataLayoutMsg::kFixedArrayIndex;
  // Its length depends on the indexing type and the flags: one byte for the fixed array, nothing
  // for an implicit index or an unfiltered single chunk, 8 + 4 bytes for a filtered single chunk.
  // Whatever it holds shifts the address behind it.
  std::string information{};
  uint64_t address = kData;

  std::string bytes() const {
    // Five bytes come before the sizes. For sizes {4, 5, 2} of 4 bytes the message runs 5 + 12 + 1
    // for the indexing type + 8 for the address = 26 bytes, which is why a cut at 24 ends inside
    // the address.
    std::string out = le(4, 1) + le(2, 1) + le(flags, 1) + le(sizes.size(), 1) + le(width, 1);
    for (uint64_t s : sizes) out += le(s, width);
    return out + le(indexingType, 1) + information + le(address, 8);
  }
};
const std::string kPageBits = le(10, 1);  // the fixed array's index information
// With flags 0 there is no index information, so the address follows the indexing type directly
// and the stored size has to come from the chunk's shape.
std::string singleChunk(const std::vector<uint64_t>& sizes, uint64_t address) {
  return ChunkedV4{.sizes = sizes, .indexingType = H5DataLayoutMsg::kSingleChunkIndex, .address = address}.bytes();
}
// An implicit index has no structure in the file: the address is that of the first chunk, and the
// others follow it at equal distances.
std::string implicit(const std::vector<uint64_t>& sizes, uint64_t address = kData) {
  return ChunkedV4{.sizes = sizes, .indexingType = H5DataLayoutMsg::kImplicitIndex, .address = address}.bytes();
}

// A version-1 or 2 message: version, D, class, 5 reserved bytes, the address (not for
// compact), D sizes of 4 bytes (the last the element size), and for compact a 4-byte size and
// the data.
struct OldLayout {
  int version = 1;
  uint8_t layoutClass = kChunked;
  // For contiguous storage these are the dataset's extents, for chunked storage the chunk's. Both
  // are written as 32-bit values, so larger extents lose their high bits.
  std::vector<uint64_t> sizes{};
  uint64_t address = kData;
  std::string compactData{};

  std::string bytes() const {
    // D comes before the class here, the reverse of version 3, where the class is the second byte.
    // A reader has to settle the version before it interprets either one.
    std::string out = le(version, 1) + le(sizes.size(), 1) + le(layoutClass, 1) + std::string(5, '\0');
    // Leaving out the address moves the sizes of compact storage to byte 8, while the other
    // classes have them at byte 16. Contiguous or chunked sizes {5, 2} thus make 16 + 8 = 24
    // bytes.
    if (layoutClass != kCompact) out += le(address, 8);
    for (uint64_t s : sizes) out += le(s, 4);
    // With sizes {12, 1} the data begin at 8 + 8 + 4 = 20 bytes into the message, the kAt + 20
    // that the compact lookup expects.
    if (layoutClass == kCompact) out += le(compactData.size(), 4) + compactData;
    return out;
  }
};

// The first n bytes of a message.
std::string cut(const std::string& message, size_t n) { return message.substr(0, n); }

// An expected exception: its type and its exact text.
struct Failure {
  // None, the default, marks a lookup that should succeed. The tests of refusals must set another
  // kind, which expectFailure insists on.
  enum Kind { None, Runtime, Malformed, OutOfRange } kind = None;
  std::string text{};
};
Failure runtime(const std::string& text) { return {Failure::Runtime, text}; }
Failure outOfRange(const std::string& text) { return {Failure::OutOfRange, text}; }
Failure malformed(const std::string& text) { return {Failure::Malformed, text}; }
// The text of the layout message's own refusals: the message at kAt.
Failure malformedLayout(const std::string& problem) {
  // The 0x20 is kAt written out, so this fits only messages placed there.
  return malformed("malformed file: data layout message at 0x20 " + problem);
}

// An exception of a type not caught here leaves the function and fails the test through gtest. One
// of a caught type but the wrong kind is reported with its text, so the log shows what was thrown
// instead.
void expectFailure(const Failure& failure, const std::function<void()>& call) {
  // A case that forgot its failure stops here, before the call is made. The ASSERT returns from
  // this function alone, so the caller's loop goes on to its next case.
  ASSERT_NE(failure.kind, Failure::None);
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const MalformedFileError& e) {
    EXPECT_EQ(failure.kind, Failure::Malformed) << e.what();
    // Comparing a char pointer with a std::string compares the characters, so the whole text has
    // to match, numbers included.
    EXPECT_EQ(e.what(), failure.text);
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(failure.kind, Failure::OutOfRange) << e.what();
    EXPECT_EQ(e.what(), failure.text);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(failure.kind, Failure::Runtime) << e.what();
    EXPECT_EQ(e.what(), failure.text);
  }
}

// The message at kAt of a file that goes on past it; messageSize bounds it when given.
struct Placed {
  // The image owns the bytes that view looks at, so a Placed has to outlive each layout message
  // read through its view.
  ByteImage image;
  H5Object view;
  explicit Placed(const std::string& message) {
    image.putBytes(kAt, message);
    // The 64 further bytes keep the end of the file out of play. A reader that ignored the
    // message's size would find readable bytes after a cut message and not be refused, so the test
    // would notice.
    image.resize(kAt + message.size() + 64);
    // The view is taken last, when the image has its final size and content.
    view = H5Object(image.file(), kAt);
  }
};

// An empty shape is the expected answer both for storage that is not chunked and for chunked
// messages whose sizes hold no chunk dimension.
struct ConstructionCase {
  std::string name{};
  std::string message{};
  bool chunked = false;
  std::vector<uint64_t> shape{};
};

// This covers the constructor and two accessors, with no lookup. An unknown indexing type
// therefore passes here, and Lookups shows where it is refused.
TEST(DataLayoutMessage, ConstructsEveryVersionAndClass) {
  // The expected shape is the sizes without the last, which is the element size: {1, 512, 1024, 2}
  // gives {1, 512, 1024}. Version 3 accepts D = 0 and D = 1 and yields an empty shape, while the
  // old versions refuse both for chunked storage. The extents are chosen to need their width:
  // 70000 read as 2 bytes would come out as 70000 - 65536 = 4464.
  const std::vector<ConstructionCase> cases = {
      {.name = "version 3, frame chunks of 2-byte elements",
       .message = chunkedV3({1, 512, 1024, 2}, kData),
       .chunked = true,
       .shape = {1, 512, 1024}},
      {.name = "version 3, D = 1", .message = chunkedV3({2}, kData), .chunked = true},
      {.name = "version 3, D = 0", .message = chunkedV3({}, kData), .chunked = true},
      {.name = "version 4, 1-byte sizes",
       .message = ChunkedV4{.width = 1, .sizes = {1, 200, 2}, .information = kPageBits}.bytes(),
       .chunked = true,
       .shape = {1, 200}},
      {.name = "version 4, 2-byte sizes",
       .message = ChunkedV4{.width = 2, .sizes = {3, 60000, 4}, .information = kPageBits}.bytes(),
       .chunked = true,
       .shape = {3, 60000}},
      {.name = "version 4, 3-byte sizes",
       .message = ChunkedV4{.width = 3, .sizes = {70000, 1}, .information = kPageBits}.bytes(),
       .chunked = true,
       .shape = {70000}},
      {.name = "version 4, 4-byte sizes",
       .message = ChunkedV4{.width = 4, .sizes = {1, 5000000, 8}, .information = kPageBits}.bytes(),
       .chunked = true,
       .shape = {1, 5000000}},
      {.name = "version 4, unknown indexing type constructs",
       .message = ChunkedV4{.sizes = {2, 2}, .indexingType = 6}.bytes(),
       .chunked = true,
       .shape = {2}},
      {.name = "compact", .message = compact(3, "abc")},
      {.name = "contiguous", .message = contiguous(kData, 10)},
      {.name = "version 1, frame chunks of 2-byte elements",
       .message = OldLayout{.version = 1, .sizes = {1, 512, 1024, 2}}.bytes(),
       .chunked = true,
       .shape = {1, 512, 1024}},
      {.name = "version 2, D = 2",
       .message = OldLayout{.version = 2, .sizes = {5, 4}}.bytes(),
       .chunked = true,
       .shape = {5}},
      {.name = "version 1, D = 33",
       .message = OldLayout{.version = 1, .sizes = std::vector<uint64_t>(33, 1)}.bytes(),
       .chunked = true,
       .shape = std::vector<uint64_t>(32, 1)},
      {.name = "version 1, contiguous",
       .message = OldLayout{.version = 1, .layoutClass = kContiguous, .sizes = {10, 20, 2}}.bytes()},
      {.name = "version 2, compact",
       .message = OldLayout{.version = 2, .layoutClass = kCompact, .sizes = {3, 1}, .compactData = "abc"}.bytes()},
      {.name = "version 2, compact of D = 1 (a scalar)",
       .message = OldLayout{.version = 2, .layoutClass = kCompact, .sizes = {4}, .compactData = "abcd"}.bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Placed placed(c.message);
    // The size passed is exactly the message's length, so a bounds check that asks for one byte
    // too many fails here, just as one that asks for too few fails in the refusals.
    const H5DataLayoutMsg layout(placed.view, c.message.size());
    EXPECT_EQ(layout.isChunked(), c.chunked);
    EXPECT_EQ(layout.chunkShape(), c.shape);
  }
}

// A refusal is expected from the constructor itself, before an accessor or a lookup is called.
struct RefusalCase {
  std::string name{};
  std::string message{};
  Failure failure{};
  // When set, the message lies complete in the image but is declared shorter. The declared size
  // must decide, even though the bytes after it would parse.
  std::optional<uint64_t> messageSize = std::nullopt;  // default: the bytes of the message
};

// Each refusal names the message and the field it ends before or holds wrongly.
TEST(DataLayoutMessage, RefusesMessagesItCannotRead) {
  // 11 bytes up to the sizes and 4 * 4 for them. A cut at 26 loses the last byte of the last size,
  // and a cut at 9 ends inside the B-tree address.
  const std::string v3 = chunkedV3({1, 512, 1024, 2}, kData);                       // 27 bytes
  // 8 bytes of header, 8 of address and 2 * 4 of sizes.
  const std::string oldChunked = OldLayout{.version = 1, .sizes = {5, 2}}.bytes();  // 24 bytes
  // Two texts tell apart how much could be read. A message cut before its sizes begin is "too
  // short for chunked storage" (9 of 11 bytes in version 3, 15 of 16 in version 2). Once the sizes
  // are reached, the text gives the length that D calls for, as 5 + 2 * 2 + 1 = 10 bytes for the
  // version 4 message. The old versions also bound D itself, to 1 to 33, and chunked storage needs
  // at least 2.
  const std::vector<RefusalCase> cases = {
      {.name = "version 4, 8-byte sizes",
       .message = ChunkedV4{.width = 8, .sizes = {1, 2, 2}, .information = kPageBits}.bytes(),
       .failure = runtime("Data Layout Message: dimension size of 8 not supported.")},
      {.name = "version 4, 0-byte sizes",
       .message = ChunkedV4{.width = 0, .sizes = {}, .information = kPageBits}.bytes(),
       .failure = runtime("Data Layout Message: dimension size of 0 not supported.")},
      {.name = "layout class 3",
       .message = le(3, 1) + le(3, 1) + std::string(16, '\0'),
       .failure = runtime("Data Layout Message layout class 3 not supported.")},
      {.name = "version 0",
       .message = le(0, 1) + le(1, 1) + std::string(16, '\0'),
       .failure = runtime("Data Layout Message version 0 not supported.")},
      {.name = "version 5",
       .message = le(5, 1) + le(2, 1) + std::string(16, '\0'),
       .failure = runtime("Data Layout Message version 5 not supported.")},
      {.name = "version 2, layout class 3",
       .message = le(2, 1) + le(1, 1) + le(3, 1) + std::string(16, '\0'),
       .failure = runtime("Data Layout Message layout class 3 not supported.")},
      {.name = "one byte only", .message = le(3, 1), .failure = malformedLayout("of 1 bytes holds no layout class")},
      {.name = "version 3 cut in the last chunk size",
       .message = cut(v3, 26),
       .failure = malformedLayout("of 26 bytes ends before its chunk sizes (27 bytes)")},
      {.name = "version 3 cut before the sizes",
       .message = cut(v3, 9),
       .failure = malformedLayout("of 9 bytes is too short for chunked storage")},
      {.name = "version 4 without its indexing type",
       .message = cut(ChunkedV4{.width = 2, .sizes = {4, 2}}.bytes(), 9),
       .failure = malformedLayout("of 9 bytes ends before its chunk sizes and indexing type (10 bytes)")},
      {.name = "compact without its size",
       .message = cut(compact(0, ""), 3),
       .failure = malformedLayout("of 3 bytes ends before its compact data size (4 bytes)")},
      {.name = "contiguous cut in its size",
       .message = cut(contiguous(kData, 10), 17),
       .failure = malformedLayout("of 17 bytes ends before its contiguous address and size (18 bytes)")},
      {.name = "a chunk extent of 0",
       .message = chunkedV3({4, 0, 2}, kData),
       .failure = malformedLayout("has a chunk extent of 0")},
      {.name = "message ends where the file goes on",
       .message = v3,
       .failure = malformedLayout("of 20 bytes ends before its chunk sizes (27 bytes)"),
       .messageSize = 20},
      {.name = "version 1, dimensionality 0",
       .message = OldLayout{.version = 1, .layoutClass = kContiguous, .sizes = {}}.bytes(),
       .failure = malformedLayout("has a dimensionality of 0 (1 to 33)")},
      {.name = "version 2, dimensionality 34",
       .message = OldLayout{.version = 2, .sizes = std::vector<uint64_t>(34, 1)}.bytes(),
       .failure = malformedLayout("has a dimensionality of 34 (1 to 33)")},
      {.name = "version 1, chunked of D = 1",
       .message = OldLayout{.version = 1, .sizes = {4}}.bytes(),
       .failure = malformedLayout("has chunked storage of dimensionality 1 (at least 2)")},
      {.name = "version 2, a chunk extent of 0",
       .message = OldLayout{.version = 2, .sizes = {4, 0, 2}}.bytes(),
       .failure = malformedLayout("has a chunk extent of 0")},
      {.name = "version 1 cut before its class",
       .message = cut(OldLayout{.version = 1, .layoutClass = kContiguous, .sizes = {5, 2}}.bytes(), 2),
       .failure = malformedLayout("of 2 bytes ends before its dimensionality and layout class (3 bytes)")},
      {.name = "version 1 chunked cut in the last size",
       .message = cut(oldChunked, 23),
       .failure = malformedLayout("of 23 bytes ends before its chunk sizes (24 bytes)")},
      {.name = "version 2 chunked cut before the sizes",
       .message = cut(OldLayout{.version = 2, .sizes = {5, 2}}.bytes(), 15),
       .failure = malformedLayout("of 15 bytes is too short for chunked storage")},
      {.name = "version 2 contiguous cut in its sizes",
       .message = cut(OldLayout{.version = 2, .layoutClass = kContiguous, .sizes = {5, 2}}.bytes(), 21),
       .failure = malformedLayout("of 21 bytes ends before its contiguous address and dataset sizes (24 bytes)")},
      {.name = "version 1 compact cut in its data size",
       .message =
           cut(OldLayout{.version = 1, .layoutClass = kCompact, .sizes = {3, 1}, .compactData = "abc"}.bytes(), 18),
       .failure = malformedLayout("of 18 bytes ends before its compact data size (20 bytes)")},
      {.name = "version 2 sizes beyond a message that ends where the file goes on",
       .message = OldLayout{.version = 2, .sizes = {5, 2}}.bytes(),
       .failure = malformedLayout("of 20 bytes ends before its chunk sizes (24 bytes)"),
       .messageSize = 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Placed placed(c.message);
    // The object is built and dropped at once, since the throw from the constructor is all that
    // counts.
    expectFailure(c.failure, [&] { H5DataLayoutMsg(placed.view, c.messageSize.value_or(c.message.size())); });
  }
}

// Where findStoredData should find the bytes.
struct Found {
  // Counted from the first byte of the image, so it can be compared with the returned pointer once
  // the file's base is subtracted.
  uint64_t position = 0;  // of the data, in the image
  uint64_t size = 0;
  // Zero is expected wherever the storage keeps no mask or, as in the B-tree cases, where the key
  // holds 0.
  uint32_t filterMask = 0;
};

struct ReadCase {
  std::string name{};
  std::string message{};
  // The default adds nothing, so the image then ends with the message. That suits compact data,
  // which lie inside the message, and storage whose address is undefined.
  std::function<void(ByteImage&)> place = [](ByteImage&) {};  // structures and data outside the message
  // This is passed to the lookup separately from the message. It has to agree with the last size
  // of a chunked message, so cases with 1-byte or 8-byte elements set it.
  uint64_t elementSize = 2;
  // The first list holds the dataset's current sizes, the second its maximum sizes. With the
  // second left empty, chunks are numbered over the current sizes.
  H5DataLayoutMsg::Extent extent{};
  // It may name any element of the chunk, not just its first. The filtered single chunk is found
  // with no offsets at all, while more offsets than dimensions are refused.
  std::vector<uint64_t> offset{};
  Found found{};
  Failure failure{};  // None: found
};

// The file reaches past kData by this much, so raw data there lie inside it.
const auto kDataRegion = [](ByteImage& image) { image.put(kData + 4095, 0, 1); };

// A version-1 B-tree chunk node at kData with one child: rank 1 keys (two offsets).
std::function<void(ByteImage&)> btreeNode(uint8_t type, uint8_t level, uint64_t child) {
  // The arguments are captured by value because the returned function runs long after btreeNode
  // has returned.
  return [=](ByteImage& image) {
    kDataRegion(image);
    // The header is the signature, the node type at byte 4, the level at byte 5 and the number of
    // children, here 1, in bytes 6 and 7. Type 1 is a node of a chunk index, type 0 one of a
    // group. Level 0 is a leaf, whose child pointers lead to chunk data and not to further nodes.
    image.putBytes(kData, "TREE").put(kData + 4, type, 1).put(kData + 5, level, 1).put(kData + 6, 1, 2);
    // Both sibling addresses are undefined: the node stands alone on its level.
    image.put(kData + 8, kUndefined, 8).put(kData + 16, kUndefined, 8);
    // The keys start after 4 + 1 + 1 + 2 + 8 + 8 = 24 bytes.
    const uint64_t key0 = kData + 24;
    // Key 0 holds the stored size 40, the filter mask 0, then the chunk's offset and the offset
    // within the element, both 0; the child's address follows. The size is deliberately not 5 * 2
    // = 10 bytes, the chunk's full size, so a lookup that computed it instead of reading the key
    // would be noticed.
    image.put(key0, 40, 4).put(key0 + 4, 0, 4).put(key0 + 8, 0, 8).put(key0 + 16, 0, 8).put(key0 + 24, child, 8);
    // The closing key puts the upper bound at offset 100, far past the chunk's end at 5. An offset
    // of 5 thus lies between the keys and yet in no stored chunk, so comparing with the keys alone
    // would return the wrong chunk.
    image.put(key0 + 32, 0, 4).put(key0 + 36, 0, 4).put(key0 + 40, 100, 8).put(key0 + 48, 0, 8);
  };
}

TEST(DataLayoutMessage, Lookups) {
  using Extent = H5DataLayoutMsg::Extent;
  // Chunks of 2 x 3 divide 5 x 6 into 3 rows of 2. The offset (4, 3) falls in chunk (2, 1), number
  // 2 * 2 + 1 = 5. With a maximum of 5 x 9 a row has 3 chunks, and the same offset is in number 2
  // * 3 + 1 = 7.
  const Extent grid{{5, 6}, {}};
  // The same answer is expected from contiguous, single chunk and B-tree storage, so a caller can
  // treat unallocated storage alike for all of them.
  const Failure neverAllocated = outOfRange("object pointing to invalid address");
  // A chunked message with D = 1 constructs in versions 3 and 4, so the lookup is what has to
  // refuse it.
  const Failure noChunkDimension = malformedLayout("has no chunk dimension but the element size");
  // Sizes are chosen so that a wrong width or source shows. The oversized compact message needs 4
  // + 269 = 273 bytes. The last implicit chunk starts at 4096 + 4090 = 0x1ffa, and its 12 bytes
  // pass 0x2000 by 6. The node that is its own child is stopped by its level, which must fall on
  // the way down, so the walk cannot go round for ever. Version 1 contiguous data take 5 * 6 * 2 =
  // 60 bytes from the dataspace, not the 7 * 7 * 2 = 98 of the message.
  const std::vector<ReadCase> cases = {
      {.name = "compact: the bytes after the size",
       .message = compact(12, "twelve bytes"),
       .elementSize = 1,
       .found = {.position = kAt + 4, .size = 12}},
      {.name = "compact larger than its message",
       .message = compact(0x100 + 13, "twelve bytes"),  // a 1-byte size would say 13
       .elementSize = 1,
       .failure = malformedLayout("of 16 bytes ends before its compact data (273 bytes)")},
      {.name = "contiguous",
       .message = contiguous(kData, 100),
       .place = kDataRegion,
       .elementSize = 1,
       .found = {.position = kData, .size = 100}},
      {.name = "contiguous never allocated",
       .message = contiguous(kUndefined, 100),
       .elementSize = 1,
       .failure = neverAllocated},
      {.name = "contiguous beyond the file",
       .message = contiguous(kData, (uint64_t{1} << 32) + 5000),  // a 4-byte size would say 5000
       .place = kDataRegion,
       .elementSize = 1,
       .failure = malformed(
           "malformed file: chunk data (4294972296 bytes at offset 0x1000) lies beyond the end of the file at 0x2000")},
      {.name = "unknown indexing type 6",
       .message = ChunkedV4{.sizes = {2, 2}, .indexingType = 6}.bytes(),
       .place = kDataRegion,
       .extent = {{4}, {}},
       .offset = {0},
       .failure = runtime("chunk indexing type 6 not supported.")},
      {.name = "indexing type 0",
       .message = ChunkedV4{.sizes = {2, 2}, .indexingType = 0}.bytes(),
       .place = kDataRegion,
       .extent = {{4}, {}},
       .offset = {0},
       .failure = runtime("chunk indexing type 0 not supported.")},
      {.name = "single chunk: the whole chunk's size",
       .message = singleChunk({4, 5, 2}, kData),
       .place = kDataRegion,
       .extent = {{4, 5}, {}},
       .offset = {3, 4},
       .found = {.position = kData, .size = 40}},
      {.name = "filtered single chunk: stored size and mask",
       .message = ChunkedV4{.flags = 2,
                            .sizes = {4, 5, 2},
                            .indexingType = H5DataLayoutMsg::kSingleChunkIndex,
                            .information = le(17, 8) + le(0x80000001, 4)}
                      .bytes(),
       .place = kDataRegion,
       .extent = {{4, 5}, {}},
       .found = {.position = kData, .size = 17, .filterMask = 0x80000001}},
      {.name = "single chunk index address cut",
       .message = cut(singleChunk({4, 5, 2}, kData), 24),
       .place = kDataRegion,
       .extent = {{4, 5}, {}},
       .failure = malformedLayout("of 24 bytes ends before its chunk index address (26 bytes)")},
      {.name = "single chunk index for a dataset larger than its chunk",
       .message = singleChunk({4, 5, 2}, kData),
       .place = kDataRegion,
       .extent = {{8, 5}, {}},
       .offset = {4, 0},
       .failure = malformed("malformed file: single chunk index of the data layout message at 0x20 for a dataset "
                            "larger than its chunk")},
      {.name = "single chunk never written",
       .message = singleChunk({4, 5, 2}, kUndefined),
       .extent = {{4, 5}, {}},
       .failure = neverAllocated},
      {.name = "implicit: chunks in row-major order",
       .message = implicit({2, 3, 2}),
       .place = kDataRegion,
       .extent = grid,
       .offset = {4, 3},
       .found = {.position = kData + 5 * 12, .size = 12}},
      {.name = "implicit: numbered over the maximum sizes",
       .message = implicit({2, 3, 2}),
       .place = kDataRegion,
       .extent = {{5, 6}, {5, 9}},
       .offset = {4, 3},
       .found = {.position = kData + 7 * 12, .size = 12}},
      {.name = "implicit: any element of the chunk finds it",
       .message = implicit({2, 3, 2}),
       .place = kDataRegion,
       .extent = grid,
       .offset = {5 - 1, 5},
       .found = {.position = kData + 5 * 12, .size = 12}},
      {.name = "implicit: last chunk beyond the file",
       .message = implicit({2, 3, 2}, kData + 4090 - 5 * 12),
       .place = kDataRegion,
       .extent = grid,
       .offset = {4, 3},
       .failure = malformed(
           "malformed file: chunk data (12 bytes at offset 0x1ffa) lies beyond the end of the file at 0x2000")},
      {.name = "offset outside the dataset",
       .message = implicit({2, 3, 2}),
       .place = kDataRegion,
       .extent = grid,
       .offset = {5, 0},
       .failure = outOfRange("chunk offset 5 outside dimension 0 of size 5")},
      {.name = "implicit index of a scalar dataset (no chunk dimension)",
       .message = implicit({2}),
       .place = kDataRegion,
       .extent = {{}, {}},
       .failure = noChunkDimension},
      {.name = "fixed array index of a scalar dataset (no chunk dimension)",
       .message = ChunkedV4{.sizes = {2}, .information = kPageBits}.bytes(),
       .place = kDataRegion,
       .extent = {{}, {}},
       .failure = noChunkDimension},
      {.name = "more offsets than dimensions",
       .message = implicit({2, 3, 2}),
       .place = kDataRegion,
       .extent = grid,
       .offset = {0, 0, 0},
       .failure = runtime("chunk offset of 3 values for a dataset of rank 2")},
      {.name = "extent of another rank",
       .message = implicit({2, 3, 2}),
       .place = kDataRegion,
       .extent = {{5}, {}},
       .offset = {0},
       .failure = runtime("chunk shape of 2 dimensions for a dataset of rank 1")},
      {.name = "implicit with an unlimited dimension",
       .message = implicit({2, 3, 2}),
       .place = kDataRegion,
       .extent = {{5, 6}, {kUnlimitedSize, 6}},
       .offset = {0},
       .failure = runtime("implicit chunk index for a dataset with 1 unlimited dimensions")},
      {.name = "B-tree node that is its own child",
       .message = chunkedV3({5, 2}, kData),
       .place = btreeNode(1, 1, kData),
       .extent = {{10}, {}},
       .offset = {0},
       .failure = malformed("malformed file: B-tree node at 0x1000 of level 1 below a node of level 1")},
      {.name = "B-tree node of group type",
       .message = chunkedV3({5, 2}, kData),
       .place = btreeNode(0, 0, kData + 512),
       .extent = {{10}, {}},
       .offset = {0},
       .failure = malformed("malformed file: B-tree node at 0x1000 of type 0 in a chunk index")},
      {.name = "B-tree leaf without the chunk",
       .message = chunkedV3({5, 2}, kData),
       .place = btreeNode(1, 0, kData + 512),
       .extent = {{10}, {}},
       .offset = {5},
       .failure = outOfRange("Not found: chunk at (5, 0) in the version-1 B-tree at 0x1000")},
      {.name = "B-tree leaf with the chunk",
       .message = chunkedV3({5, 2}, kData),
       .place = btreeNode(1, 0, kData + 512),
       .extent = {{10}, {}},
       .offset = {4},
       .found = {.position = kData + 512, .size = 40}},
      {.name = "B-tree never written",
       .message = chunkedV3({5, 2}, kUndefined),
       .extent = {{10}, {}},
       .offset = {0},
       .failure = neverAllocated},
      {.name = "version 2 compact: the bytes after its 4-byte size",
       .message =
           OldLayout{.version = 2, .layoutClass = kCompact, .sizes = {12, 1}, .compactData = "twelve bytes"}.bytes(),
       .elementSize = 1,
       .found = {.position = kAt + 20, .size = 12}},
      {.name = "version 1 compact larger than its message",
       .message = cut(
           OldLayout{.version = 1, .layoutClass = kCompact, .sizes = {12, 1}, .compactData = "twelve bytes"}.bytes(),
           31),
       .elementSize = 1,
       .failure = malformedLayout("of 31 bytes ends before its compact data (32 bytes)")},
      // The sizes in the message (32 bits each) are not used: the dataspace's are.
      {.name = "version 1 contiguous: its size from the dataspace",
       .message = OldLayout{.version = 1, .layoutClass = kContiguous, .sizes = {7, 7, 2}}.bytes(),
       .place = kDataRegion,
       .extent = {{5, 6}, {}},
       .found = {.position = kData, .size = 60}},
      {.name = "version 2 contiguous scalar",
       .message = OldLayout{.version = 2, .layoutClass = kContiguous, .sizes = {8}}.bytes(),
       .place = kDataRegion,
       .elementSize = 8,
       .found = {.position = kData, .size = 8}},
      {.name = "version 2 contiguous beyond the file",
       .message = OldLayout{.version = 2, .layoutClass = kContiguous, .sizes = {100, 100, 2}}.bytes(),
       .place = kDataRegion,
       .extent = {{100, 100}, {}},
       .failure = malformed(
           "malformed file: chunk data (20000 bytes at offset 0x1000) lies beyond the end of the file at 0x2000")},
      {.name = "version 2 contiguous larger than 64 bits",
       .message = OldLayout{.version = 2, .layoutClass = kContiguous, .sizes = {1, 1, 2}}.bytes(),
       .place = kDataRegion,
       .extent = {{uint64_t{1} << 40, uint64_t{1} << 40}, {}},
       .failure = runtime("contiguous data size overflows 64 bits")},
      {.name = "version 2 contiguous never allocated",
       .message = OldLayout{.version = 2, .layoutClass = kContiguous, .sizes = {5, 2}, .address = kUndefined}.bytes(),
       .extent = {{5}, {}},
       .failure = neverAllocated},
      {.name = "version 1 B-tree leaf with the chunk",
       .message = OldLayout{.version = 1, .sizes = {5, 2}}.bytes(),
       .place = btreeNode(1, 0, kData + 512),
       .extent = {{10}, {}},
       .offset = {4},
       .found = {.position = kData + 512, .size = 40}},
      {.name = "version 2 B-tree leaf without the chunk",
       .message = OldLayout{.version = 2, .sizes = {5, 2}}.bytes(),
       .place = btreeNode(1, 0, kData + 512),
       .extent = {{10}, {}},
       .offset = {5},
       .failure = outOfRange("Not found: chunk at (5, 0) in the version-1 B-tree at 0x1000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own image, so no structure of an earlier case is left at kData.
    ByteImage image;
    image.putBytes(kAt, c.message);
    // This has to run before the layout message is built, as it may make the image longer and the
    // bounds are checked against the file's end.
    c.place(image);
    // Construction stands outside expectFailure: each of these messages must be readable, and an
    // expected failure has to come from the lookup. An exception thrown here fails the test.
    const H5DataLayoutMsg layout(H5Object(image.file(), kAt), c.message.size());
    if (c.failure.kind != Failure::None) {
      expectFailure(c.failure, [&] { findStoredData(layout, c.elementSize, c.extent, c.offset); });
      continue;
    }
    const auto pointer = findStoredData(layout, c.elementSize, c.extent, c.offset);
    // The data are returned as a pointer into the image, not as a copy, so the difference from the
    // base is the position in the file.
    EXPECT_EQ(pointer.data - image.file().base(), static_cast<std::ptrdiff_t>(c.found.position));
    EXPECT_EQ(pointer.size, c.found.size);
    EXPECT_EQ(pointer.filterMask, c.found.filterMask);
    // This is what is left of the file after the start of the data, not the size of the data. The
    // contiguous case has size 100 but 8192 - 4096 = 4096 bytes available.
    EXPECT_EQ(pointer.available, image.size() - c.found.position);
  }
}

// A field of one class asked of a message of another, or of a version without it.
TEST(DataLayoutMessage, ClassSpecificFieldsRefuseOtherClasses) {
  // A valid message, so the refusals below come from the accessor and not from the constructor.
  const std::string v3 = chunkedV3({1, 4, 2}, kData);
  const std::string wrongClass = "wrong layout class";
  // Two kinds of refusal are told apart. A field of another storage class gives the common text,
  // while a field that the message's version lacks gives a text naming that version: version 3 has
  // no indexing type, and version 1 stores no contiguous size.
  const struct {
    std::string name{};
    std::string message{};
    std::function<void(const H5DataLayoutMsg&)> read{};
    Failure failure{};
  } cases[] = {
      {.name = "data size of chunked storage",
       .message = v3,
       .read = [](const H5DataLayoutMsg& m) { m.dataSize(); },
       .failure = runtime(wrongClass)},
      {.name = "data address of chunked storage",
       .message = v3,
       .read = [](const H5DataLayoutMsg& m) { m.dataAddress(); },
       .failure = runtime(wrongClass)},
      {.name = "virtual mapping of chunked storage",
       .message = v3,
       .read = [](const H5DataLayoutMsg& m) { m.virtualMappingObject(); },
       .failure = runtime(wrongClass)},
      {.name = "chunk index address of contiguous storage",
       .message = contiguous(kData, 10),
       .read = [](const H5DataLayoutMsg& m) { m.chunkIndexAddress(); },
       .failure = runtime(wrongClass)},
      {.name = "chunk index address of compact storage of version 2",
       .message = OldLayout{.version = 2, .layoutClass = kCompact, .sizes = {3, 1}, .compactData = "abc"}.bytes(),
       .read = [](const H5DataLayoutMsg& m) { m.chunkIndexAddress(); },
       .failure = runtime(wrongClass)},
      {.name = "chunk indexing type of version 3",
       .message = v3,
       .read = [](const H5DataLayoutMsg& m) { m.chunkIndexingType(); },
       .failure = runtime("Data Layout Message version 3 not supported.")},
      {.name = "contiguous data size of version 1",
       .message = OldLayout{.version = 1, .layoutClass = kContiguous, .sizes = {5, 2}}.bytes(),
       .read = [](const H5DataLayoutMsg& m) { m.dataSize(); },
       .failure =
           runtime("Data Layout Message version 1 stores no contiguous data size: it follows from the dataspace")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Placed placed(c.message);
    const H5DataLayoutMsg layout(placed.view, c.message.size());
    // The accessor's value is dropped; reaching the end of the call without a throw is reported as
    // a failure.
    expectFailure(c.failure, [&] { c.read(layout); });
  }
}

// The layout message of the dataset at path, as libhdf5 1.10 wrote it (version 3), rewritten
// in place in the old form of version: D = rank + 1 sizes, the dataset's extents (contiguous)
// or the chunk's, then the element size, as HDF5 1.4 to 1.6 wrote them. The old form is longer:
// it fits where libhdf5's 8-byte alignment of the message leaves the room.
void rewriteLayoutAsOld(const std::string& file, const std::string& path, int version) {
  // The sizes come from libhdf5 and not from the reader under test, so an error in its parsing
  // cannot slip into the rewritten message.
  const fixture::StorageInfo storage = fixture::storageWithLibhdf5(file, path);
  // Just the two classes are handled: the dataset at path must be chunked or contiguous.
  std::vector<uint64_t> sizes = storage.layout == fixture::Layout::Chunked ? storage.chunk : storage.dims;
  sizes.push_back(static_cast<uint64_t>(storage.type.size));
  // These outlive the block below, which ends the mapping before the file is read again and
  // overwritten.
  uint64_t at = 0, room = 0;
  std::string old;
  {
    const H5File mapped(file);
    const H5ObjectHeader header = ObjectLocator().locate(mapped, path).header;
    for (int i = 0; i < header.numberOfMessages(); ++i) {
      const H5HeaderMessage message = header.headerMessage(i);
      if (message.type != H5ObjectHeader::kDataLayoutType) continue;
      const H5DataLayoutMsg layout(message.object, message.size);
      // The offsets and the room are worked out for a version 3 message. This also catches a
      // second rewrite of the same dataset, which would find version 1 or 2 here.
      ASSERT_EQ(layout.version(), 3);
      // The address is used further down as an index into the file's bytes.
      at = message.object.address();
      room = message.size;
      // Each accessor refuses the other's class, so the class has to be settled before the address
      // is asked for. The address is carried over unchanged: the data and the B-tree stay where
      // they are.
      old = layout.isChunked()
                ? OldLayout{.version = version, .sizes = sizes, .address = layout.chunkIndexAddress()}.bytes()
                : OldLayout{.version = version,
                            .layoutClass = kContiguous,
                            .sizes = sizes,
                            .address = layout.dataAddress()}
                      .bytes();
    }
  }
  // Without this an empty form would pass the check of the room below and leave the file as it
  // was.
  ASSERT_FALSE(old.empty()) << "no layout message";
  // For one dimension the contiguous message of 18 bytes and the chunked one of 19 are padded to
  // 24, and the old form needs 16 + 2 * 4 = 24. For three-dimensional chunks 27 is padded to 32,
  // and 16 + 4 * 4 = 32 fits. Contiguous storage of two dimensions would need 28 bytes where 24
  // are there, hence the one-dimensional case in the test.
  ASSERT_LE(old.size(), room) << "no room for the old form";
  std::vector<char> bytes = fixture::readFileBytes(file);
  // The whole room is cleared first, so no bytes of version 3 remain behind the old form. The
  // message keeps its size, and the messages after it keep their places.
  std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + room), '\0');
  std::copy(old.begin(), old.end(), bytes.begin() + static_cast<long>(at));
  fixture::writeFileBytes(file, bytes);
}

// Contiguous and chunked storage (the version-1 B-tree, edge chunks, filtered chunks) in
// versions 1 and 2 read as libhdf5 reads the same rewritten file, and as the data written.
TEST(DataLayoutMessage, OldVersionsOfLibraryWrittenDatasetsReadAsLibhdf5ReadsThem) {
  // 10 elements in chunks of 4 start at 0, 4 and 8; the last chunk reaches past the dataset and
  // holds 2 of its elements.
  fixture::DatasetOptions edges;
  edges.layout = fixture::Layout::Chunked;
  edges.chunk = {4};
  // Copied from edges for the chunked layout, then given its own shape: 20 elements in chunks of 6
  // leave 2 in the fourth chunk, so an edge chunk also passes through the filter.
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
  // Each version gets a file of its own, because a rewritten message cannot be rewritten again.
  for (const int version : {1, 2}) {
    const std::string file = dir.file("layout_v" + std::to_string(version) + ".h5");
    {
      // The earliest format matters: the rewrite expects a version 3 message, and it renews no
      // checksum, which a version 2 object header would need after a change to its bytes.
      fixture::H5Writer writer(file, fixture::Format::Earliest);
      for (const auto& c : cases) {
        uint64_t count = 1;
        for (const uint64_t extent : c.dims) count *= extent;
        // Distinct values make an element read from the wrong place show up, which a constant fill
        // would hide.
        writer.dataset(c.path, c.type, c.dims, fixture::distinctElements(c.type, count), c.options);
      }
      // The file has to be complete on disk before rewriteLayoutAsOld opens it by name.
      writer.close();
    }
    // All messages are rewritten before the file is mapped below, so the mapping sees the finished
    // file. An ASSERT that fails in the helper ends that one rewrite; the test is then marked
    // failed but runs on.
    for (const auto& c : cases) rewriteLayoutAsOld(file, c.path, version);
    const H5File mapped(file);
    for (const auto& c : cases) {
      SCOPED_TRACE("version " + std::to_string(version) + " " + c.path);
      const fixture::DatasetBytes expected = fixture::readWithLibhdf5(file, c.path);
      // This checks the rewrite itself: if libhdf5 no longer finds the data written, the old form
      // is wrong, and the comparison with Dataset would mean little.
      EXPECT_EQ(expected.data,
                fixture::distinctElements(c.type, expected.data.size() / static_cast<size_t>(c.type.size)));
      const Dataset dataset(mapped, c.path);
      std::vector<char> out(expected.data.size());
      // The selection starts at 0 in each dimension and spans the full extents, so chunk edges and
      // partial chunks are all crossed.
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
  // The box ends exactly at the far corner: rows 2^33 - 2 and 2^33 - 1, columns 2^28 - 2 to 2^28.
  // At 4 bytes an element the dataset spans 2^63 + 2^35 bytes, which fits an unsigned 64-bit
  // number but not a signed one.
  const std::vector<uint64_t> start = {(uint64_t{1} << 33) - 2, (uint64_t{1} << 28) - 2};
  const std::vector<uint64_t> count = {2, 3};
  // Both buffers start with the same pattern, so an element that one reader fills and the other
  // leaves alone shows up as a difference.
  std::vector<int32_t> expected(6, 0x5a5a5a5a);
  {
    // The lock covers the whole stay in libhdf5, from opening to closing, and is released with the
    // block, before Dataset opens the same file.
    std::lock_guard<std::recursive_mutex> lock(fixture::libhdf5Mutex());
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t set = H5Dopen2(file, "/Dataset", H5P_DEFAULT);
    const hid_t space = H5Dget_space(set);
    const hsize_t offsets[2] = {start[0], start[1]}, sizes[2] = {count[0], count[1]};
    H5Sselect_hyperslab(space, H5S_SELECT_SET, offsets, nullptr, sizes, nullptr);
    // The memory space is a packed 2 x 3 box, matching the 6 elements of expected and the order in
    // which readSelection fills out.
    const hid_t memory = H5Screate_simple(2, sizes, nullptr);
    ASSERT_GE(H5Dread(set, H5T_STD_I32LE, memory, space, H5P_DEFAULT, expected.data()), 0);
    H5Sclose(memory), H5Sclose(space), H5Dclose(set), H5Fclose(file);
  }
  // The H5File is a temporary that is gone after this statement, so the dataset must itself keep
  // what it needs of the file for the reads below.
  const Dataset dataset(H5File(path), "/Dataset");
  // The extents have to come from the dataspace: 2^33 cut to the message's 32 bits would be 0. The
  // test stops here if they are wrong, as the box below would then lie outside the dataset.
  ASSERT_EQ(dataset.dim(), (std::vector<uint64_t>{uint64_t{1} << 33, (uint64_t{1} << 28) + 1}));
  std::vector<int32_t> out(6, 0x5a5a5a5a);
  dataset.readSelection(out.data(), start, count);
  EXPECT_EQ(out, expected);
}

}  // namespace
