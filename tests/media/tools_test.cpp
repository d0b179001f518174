/*
 * Checks how many workers are used for a number of processors and where the media tools are looked
 * for. The search tests build a small tree of directories, drop ffprobe files into it and pass
 * those directories to FindTool as an explicit ToolSearch, so the machine's own tools cannot
 * interfere. The last test uses the real process settings instead.
 */
#include "media/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "media/engine.h"
#include "media_test_support.h"
#include "testutil/testutil.h"

namespace lumadora::media {
namespace {

TEST(WorkerCountTest, HalfTheProcessorsButAtLeastThree) {
  // Halves are rounded down before the minimum applies: 7 gives 3, and 8 is the first count to
  // exceed it with 4.
  const std::pair<int, int> cases[] = {{1, 3}, {2, 3}, {4, 3}, {6, 3}, {7, 3}, {8, 4}, {16, 8}};
  for (auto [processors, want] : cases) {
    SCOPED_TRACE(processors);
    EXPECT_EQ(WorkerCount(processors), want);
  }
}

class FindToolTest : public ::testing::Test {
 protected:
  FindToolTest() {
    for (const char* d : {"path1", "path2", "self", "fixed1", "fixed2"}) {
      EXPECT_EQ(::mkdir(dir_.Join(d).c_str(), 0755), 0);
    }
  }
  std::string Tool(const std::string& sub, int mode = 0755) {
    std::string p = dir_.Join(sub + "/ffprobe");
    testutil::WriteText(p, "#!/bin/sh\n", mode);
    return p;
  }
  // Fields are in order of precedence: PATH entries, the program's own directory, then the fixed
  // directories.
  ToolSearch Search() const {
    return {dir_.Join("path1") + ":" + dir_.Join("path2"),
            dir_.Join("self"),
            {dir_.Join("fixed1"), dir_.Join("fixed2")}};
  }
  testutil::TempDir dir_;
};

// Files are added from the lowest precedence upwards and never removed, so each new winner has to
// beat those before it.
TEST_F(FindToolTest, FirstCandidateWins) {
  EXPECT_EQ(FindTool("ffprobe", Search()), "");

  std::string fixed2 = Tool("fixed2", 0644);
  // Outside PATH a file that can be stat-ed is enough.
  EXPECT_EQ(FindTool("ffprobe", Search()), fixed2);
  std::string fixed1 = Tool("fixed1");
  EXPECT_EQ(FindTool("ffprobe", Search()), fixed1);
  std::string self = Tool("self");
  EXPECT_EQ(FindTool("ffprobe", Search()), self);

  // In PATH only executable files count.
  Tool("path1", 0644);
  EXPECT_EQ(FindTool("ffprobe", Search()), self);
  std::string path2 = Tool("path2");
  EXPECT_EQ(FindTool("ffprobe", Search()), path2);
  // Rewrites the earlier 0644 file as an executable, which now beats path2.
  std::string path1 = Tool("path1");
  EXPECT_EQ(FindTool("ffprobe", Search()), path1);
  EXPECT_EQ(FindTool("ffmpeg", Search()), "");
}

TEST_F(FindToolTest, RelativePathEntriesAreSkipped) {
  std::string fixed = Tool("fixed1");
  // A relative entry would resolve against the working directory; only absolute ones count.
  testing::ScopedChdir cd(dir_.Path());
  Tool("path1");
  // The working directory is dir_, so path1 would lead to the executable just made if relative
  // entries were followed.
  EXPECT_EQ(FindTool("ffprobe", ToolSearch{":.:path1", "", {dir_.Join("fixed1")}}), fixed);
}

TEST(ProcessToolSearchTest, UsesThisProcess) {
  ToolSearch s = ProcessToolSearch();
  EXPECT_FALSE(s.self_dir.empty());
  EXPECT_EQ(s.fixed_dirs,
            (std::vector<std::string>{"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin"}));
  // The test machines have the tools installed.
  EXPECT_FALSE(FindTool("ffprobe", s).empty());
  EXPECT_FALSE(FindTool("ffmpeg", s).empty());
}

}  // namespace
}  // namespace lumadora::media
