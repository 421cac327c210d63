// Object headers: hand-built headers for the layouts and the faults libhdf5 never writes,
// and headers libhdf5 wrote (continuation blocks, flag variants) against its own counts.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "h5/header/H5ObjectHeader.h"
#include "support/ByteImage.h"
#include "support/H5Writer.h"
#include "support/MetadataSeal.h"
#include "support/TestBytes.h"

using fixture::ByteImage;

namespace {

// The size field is derived from data, so a Message cannot state a false size. The fault cases
// that need one write the message header by hand.
struct Message {
  uint16_t type;
  std::string data;
};

// The data of a continuation message is 16 bytes: address, then length. The length covers the
// whole target block, which for version 2 includes its 4-byte signature and 4-byte checksum.
std::string continuation(uint64_t address, uint64_t length) { return le(address, 8) + le(length, 8); }

// Each message gets an 8-byte header (type, size, four zero bytes) and no padding, so callers pass
// data in multiples of 8. With eight bytes of data a message takes 16 bytes, a continuation 24.
std::string v1Messages(const std::vector<Message>& messages) {
  std::string bytes;
  for (const auto& m : messages) bytes += le(m.type, 2) + le(m.data.size(), 2) + std::string(4, '\0') + m.data;
  return bytes;
}

// A version-1 header at position: prefix, then the messages as its first block.
void putV1Header(ByteImage& image, uint64_t position, uint64_t count, const std::string& block) {
  // The count is a parameter of its own rather than the number of messages in block, so a case can
  // state too many or too few.
  image.put(position, 1, 1).put(position + 1, 0, 1).put(position + 2, count, 2).put(position + 4, 1, 4);
  // The block starts at 16, behind the padded prefix. Its first message has data at 16 + 8 = 24,
  // the firstData of the version-1 cases.
  image.put(position + 8, block.size(), 4).putBytes(position + 16, block);
}

// Here a message header is 4 bytes, or 6 with a creation order. Nothing in the messages tells
// which, so creationOrder must agree with bit 0x04 of the flags given to putV2Header.
std::string v2Messages(const std::vector<Message>& messages, bool creationOrder = false) {
  std::string bytes;
  for (const auto& m : messages)
    bytes += le(m.type, 1) + le(m.data.size(), 2) + std::string(1, '\0') + (creationOrder ? le(7, 2) : "") + m.data;
  return bytes;
}

// A version-2 header: "OHDR", version 2, flags, optional fields, chunk 0 size, block, checksum
// (sealed, so that the faults below are met for what the fields say).
void putV2Header(ByteImage& image, uint64_t position, uint8_t flags, const std::string& block) {
  // The signature, version and flags make 6 bytes. The optional fields must follow in the order
  // below, because the flags are all a reader has to find them by.
  std::string prefix = std::string("OHDR") + '\2' + static_cast<char>(flags);
  if (flags & 0x20) prefix += std::string(16, 't');
  if (flags & 0x10) prefix += le(0x0806, 4);
  // The low two flag bits choose the width of the size field: 0, 1, 2 and 3 give 1, 2, 4 and 8
  // bytes. With width 1 the block must stay below 256 bytes.
  prefix += le(block.size(), 1 << (flags & 3));
  image.putBytes(position, prefix + block + "CKSM");
  // The length passed runs from the signature through the last byte of the block and leaves out
  // the four checksum bytes.
  fixture::sealMetadata(image.bytes(), position, prefix.size() + block.size());
}

// A version-2 continuation block holding messages.
void putV2Block(ByteImage& image, uint64_t position, const std::string& messages) {
  // A block takes 4 + messages + 4 bytes, and that sum is what a continuation message must give as
  // length. One message with eight bytes of data makes 4 + 12 + 4 = 20.
  image.putBytes(position, "OCHK" + messages + "CKSM");
  fixture::sealMetadata(image.bytes(), position, 4 + messages.size());
}

// Types come back in the header's own list order, so comparing the vectors checks the count and
// the order of the blocks as well as the types.
std::vector<uint16_t> typesOf(const H5ObjectHeader& header) {
  std::vector<uint16_t> types;
  for (int i = 0; i < header.numberOfMessages(); ++i) types.push_back(header.headerMessage(i).type);
  return types;
}

// Eight bytes keep version-1 messages aligned without padding. A message with this data is 16
// bytes long in version 1 and 12 in version 2.
const std::string kEight(8, 'x');

// build fills an empty image, and types lists what the reader must report, including NIL and
// continuation messages.
struct ValidCase {
  std::string name;
  std::function<void(ByteImage&)> build;  // the header is at offset 0
  std::vector<uint16_t> types;
  uint64_t firstData;  // file position of the first message's data
};

TEST(ObjectHeaderLayout, MessagesInListOrder) {
  const std::vector<ValidCase> cases =
      {
          {"v1 one block, NIL messages counted",
           [](ByteImage& image) {
    // Type 0 is the NIL message. It takes one of the three places in the count and must show up in
    // the list instead of being skipped.
    putV1Header(image, 0, 3, v1Messages({{1, kEight}, {0, kEight}, {3, kEight}}));
           },
           {1, 0, 3},
           24},
          {"v1 one continuation block",
           [](ByteImage& image) {
    // The count of 4 spans both blocks and includes the continuation message itself.
    putV1Header(image, 0, 4, v1Messages({{1, kEight}, {0x10, continuation(200, 32)}}));
    // A version-1 continuation block has no signature or checksum: messages start right at 200,
    // and its length is 2 * 16 = 32.
    image.putBytes(200, v1Messages({{3, kEight}, {8, kEight}}));
           },
           {1, 0x10, 3, 8},
           24},
                               {"v1 count larger than the blocks hold stops at the last block",
                                [](ByteImage& image) {
    // Nine messages are announced and two are there. Running out of blocks ends the list without
    // an error.
    putV1Header(image, 0, 9, v1Messages({{1, kEight}, {3, kEight}}));
                                },
                                {1, 3},
                                24},
      {"v1 count smaller than the block stops at the count",
       [](ByteImage& image) {
    // The second message lies inside the block but past the count, so it must not be listed.
    putV1Header(image, 0, 1, v1Messages({{1, kEight}, {3, kEight}}));
       },
       {1},
       24},
      {"v1 continuation with the undefined address is listed, not followed",
       [](ByteImage& image) {
    // The message after the continuation is still read, since an undefined address only means that
    // there is no further block. The count of 3 leaves room for a message that a wrongly followed
    // block would add.
    putV1Header(image, 0, 3, v1Messages({{0x10, continuation(kUndefinedAddress, 32)}, {1, kEight}}));
       },
       {0x10, 1},
       24},
      {"v2 flags 0x00: first message at 7",
       [](ByteImage& image) {
    // The first message is at 4 + 1 + 1 + 1 = 7: signature, version, flags and a 1-byte chunk
    // size.
    putV2Header(image, 0, 0x00, v2Messages({{1, kEight}}));
       },
       {1},
       7 + 4},
      {"v2 flags 0x02: 4-byte chunk size, first message at 10",
       [](ByteImage& image) {
    // Width bits of 2 give a 4-byte size, so the first message is at 6 + 4 = 10.
    putV2Header(image, 0, 0x02, v2Messages({{3, kEight}}));
       },
       {3},
       10 + 4},
      {"v2 flags 0x33: times, phase change, 8-byte size, first message at 34",
       [](ByteImage& image) {
    // The first message is at 6 + 16 + 4 + 8 = 34: fixed part, times, phase change values, size.
    putV2Header(image, 0, 0x33, v2Messages({{8, kEight}, {1, kEight}}));
       },
       {8, 1},
       34 + 4},
      {"v2 flags 0x04: 6-byte message headers",
       [](ByteImage& image) {
    // Flag 0x04 adds two bytes to each message header. A reader that missed it would take the
    // creation order for data and lose its place at the second message.
    putV2Header(image, 0, 0x04, v2Messages({{1, kEight}, {2, kEight}}, true));
       },
       {1, 2},
       7 + 6},
      {"v2 first block ending in a 3-byte gap",
       [](ByteImage& image) {
    // The stated chunk size is 12 + 3 = 15. Three bytes cannot hold a 4-byte message header, so
    // they end the block rather than start a message.
    putV2Header(image, 0, 0x00, v2Messages({{1, kEight}}) + "gap");
       },
       {1},
       7 + 4},
      {"v2 two continuation messages followed last found first",
       [](ByteImage& image) {
    // first block -> C1 (at 100), C2 (at 200); C2 -> C3 (at 300): order first, C2, C3, C1.
    putV2Header(image, 0, 0x00,
                v2Messages({{1, kEight}, {0x10, continuation(100, 20)}, {0x10, continuation(200, 40)}}));
    // The lengths given above follow from the blocks: 4 + 12 + 4 = 20 for the one at 100, and 4 +
    // 12 + 20 + 4 = 40 for the one at 200.
    putV2Block(image, 100, v2Messages({{0x0c, kEight}}));
    putV2Block(image, 200, v2Messages({{3, kEight}, {0x10, continuation(300, 20)}}));
    putV2Block(image, 300, v2Messages({{8, kEight}}));
       },
       {1, 0x10, 0x10, 3, 0x10, 8, 0x0c},
       7 + 4},
      {"v1 two continuation messages followed last found first",
       [](ByteImage& image) {
    // The count is 3 + 1 + 2 + 1 = 7 over four blocks. After the first block those at 200 and 300
    // are pending. The one at 300 is taken first and adds 400, which goes before 200.
    putV1Header(image, 0, 7, v1Messages({{1, kEight}, {0x10, continuation(200, 16)}, {0x10, continuation(300, 40)}}));
    image.putBytes(200, v1Messages({{0x0c, kEight}}));
    image.putBytes(300, v1Messages({{3, kEight}, {0x10, continuation(400, 16)}}));
    image.putBytes(400, v1Messages({{8, kEight}}));
       },
       {1, 0x10, 0x10, 3, 0x10, 8, 0x0c},
       24},
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteImage image;
    c.build(image);
    // Eight bytes past the last block keep the end of the file apart from the end of the header,
    // so the reader has to stop by the header's own sizes.
    image.resize(image.size() + 8);
    const H5ObjectHeader header(image.file(), 0);
    EXPECT_EQ(typesOf(header), c.types);
    // This position depends on both the prefix size and the message header size, so a mistake in
    // either shows even where the types agree.
    EXPECT_EQ(header.headerMessage(0).object.address(), c.firstData);
  }
}

TEST(ObjectHeaderLayout, HeaderAtNonZeroOffsetAndFromAView) {
  ByteImage image(64);
  putV2Header(image, 64, 0x00, v2Messages({{1, kEight}}));
  const H5ObjectHeader direct(image.file(), 64);
  const H5ObjectHeader viaView{H5Object(image.file(), 64)};
  EXPECT_EQ(direct.version(), 2);
  EXPECT_EQ(viaView.numberOfMessages(), 1);
  // The address is a position in the file, 64 + 7 + 4 = 75, and not relative to the view the
  // header was built from.
  EXPECT_EQ(viaView.headerMessage(0).object.address(), 64u + 7 + 4);
  // With one message, index 1 is the first past the end. The index is signed, so the low side
  // needs its own check.
  EXPECT_THROW(viaView.headerMessage(1), std::out_of_range);
  EXPECT_THROW(viaView.headerMessage(-1), std::out_of_range);
}

// Runs construction at offset 0 and checks the exception type and message start.
template <typename Exception>
void expectConstructionFails(const std::string& name, const std::function<void(ByteImage&)>& build,
                             const std::string& messageStart) {
  SCOPED_TRACE(name);
  ByteImage image;
  build(image);
  // Only Exception and types derived from it are caught. Anything else leaves the function and
  // fails the test through gtest.
  try {
    H5ObjectHeader header(image.file(), 0);
    ADD_FAILURE() << "no exception, " << header.numberOfMessages() << " messages";
  } catch (const Exception& error) {
    // Only the start is compared, so an expected text may stop before details that vary. A message
    // shorter than expected still fails, as substr then returns fewer characters.
    EXPECT_EQ(std::string(error.what()).substr(0, messageStart.size()), messageStart) << error.what();
  }
}

TEST(ObjectHeaderFaults, RefusedWithAClearError) {
  const std::string kUnknown = "could not determine version of H5ObjectHeader";
  // The version byte is 1, but the byte after it must be zero in a version-1 header. The signature
  // at offset 2 must not count either, since a header starts exactly at the given position.
  expectConstructionFails<std::runtime_error>(
      "byte 1 then a non-zero byte is no v1 header", [](ByteImage& image) { image.putBytes(0, "\1\5OHDR\2xxxxxxxx"); },
      kUnknown);
  expectConstructionFails<std::runtime_error>(
      "OHDR then version 1 is no v2 header", [](ByteImage& image) { image.putBytes(0, "OHDR\1\0\0\0\0\0"); }, kUnknown);
  expectConstructionFails<std::runtime_error>(
      "zeros", [](ByteImage& image) { image.resize(64); }, kUnknown);
  expectConstructionFails<MalformedFileError>(
      "v1 message larger than its block",
      [](ByteImage& image) {
    // The message says 64 bytes, while the block holds 16, of which its header uses 8. That leaves
    // the 8 bytes named in the error.
    putV1Header(image, 0, 1, le(1, 2) + le(64, 2) + std::string(4, '\0') + kEight);
    // With 200 bytes in the file, the 64 claimed bytes do exist (24 + 64 = 88). Only the check
    // against the block can refuse the message.
    image.resize(200);
      },
      "malformed file: object header message at 0x10 of 64 bytes exceeds its block (8 bytes left)");
  expectConstructionFails<MalformedFileError>(
      "v2 message larger than its block",
      [](ByteImage& image) {
    // Nine bytes are claimed where eight are left, the smallest possible excess.
    putV2Header(image, 0, 0, le(1, 1) + le(9, 2) + std::string(1, '\0') + kEight);
    image.resize(200);
      },
      "malformed file: object header message at 0x7 of 9 bytes exceeds its block (8 bytes left)");
  expectConstructionFails<MalformedFileError>(
      "v1 first block beyond the end of the file",
      [](ByteImage& image) {
    putV1Header(image, 0, 1, v1Messages({{1, kEight}}));
    // The size is overwritten after the header is built. Version 1 has no checksum, so nothing has
    // to be sealed again.
    image.put(8, 4096, 4);
      },
      "malformed file: object header block");
  expectConstructionFails<MalformedFileError>(
      "v2 continuation block beyond the end of the file",
      [](ByteImage& image) {
    // The header ends at 7 + 20 + 4 = 31, and so does the image, which puts the block at 40 wholly
    // outside it.
    putV2Header(image, 0, 0, v2Messages({{0x10, continuation(40, 4096)}}));
      },
      "malformed file: object header block");
  expectConstructionFails<MalformedFileError>(
      "continuation message too short for its fields",
      [](ByteImage& image) {
    // The message fits its block, but address and length need 16 bytes and it has 8. The error
    // therefore names the 16 needed, not the size stated.
    putV2Header(image, 0, 0, v2Messages({{0x10, kEight}}));
      },
      "malformed file: object header message at 0x7 of 16 bytes exceeds its block (8 bytes left)");
  expectConstructionFails<MalformedFileError>(
      "v2 continuation block pointing at itself",
      [](ByteImage& image) {
    // The length is 4 + 20 + 4 = 28. The first visit to 100 (0x64) is legitimate, and the second
    // one is refused.
    putV2Header(image, 0, 0, v2Messages({{0x10, continuation(100, 28)}}));
    putV2Block(image, 100, v2Messages({{0x10, continuation(100, 28)}}));
      },
      "malformed file: object header at 0x0 reaches its block at 0x64 twice");
  expectConstructionFails<MalformedFileError>(
      "v1 continuation block pointing at itself",
      [](ByteImage& image) {
    // The count of 100 keeps the walk going. With a count of 2 the list would be full before the
    // block was reached again.
    putV1Header(image, 0, 100, v1Messages({{0x10, continuation(100, 24)}}));
    image.putBytes(100, v1Messages({{0x10, continuation(100, 24)}}));
      },
      "malformed file: object header at 0x0 reaches its block at 0x64 twice");
  expectConstructionFails<MalformedFileError>(
      "v2 continuation block pointing back at the header",
      [](ByteImage& image) {
    // The start of the header counts as visited too. The repeat has to be noticed before the
    // signature, or the error would be about finding OHDR where OCHK belongs.
    putV2Header(image, 0, 0, v2Messages({{0x10, continuation(0, 28)}}));
      },
      "malformed file: object header at 0x0 reaches its block at 0x0 twice");
  expectConstructionFails<MalformedFileError>(
      "v2 continuation block shorter than signature and checksum",
      [](ByteImage& image) {
    // Signature and checksum alone need 8 bytes. With 7, the room left for messages would come out
    // below zero.
    putV2Header(image, 0, 0, v2Messages({{0x10, continuation(100, 7)}}));
    image.resize(200);
      },
      "malformed file: object header continuation block at 0x64 of 7 bytes");
  expectConstructionFails<MalformedFileError>(
      "a chain of more continuation blocks than the bound",
      [](ByteImage& image) {
    // The blocks of 28 bytes lie end to end from 64, clear of the header, which ends at 31. All
    // addresses differ, so the check for repeated blocks cannot answer first.
    const uint64_t blockSize = 4 + 20 + 4;
    const uint64_t first = 64;
    putV2Header(image, 0, 0, v2Messages({{0x10, continuation(first, blockSize)}}));
    // The loop includes the bound and so writes 1025 blocks, each naming the next. The expected
    // text spells out 1024 and must change together with the constant.
    for (uint64_t i = 0; i <= H5ObjectHeader::kMaxContinuationBlocks; ++i)
      putV2Block(image, first + i * blockSize,
                 v2Messages({{0x10, continuation(first + (i + 1) * blockSize, blockSize)}}));
      },
      "malformed file: object header at 0x0 has more than 1024 continuation blocks");
}

TEST(ObjectHeaderFaults, UndefinedAddressAndTruncation) {
  ByteImage image;
  putV2Header(image, 0, 0, v2Messages({{1, kEight}}));
  try {
    // The undefined address gives std::out_of_range rather than MalformedFileError: it means that
    // there is no object, not that the file is damaged.
    H5ObjectHeader header(image.file(), kUndefinedAddress);
    ADD_FAILURE() << "accepted the undefined address";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "object pointing to invalid address");
  }
  // Cut the image just before and at the end of the first block's data, inside its checksum,
  // and at the checksum's end: the checksum is read, so only the whole header is accepted.
  const uint64_t blockEnd = 7 + 12;
  // With one 12-byte message the data ends at 19 and the checksum at 23, so the sizes 18, 19 and
  // 22 are refused and 23 is accepted.
  const uint64_t checksumEnd = blockEnd + 4;
  for (uint64_t size : {blockEnd - 1, blockEnd, checksumEnd - 1}) {
    SCOPED_TRACE(size);
    // Each size is cut from a fresh copy, because resizing the shared image would lose bytes the
    // next round needs.
    ByteImage cut = image;
    cut.resize(size);
    EXPECT_THROW(H5ObjectHeader(cut.file(), 0), MalformedFileError);
  }
  ByteImage whole = image;
  whole.resize(checksumEnd);
  EXPECT_EQ(H5ObjectHeader(whole.file(), 0).numberOfMessages(), 1);
}

