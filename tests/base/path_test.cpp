/*
 * Checks the path functions on plain strings. No test creates a file, so the expected results
 * follow from the text of the paths alone.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace lumadora::base {
namespace {

TEST(PathTest, CleanLikeGo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"./", "."},
      {"a/b/../c/./d/", "a/c/d"},
      {"/Volumes/Media/..", "/Volumes"},
  };
  // A ".." removes the name before it: in a/../.. the first takes away a and the second, with
  // nothing left to remove, stays. Directly after the root it is dropped instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(PathTest, BaseAndDir) {
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("file.mkv"), "file.mkv");
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(Dir("/c"), "/");
  EXPECT_EQ(JoinPath("/a", "../b"), "/b");
  EXPECT_EQ(JoinPath("", "x"), "x");
}

TEST(PathTest, RelAndWithin) {
  bool ok = false;
  EXPECT_EQ(RelPath("/a/b", "/a/b/c/d", &ok), "c/d");
  EXPECT_TRUE(ok);
  EXPECT_EQ(RelPath("/a/b", "/a/x", &ok), "../x");
  EXPECT_TRUE(ok);
  RelPath("/a", "b", &ok);
  EXPECT_FALSE(ok);

  EXPECT_TRUE(IsWithin("/srv/media", "/srv/media"));
  EXPECT_TRUE(IsWithin("/srv/media", "/srv/media/a/b"));
  // Comparing text alone would accept media2, which starts with the same characters; the match has
  // to end at a slash.
  EXPECT_FALSE(IsWithin("/srv/media", "/srv/media2/a"));
  EXPECT_FALSE(IsWithin("/srv/media", "/srv/media/../secret"));
  EXPECT_TRUE(IsWithin("/", "/etc"));
}

}  // namespace
}  // namespace lumadora::base
