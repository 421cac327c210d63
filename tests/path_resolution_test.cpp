// Path resolution from the superblock: one tree of groups, datasets and links written by
// libhdf5 in each format generation resolves to the objects libhdf5 itself finds; error
// paths with their messages; patched superblocks; and every dataset of the real-file corpus.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "h5/btree/H5BLinkNode.h"
#include "h5/btree/H5BTreeVersion2.h"
#include "h5/file/H5File.h"
#include "h5/file/Lookup3.h"
#include "h5/header/H5LinkInfoMsg.h"
#include "h5/header/H5LinkMsg.h"
#include "h5/header/H5SymbolTableMsg.h"
#include "h5/names/GroupLinks.h"
#include "h5/names/H5Superblock.h"
#include "h5/names/H5SymbolTableEntry.h"
#include "h5/names/ObjectLocator.h"
#include "h5/names/ResolvedPath.h"
#include "h5/names/SoftLinkBudget.h"
#include "support/ByteImage.h"
#include "support/H5Writer.h"
#include "support/MetadataSeal.h"
#include "support/RealFiles.h"

namespace {

using fixture::Format;

// Two names whose lookup3 hashes (initial value 0) are equal, found by brute force over
// "link_" followed by a number; the test checks the premise itself.
const std::string kCollidingA = "link_6804";
const std::string kCollidingB = "link_15784";
// The loop in writeTree makes link_0 to link_2999, so link_3000 is the first absent name. Both
// colliding names carry larger numbers and therefore do not clash with a link from that loop.
constexpr int kManyLinks = 3000;

// The reference answer for the path tests: libhdf5 follows the links in the path and reports the
// address of the object's header. The failure checks are non-fatal, and info starts zeroed, so a
// path libhdf5 cannot find records a failure and returns 0.
uint64_t libhdf5Address(const std::string& file, const std::string& path) {
  const hid_t id = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_GE(id, 0) << file;
  H5O_info_t info{};
  const herr_t status = H5Oget_info_by_name2(id, path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT);
  H5Fclose(id);
  EXPECT_GE(status, 0) << "libhdf5 cannot find " << path;
  return info.addr;
}

// A group whose attributes are tracked in creation order: its header's messages carry a
// 2-byte creation order (header flag 0x04). The writer has no such option.
void addAttributeOrderedGroup(const std::string& path, Format format) {
  const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  // The bounds mirror the format the tree was written in: earliest to latest for Earliest, 1.8 to
  // 1.8 for V108, latest to latest otherwise. Without the 1.8 upper bound the added group could
  // take on newer structures than the rest of a V108 file.
  const H5F_libver_t low = format == Format::Earliest ? H5F_LIBVER_EARLIEST
                           : format == Format::V108   ? H5F_LIBVER_V18
                                                      : H5F_LIBVER_LATEST;
  H5Pset_libver_bounds(fapl, low, format == Format::V108 ? H5F_LIBVER_V18 : H5F_LIBVER_LATEST);
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl);
  const hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
  // Tracking needs a version 2 object header, even in the earliest format.
  // FixtureHasTheIntendedStructure relies on this when it checks /ordered in every format.
  H5Pset_attr_creation_order(gcpl, H5P_CRT_ORDER_TRACKED);
  const hid_t group = H5Gcreate2(file, "/ordered", H5P_DEFAULT, gcpl, H5P_DEFAULT);
  // The target must already exist, so this runs after the tree is complete. The link gives the
  // path table a route, /ordered/value, that has to step through messages with the longer header.
  H5Lcreate_hard(file, "/plain/sub/value", group, "value", H5P_DEFAULT, H5P_DEFAULT);
  const hid_t space = H5Screate(H5S_SCALAR);
  for (int i = 0; i < 3; ++i) {
    const hid_t attribute =
        H5Acreate2(group, ("a" + std::to_string(i)).c_str(), H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(attribute, H5T_NATIVE_INT32, &i);
    H5Aclose(attribute);
  }
  // Ids of objects in the file are closed before the file itself, because H5Fclose by default
  // keeps the file open inside the library for as long as such ids remain.
  H5Sclose(space);
  H5Gclose(group);
  H5Pclose(gcpl);
  H5Fclose(file);
  H5Pclose(fapl);
}

// The same tree in every format. In the earliest format /entry and /entry/data receive
// external links and become link-message groups below symbol-table parents; /plain stays a
// symbol table throughout; /entry/many is dense (a symbol table with a deep B-tree there).
void writeTree(const std::string& path, Format format) {
  // 4 x 6 elements of 2 bytes give 48 bytes, numbered 0 to 47. The datasets of this tree share the
  // buffer because the tests tell objects apart by header address and not by content.
  const std::vector<char> values = [] {
    std::vector<char> bytes(4 * 6 * 2);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
    return bytes;
  }();
  {
    // The writer has a block of its own so that it is destroyed before addAttributeOrderedGroup
    // reopens the same file for writing.
    fixture::H5Writer w(path, format);
    w.group("/entry/data");
    w.dataset("/entry/data/data", fixture::u16(), {4, 6}, values);
    w.dataset("/entry/data/data_000001", fixture::u16(), {4, 6}, values);
    // No other.h5 is written beside these files. Resolution has to stop at the external link and
    // report the file name and path, without opening the target.
    w.externalLink("/entry/data/data_000002", "other.h5", "/entry/data/data");
    w.group("/entry/instrument/detector");
    w.scalar("/entry/instrument/detector/x_pixel_size", fixture::f64(), 7.5e-5);
    w.softLink("/entry/soft_rel", "data/data");
    w.softLink("/entry/soft_abs", "/entry/data");
    w.softLink("/entry/dangling", "/entry/nothing");
    // A hard link is a second name for the same object header, so the table expects the address of
    // /entry/data/data for it.
    w.hardLink("/entry/hard_data", "/entry/data/data");
    w.externalLink("/entry/ext_group", "other.h5", "/target/group");
    // Forty attributes push the header past its first block. The structure test checks that
    // /entry/data has at least one continuation message, so link lookups there must follow it.
    w.attributes("/entry/data", 40);
    w.group("/entry/many/sub");
    w.dataset("/entry/many/sub/leaf", fixture::u16(), {4, 6}, values);
    // The names all point at one dataset: the group needs thousands of links for a deep index, not
    // thousands of objects.
    for (int i = 0; i < kManyLinks; ++i) w.hardLink("/entry/many/link_" + std::to_string(i), "/entry/data/data");
    // The two names with equal hashes lead to different datasets. A lookup that stops at the first
    // record with a matching hash, without comparing names, would return the wrong address for one
    // of them.
    w.hardLink("/entry/many/" + kCollidingA, "/entry/data/data_000001");
    w.hardLink("/entry/many/" + kCollidingB, "/entry/many/sub/leaf");

    w.group("/plain/sub");
    w.dataset("/plain/sub/value", fixture::u16(), {4, 6}, values);
    w.softLink("/plain/soft_rel", "sub/value");
    w.softLink("/plain/soft_abs", "/plain/sub");

    // Times and a non-default attribute phase change add optional fields to a version 2 header
    // ahead of its messages. A reader that assumes a fixed prefix would start reading messages at
    // the wrong place.
    fixture::H5Writer::GroupOptions flags;
    flags.trackTimes = true;
    flags.trackLinkCreationOrder = true;
    flags.attributePhaseChange = std::make_pair(1000u, 900u);
    w.group("/flagged", flags);
    w.hardLink("/flagged/value", "/plain/sub/value");
    w.attributes("/flagged", 40);

    // Each link names the other, so following them would not end without a limit. libhdf5 accepts
    // a soft link whose target does not exist yet, which is why the first can be written before
    // the second.
    w.softLink("/loop_a", "/loop_b");
    w.softLink("/loop_b", "/loop_a");
  }
  addAttributeOrderedGroup(path, format);
}

// What resolving one path must give. The meaning of the two strings depends on kind, and so does
// the failure type: NotFound stands for std::out_of_range and Refused for std::runtime_error.
struct Expectation {
  enum Kind { Object, External, NotFound, Refused } kind;
  std::string detail;      // NotFound/Refused: message start; External: file name
  std::string objectPath;  // Object: the path libhdf5 looks up (default: the path itself); External: target path
};

struct PathCase {
  std::string path;
  Expectation expect;
};

// An empty argument means that libhdf5 looks up the path exactly as the case spells it. The
// argument is given where the case should land on an object with another name, or where the
// spelling itself is under test, as with "" for the root.
Expectation object(const std::string& libhdf5Path = "") { return {Expectation::Object, "", libhdf5Path}; }
Expectation external(const std::string& file, const std::string& path) { return {Expectation::External, file, path}; }
Expectation notFound(const std::string& message) { return {Expectation::NotFound, message, ""}; }
Expectation refused(const std::string& message) { return {Expectation::Refused, message, ""}; }

// The rows hold for every format. An external link takes the rest of the path with it:
// /entry/data/data_000002/a/b meets the link at its third component, and a/b is appended to the
// stored target, giving /entry/data/data/a/b. A failure names the component that was missing and
// not the link that led there, so /entry/dangling reports "nothing". The colliding names are
// usable here because they are defined earlier in the same source file and so are initialized
// first.
const std::vector<PathCase> kPathCases = {
    {"/", object()},
    {"", object("/")},
    {"/entry", object()},
    {"entry/data/data", object("/entry/data/data")},
    {"//entry///data/data/", object("/entry/data/data")},
    {"/entry/data/data", object()},
    {"/entry/./data/data", object("/entry/data/data")},
    {"/entry/data/.", object("/entry/data")},
    {"/entry/data/data_000001", object()},
    {"/entry/soft_rel", object()},
    {"/entry/soft_abs/data_000001", object()},
    {"/entry/hard_data", object("/entry/data/data")},
    {"/entry/instrument/detector/x_pixel_size", object()},
    {"/entry/many/link_0", object("/entry/data/data")},
    {"/entry/many/link_1777", object("/entry/data/data")},
    {"/entry/many/link_2999", object("/entry/data/data")},
    {"/entry/many/sub/leaf", object()},
    {"/entry/many/" + kCollidingA, object("/entry/data/data_000001")},
    {"/entry/many/" + kCollidingB, object("/entry/many/sub/leaf")},
    {"/plain/sub/value", object()},
    {"/plain/soft_rel", object("/plain/sub/value")},
    {"/plain/soft_abs/value", object("/plain/sub/value")},
    {"/flagged/value", object("/plain/sub/value")},
    {"/ordered/value", object("/plain/sub/value")},
    {"/entry/data/data_000002", external("other.h5", "/entry/data/data")},
    {"/entry/data/data_000002/a/b", external("other.h5", "/entry/data/data/a/b")},
    {"/entry/ext_group/frame", external("other.h5", "/target/group/frame")},
    {"/entry/soft_abs/data_000002", external("other.h5", "/entry/data/data")},
    {"/entry/data/missing", notFound("could not find missing")},
    {"/entry/many/missing", notFound("could not find missing")},
    {"/entry/many/link_3000", notFound("could not find link_3000")},
    {"/nothing/at/all", notFound("could not find nothing")},
    {"/entry/dangling", notFound("could not find nothing")},
    {"/entry/data/data/x", notFound("could not find x")},
    {"/entry/instrument/detector/x_pixel_size/y", notFound("could not find y")},
    {"/plain/sub/value/z", notFound("could not find z")},
    {"/loop_a", refused("more than 64 soft links followed")},
    {"/loop_a/x", refused("more than 64 soft links followed")},
};

// The files are written once for the suite and the tests only read them, so writing thousands of
// links is not repeated for each test. A test that modified a file would disturb the others.
class WrittenTree : public ::testing::TestWithParam<Format> {
 protected:
  static void SetUpTestSuite() {
    directory = std::make_unique<fixture::TempDir>();
    // A static set-up has no test parameter to ask for, so the files of all formats are made here
    // and each test picks its own through fileOf.
    for (Format format : fixture::kAllFormats) writeTree(fileOf(format), format);
  }
  // Released here and not at program exit, so the directory object is gone before static
  // destruction begins.
  static void TearDownTestSuite() { directory.reset(); }
  static std::string fileOf(Format format) { return directory->file(std::string(fixture::formatName(format)) + ".h5"); }

