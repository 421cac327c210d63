// The object locator: external links followed across files, each name taken relative to the
// directory of the file that holds the link, the hops it records, the bound of 32 links, and
// what a missing file or name gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "h5/file/H5File.h"
#include "h5/header/H5DataspaceMsg.h"
#include "h5/names/ObjectLocator.h"
#include "support/H5Writer.h"
#include "support/TestBytes.h"

namespace {

using fixture::Format;

// Files linked to each other, all below one temporary directory:
//   sub/master.h5        links of every kind of name
//   sub/data.h5          /d (3 x 4) and /g/inner (2 x 5)
//   sub/deeper/b.h5      /to_c -> c.h5 (that is sub/deeper/c.h5, not sub/c.h5)
//   sub/deeper/c.h5      /d (7 x 1)
//   chain_0 ... chain_33 /next -> the next file's /next; chain_33 holds the dataset /next
struct LinkedFiles {
  // 34 files make 33 links. Starting at chain_0 goes one past the bound of 32, and starting at
  // chain_1 meets it exactly.
  static constexpr int kChainFiles = 34;

  // Each writer has a scope of its own and is gone before the next file is written. The links are
  // stored as names only, so a file may point to one that does not exist yet.
  LinkedFiles() {
    std::filesystem::create_directories(dir.file("sub/deeper"));
    {
      fixture::H5Writer master(dir.file("sub/master.h5"), Format::Earliest);
      master.externalLink("/rel", "data.h5", "/d");
      master.externalLink("/abs", dir.file("sub/data.h5"), "/d");
      master.externalLink("/group", "data.h5", "/g");
      // This link needs two hops, and the second name resolves only from sub/deeper. There is no
      // sub/c.h5, so taking it from the first file's directory finds nothing.
      master.externalLink("/down", "deeper/b.h5", "/to_c");
      master.externalLink("/missing", "absent.h5", "/d");
      master.externalLink("/gone", "data.h5", "/nothing");
      // The name resolves to the file itself, so following it never ends by itself.
      master.externalLink("/self", "master.h5", "/self");
    }
    {
      fixture::H5Writer data(dir.file("sub/data.h5"), Format::Latest);
      // The buffer is 3 * 4 elements of two bytes, 24 in all. Every dataset here has its own
      // shape, because the tests recognise the object they reached by its dimensions.
      data.dataset("/d", fixture::u16(), {3, 4}, std::vector<char>(24));
      data.group("/g");
      data.dataset("/g/inner", fixture::u16(), {2, 5}, std::vector<char>(20));
    }
    {
      fixture::H5Writer b(dir.file("sub/deeper/b.h5"), Format::V108);
      b.externalLink("/to_c", "c.h5", "/d");
    }
    {
      fixture::H5Writer c(dir.file("sub/deeper/c.h5"), Format::Latest);
      c.dataset("/d", fixture::u16(), {7, 1}, std::vector<char>(14));
    }
    for (int i = 0; i < kChainFiles; ++i) {
      fixture::H5Writer link(chain(i), Format::Latest);
      if (i + 1 < kChainFiles)
        link.externalLink("/next", "chain_" + std::to_string(i + 1) + ".h5", "/next");
      else
        link.dataset("/next", fixture::u16(), {1}, std::vector<char>(2));
    }
  }
  std::string chain(int i) const { return dir.file("chain_" + std::to_string(i) + ".h5"); }

