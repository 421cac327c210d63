// Object paths: splitting, sub-paths, joining and conversion back to text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h5/names/H5Path.h"

namespace {

// Checks H5Path by its components, its absolute flag and its text form. Conversion back is a
// normal form, not the original text: repeated and trailing slashes vanish, while "." and ".."
// stay as ordinary components.
std::vector<std::string> componentsOf(const H5Path& path) { return {path.begin(), path.end()}; }

TEST(H5Path, SplitsAndConvertsBack) {
  struct Case {
    std::string text;
    std::vector<std::string> components;
    bool absolute;
    std::string converted;
  };
  const Case cases[] = {
      {"", {}, false, ""},
      {"/", {}, true, "/"},
      {"/entry/data/data", {"entry", "data", "data"}, true, "/entry/data/data"},
      {"entry//data/", {"entry", "data"}, false, "entry/data"},
      {"//entry///data/", {"entry", "data"}, true, "/entry/data"},
      {"/a b/./../c.d", {"a b", ".", "..", "c.d"}, true, "/a b/./../c.d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    const H5Path path(c.text);
    EXPECT_EQ(componentsOf(path), c.components);
    EXPECT_EQ(path.isAbsolute(), c.absolute);
    EXPECT_EQ(static_cast<std::string>(path), c.converted);
  }
}

TEST(H5Path, SubPathsAreRelativeAndJoinsKeepTheLeftFlag) {
  const H5Path abc("/a/b/c");
  const H5Path rest(abc, abc.begin() + 1);
  EXPECT_EQ(static_cast<std::string>(rest), "b/c");
  EXPECT_FALSE(rest.isAbsolute());
  // Starting at end() gives no components and a relative path, unlike "/", which has no components
  // either but is absolute.
  const H5Path none(abc, abc.end());
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.isAbsolute());

  // The right side's leading slash is dropped, so "x/y" + "/a/b" stays relative, and an empty side
  // adds no separator.
  const struct {
    std::string left, right, joined;
  } joins[] = {{"x/y", "/a/b", "x/y/a/b"}, {"/x", "a", "/x/a"}, {"/", "", "/"}, {"", "a/b", "a/b"}};
  for (const auto& j : joins) {
    SCOPED_TRACE(j.left + " + " + j.right);
    EXPECT_EQ(static_cast<std::string>(H5Path(j.left) + H5Path(j.right)), j.joined);
  }
}

}  // namespace
