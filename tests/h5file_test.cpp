// The mapped file: failures with their lines, the directory of a name, shared mappings.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "h5/file/H5File.h"
#include "support/H5Writer.h"
#include "support/HostModule.h"

namespace {

// Exercises H5File against real files in a temporary directory. Failed opens must both print one
// line to the error stream and throw std::out_of_range. directoryOf is checked on plain strings
// first, then through an opened file's fileDir, and copied handles must keep the mapping alive.
TEST(H5File, FailuresPrintTheSystemErrorAndThrowOutOfRange) {
  fixture::TempDir dir;
  const std::string empty = dir.file("empty");
  // The temporary creates a zero-length file and closes it at the end of the statement.
  // Parentheses instead of braces would declare a variable called empty.
  std::ofstream{empty};
  struct Case {
    std::string name, file, line, what;
  };
  const Case cases[] = {
      {"missing", dir.file("missing"), "ZORBEL ERROR: OPENING FILE RETURNED ERROR CODE: 2\n", "Cannot open file"},
      {"empty", empty, "ZORBEL ERROR: MAPPING FILE RETURNED ERROR CODE: 22\n", "Cannot map file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::OutputCapture capture;
    try {
      H5File file(c.file);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& error) {
      EXPECT_STREQ(error.what(), c.what.c_str());
    }
    EXPECT_EQ(capture.err(), c.line);
  }
}

TEST(H5File, DirectoryIsTheTextBeforeTheLastSlashOrDot) {
  const std::pair<std::string, std::string> cases[] = {
      {"m.h5", "."},         {"/m.h5", "."},
      {"data/m.h5", "data"}, {"dir/sub/m.h5", "dir/sub"},
      {"a//m.h5", "a/"},     {"/abs/dir/m.h5", "/abs/dir"},
  };
  for (const auto& [name, directory] : cases) EXPECT_EQ(H5File::directoryOf(name), directory) << name;

  fixture::TempDir dir;
  const std::string path = dir.file("m.h5");
  // One byte is written because an empty file cannot be mapped, as the test above shows.
  std::ofstream(path) << "x";
  EXPECT_EQ(H5File(path).fileDir(), dir.path());
}

TEST(H5File, CopiesShareOneMappingThatOutlivesTheFirstHolder) {
  fixture::TempDir dir;
  const std::string path = dir.file("content");
  std::ofstream(path) << "0123456789";
  H5File copy;
  EXPECT_EQ(copy.fileSpan(), nullptr);
  EXPECT_EQ(copy.fileSize(), 0u);
  {
    H5File first(path);
    copy = first;
    EXPECT_EQ(copy.fileSpan(), first.fileSpan());
    EXPECT_EQ(first.fileSize(), 10u);
  }
  // This must be an ASSERT: the next line builds a string from the pointer, which is undefined for
  // null.
  ASSERT_NE(copy.fileSpan(), nullptr);
  EXPECT_EQ(std::string(copy.fileSpan(), copy.fileSize()), "0123456789");
  EXPECT_EQ(copy.extent().length(), 10u);
}

}  // namespace