  static std::unique_ptr<fixture::TempDir> directory;
};
std::unique_ptr<fixture::TempDir> WrittenTree::directory;

// Passes only if resolve throws Exception, or a type derived from it, with a message that begins
// with messageStart. The superblock is passed in already built, so an error thrown by its
// constructor would not be caught here.
template <typename Exception>
void expectResolveFails(const H5Superblock& superblock, const std::string& path, const std::string& messageStart) {
  try {
    const ResolvedPath result = superblock.resolve(H5Path(path));
    ADD_FAILURE() << "resolved, header at " << result.objectHeader.address();
  } catch (const Exception& error) {
    // Only the start is compared, so a message may go on with details such as addresses that
    // differ between formats. The full text is printed on a mismatch.
    EXPECT_EQ(std::string(error.what()).substr(0, messageStart.size()), messageStart) << error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "other exception: " << error.what();
  }
}

TEST_P(WrittenTree, ResolvesAsLibhdf5Does) {
  const Format format = GetParam();
  const std::string name = fileOf(format);
  const H5File file(name);
  const H5Superblock superblock(file.extent());
  // The three formats are expected to give superblock versions 0, 2 and 3, so the path table runs
  // through each of these layouts.
  EXPECT_EQ(superblock.version(), format == Format::Earliest ? 0 : format == Format::V108 ? 2 : 3);
  for (const auto& c : kPathCases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    const Expectation::Kind kind = c.expect.kind;
    const std::string& detail = c.expect.detail;
    switch (kind) {
      case Expectation::Object: {
        const ResolvedPath result = superblock.resolve(H5Path(c.path));
        EXPECT_EQ(result.externalFile, nullptr);
        // Equal header addresses mean the same object, whatever name or chain of links led to it.
        EXPECT_EQ(result.objectHeader.address(),
                  libhdf5Address(name, c.expect.objectPath.empty() ? c.path : c.expect.objectPath));
        EXPECT_GT(result.objectHeader.numberOfMessages(), 0);
        break;
      }
      case Expectation::External: {
        const ResolvedPath result = superblock.resolve(H5Path(c.path));
        // Fatal, because the next lines dereference the pointer. It ends the whole test for this
        // format, so later rows are not run after such a failure.
        ASSERT_NE(result.externalFile, nullptr);
        EXPECT_EQ(result.externalFile->fileName, detail);
        EXPECT_EQ(std::string(result.externalFile->path), c.expect.objectPath);
        EXPECT_TRUE(result.externalFile->path.isAbsolute());
        // An external result carries no local object: the header stays empty, and the caller has
        // to continue in the other file.
        EXPECT_TRUE(result.objectHeader.isEmpty());
        EXPECT_EQ(result.objectHeader.numberOfMessages(), 0);
        break;
      }
      // The two failure kinds cannot be mistaken for each other: std::out_of_range derives from
      // std::logic_error and not from std::runtime_error.
      case Expectation::NotFound: expectResolveFails<std::out_of_range>(superblock, c.path, detail); break;
      case Expectation::Refused: expectResolveFails<std::runtime_error>(superblock, c.path, detail); break;
    }
  }
}

// The cases above must exercise what they claim: dense storage with a deep name index and
// a heap with indirect blocks, converted groups, the header variants.
TEST_P(WrittenTree, FixtureHasTheIntendedStructure) {
  const Format format = GetParam();
  const std::string name = fileOf(format);
  const H5File file(name);
  const H5Superblock superblock(file.extent());
  const ResolvedPath many = superblock.resolve(H5Path("/entry/many"));
  // Stays empty when the group's header has no link info message, which is the expected state of
  // /entry/many in the earliest format.
  std::optional<H5LinkInfoMsg> info;
  bool symbolTable = false;
  for (int i = 0; i < many.objectHeader.numberOfMessages(); ++i) {
    const auto message = many.objectHeader.headerMessage(i);
    if (message.type == H5ObjectHeader::kLinkInfoType) info.emplace(message.object);
    symbolTable |= message.type == H5ObjectHeader::kSymbolTableType;
  }
  if (format == Format::Earliest) {
    ASSERT_TRUE(symbolTable);
    // /entry received an external link: its links moved into its header, while the root's
    // symbol table entry for it still caches a (stale) symbol table.
    const H5SymbolTableEntry root(file.extent(), 56);
    // The lookup goes straight to the root's B-tree and heap, not through resolve, because the
    // entry itself is wanted here: its cache type is compared with what the object header says.
    const H5SymbolTableEntry entry = H5SymbolTableEntry::findInSymbolTable(file.extent(), root.getAddressOfBTree(),
                                                                           root.getAddressOfHeap(), "entry");
    EXPECT_EQ(entry.cacheType(), H5SymbolTableEntry::kGroupCached);
    // The header must hold link info and no symbol table message. Together with the stale cache
    // this shows that a resolver trusting the cached addresses would miss the links now kept in
    // the header.
    bool linkInfo = false, table = false;
    for (int i = 0; i < entry.objectHeader().numberOfMessages(); ++i) {
      linkInfo |= entry.objectHeader().headerMessage(i).type == H5ObjectHeader::kLinkInfoType;
      table |= entry.objectHeader().headerMessage(i).type == H5ObjectHeader::kSymbolTableType;
    }
    EXPECT_TRUE(linkInfo);
    EXPECT_FALSE(table);
    for (int i = 0; i < many.objectHeader.numberOfMessages(); ++i) {
      const auto message = many.objectHeader.headerMessage(i);
      if (message.type == H5ObjectHeader::kSymbolTableType) {
        // Leaves have level 0, so a root of level 1 or more forces the lookup to choose a child
        // before it reaches a symbol table node.
        EXPECT_GE(H5BLinkNode(file.extent(), H5SymbolTableMsg(message.object).getAddressOfBTree()).nodeLevel(), 1)
            << "a symbol table B-tree with internal nodes";
      }
    }
  } else {
    // Fatal, because info is dereferenced on the next line.
    ASSERT_TRUE(info);
    const H5BTreeVersion2 tree(file.extent(), info->getBTreeAddress());
    // A depth of 0 would mean that the root is itself a leaf, and the search through internal
    // nodes would go untested.
    EXPECT_GE(tree.depth(), 1u);
    // 3000 numbered links, the group sub and the two colliding names make 3003 records.
    EXPECT_EQ(tree.getNumberOfRecords(), kManyLinks + 3u);
    EXPECT_EQ(JenkinsLookup3Checksum(kCollidingA, 0), JenkinsLookup3Checksum(kCollidingB, 0));
  }
  const ResolvedPath flagged = superblock.resolve(H5Path("/flagged"));
  const ResolvedPath ordered = superblock.resolve(H5Path("/ordered"));
  const ResolvedPath data = superblock.resolve(H5Path("/entry/data"));
  if (format != Format::Earliest) {
    // The flags byte read next exists only in a version 2 header, where it follows the 4-byte
    // signature and the version byte. Hence the fatal check first, and the exclusion of the
    // earliest format.
    ASSERT_EQ(flagged.objectHeader.version(), 2);
    // Two bits are tested at once, 0x10 for the stored phase change and 0x20 for the stored times.
    // Comparing with the full mask requires both, where a test for non-zero would accept one.
    EXPECT_EQ(flagged.objectHeader.readIntegerAt(5, 1) & 0x30, 0x30u) << "times and attribute phase change stored";
  }
  ASSERT_EQ(ordered.objectHeader.version(), 2);
  // A version 2 message header has 1 byte of type, 2 of size and 1 of flags. The creation order
  // adds 2, which makes the 6 bytes.
  EXPECT_EQ(ordered.objectHeader.readIntegerAt(5, 1) & 0x04, 0x04u) << "6-byte message headers";
  uint64_t continuations = 0;
  for (int i = 0; i < data.objectHeader.numberOfMessages(); ++i)
    continuations += data.objectHeader.headerMessage(i).type == H5ObjectHeader::kContinuationType;
  EXPECT_GE(continuations, 1u) << "a header with continuation blocks on the way";
}

// The one link lookup, in each way a group stores its links: a symbol table (/plain in the
// earliest format), compact link messages (/entry/data) and dense storage (/entry/many in
// the later formats).
TEST_P(WrittenTree, FindsLinksWhereverTheGroupKeepsThem) {
  const std::string name = fileOf(GetParam());
  const H5File file(name);
  const H5Superblock superblock(file.extent());
  struct Case {
    std::string group, link;
    std::optional<LinkKind> kind;  // empty: not found
    std::string target;            // hard: the path libhdf5 finds; soft: the value; external: FILE:PATH
  };
  // The names include near misses: data_00000 is a prefix of data_000001 and must not match it,
  // and link_3000 comes just after the last numbered link. Soft and external links are expected
  // with their stored values.
  const std::vector<Case> cases = {
      {"/plain", "sub", LinkKind::Hard, "/plain/sub"},
      {"/plain", "soft_rel", LinkKind::Soft, "sub/value"},
      {"/plain", "soft_abs", LinkKind::Soft, "/plain/sub"},
      {"/plain", "absent", std::nullopt, ""},
      {"/entry/data", "data_000001", LinkKind::Hard, "/entry/data/data_000001"},
      {"/entry/data", "data_000002", LinkKind::External, "other.h5:/entry/data/data"},
      {"/entry", "dangling", LinkKind::Soft, "/entry/nothing"},
      {"/entry/data", "data_00000", std::nullopt, ""},
      {"/entry/many", "link_2999", LinkKind::Hard, "/entry/data/data"},
      {"/entry/many", kCollidingB, LinkKind::Hard, "/entry/many/sub/leaf"},
      {"/entry/many", "link_3000", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group + " " + c.link);
    // resolve only brings the lookup to the group. findLink then examines that one header and does
    // not follow what it finds, so /entry/dangling is reported as a soft link although resolving
    // it fails.
    const std::optional<GroupLink> link = findLink(superblock.resolve(H5Path(c.group)).objectHeader, c.link);
    // Agreement on presence is checked before anything is dereferenced. Once it holds, an empty
    // link is the expected outcome and the case is done.
    ASSERT_EQ(link.has_value(), c.kind.has_value());
    if (!link) continue;
    EXPECT_EQ(link->kind, *c.kind);
    switch (link->kind) {
      case LinkKind::Hard: EXPECT_EQ(link->target.address(), libhdf5Address(name, c.target)); break;
      case LinkKind::Soft: EXPECT_EQ(link->targetPath, c.target); break;
      // File and path are joined with a colon so that one string in the table covers both. A kind
      // other than external would also arrive here, but the comparison of kinds above has then
      // already failed.
      default: EXPECT_EQ(link->targetFile + ":" + link->targetPath, c.target); break;
    }
  }
}

// The format name becomes part of the test name, for which GoogleTest requires unique names made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllFormats, WrittenTree, ::testing::ValuesIn(fixture::kAllFormats),
                         [](const auto& param) { return std::string(fixture::formatName(param.param)); });