  // Members are initialised before the constructor body runs, so the directory exists when the
  // first path is asked for.
  fixture::TempDir dir;
};

// The first dataspace message decides. A header without one, such as a group's, gives an empty
// vector, which matches none of the expected shapes.
std::vector<uint64_t> dimensionsOf(const H5ObjectHeader& header) {
  for (int i = 0; i < header.numberOfMessages(); ++i)
    if (header.headerMessage(i).type == H5ObjectHeader::kDataspaceType)
      return H5DataspaceMsg(header.headerMessage(i).object).dimensions();
  return {};
}

TEST(ObjectLocator, FollowsExternalLinksFromTheHoldersDirectory) {
  const LinkedFiles files;
  const std::string sub = files.dir.file("sub");
  // fileName is the name as the link stores it, openedAs the path after resolving it, and path
  // what is looked up in that file.
  struct Hop {
    std::string fileName, openedAs, path;
  };
  struct Case {
    std::string name;
    std::string start;  // the file opened first
    std::string path;
    std::vector<Hop> hops;
    std::vector<uint64_t> dims;  // of the dataset found
  };
  std::vector<Hop> chain;
  // The start file chain_1 is no hop, so the list begins at chain_2 and ends at chain_33, which
  // makes 32 hops.
  for (int i = 2; i < LinkedFiles::kChainFiles; ++i)
    chain.push_back({"chain_" + std::to_string(i) + ".h5", files.chain(i), "/next"});
  const std::vector<Case> cases = {
      {"no link: the object in the first file", sub + "/data.h5", "/g/inner", {}, {2, 5}},
      {"relative name", sub + "/master.h5", "/rel", {{"data.h5", sub + "/data.h5", "/d"}}, {3, 4}},
      {"absolute name", sub + "/master.h5", "/abs", {{sub + "/data.h5", sub + "/data.h5", "/d"}}, {3, 4}},
      {"the path goes on below the link's target",
       sub + "/master.h5",
       "/group/inner",
       {{"data.h5", sub + "/data.h5", "/g/inner"}},
       {2, 5}},
      {"the second name relative to the second file's directory",
       sub + "/master.h5",
       "/down",
       {{"deeper/b.h5", sub + "/deeper/b.h5", "/to_c"}, {"c.h5", sub + "/deeper/c.h5", "/d"}},
       {7, 1}},
      {"32 links, the bound itself", files.chain(1), "/next", chain, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opened;
    // The opener records each name it gets. The start file is handed over already open and must
    // not appear in the record.
    const ObjectLocator locator([&](const std::string& name) {
      opened.push_back(name);
      return H5File(name);
    });
    const LocatedObject located = locator.locate(H5File(c.start), c.path);
    EXPECT_EQ(dimensionsOf(located.header), c.dims);
    // The sizes are asserted because the loop below indexes all three vectors by the same i.
    ASSERT_EQ(located.hops.size(), c.hops.size());
    ASSERT_EQ(opened.size(), c.hops.size()) << "every linked file is opened by the given opener";
    for (size_t i = 0; i < c.hops.size(); ++i) {
      SCOPED_TRACE("hop " + std::to_string(i));
      EXPECT_EQ(located.hops[i].fileName, c.hops[i].fileName);
      EXPECT_EQ(located.hops[i].openedAs, c.hops[i].openedAs);
      EXPECT_EQ(opened[i], located.hops[i].openedAs);
      EXPECT_EQ(std::string(located.hops[i].path), c.hops[i].path);
    }
  }
}

TEST(ObjectLocator, RefusesCyclesMissingFilesAndMissingNames) {
  const LinkedFiles files;
  const std::string master = files.dir.file("sub/master.h5");
  // Refuses missing files before mapping them, as the tool does.
  const ObjectLocator locator([](const std::string& name) {
    // Throwing std::out_of_range here lets the test see that the opener's own exception passes
    // through locate unchanged.
    if (!std::filesystem::exists(name))
      throw std::out_of_range("no file " + std::filesystem::path(name).filename().string());
    return H5File(name);
  });
  struct Case {
    std::string name;
    std::string start;
    std::string path;
    bool notFound;  // std::out_of_range, else std::runtime_error
    std::string message;
  };
  // A cycle is not recognised as such: it runs into the same bound as a long chain, and the error
  // names the path asked for first. In "could not find nothing" the last word is the name of the
  // missing object.
  const std::vector<Case> cases = {
      {"33 links, one past the bound", files.chain(0), "/next", false,
       "more than 32 external links followed from /next"},
      {"a file linking to itself", master, "/self", false, "more than 32 external links followed from /self"},
      {"the linked file is missing", master, "/missing", true, "no file absent.h5"},
      {"the target path is missing in the linked file", master, "/gone", true, "could not find nothing"},
      {"a name below an external link's target is missing", master, "/group/absent", true, "could not find absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The start file is opened outside the checked call, so a failure to open it cannot pass for
    // the expected refusal.
    const H5File start(c.start);
    // std::out_of_range is a logic_error and not a runtime_error, so neither branch accepts the
    // other kind.
    if (c.notFound)
      expectThrowWith<std::out_of_range>([&] { locator.locate(start, c.path); }, c.message);
    else
      expectThrowWith<std::runtime_error>([&] { locator.locate(start, c.path); }, c.message);
  }
}

}  // namespace
