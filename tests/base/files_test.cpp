/*
 * Checks the file helpers against the real file system. Tests that need files build them in a
 * temporary directory of their own, then compare what stat or a read reports with what the call
 * should have done. Except for a plainly missing path, failures are provoked by putting an object
 * of the wrong type in the way, because permission bits would not stop a run as root. The errno in
 * the returned error tells which step failed.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/path.h"
#include "testutil/testutil.h"

namespace lumadora::base {
namespace {

TEST(FilesTest, AtomicWriteReplacesAndSetsMode) {
  testutil::TempDir dir;
  std::string path = dir.Join("config.json");
  testutil::WriteText(path, "old", 0644);
  // The file starts as 0644, so 0600 afterwards must come from the write and not from the old
  // file.
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600).ok());
  EXPECT_EQ(ReadFile(path).value(), "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST(FilesTest, FailedWriteLeavesTheFile) {
  testutil::TempDir dir;
  std::string path = dir.Join("config.json");
  testutil::WriteText(path, "old");
  // A directory where the temporary file should go fails for root too.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
  // The failure comes when the temporary file is opened, before the target is touched, so the old
  // text must survive.
  Error err = WriteFileAtomic(path, "new", 0600);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.Errno(), EISDIR);
  EXPECT_EQ(ReadFile(path).value(), "old");
}

TEST(FilesTest, FailedRenameLeavesNoTemporaryFile) {
  testutil::TempDir dir;
  // A directory that is not empty cannot be replaced by a file, for root too.
  std::string path = dir.Join("taken");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  testutil::WriteText(dir.Join("taken/inside"), "x");
  // Here the temporary file can be written and the failure comes from the rename, so the call has
  // to remove that file itself before it returns.
  Error err = WriteFileAtomic(path, "new", 0600);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.Errno(), EISDIR);
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST(FilesTest, IsDirFollowsLinksAndRefusesNul) {
  testutil::TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("d").c_str(), 0755), 0);
  testutil::WriteText(dir.Join("f"), "x");
  ASSERT_EQ(symlink(dir.Join("d").c_str(), dir.Join("link").c_str()), 0);
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {dir.Join("d"), true},
      {dir.Join("link"), true},
      {dir.Join("f"), false},
      {dir.Join("missing"), false},
      // Only the part before the NUL, a directory, would reach the system call.
      {dir.Join("d") + std::string(1, '\0') + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsDir(c.path), c.want);
  }
}

TEST(FilesTest, ReadMissingIsENOENT) {
  auto r = ReadFile("/nonexistent/lumadora/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), ENOENT);
}

TEST(FilesTest, MkdirAllCreatesParents) {
  testutil::TempDir dir;
  std::string deep = dir.Join("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0755).ok());
  ASSERT_TRUE(MkdirAll(deep, 0755).ok());  // again: already there
  struct stat st {};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  testutil::WriteText(dir.Join("file"), "x");
  // A regular file cannot be a parent directory, hence ENOTDIR.
  EXPECT_EQ(MkdirAll(dir.Join("file/sub"), 0755).Errno(), ENOTDIR);
}

TEST(FilesTest, TemporaryNamesAreNewAndPrivate) {
  testutil::TempDir dir;
  auto a = MakeTempDir(dir.Path(), "lm-x-");
  auto b = MakeTempDir(dir.Path(), "lm-x-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Dir(*a), dir.Path());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(BaseName(*a).rfind("lm-x-", 0), 0u) << *a;
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto f = CreateTempFile(dir.Path(), "lm-f-");
  ASSERT_TRUE(f) << f.error().Message();
  // Writing through the descriptor and reading by name shows that both belong to the same file.
  ASSERT_TRUE(WriteAll(f->fd.get(), "abc").ok());
  EXPECT_EQ(*ReadFile(f->path), "abc");
  EXPECT_EQ(Dir(f->path), dir.Path());

  // Beneath a regular file nothing can be made, for root too.
  const std::string file = dir.Path() + "/plain";
  ASSERT_TRUE(WriteFile(file, "x", 0644).ok());
  EXPECT_FALSE(MakeTempDir(file, "lm-"));
  EXPECT_FALSE(CreateTempFile(file, "lm-"));
}

TEST(FilesTest, RemoveAllRemovesLinksNotWhatTheyName) {
  testutil::TempDir dir;
  const std::string outside = dir.Path() + "/outside";
  ASSERT_TRUE(MkdirAll(outside, 0755).ok());
  ASSERT_TRUE(WriteFile(outside + "/keep", "k", 0644).ok());
  const std::string tree = dir.Path() + "/tree";
  ASSERT_TRUE(MkdirAll(tree + "/a/b", 0755).ok());
  ASSERT_TRUE(WriteFile(tree + "/a/b/f", "f", 0644).ok());
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);

  // Following tree/a/link would delete outside/keep, so the link itself has to be unlinked without
  // descending into it.
  ASSERT_TRUE(RemoveAll(tree).ok());
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(Exists(outside + "/keep"));
  EXPECT_TRUE(RemoveAll(tree).ok()) << "a missing path is no error";
}

}  // namespace
}  // namespace lumadora::base