// A superblock with one byte changed.
struct PatchCase {
  std::string name;
  Format format;
  // Counted from the start of the file, which is also the start of the superblock: it follows the
  // 8-byte signature with its version at offset 8.
  uint64_t position;
  uint8_t value;
  std::string refusal;  // empty: still resolves
};

TEST(SuperblockChecks, PatchedFilesAreRefusedOrAccepted) {
  // The flag rows separate the bits at offset 11. In version 3, 0x01 or 0x04 alone is refused,
  // while 0x05, both together, is accepted, as is 0x02. The same 0x05 in version 2 has no effect.
  // The size fields sit at different offsets because version 0 has more fields before them than
  // version 2.
  const std::vector<PatchCase> cases = {
      {"version 1", Format::Earliest, 8, 1, "superblock version 1 not supported."},
      {"version 4", Format::Latest, 8, 4, "superblock version 4 not supported."},
      {"version 3 opened for write access", Format::Latest, 11, 0x01, "file opened for write access"},
      {"version 3 opened for SWMR writing", Format::Latest, 11, 0x04, "file opened for write access"},
      {"version 3 open for SWMR writing (read as a SWMR reader)", Format::Latest, 11, 0x05, ""},
      {"version 3 with flag 0x02", Format::Latest, 11, 0x02, ""},
      {"version 2 ignores its flags", Format::V108, 11, 0x05, ""},
      {"no signature", Format::Latest, 1, 'X', "not an HDF5 file: no HDF5 signature at offset 0"},
      {"4-byte offsets (version 0)", Format::Earliest, 13, 4, "size of offsets 4 and of lengths 8 not supported."},
      {"4-byte lengths (version 2)", Format::V108, 10, 4, "size of offsets 8 and of lengths 4 not supported."},
  };
  fixture::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("patched.h5");
    {
      fixture::H5Writer writer(path, c.format);
      writer.group("/entry/data");
    }
    auto bytes = fixture::readFileBytes(path);
    // Only the copy in memory is changed. The file on disk stays as libhdf5 wrote it, which the
    // truncation check after the loop makes use of.
    bytes[c.position] = static_cast<char>(c.value);
    // Resealed, so that the patched field is what the reader meets (versions 2 and 3: the
    // checksum follows the first 44 bytes).
    if (c.format != Format::Earliest) fixture::sealMetadata(bytes, 0, 44);
    const FileSpan file(bytes.data(), bytes.size());
    // Built outside any try block: the constructor must accept a damaged superblock, and the
    // refusal is expected from resolve. The empty and the truncated file below depend on the same
    // behaviour.
    const H5Superblock superblock(file);
    if (c.refusal.empty()) {
      EXPECT_FALSE(superblock.resolve(H5Path("/entry/data")).objectHeader.isEmpty());
    } else {
      expectResolveFails<std::runtime_error>(superblock, "/entry/data", c.refusal);
    }
  }
  const char empty[] = "";
  expectResolveFails<std::runtime_error>(H5Superblock(FileSpan(empty, 0)), "/", "not an HDF5 file");
  std::vector<char> cut(fixture::readFileBytes(dir.file("patched.h5")));
  // The copy comes from the last row's file, which has a version 2 superblock. Its field at 0x24
  // covers bytes 36 to 43, so cutting at 40 leaves the first half of it and the read must fail
  // there instead of running past the end.
  cut.resize(40);
  expectResolveFails<MalformedFileError>(H5Superblock(FileSpan(cut.data(), cut.size())), "/",
                                         "malformed file: superblock at 0x0: field at +0x24 (8 bytes at offset 0x24)");
}