// Headers libhdf5 wrote, compared with what libhdf5 reports of them.
struct WrittenCase {
  std::string name;
  fixture::Format format;
  fixture::H5Writer::GroupOptions options;
  int attributes;
  int expectVersion;
  uint64_t expectFlags = 0;             // version 2: the flag bits above the size width
  bool attributeCreationOrder = false;  // written with libhdf5 directly: the writer has no such option
};

// A group /g with attribute creation order tracked (header flag 0x04: every message
// header carries a 2-byte creation order), its attributes kept compact.
void writeAttributeCreationOrderGroup(const std::string& path, int attributes) {
  const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  // The latest format bounds make libhdf5 write version-2 object headers, the only ones with a
  // flags byte.
  H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
  const hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
  H5Pset_attr_creation_order(gcpl, H5P_CRT_ORDER_TRACKED);
  // Up to 1000 attributes stay in the header as messages. By default the newer format moves them
  // to dense storage beyond 8, and the header would then hold none to count. Values other than the
  // default also set flag 0x10.
  H5Pset_attr_phase_change(gcpl, 1000, 900);
  // Without this libhdf5 stores times and sets flag 0x20, and the flags would not be the expected
  // 0x14.
  H5Pset_obj_track_times(gcpl, 0);
  const hid_t group = H5Gcreate2(file, "/g", H5P_DEFAULT, gcpl, H5P_DEFAULT);
  H5Gclose(H5Gcreate2(group, "child", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  const hsize_t n = 16;
  const hid_t space = H5Screate_simple(1, &n, nullptr);
  const std::vector<int32_t> values(n, 7);
  for (int i = 0; i < attributes; ++i) {
    const hid_t attribute =
        H5Acreate2(group, ("attribute_" + std::to_string(i)).c_str(), H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(attribute, H5T_NATIVE_INT32, values.data());
    H5Aclose(attribute);
  }
  // libhdf5 keeps a file open while any object in it is open, so these identifiers are closed
  // before the file is read back.
  H5Sclose(space);
  H5Gclose(group);
  H5Pclose(gcpl);
  H5Fclose(file);
  H5Pclose(fapl);
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of WrittenCase.
// Failures then show the case name instead of raw bytes.
void PrintTo(const WrittenCase& c, std::ostream* os) { *os << c.name; }

class WrittenHeader : public ::testing::TestWithParam<WrittenCase> {};

uint64_t countType(const H5ObjectHeader& header, uint16_t type) {
  uint64_t n = 0;
  for (int i = 0; i < header.numberOfMessages(); ++i) n += header.headerMessage(i).type == type;
  return n;
}

TEST_P(WrittenHeader, MessagesMatchLibhdf5) {
  const WrittenCase& c = GetParam();
  fixture::TempDir dir;
  const std::string path = dir.file("header.h5");
  if (c.attributeCreationOrder) {
    writeAttributeCreationOrderGroup(path, c.attributes);
  } else {
    // The writer lives only in this branch, so it is gone before the file is opened again below.
    fixture::H5Writer writer(path, c.format);
    writer.group("/g", c.options);
    writer.group("/g/child");
    writer.attributes("/g", c.attributes);
  }
  H5O_info_t info{};
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  ASSERT_GE(H5Oget_info_by_name2(file, "/g", &info, H5O_INFO_ALL, H5P_DEFAULT), 0);
  H5Fclose(file);

  // bytes is declared before the span built on its memory and so outlives both the span and the
  // header.
  const auto bytes = fixture::readFileBytes(path);
  const FileSpan mapped(bytes.data(), bytes.size());
  const H5ObjectHeader header(mapped, info.addr);
  EXPECT_EQ(header.version(), c.expectVersion);
  EXPECT_EQ(header.version(), static_cast<int>(info.hdr.version));
  EXPECT_EQ(header.numberOfMessages(), info.hdr.nmesgs);
  // Each continuation message leads to one more block, and the first block has no message pointing
  // to it, hence the + 1.
  EXPECT_EQ(countType(header, H5ObjectHeader::kContinuationType) + 1, info.hdr.nchunks);
  // This holds only while the attributes are compact. In dense storage num_attrs would still be
  // 40, with no attribute messages in the header.
  EXPECT_EQ(countType(header, 0x000C), info.num_attrs) << "attribute messages";
  EXPECT_GT(info.hdr.nchunks, 1u) << "the case must exercise continuation blocks";
  if (header.version() == 2) {
    // The flags are at offset 5, after signature and version. The mask drops the two width bits,
    // which libhdf5 picks by block size.
    EXPECT_EQ(header.readIntegerAt(5, 1) & 0xfc, c.expectFlags) << "header flags";
  }
}

using Opts = fixture::H5Writer::GroupOptions;
// The same limits as in writeAttributeCreationOrderGroup, keeping all 40 attributes in the header.
const std::pair<unsigned, unsigned> kCompactAttributes{1000, 900};

// The expected flags are sums: 0x10 for the changed attribute limits, 0x20 for times, 0x04 for
// attribute creation order. Tracking the creation order of links adds no header flag, so that case
// stays at 0x10. The version-1 case leaves expectFlags at 0, which is not checked there.
INSTANTIATE_TEST_SUITE_P(
    Formats, WrittenHeader,
    ::testing::Values(WrittenCase{"earliest_attributes", fixture::Format::Earliest, Opts{}, 40, 1},
                      WrittenCase{"v108_attribute_phase_change", fixture::Format::V108,
                                  Opts{false, false, std::nullopt, kCompactAttributes}, 40, 2, 0x10},
                      WrittenCase{"latest_times_tracked", fixture::Format::Latest,
                                  Opts{true, false, std::nullopt, kCompactAttributes}, 40, 2, 0x30},
                      WrittenCase{"latest_link_creation_order", fixture::Format::Latest,
                                  Opts{false, true, std::nullopt, kCompactAttributes}, 40, 2, 0x10},
                      WrittenCase{"latest_attribute_creation_order", fixture::Format::Latest, Opts{}, 40, 2, 0x14,
                                  true}),
    [](const auto& param) { return param.param.name; });

}  // namespace
