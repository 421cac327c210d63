// Link and link info messages: hand-built link messages for every field layout and the
// edges of external link values, and dense-storage lookups in groups libhdf5 wrote,
// including two names that share their lookup3 hash.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <optional>
#include <string>
#include <vector>

#include "h5/file/Lookup3.h"
#include "h5/header/H5LinkInfoMsg.h"
#include "h5/header/H5LinkMsg.h"
#include "h5/header/H5ObjectHeader.h"
#include "support/ByteImage.h"
#include "support/H5Writer.h"
#include "support/TestBytes.h"

using fixture::ByteImage;

namespace {

// Tests link decoding in two ways. Hand-built byte strings placed in a ByteImage cover the field
// layouts, truncated or overflowing lengths and undefined addresses of link and link info
// messages. Groups written by libhdf5 then cover lookup by name in dense storage, where a name's
// hash leads to candidate records and the decoded name decides. openDense prepares such a group
// and has to run before its info is used.
struct LinkCase {
  std::string name;
  std::string bytes;  // the message, from its version byte
  std::string linkName;
  LinkKind kind;
  std::string file, path;
  uint64_t hardAddress;         // hard links only
  int32_t userDefinedType = 0;  // user-defined links only: the number a refusal names
};

const std::string kV = std::string(1, '\1');

TEST(LinkMessage, DecodesEveryLayout) {
  // The low two flag bits choose a name length field of 1, 2, 4 or 8 bytes, and higher bits add
  // optional fields before it. With flags 0x1c the type is at byte 2, the creation order at 3 to
  // 10 and the character set at 11, which puts the name length at 12. An external value is a
  // leading byte, then file and path, each ended by a zero: 1 + 5 + 5 = 11 for "file" and "path".
  const std::vector<LinkCase> cases = {
      {"flags 0: hard link, 1-byte name length at byte 2", kV + le(0, 1) + le(4, 1) + "data" + le(0x1234, 8), "data",
       LinkKind::Hard, "", "", 0x1234},
      {"2-byte name length", kV + le(1, 1) + le(5, 2) + "entry" + le(800, 8), "entry", LinkKind::Hard, "", "", 800},
      {"4-byte name length", kV + le(2, 1) + le(3, 4) + "abc" + le(900, 8), "abc", LinkKind::Hard, "", "", 900},
      {"8-byte name length", kV + le(3, 1) + le(3, 8) + "xyz" + le(1000, 8), "xyz", LinkKind::Hard, "", "", 1000},
      {"flags 0x1c: type, creation order and character set, name length at byte 12",
       kV + le(0x1c, 1) + le(0, 1) + le(77, 8) + le(1, 1) + le(2, 1) + "g1" + le(64, 8), "g1", LinkKind::Hard, "", "",
       64},
      {"type byte 1: soft link, target file empty",
       kV + le(0x08, 1) + le(1, 1) + le(4, 1) + "soft" + le(9, 2) + "/a/b/c/de", "soft", LinkKind::Soft, "",
       "/a/b/c/de", 0},
      {"type byte 64: external link",
       kV + le(0x08, 1) + le(64, 1) + le(3, 1) + "ext" + le(11, 2) + '\0' + "file" + '\0' + "path" + '\0', "ext",
       LinkKind::External, "file", "path", 0},
      {"external value of length 2: both empty", kV + le(0x08, 1) + le(64, 1) + le(1, 1) + "e" + le(2, 2) + '\0' + '\0',
       "e", LinkKind::External, "", "", 0},
      {"external value with no zero among bytes 1 to L-2: both empty",
       kV + le(0x08, 1) + le(64, 1) + le(1, 1) + "e" + le(6, 2) + '\0' + "abcd" + '\0', "e", LinkKind::External, "", "",
       0},
      {"external value whose file name ends at byte L-2",
       kV + le(0x08, 1) + le(64, 1) + le(1, 1) + "e" + le(5, 2) + '\0' + "ab" + '\0' + '\0', "e", LinkKind::External,
       "ab", "", 0},
      {"user-defined type 65 is no known type", kV + le(0x08, 1) + le(65, 1) + le(1, 1) + "u" + le(0, 2), "u",
       LinkKind::UserDefined, "", "", 0, H5LinkMsg::kUnknownLinkTypeBase + 65},
      {"type byte 2 is no known type", kV + le(0x08, 1) + le(2, 1) + le(1, 1) + "u", "u", LinkKind::UserDefined, "", "",
       0, H5LinkMsg::kUnknownLinkTypeBase + 2},
      {"names are bytes: blanks, dots, no terminator", kV + le(0, 1) + le(6, 1) + ". a .." + le(8, 8), ". a ..",
       LinkKind::Hard, "", "", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteImage image;
    // The message starts at 16 rather than 0, so a field offset wrongly taken from the start of
    // the file would show up.
    image.putBytes(16, c.bytes);
    const H5LinkMsg link(image.file(), 16);
    EXPECT_EQ(link.linkName(), c.linkName);
    EXPECT_EQ(link.linkKind(), c.kind);
    // Known kinds report their enum value. Any other type byte is added to kUnknownLinkTypeBase,
    // so the number still tells which type was found, such as 65 or 2.
    EXPECT_EQ(link.linkType(), c.kind == LinkKind::UserDefined ? c.userDefinedType : static_cast<int32_t>(c.kind));
    EXPECT_EQ(link.targetFile(), c.file);
    EXPECT_EQ(link.targetPath(), c.path);
    if (c.kind == LinkKind::Hard) {
      // No object header is written at the target address, so the link has to hand out a view of
      // it without needing valid contents there.
      EXPECT_EQ(link.hardLinkObjectHeader().address(), c.hardAddress);
      EXPECT_FALSE(link.hardLinkObjectHeader().isEmpty());
    } else {
      EXPECT_TRUE(link.hardLinkObjectHeader().isEmpty());
    }
  }
}

TEST(LinkMessage, FieldsOutsideTheFileOrUndefined) {
  const std::string soft = kV + le(0x08, 1) + le(1, 1) + le(4, 1) + "soft" + le(9, 2) + "/a/b/c/de";
  {
    SCOPED_TRACE("cut just before, at and after the end of a soft link value");
    // The message is 19 bytes long, so the cuts are 18, 19 and 20: one value byte missing, an
    // exact fit and one spare byte.
    for (uint64_t cut : {soft.size() - 1, soft.size(), soft.size() + 1}) {
      ByteImage image;
      image.putBytes(0, soft.substr(0, std::min<uint64_t>(cut, soft.size())));
      image.resize(cut);
      if (cut < soft.size()) {
        // No accessor is called here, so the value's bounds have to be checked during
        // construction.
        expectThrowWith<MalformedFileError>([&] { H5LinkMsg(image.file(), 0); }, "malformed file: soft link value");
      } else {
        EXPECT_EQ(H5LinkMsg(image.file(), 0).targetPath(), "/a/b/c/de");
      }
    }
  }
  ByteImage longName;
  // The name starts at byte 10 and claims 2^64 - 5 bytes, so its computed end wraps to 5, inside
  // the file. The length has to be compared with the bytes left rather than by adding it to the
  // start.
  longName.putBytes(0, kV + le(3, 1) + le(~uint64_t{0} - 4, 8) + "abc");
  expectThrowWith<MalformedFileError>([&] { H5LinkMsg(longName.file(), 0); }, "malformed file: link name");
  ByteImage external;
  external.putBytes(0, kV + le(0x08, 1) + le(64, 1) + le(1, 1) + "e" + le(400, 2) + '\0' + "f" + '\0');
  expectThrowWith<MalformedFileError>([&] { H5LinkMsg(external.file(), 0); }, "malformed file: external link value");
  ByteImage undefined;
  undefined.putBytes(0, kV + le(0, 1) + le(1, 1) + "h" + le(kUndefinedAddress, 8));
  expectThrowWith<std::out_of_range>([&] { H5LinkMsg(undefined.file(), 0); }, "object pointing to invalid address");
}

TEST(LinkInfoMessage, AddressesByFlagsAndCompactStorage) {
  ByteImage image;
  // Compact: no fractal heap, whatever the name index address says (libhdf5 decides by the heap).
  image.putBytes(0, std::string(1, '\0') + le(0, 1) + le(kUndefinedAddress, 8) + le(0x2222, 8) + le(0x3333, 8));
  // A heap without a name index.
  image.putBytes(128, std::string(1, '\0') + le(0, 1) + le(0x1111, 8) + le(kUndefinedAddress, 8));
  // Flag bit 0 inserts an 8-byte maximum creation index, here 42, which moves the heap address
  // from byte 2 to byte 10 of the message and the name index to byte 18. Each field has its own
  // value, so reading a neighbour by mistake fails the test.
  image.putBytes(64, std::string(1, '\0') + le(1, 1) + le(42, 8) + le(0x4444, 8) + le(0x5555, 8) + le(0x6666, 8));
  const H5LinkInfoMsg compact(image.file(), 0);
  const H5LinkInfoMsg withIndex(image.file(), 64);
  EXPECT_FALSE(compact.existsMaximumCreationIndex());
  EXPECT_FALSE(compact.isDense());
  // The stored index address comes back even for compact storage, so it says nothing about
  // density; callers need isDense for that.
  EXPECT_EQ(compact.getBTreeAddress(), 0x2222u);
  EXPECT_TRUE(withIndex.isDense());
  EXPECT_TRUE(withIndex.existsMaximumCreationIndex());
  EXPECT_EQ(withIndex.getFractalHeapAddress(), 0x4444u);
  EXPECT_EQ(withIndex.getBTreeAddress(), 0x5555u);
  // Compact storage fails before the heap (at an address outside this image) is touched.
  expectThrowWith<std::out_of_range>([&] { compact.getLinkMessage(image.file(), "x"); }, "Invalid address");
  // A heap without a name index counts as a damaged file, not as compact storage, hence a
  // different exception type and a message with both addresses.
  expectThrowWith<MalformedFileError>([&] { H5LinkInfoMsg(image.file(), 128).getLinkMessage(image.file(), "x"); },
                                      "malformed file: link info message at 0x80 names a fractal heap at 0x1111 but "
                                      "no name index");
}

// The spans from file() point into bytes, so bytes must stay unchanged while views built on them
// are in use. info remains empty until openDense finds a link info message, which is why the tests
// assert it first.
struct DenseGroup {
  fixture::TempDir dir;
  std::string path;
  std::vector<char> bytes;
  std::optional<H5LinkInfoMsg> info;
  FileSpan file() const { return FileSpan(bytes.data(), bytes.size()); }
};

// Two names whose lookup3 hashes (initial value 0) are equal, found by brute force over
// "link_" followed by a number; the test checks the premise itself.
const std::string kCollidingA = "link_6804";
const std::string kCollidingB = "link_15784";

void openDense(DenseGroup& group, const std::vector<std::string>& names) {
  group.path = group.dir.file("dense.h5");
  {
    // The inner block destroys the writer before the file is opened again for reading.
    fixture::H5Writer writer(group.path, fixture::Format::Latest);
    writer.group("/g");
    for (const auto& name : names) writer.softLink("/g/" + name, "/to/" + name);
  }
  const hid_t file = H5Fopen(group.path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  H5O_info_t info{};
  // libhdf5 supplies the address of the group's object header, so the test reaches the link info
  // message without relying on this library's own path lookup.
  H5Oget_info_by_name2(file, "/g", &info, H5O_INFO_BASIC, H5P_DEFAULT);
  H5Fclose(file);
  group.bytes = fixture::readFileBytes(group.path);
  const H5ObjectHeader header(group.file(), info.addr);
  for (int i = 0; i < header.numberOfMessages(); ++i)
    if (header.headerMessage(i).type == H5ObjectHeader::kLinkInfoType)
      group.info.emplace(header.headerMessage(i).object);
}

TEST(LinkInfoMessage, DenseLookupDecodesEveryRecordOfTheHash) {
  ASSERT_EQ(JenkinsLookup3Checksum(kCollidingA, 0), JenkinsLookup3Checksum(kCollidingB, 0));
  std::vector<std::string> names = {kCollidingA, kCollidingB};
  // libhdf5 keeps up to 8 links compact by default. The 30 extra names bring the group to 32,
  // which moves it to dense storage.
  for (int i = 0; i < 30; ++i) names.push_back("other_" + std::to_string(i));
  DenseGroup group;
  openDense(group, names);
  ASSERT_TRUE(group.info);
  ASSERT_NE(group.info->getBTreeAddress(), kUndefinedAddress) << "the group must use dense storage";
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const H5LinkMsg link = group.info->getLinkMessage(group.file(), name);
    EXPECT_EQ(link.linkName(), name);
    // The colliding names share one hash, so taking the first record with that hash would return
    // the wrong link for one of them. The target path confirms that the value belongs to the
    // matching name.
    EXPECT_EQ(link.targetPath(), "/to/" + name);
  }
  expectThrowWith<std::out_of_range>([&] { group.info->getLinkMessage(group.file(), "missing"); }, "hash not found");
}

TEST(LinkInfoMessage, HashPresentButNameAbsent) {
  // Only one of the colliding pair is in the group: the other finds its hash, not its name.
  std::vector<std::string> names = {kCollidingA};
  for (int i = 0; i < 30; ++i) names.push_back("other_" + std::to_string(i));
  DenseGroup group;
  openDense(group, names);
  ASSERT_TRUE(group.info);
  EXPECT_EQ(group.info->getLinkMessage(group.file(), kCollidingA).linkName(), kCollidingA);
  // Both names have the same hash, so the index search succeeds through the record of kCollidingA,
  // but that record's decoded name differs. The result is "item not found" rather than the "hash
  // not found" of a name whose hash is absent.
  expectThrowWith<std::out_of_range>([&] { group.info->getLinkMessage(group.file(), kCollidingB); }, "item not found");
}

}  // namespace