TEST(ResolutionResult, MovesTakeOverTheirParts) {
  fixture::TempDir dir;
  const std::string path = dir.file("moves.h5");
  {
    fixture::H5Writer writer(path, Format::Latest);
    writer.group("/g");
    writer.externalLink("/x", "far.h5", "/y");
  }
  const H5File file(path);
  const H5Superblock superblock(file.extent());
  // The link /x stores /y, and the remaining z is appended to it. This gives the assignment below
  // a target that already holds an external part.
  ResolvedPath target = superblock.resolve(H5Path("/x/z"));
  ASSERT_NE(target.externalFile, nullptr);
  EXPECT_EQ(std::string(target.externalFile->path), "/y/z");
  ResolvedPath source = superblock.resolve(H5Path("/g"));
  const uint64_t group = source.objectHeader.address();
  // Assigning a local result over an external one must drop the old external part. If it remained,
  // callers that test externalFile would go on to the wrong file.
  target = std::move(source);
  EXPECT_EQ(target.externalFile, nullptr);
  EXPECT_EQ(target.objectHeader.address(), group);
  EXPECT_EQ(source.externalFile, nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
}

// Hand-built symbol tables: the name order, and the counts and loops libhdf5 never writes.
// Heap at 0 (names at fixed offsets of its data segment at 64), B-tree root at 200.
class SymbolTableImage {
 public:
  // The messages expected below print these positions in hexadecimal: the root at 200 is 0xc8, the
  // left leaf at 300 is 0x12c and the right symbol table node at 800 is 0x320. Moving a node means
  // changing those messages too.
  static constexpr uint64_t kHeap = 0, kRoot = 200;
  // Offsets of the names in the heap's data segment.
  static constexpr uint64_t kData = 8, kDataLong = 16, kZeta = 32, kM = 40;

  // A lookup of "m" shows the intended route: it sorts after "data_000001", the upper key of child
  // 0, and before "zeta", so the root leads to the leaf at 400, that leaf to the symbol table node
  // at 800, and there to header 0x3000.
  SymbolTableImage() {
    // The heap header gives a data segment of 64 bytes, a free-list offset of 56 and the segment's
    // address, 64. Name offsets count from that address, so "m" at offset 40 lies at byte 104 of
    // the image.
    image.putBytes(kHeap, "HEAP").put(kHeap + 8, 64, 8).put(kHeap + 16, 56, 8).put(kHeap + 24, 64, 8);
    // The terminator is added by hand because a std::string built from a literal does not include
    // it, and the heap marks the end of a name by its zero byte.
    image.putBytes(64 + kData, std::string("data") + '\0').putBytes(64 + kDataLong, std::string("data_000001") + '\0');
    image.putBytes(64 + kZeta, std::string("zeta") + '\0').putBytes(64 + kM, std::string("m") + '\0');
    // Root (level 1): child 0 up to "data_000001", child 1 up to "zeta".
    node(kRoot, 1, {{0, 300}, {kDataLong, 400}}, kZeta);
    node(300, 0, {{0, 600}}, kDataLong);
    node(400, 0, {{kDataLong, 800}}, kZeta);
    symbols(600, {{kData, 0x1000}, {kDataLong, 0x2000}});
    symbols(800, {{kM, 0x3000}, {kZeta, 0x4000}});
    image.resize(1024);
  }
  // A group node: (key, child) pairs, then the last key.
  void node(uint64_t at, uint8_t level, const std::vector<std::pair<uint64_t, uint64_t>>& pairs, uint64_t lastKey) {
    // Type 0 marks a group node. It is followed by the level, the number of pairs and the two
    // sibling addresses, left undefined. The pairs begin after these 24 bytes.
    image.putBytes(at, "TREE").put(at + 4, 0, 1).put(at + 5, level, 1).put(at + 6, pairs.size(), 2);
    image.put(at + 8, kUndefinedAddress, 8).put(at + 16, kUndefinedAddress, 8);
    uint64_t p = at + 24;
    // Keys and children alternate, with one key more than children. For the root at 200 the keys
    // lie at 224 and 240, the children at 232 and 248, and the last key at 256.
    for (const auto& [key, child] : pairs) {
      image.put(p, key, 8).put(p + 8, child, 8);
      p += 16;
    }
    image.put(p, lastKey, 8);
  }
  void symbols(uint64_t at, const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
    // Entries are 40 bytes long and start 8 bytes into the node. Only the name offset and the
    // header address are set: for the second entry of the node at 600 these are at 648 and 656.
    // Entries must be passed in name order, since this function does not sort them.
    image.putBytes(at, "SNOD").put(at + 4, 1, 1).put(at + 6, entries.size(), 2);
    for (size_t i = 0; i < entries.size(); ++i)
      image.put(at + 8 + 40 * i, entries[i].first, 8).put(at + 16 + 40 * i, entries[i].second, 8);
  }
  uint64_t find(const std::string& name) const {
    return H5SymbolTableEntry::findInSymbolTable(image.file(), kRoot, kHeap, name).objectHeaderAddress();
  }

  // Public so that the damage functions below can overwrite single fields in place.
  fixture::ByteImage image;
};

TEST(SymbolTableLookup, NamesInByteOrderThroughTwoLevels) {
  const SymbolTableImage table;
  // The header addresses serve only as marks. They lie beyond the 1024 bytes of the image, so the
  // lookup has to return them without reading an object there.
  const std::vector<std::pair<std::string, uint64_t>> found = {
      {"data", 0x1000}, {"data_000001", 0x2000}, {"m", 0x3000}, {"zeta", 0x4000}};
  for (const auto& [name, header] : found) EXPECT_EQ(table.find(name), header) << name;
  // Absent between keys (at a leaf's symbol table node), and above every key (at the
  // internal root): both are "Not found", so the resolver looks at the group's header.
  for (const std::string missing : {"dat", "data_0", "b", "zz", ""}) {
    // "data_0" falls between two names of the same node, "b" sorts before "data", and "zz" sorts
    // after "zeta", the root's last key.
    SCOPED_TRACE(missing);
    try {
      table.find(missing);
      ADD_FAILURE() << "found";
    } catch (const std::out_of_range& error) {
      EXPECT_STREQ(error.what(), "Not found");
    }
  }
}

TEST(SymbolTableLookup, MalformedTablesAreRefused) {
  struct Case {
    std::string name;
    std::function<void(SymbolTableImage&)> damage;
    std::string lookup;
    std::string message;
  };
  // The heap rows sit right at the limits. A segment of 64 bytes has offsets 0 to 63, so a name at
  // 64 is the first one outside. With the segment cut to 36 bytes, "zeta" at offset 32 fills bytes
  // 32 to 35 and its terminator falls outside.
  const std::vector<Case> cases =
      {
          {"B-tree node pointing at itself",
           [](SymbolTableImage& t) {
    // A child must be exactly one level below its parent. The root as its own child is level 1
    // where level 0 is due, so the rule also ends loops without a record of visited nodes.
    t.node(SymbolTableImage::kRoot, 1, {{0, SymbolTableImage::kRoot}}, SymbolTableImage::kZeta);
           },
           "data", "malformed file: version-1 B-tree node at 0xc8 has level 1 below a node of level 1"},
          {"child two levels down",
           [](SymbolTableImage& t) {
    // The root now claims level 2, so the leaf at 300 should have level 1 but has level 0.
    // Accepting it would mean that a level of the tree had been skipped.
    t.node(SymbolTableImage::kRoot, 2, {{0, 300}}, SymbolTableImage::kZeta);
           },
           "data", "malformed file: version-1 B-tree node at 0x12c has level 0 below a node of level 2"},
                          {"entries used beyond the file",
                           [](SymbolTableImage& t) {
    // 65535 pairs of 16 bytes need about 1 MB, far more than the 1024-byte image. The extent has
    // to be checked before the keys are read.
    t.image.put(SymbolTableImage::kRoot + 6, 0xffff, 2);
                           },
                           "data", "malformed file: version-1 B-tree node at 0xc8 with its keys and children"},
      {"chunk node type in a group", [](SymbolTableImage& t) { t.image.put(300 + 4, 1, 1); }, "data",
       "malformed file: version-1 B-tree node at 0x12c has type 1 in a group"},
      {"symbols beyond the file", [](SymbolTableImage& t) { t.image.put(800 + 6, 0xffff, 2); }, "zeta",
       "malformed file: symbol table node at 0x320 with 65535 entries"},
      {"name outside the heap's data segment", [](SymbolTableImage& t) { t.image.put(600 + 8, 64, 8); }, "data_000001",
       "malformed file: local heap at 0x0: string at 0x40 outside its data segment of 0x40 bytes"},
      {"name not ended inside the heap", [](SymbolTableImage& t) { t.image.put(0 + 8, 36, 8); }, "zeta",
       "malformed file: local heap at 0x0: string at 0x20 not terminated in its data segment"},
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh image for each case, so that one damage cannot hide or cause the failure of the
    // next.
    SymbolTableImage table;
    c.damage(table);
    try {
      table.find(c.lookup);
      ADD_FAILURE() << "no exception";
    } catch (const MalformedFileError& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message) << error.what();
    }
  }
}

