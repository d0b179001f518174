/*
 * Writes PID files into a temporary folder and checks their content, their mode, and that removal
 * happens only when the file still names the given process.
 */
#include "app/pid_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "testutil/testutil.h"

namespace lumadora::app {
namespace {

TEST(PIDFile, WriteAndRemoveRules) {
  testutil::TempDir dir;
  const std::string path = dir.Path() + "/server.pid";
  ASSERT_TRUE(WritePIDFile(path, 4242).ok());
  EXPECT_EQ(testutil::ReadText(path), "4242");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool removed;
  } cases[] = {
      {"ours", "4242", true},
      {"ours with white space", " 4242\n", true},
      {"rewritten by another process", "4343", false},
      {"prefix of ours is not ours", "424", false},
      {"garbage", "x4242", false},
      {"missing", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    if (c.content) {
      testutil::WriteText(path, c.content);
    }
    // The number is compared as a whole after surrounding white space is dropped: " 4242\n"
    // matches 4242, but "424" does not.
    EXPECT_EQ(RemovePIDFile(path, 4242), c.removed);
    EXPECT_EQ(base::Exists(path), c.content != nullptr && !c.removed);
  }
}

TEST(PIDFile, FailedWriteIsReported) {
  testutil::TempDir dir;
  testutil::WriteText(dir.Path() + "/file", "");
  // The parent is a regular file, so creating anything beneath it fails whatever rights the test
  // runs with.
  EXPECT_FALSE(WritePIDFile(dir.Path() + "/file/server.pid", 1).ok());
}

}  // namespace
}  // namespace lumadora::app
