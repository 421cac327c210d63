// Filter pipeline messages: hand-built entries of both versions and their edges, and the
// pipelines that libhdf5 writes with the real LZ4 and bitshuffle filters.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "DatasetMessages.h"
#include "h5/header/H5FilterMsg.h"
#include "support/ByteImage.h"
#include "support/H5Writer.h"
#include "support/TestBytes.h"

using fixture::ByteImage;

namespace {

// The message starts away from the beginning of the image, so a decoder that took offsets from the
// start of the file instead of from the object's address would read the wrong bytes.
constexpr uint64_t kAt = 40;

std::string values(const std::vector<int32_t>& data) {
  std::string bytes;
  // The cast keeps the bit pattern of negative values: -1 is stored as four 0xff bytes.
  for (int32_t v : data) bytes += le(static_cast<uint32_t>(v), 4);
  return bytes;
}

// Version-2 entries: ids below 256 store no name.
std::string v2Builtin(uint16_t id, const std::vector<int32_t>& data, uint16_t flags = 0) {
  // The header is 6 bytes, id, flags and value count, with no name length field at all. Used for
  // an id of 256 or more, it would shift the fields that follow.
  return le(id, 2) + le(flags, 2) + le(data.size(), 2) + values(data);
}
std::string v2Named(uint16_t id, const std::string& name, const std::vector<int32_t>& data, uint16_t flags = 0) {
  // The length field is present even for an empty name, which makes the header 8 bytes. The name
  // goes in as given: a closing NUL is up to the caller and counts in the length.
  return le(id, 2) + le(name.size(), 2) + le(flags, 2) + le(data.size(), 2) + name + values(data);
}
// Version-1 entries: the name padded to a multiple of 8, the values padded to a multiple of 8.
std::string v1Entry(uint16_t id, const std::string& paddedName, const std::vector<int32_t>& data) {
  // Unlike version 2, the name length is stored for small ids too. Values take 4 bytes, so an odd
  // count needs 4 bytes of padding to reach a multiple of 8: one value fills 8 bytes, two need
  // none.
  return le(id, 2) + le(paddedName.size(), 2) + le(0, 2) + le(data.size(), 2) + paddedName + values(data) +
         std::string(data.size() % 2 ? 4 : 0, '\0');
}
std::string v1Message(int count, const std::string& entries) {
  // Six reserved bytes bring the version-1 header to 8 bytes; the version-2 header below has just
  // the version and the count. The count is passed separately from the entries so that a case can
  // make them disagree.
  return le(1, 1) + le(count, 1) + std::string(6, '\0') + entries;
}
std::string v2Message(int count, const std::string& entries) { return le(2, 1) + le(count, 1) + entries; }

struct FilterCase {
  std::string name;
  std::string message;
  std::vector<FilterDescription> expected;
  std::string error;           // runtime error text; "malformed" for MalformedFileError
  bool boundedByFile = false;  // the file ends with the message; no message size given
};

TEST(FilterMessage, HandBuiltMessages) {
  // The 15 characters and the NUL fill 16 bytes, and the expected name in the case below is the 15
  // without it.
  const std::string name16 = std::string("lz4 with a name") + '\0';  // 16 bytes, the last NUL
  // 30 bytes: 2 of message header, 8 of entry header and five 4-byte values. The cases that cut
  // its end therefore lose part of the client data and nothing else.
  const std::string bitshuffle = v2Message(1, v2Named(32008, "", {0, 3, 2, 0, 2}));
  const std::vector<FilterCase> cases = {
      {"bitshuffle without a name", bitshuffle, {{32008, "", 0, {0, 3, 2, 0, 2}}}, ""},
      {"deflate and shuffle store no names",
       v2Message(2, v2Builtin(1, {6}) + v2Builtin(2, {2}, 1)),
       {{1, "deflate", 0, {6}}, {2, "shuffle", 1, {2}}},
       ""},
      {"named entry: NUL not part of the name",
       v2Message(1, v2Named(32004, name16, {0x12345678})),
       {{32004, "lz4 with a name", 0, {0x12345678}}},
       ""},
      {"id 300 named by the message, id 200 undefined",
       v2Message(2, v2Named(300, std::string("mine") + '\0', {}) + v2Builtin(200, {-1})),
       {{300, "mine", 0, {}}, {200, "undefined", 0, {-1}}},
       ""},
      {"version 1: one value padded, then the next entry",
       v1Message(2, v1Entry(32004, std::string("lz4") + std::string(5, '\0'), {7}) + v1Entry(2, "", {1, 2})),
       {{32004, "lz4", 0, {7}}, {2, "", 0, {1, 2}}},
       ""},
      {"version 1: two values, no padding",
       v1Message(2, v1Entry(1, std::string("deflate") + '\0', {4, 5}) + v1Entry(3, "", {})),
       {{1, "deflate", 0, {4, 5}}, {3, "", 0, {}}},
       ""},
      {"no filters", v2Message(0, ""), {}, ""},
      {"version 0", le(0, 1) + le(0, 1) + std::string(6, '\0'), {}, "Filter Pipeline Message version 0 not supported."},
      {"version 3", le(3, 1) + le(1, 1) + v2Builtin(1, {}), {}, "Filter Pipeline Message version 3 not supported."},
      {"client data one value short", bitshuffle.substr(0, bitshuffle.size() - 4), {}, "malformed"},
      {"client data one byte short, file ends", bitshuffle.substr(0, bitshuffle.size() - 1), {}, "malformed", true},
      {"entry header one byte short", v2Message(1, v2Named(32008, "", {}).substr(0, 7)), {}, "malformed"},
      {"two filters listed, one stored", v2Message(2, v2Builtin(1, {6})), {}, "malformed"},
      {"name longer than the message",
       v2Message(1, le(32004, 2) + le(64, 2) + le(0, 2) + le(0, 2) + "abc"),
       {},
       "malformed"},
      {"version-1 name length not a multiple of 8",
       v1Message(1, le(1, 2) + le(5, 2) + le(0, 4) + "abcd" + '\0'),
       {},
       "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteImage image;
    image.putBytes(kAt, c.message);
    // With these bytes present, a decoder that ignores the message size does not hit the end of
    // the file. For the message one value short it would read 0xeeeeeeee as the fifth value and
    // succeed, and the test would notice.
    if (!c.boundedByFile) image.put(kAt + c.message.size(), 0xee, 8);  // bytes after the message
    const H5Object view(image.file(), kAt);
    // Building the object is what decodes the message, so it is wrapped in a lambda and runs
    // inside the checks below that expect an exception. Without a size, the end of the file is the
    // only bound.
    auto decode = [&] { return c.boundedByFile ? H5FilterMsg(view) : H5FilterMsg(view, c.message.size()); };
    // Malformed messages are checked by exception type alone; the unsupported versions below must
    // match their text exactly.
    if (c.error == "malformed") {
      EXPECT_THROW(decode(), MalformedFileError);
      continue;
    }
    if (!c.error.empty()) {
      try {
        decode();
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), c.error);
      }
      continue;
    }
    const H5FilterMsg message = decode();
    // Stops the test on a wrong count, since the loop below uses the expected count to index the
    // decoded message.
    ASSERT_EQ(message.nFilters(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const int index = static_cast<int>(i);
      EXPECT_EQ(message.filterId(index), c.expected[i].id);
      EXPECT_EQ(message.filterName(index), c.expected[i].name);
      EXPECT_EQ(message.filter(index).flags, c.expected[i].flags);
      EXPECT_EQ(message.clientData(index), c.expected[i].clientData);
    }
    // The first index past the end. For the message without filters this is 0, so even the first
    // index must be refused there.
    const int past = static_cast<int>(c.expected.size());
    EXPECT_THROW(message.filterId(past), std::out_of_range);
    EXPECT_THROW(message.clientData(past), std::out_of_range);
    EXPECT_THROW(message.filterName(-1), std::out_of_range);
  }
}

// The pipelines libhdf5 writes with the real filter plugins, as libhdf5 reports them.
TEST(FilterMessage, LibraryWrittenPipelines) {
  struct Written {
    fixture::Filter filter;
    fixture::ElementType type;
    unsigned bitshuffleBlock;
  };
  const std::vector<Written> cases = {{fixture::Filter::Lz4, fixture::u16(), 0},
                                      {fixture::Filter::Bitshuffle, fixture::u16(), 0},
                                      {fixture::Filter::Bitshuffle, fixture::u32(), 0},
                                      {fixture::Filter::Bitshuffle, fixture::u8(), 2048}};
  fixture::TempDir dir;
  // Writes one file per format, with the same four datasets in each, so the decoder meets the
  // pipeline messages as libhdf5 stores them under that format.
  for (fixture::Format format : fixture::kAllFormats) {
    const std::string name = dir.file(std::string(fixture::formatName(format)) + ".h5");
    {
      fixture::H5Writer writer(name, format);
      for (size_t i = 0; i < cases.size(); ++i) {
        fixture::DatasetOptions options;
        options.layout = fixture::Layout::Chunked;
        // The {2, 8, 8} datasets hold 128 elements in two chunks of 64.
        options.chunk = {1, 8, 8};
        options.filter = cases[i].filter;
        options.bitshuffleBlockSize = cases[i].bitshuffleBlock;
        writer.dataset("/d" + std::to_string(i), cases[i].type, {2, 8, 8},
                       std::vector<char>(128 * static_cast<size_t>(cases[i].type.size), 3), options);
      }
      // The file has to be complete before libhdf5 and the decoder open it by name below.
      writer.close();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string path = "/d" + std::to_string(i);
      SCOPED_TRACE(std::string(fixture::formatName(format)) + " " + path);
      // What libhdf5 reports for the file serves as the expectation, not the options passed to the
      // writer, because a filter may change its client data when the dataset is created.
      const fixture::StorageInfo expected = fixture::storageWithLibhdf5(name, path);
      const testing_messages::DatasetMessages messages(name, path);  // keeps the file mapped
      const auto message = messages.filters();
      ASSERT_TRUE(message.has_value());
      ASSERT_EQ(message->nFilters(), expected.filters.size());
      for (size_t k = 0; k < expected.filters.size(); ++k) {
        const int index = static_cast<int>(k);
        EXPECT_EQ(message->filterId(index), expected.filters[k].id);
        // Compares the optional bit and leaves the other flag bits out. As the right side is 0 or
        // 1, the two agree on an optional filter only if kOptionalFlag is bit 0.
        EXPECT_EQ(message->filter(index).flags & H5FilterMsg::kOptionalFlag, expected.filters[k].flags & 1u);
        std::vector<int32_t> data;
        // libhdf5 reports unsigned values and the message signed ones; the cast brings both to the
        // same type without changing the bits.
        for (unsigned v : expected.filters[k].clientData) data.push_back(static_cast<int32_t>(v));
        EXPECT_EQ(message->clientData(index), data);
      }
    }
  }
}

}  // namespace