// A link message's type byte patched to a type no resolver knows.
TEST(UnknownLinkTypes, ReportedByEitherResolver) {
  struct Case {
    Format format;
    std::string link;
    uint8_t patchedType;
    std::string message;
  };
  // The reported number is the stored type plus 1000, so 3 becomes 1003 and 65 becomes 1065. In
  // the link message format 64 is the external link; 3 is a reserved value and 65 lies in the
  // user-defined range.
  const std::vector<Case> cases = {
      {Format::Latest, "soft", 3, "link type 1003 not supported."},
      {Format::V108, "soft", 65, "link type 1065 not supported."},
      // In the earliest format the external link turns the root into a link-message group.
      {Format::Earliest, "external", 65, "link type 1065 not supported."},
  };
  fixture::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(fixture::formatName(c.format)) + " " + c.link);
    const std::string path = dir.file("types.h5");
    {
      fixture::H5Writer writer(path, c.format);
      writer.group("/g");
      writer.softLink("/soft", "/g");
      writer.externalLink("/external", "far.h5", "/x");
    }
    auto bytes = fixture::readFileBytes(path);
    {
      const FileSpan file(bytes.data(), bytes.size());
      const ResolvedPath root = H5Superblock(file).resolve(H5Path("/"));
      bool patched = false;
      for (int i = 0; i < root.objectHeader.numberOfMessages(); ++i) {
        const auto message = root.objectHeader.headerMessage(i);
        // The type is tested first, so H5LinkMsg interprets only messages that really are links.
        // The name then picks the one link to patch.
        if (message.type != H5ObjectHeader::kLinkType || H5LinkMsg(message.object).linkName() != c.link) continue;
        // Flag 0x08 says that the optional type byte is present right after the version and flags
        // bytes. Without it, offset 2 would belong to another field and the patch would damage
        // something else.
        ASSERT_TRUE(message.object.readIntegerAt(1, 1) & 0x08) << "the link stores its type";
        // The message's address is its position in the file and therefore also an index into
        // bytes. Adding 2 skips the version and the flags.
        bytes[message.object.address() + 2] = static_cast<char>(c.patchedType);
        patched = true;
      }
      // Without this check an unpatched file would go on to the resolver, and the failure reported
      // there would point away from the real cause.
      ASSERT_TRUE(patched) << "no link message to patch";
      // Resealed, so that the link type is what the resolvers meet.
      if (root.objectHeader.version() == 2) fixture::sealObjectHeader(bytes, root.objectHeader.address());
    }
    const FileSpan file(bytes.data(), bytes.size());
    expectResolveFails<std::runtime_error>(H5Superblock(file), "/" + c.link, c.message);
    // The lookup itself reports the link (the tool lists it); only resolving refuses it.
    const std::optional<GroupLink> found = findLink(H5Superblock(file).resolve(H5Path("/")).objectHeader, c.link);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->kind, LinkKind::UserDefined);
    EXPECT_EQ(found->linkType, H5LinkMsg::kUnknownLinkTypeBase + c.patchedType);
    // The unknown type must affect only its own link: a neighbour in the same group still
    // resolves.
    EXPECT_FALSE(H5Superblock(file).resolve(H5Path("/g")).objectHeader.isEmpty()) << "other links still resolve";
  }
}

