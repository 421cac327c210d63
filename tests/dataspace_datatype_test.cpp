// Dataspace and datatype messages: hand-built messages for the versions and faults libhdf5
// does not write, and the messages of libhdf5-written datasets against libhdf5's own view.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DatasetMessages.h"
#include "h5/header/H5DataspaceMsg.h"
#include "h5/header/H5DatatypeMsg.h"
#include "support/ByteImage.h"
#include "support/H5Writer.h"
#include "support/TestBytes.h"

using fixture::ByteImage;

namespace {

constexpr uint64_t kAt = 24;  // messages are placed away from the image's first byte
constexpr uint64_t U = kUnlimitedSize;

// Eight bytes per value with no count in front; the reader learns the count from the rank in the
// message header. Three sizes take 24 bytes.
std::string sizes(const std::vector<uint64_t>& values) {
  std::string bytes;
  for (uint64_t v : values) bytes += le(v, 8);
  return bytes;
}

// Version 1: version, rank, flags, 5 reserved bytes; version 2: version, rank, flags, type.
std::string dataspaceV1(const std::vector<uint64_t>& dims, const std::vector<uint64_t>& maxDims) {
  // The flag byte is 1 if maximum sizes follow the current ones. The header takes 8 bytes, so {9}
  // without maximum sizes makes a 16-byte message.
  return le(1, 1) + le(dims.size(), 1) + le(maxDims.empty() ? 0 : 1, 1) + std::string(5, '\0') + sizes(dims) +
         sizes(maxDims);
}
std::string dataspaceV2(const std::vector<uint64_t>& dims, const std::vector<uint64_t>& maxDims) {
  // The header takes 4 bytes here, and its last byte is 0 for a scalar and 1 for a shape with
  // dimensions. Three dimensions with maximum sizes make 4 + 24 + 24 = 52 bytes.
  return le(2, 1) + le(dims.size(), 1) + le(maxDims.empty() ? 0 : 1, 1) + le(dims.empty() ? 0 : 1, 1) + sizes(dims) +
         sizes(maxDims);
}

// When error is set, dims and maxDims aren't compared and stay empty.
struct DataspaceCase {
  std::string name;
  std::string message;
  std::vector<uint64_t> dims;
  std::vector<uint64_t> maxDims;
  std::string error;  // runtime error text, "malformed" for MalformedFileError, empty for none
};

TEST(DataspaceMessage, HandBuiltMessages) {
  const std::string full = dataspaceV2({5, 6, 7}, {10, U, 7});
  // The unsupported messages are long enough to be refused for the right reason. Versions 0 and 3
  // are followed by bytes up to a total of 16, and rank 33 comes with all 33 sizes, so running out
  // of data can't be the cause. The two cut messages keep 51 and 28 of the 52 bytes: the first
  // lacks one byte, the second announces maximum sizes but has none.
  const std::vector<DataspaceCase> cases = {
      {"version 1 with maximum sizes", dataspaceV1({5, 6, 7}, {10, U, 7}), {5, 6, 7}, {10, U, 7}, ""},
      {"version 2 with maximum sizes", full, {5, 6, 7}, {10, U, 7}, ""},
      {"version 2 without maximum sizes: maximum is current", dataspaceV2({3, 4}, {}), {3, 4}, {3, 4}, ""},
      {"version 1 without maximum sizes", dataspaceV1({9}, {}), {9}, {9}, ""},
      {"version 2 scalar", dataspaceV2({}, {}), {}, {}, ""},
      {"version 0", le(0, 1) + le(1, 1) + std::string(14, '\0'), {}, {}, "Dataspace Message version 0 not supported."},
      {"version 3", le(3, 1) + le(1, 1) + std::string(14, '\0'), {}, {}, "Dataspace Message version 3 not supported."},
      {"rank above 32",
       le(2, 1) + le(33, 1) + std::string(2 + 33 * 8, '\0'),
       {},
       {},
       "Dataspace Message rank 33 not supported."},
      {"cut one byte into the last maximum size", full.substr(0, full.size() - 1), {}, {}, "malformed"},
      {"cut at the end of the current sizes", full.substr(0, 4 + 24), {}, {}, "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteImage image;
    // Nothing is placed after the message, so a cut one has no further bytes to be read in place
    // of the missing sizes.
    image.putBytes(kAt, c.message);
    // Truncation is checked by exception type alone, while the unsupported versions and rank below
    // must match their text exactly.
    if (c.error == "malformed") {
      EXPECT_THROW(H5DataspaceMsg(image.file(), kAt), MalformedFileError);
      continue;
    }
    if (!c.error.empty()) {
      try {
        H5DataspaceMsg message(image.file(), kAt);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), c.error);
      }
      continue;
    }
    const H5DataspaceMsg message(image.file(), kAt);
    EXPECT_EQ(message.rank(), c.dims.size());
    EXPECT_EQ(message.dimensions(), c.dims);
    EXPECT_EQ(message.maximumDimensions(), c.maxDims);
    // The rank is the first index out of range: dim(3) for three dimensions, and dim(0) for a
    // scalar, which has no valid index at all.
    EXPECT_THROW(message.dim(message.rank()), std::out_of_range);
    EXPECT_THROW(message.maxDim(message.rank()), std::out_of_range);
  }
}

