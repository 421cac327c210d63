// The entry points' shared conventions and the open/closed lifecycle, through the
// module loaded as the host loads it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/H5Writer.h"
#include "support/HostModule.h"

namespace {

// The module is loaded on the first call and then shared by the tests of this program, so a file
// left open by one would still be open in the next.
const host::HostModule& module() {
  static host::HostModule loaded;
  return loaded;
}

// Used after successful and failed calls alike, since info is filled in both.
void expectInfo(const int32_t info[5]) {
  const int32_t expected[5] = {1, 0, 5, 3, -1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(info[i], expected[i]) << "info slot " << i;
}

// Gives each test three small files and a module with nothing open. TearDown runs before the
// members are destroyed, so the module has let go of its file by the time dir goes.
class PluginLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    module().close();
    someFile = dir.file("not_hdf5.bin");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test opens it.
    std::ofstream(someFile) << "not an HDF5 file, but it can be mapped";
    otherFile = dir.file("other.bin");
    std::ofstream(otherFile) << "another mappable file";
    emptyFile = dir.file("empty.bin");
    // The braces matter: with parentheses this would declare a local stream named emptyFile and
    // create no file.
    std::ofstream{emptyFile};
  }
  void TearDown() override { module().close(); }

  fixture::TempDir dir;
  std::string someFile, otherFile, emptyFile;
};

TEST_F(PluginLifecycle, OpenWritesBannerInfoAndSucceedsForAnyMappableFile) {
  // 7 differs from every expected entry, so a slot that open failed to write would show up.
  int32_t info[5] = {7, 7, 7, 7, 7};
  host::OutputCapture capture;
  EXPECT_EQ(module().open(someFile, info), 0);
  EXPECT_EQ(capture.out(), "This is zorbel 1.3.1\n");
  EXPECT_EQ(capture.err(), "");
  expectInfo(info);
}

TEST_F(PluginLifecycle, SecondOpenIsRefusedAndTheFirstFileStaysOpen) {
  ASSERT_EQ(module().open(someFile), 0);
  int32_t info[5] = {};
  host::OutputCapture capture;
  // Even a refused open prints the banner and fills info, as the checks below require.
  EXPECT_EQ(module().open(otherFile, info), -4);
  EXPECT_EQ(capture.out(), "This is zorbel 1.3.1\n");
  EXPECT_EQ(capture.err(), "ZORBEL ERROR: CAN ONLY OPEN ONE FILE AT A TIME \n");
  expectInfo(info);
  // Still open: the header call gets past the open-file check and fails on the content.
  host::OutputCapture headerCapture;
  const host::Header header = module().header();
  EXPECT_NE(header.error, 0);
  EXPECT_EQ(headerCapture.err().find("NO FILE HAS BEEN OPENED YET"), std::string::npos);
}

TEST_F(PluginLifecycle, FailedOpensPrintTheReasonThenTheNameAndLeaveThePoolEmpty) {
  struct Case {
    std::string name;
    std::string file;
    std::string reasonLine;
  };
  // The two cases fail at different steps: the missing file cannot be opened, while the empty one
  // opens but has no bytes to map.
  const Case cases[] = {
      {"missing file", dir.file("missing.h5"), "ZORBEL ERROR: OPENING FILE RETURNED ERROR CODE: 2\n"},
      {"empty file", emptyFile, "ZORBEL ERROR: MAPPING FILE RETURNED ERROR CODE: 22\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t info[5] = {};
    host::OutputCapture capture;
    EXPECT_EQ(module().open(c.file, info), -4);
    EXPECT_EQ(capture.err(), c.reasonLine + "ZORBEL ERROR: CANNOT OPEN " + c.file + "\n");
    EXPECT_EQ(capture.out(), "This is zorbel 1.3.1\n");
    expectInfo(info);
    // The pool is empty: a following open of an existing file succeeds.
    EXPECT_EQ(module().open(someFile), 0);
    module().close();
  }
}

TEST_F(PluginLifecycle, CallsWithNoFileOpenFailWithMinusTwo) {
  host::OutputCapture capture;
  module().close();  // closing with nothing open does nothing and prints nothing
  const host::Header header = module().header();
  // Four elements are enough because the call must fail before it stores a pixel; 123 is a marker
  // that has to survive.
  std::vector<int32_t> pixels(4, 123);
  int32_t info[5] = {};
  const int32_t frameError = module().frame(1, pixels, info);
  const std::string err = capture.err();
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(header.error, -2);
  EXPECT_EQ(frameError, -2);
  EXPECT_EQ(err, "ZORBEL ERROR: NO FILE HAS BEEN OPENED YET\nZORBEL ERROR: NO FILE HAS BEEN OPENED YET\n");
  expectInfo(header.info);
  expectInfo(info);
  EXPECT_EQ(header.nx, -7) << "outputs are untouched on failure";
  EXPECT_EQ(pixels, std::vector<int32_t>(4, 123));
}

TEST_F(PluginLifecycle, CloseThenOpenAnotherFileReleasesTheFirstMapping) {
  // Linux lists each mapping on a line of /proc/self/maps that ends with the file's path, so the
  // end of the line is compared. The length check comes first because size() is unsigned and the
  // subtraction would wrap on a shorter line.
  auto mapped = [](const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
    return false;
  };
  ASSERT_EQ(module().open(someFile), 0);
  EXPECT_TRUE(mapped(someFile));
  module().close();
  // Checked before the next open, so it is close itself that must release the mapping.
  EXPECT_FALSE(mapped(someFile));
  ASSERT_EQ(module().open(otherFile), 0);
  EXPECT_TRUE(mapped(otherFile));
  EXPECT_FALSE(mapped(someFile));
}

TEST_F(PluginLifecycle, NonHdf5FileFailsOnlyAtTheHeaderWithACleanFlag) {
  ASSERT_EQ(module().open(someFile), 0);
  host::OutputCapture capture;
  const host::Header header = module().header();
  const std::string err = capture.err();
  EXPECT_EQ(header.error, -4);
  // The text ends in a newline, so the search starts one character before it and finds the end of
  // the line before the last. For "a\nb\n" it starts at 2 and finds 1, so the last line begins at
  // 2. With a single line nothing is found and the comparison starts at 0.
  const size_t lastLine = err.rfind('\n', err.size() - 2);
  EXPECT_EQ(err.compare(lastLine == std::string::npos ? 0 : lastLine + 1, 14, "ZORBEL ERROR: "), 0) << err;
  EXPECT_EQ(header.nx, -7);
}

}  // namespace