// The corpus of files written by other software: every dataset and group path listed in
// the expected results resolves (following external links to files beside it), and files
// outside the supported formats are refused with a runtime error, never a crash.
struct Found {
  LocatedObject located;
  std::string file;  // the file that holds the object
  H5Path path;       // the path that names it there
};

// Resolves path in file with the reader's locator, following external links to files beside it.
Found locateInCorpus(const std::string& file, const std::string& path) {
  LocatedObject located = ObjectLocator().locate(H5File(file), path);
  // Read before the move on the next line, after which located no longer holds its hops.
  const bool linked = !located.hops.empty();
  Found found{std::move(located), file, H5Path(path)};
  if (linked) {
    // The last hop describes where the chain of external links ended, so file and path are
    // replaced together. A path from one file combined with another file's name would point at an
    // unrelated object.
    found.file = found.located.hops.back().openedAs;
    found.path = found.located.hops.back().path;
  }
  return found;
}

bool inScope(const nlohmann::json& expected) {
  // Read as a double and then truncated, so 2 and 2.0 in the expected results mean the same
  // version.
  const int version = static_cast<int>(expected.at("superblock_version").get<double>());
  // The key may be absent or hold something other than a boolean. Either counts as not set, and
  // the file stays in scope.
  const bool writeFlags = expected.contains("write_access_flags_set") &&
                          expected.at("write_access_flags_set").is_boolean() &&
                          expected.at("write_access_flags_set").get<bool>();
  return (version == 0 || version == 2 || version == 3) && !writeFlags;
}