// classAndVersion holds the version in its high four bits and the class in its low four: 0x31 is
// version 3, class 1, a float. bits0 is the first byte of the class bit field, whose meaning
// depends on the class.
struct DatatypeCase {
  std::string name;
  uint8_t classAndVersion;
  uint8_t bits0;
  uint32_t size;
  uint8_t typeId;
  uint8_t version;
  bool isSigned;
  // Little is also the value for types without a byte order, such as strings: it stands for both
  // order queries returning false.
  enum Order { Little, Big, Vax } order = Little;
};

TEST(DatatypeMessage, HandBuiltMessages) {
  // For integers bit 3 gives the sign and bit 0 the byte order, so 0x09 is signed and big-endian.
  // Classes other than integer are expected to report signed whatever their bits say. VAX order
  // needs a float of version 3 with bits 0 and 6 both set: 0x61 qualifies there, but 0x41 in a
  // version 1 float counts as big-endian.
  const std::vector<DatatypeCase> cases = {
      {"unsigned 16-bit integer", 0x10, 0x00, 2, 0, 1, false},
      {"signed 16-bit integer", 0x10, 0x08, 2, 0, 1, true},
      {"big-endian signed 32-bit integer", 0x10, 0x09, 4, 0, 1, true, DatatypeCase::Big},
      {"float whatever its bits say", 0x11, 0x00, 4, 1, 1, true},
      {"string", 0x13, 0x00, 7, 3, 1, true},
      {"version 3 integer", 0x30, 0x00, 8, 0, 3, false},
      {"big-endian double", 0x11, 0x21, 8, 1, 1, true, DatatypeCase::Big},
      {"version 3 VAX-order float", 0x31, 0x61, 4, 1, 3, true, DatatypeCase::Vax},
      // Before version 3 bit 6 means nothing: libhdf5 takes the float as big-endian.
      {"version 1 float with bits 0 and 6", 0x11, 0x41, 4, 1, 1, true, DatatypeCase::Big},
      {"integer with bits 0 and 6 is big-endian", 0x30, 0x41, 2, 0, 3, false, DatatypeCase::Big},
      {"bit 0 of a string is its padding, no byte order", 0x13, 0x01, 7, 3, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteImage image;
    // Fills the 8-byte message header: class and version at byte 0, the first bit field byte at 1,
    // the size at 4 to 7. Bytes 2 and 3 aren't set, as no case depends on them.
    image.put(kAt, c.classAndVersion, 1).put(kAt + 1, c.bits0, 1).put(kAt + 4, c.size, 4);
    const H5DatatypeMsg message(image.file(), kAt);
    EXPECT_EQ(message.typeId(), c.typeId);
    EXPECT_EQ(message.version(), c.version);
    EXPECT_EQ(message.dataSize(), c.size);
    EXPECT_EQ(message.isSigned(), c.isSigned);
    // The two queries exclude each other: a VAX-order float must not also report big-endian.
    EXPECT_EQ(message.isBigEndian(), c.order == DatatypeCase::Big);
    EXPECT_EQ(message.isVaxOrder(), c.order == DatatypeCase::Vax);
  }
}

// What libhdf5 writes, in every format, read back and compared with what libhdf5 says.
TEST(DataspaceDatatypeMessages, LibraryWrittenDatasets) {
  struct Shape {
    std::string name;
    std::vector<uint64_t> dims;
    std::vector<int64_t> maxDims;
    fixture::Layout layout;
    std::vector<uint64_t> chunk;
  };
  // The shapes cover three layouts, and maximum sizes that are left out, partly unlimited or
  // wholly unlimited. An empty maxDims means the dataset can't grow.
  const std::vector<Shape> shapes = {
      {"fixed 3-d", {3, 4, 5}, {}, fixture::Layout::Contiguous, {}},
      {"growable", {2, 3}, {-1, 7}, fixture::Layout::Chunked, {1, 3}},
      {"two unlimited", {2, 3}, {-1, -1}, fixture::Layout::Chunked, {2, 2}},
      {"1-d compact", {6}, {}, fixture::Layout::Compact, {}},
  };
  const std::vector<fixture::ElementType> types = {fixture::u8(),  fixture::i8(),  fixture::u16(), fixture::i16(),
                                                   fixture::u32(), fixture::i32(), fixture::u64(), fixture::i64(),
                                                   fixture::f32(), fixture::f64()};
  fixture::TempDir dir;
  for (fixture::Format format : fixture::kAllFormats) {
    const std::string name = dir.file(std::string(fixture::formatName(format)) + ".h5");
    std::vector<std::string> paths;
    {
      fixture::H5Writer writer(name, format);
      for (size_t s = 0; s < shapes.size(); ++s)
        for (size_t t = 0; t < types.size(); ++t) {
          const auto& shape = shapes[s];
          uint64_t elements = 1;
          for (uint64_t d : shape.dims) elements *= d;
          // Shape and type indexes form the name, so /s1_t3 is the growable shape with i16. Four
          // shapes and ten types give 40 datasets in one file per format.
          const std::string path = "/s" + std::to_string(s) + "_t" + std::to_string(t);
          fixture::DatasetOptions options;
          options.layout = shape.layout;
          options.chunk = shape.chunk;
          options.maxDims = shape.maxDims;
          // The contents don't matter, as only header messages are compared, but the buffer must
          // have the full size: 3 x 4 x 5 doubles take 480 bytes.
          writer.dataset(path, types[t], shape.dims,
                         std::vector<char>(elements * static_cast<uint64_t>(types[t].size), 1), options);
          paths.push_back(path);
        }
      // Scalars are added separately to cover rank 0, where both size lists are empty.
      writer.scalar("/scalar_f64", fixture::f64(), 2.5);
      writer.scalarInt("/scalar_i16", fixture::i16(), -3);
      paths.push_back("/scalar_f64");
      paths.push_back("/scalar_i16");
      // Closed explicitly, so the file is complete before libhdf5 and the message reader open it
      // by name.
      writer.close();
    }
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(fixture::formatName(format)) + " " + path);
      const fixture::StorageInfo expected = fixture::storageWithLibhdf5(name, path);
      const testing_messages::DatasetMessages messages(name, path);
      const H5DataspaceMsg dataspace = messages.dataspace();
      EXPECT_EQ(dataspace.dimensions(), expected.dims);
      std::vector<int64_t> maximum;
      // The message reader marks an unlimited dimension with U and the fixture with -1, so the
      // marker is translated before comparing. {2, 3} with maximum {-1, 7} must come out as {-1,
      // 7}; a fixed shape must give its current sizes.
      for (uint64_t m : dataspace.maximumDimensions()) maximum.push_back(m == U ? -1 : static_cast<int64_t>(m));
      EXPECT_EQ(maximum, expected.maxDims);
      const H5DatatypeMsg datatype = messages.datatype();
      // The types written here are integers, class 0, or floats, class 1, so a two-way choice is
      // enough.
      EXPECT_EQ(datatype.typeId(), expected.type.cls == fixture::ElementType::Float ? 1 : 0);
      EXPECT_EQ(static_cast<int>(datatype.dataSize()), expected.type.size);
      EXPECT_EQ(datatype.isSigned(), expected.type.isSigned);
    }
  }
}

}  // namespace