TEST(RealFiles, EveryListedPathResolves) {
  namespace fs = std::filesystem;
  // The corpus is optional. Where it is not available the test is skipped, not failed.
  ZORBEL_SKIP_WITHOUT_REALFILES();
  const fs::path root = fixture::realFilesDir();
  std::vector<fs::path> jsons;
  for (const auto& entry : fs::recursive_directory_iterator(root / "expected"))
    if (entry.path().extension() == ".json") jsons.push_back(entry.path());
  // Directory iteration has no defined order. Sorting keeps the printed refusals and the traces
  // the same from run to run.
  std::sort(jsons.begin(), jsons.end());
  ASSERT_FALSE(jsons.empty());
  int resolved = 0, refused = 0, links = 0;
  std::set<std::string> refusals;
  for (const auto& json : jsons) {
    const auto expected = nlohmann::json::parse(std::ifstream(json));
    const std::string file = (root / expected.at("file").get<std::string>()).string();
    SCOPED_TRACE(expected.at("file").get<std::string>());
    const bool supported = inScope(expected);
    std::vector<std::pair<std::string, int>> paths;  // path, object header version
    for (const char* list : {"groups", "datasets"}) {
      if (!expected.contains(list)) continue;
      for (const auto& item : expected.at(list))
        paths.emplace_back(item.at("path").get<std::string>(),
                           item.contains("object_header_version") && !item.at("object_header_version").is_null()
                               ? static_cast<int>(item.at("object_header_version").get<double>())
                               : 0);
    }
    for (const auto& [path, headerVersion] : paths) {
      SCOPED_TRACE(path);
      try {
        const Found found = locateInCorpus(file, path);
        const H5ObjectHeader& header = found.located.header;
        // Both directions are checked: a file in scope must resolve, and one out of scope must
        // not. The matching check for refusals is in the handler for std::runtime_error below.
        EXPECT_TRUE(supported) << "a file outside the supported formats resolved";
        EXPECT_GT(header.numberOfMessages(), 0);
        // 0 stands for a header version that the expected results do not give, so there is nothing
        // to compare.
        if (headerVersion != 0) {
          EXPECT_EQ(header.version(), headerVersion);
        }
        ++resolved;
      } catch (const std::out_of_range& error) {
        ADD_FAILURE() << "not found: " << error.what();
      } catch (const std::runtime_error& error) {
        EXPECT_FALSE(supported) << "refused: " << error.what();
        // insert reports true only for the first refusal of a file, so its reason is printed once
        // however many paths the file lists.
        if (refusals.insert(expected.at("file").get<std::string>()).second)
          std::printf("refused %s: %s\n", expected.at("file").get<std::string>().c_str(), error.what());
        ++refused;
      }
    }
    if (!supported || !expected.contains("links")) continue;
    // Links, in the file that holds them (the corpus lists links reached through external
    // links too): external links resolve to their stored target without opening it,
    // user-defined links are refused as unknown types, dangling soft links are not found.
    for (const auto& link : expected.at("links")) {
      const std::string path = link.at("path").get<std::string>();
      const std::string kind = link.at("kind").get<std::string>();
      SCOPED_TRACE(path + " (" + kind + ")");
      const H5Path full(path);
      // The root is not reached through a link, and it has no last component to split off below.
      if (full.empty()) continue;
      std::string holder = file;
      H5Path inHolder = full;
      if (full.size() > 1) {
        H5Path parent;
        // Collects every component but the last. For /a/b/c the parent is a/b; it is located
        // first, possibly in another file, and c is then appended to the path the group has there.
        for (auto component = full.begin(); component + 1 != full.end(); ++component)
          parent = parent + H5Path(*component);
        try {
          const Found group = locateInCorpus(file, "/" + std::string(parent));
          holder = group.file;
          inHolder = group.path + H5Path(*(full.end() - 1));
        } catch (const std::exception& error) {
          continue;  // the link's group lies in a file outside the corpus or behind a dangling link
        }
      }
      // The link is resolved from the superblock of the file that holds it and not with the
      // locator, which would follow an external link and open its target.
      const H5File mapped(holder);
      const H5Superblock superblock(mapped.extent());
      if (kind == "external") {
        const ResolvedPath result = superblock.resolve(inHolder);
        ASSERT_NE(result.externalFile, nullptr);
        EXPECT_EQ(result.externalFile->fileName, link.at("file").get<std::string>());
        // The expected target is passed through H5Path as well, so both sides are compared in the
        // form that H5Path gives them and not as spelled in the JSON.
        EXPECT_EQ(std::string(result.externalFile->path), std::string(H5Path(link.at("target").get<std::string>())));
        ++links;
      } else if (kind == "user-defined") {
        try {
          superblock.resolve(inHolder);
          ADD_FAILURE() << "a user-defined link resolved";
        } catch (const std::out_of_range& error) {
          // std::out_of_range has its own handler because a user-defined link exists: reporting it
          // as not found would be a wrong answer, not a refusal.
          ADD_FAILURE() << error.what();
        } catch (const std::runtime_error& error) {
          // Matches the reported types from 1000 upwards by their first digit, because the corpus
          // may contain different user-defined types.
          EXPECT_NE(std::string(error.what()).find("link type 1"), std::string::npos) << error.what();
        }
        ++links;
      } else if (kind == "soft" && link.contains("resolves") && !link.at("resolves").get<bool>()) {
        EXPECT_THROW(superblock.resolve(inHolder), std::out_of_range);
        ++links;
      }
    }
  }
  std::printf("real files: %d paths resolved, %d refused, %d links checked, %zu files\n", resolved, refused, links,
              jsons.size());
  // Catches a run in which the expected results were found but no path in them resolved, for
  // example because they list no groups or datasets.
  EXPECT_GT(resolved, 0);
}

}  // namespace
