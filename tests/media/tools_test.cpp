#include "media/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "media/engine.h"
#include "media_test_support.h"
#include "testutil/testutil.h"

namespace lumadora::media {
namespace {

TEST(WorkerCountTest, HalfTheProcessorsButAtLeastThree) {
  const std::pair<int, int> cases[] = {{1, 3}, {2, 3}, {4, 3}, {6, 3}, {7, 3}, {8, 4}, {16, 8}};
  for (auto [processors, want] : cases) {
    SCOPED_TRACE(processors);
    EXPECT_EQ(workerCount(processors), want);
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
  toolSearch Search() const {
    return {dir_.Join("path1") + ":" + dir_.Join("path2"),
            dir_.Join("self"),
            {dir_.Join("fixed1"), dir_.Join("fixed2")}};
  }
  testutil::TempDir dir_;
};

TEST_F(FindToolTest, FirstCandidateWins) {
  EXPECT_EQ(findTool("ffprobe", Search()), "");

  std::string fixed2 = Tool("fixed2", 0644);
  // Outside PATH a file that can be stat-ed is enough.
  EXPECT_EQ(findTool("ffprobe", Search()), fixed2);
  std::string fixed1 = Tool("fixed1");
  EXPECT_EQ(findTool("ffprobe", Search()), fixed1);
  std::string self = Tool("self");
  EXPECT_EQ(findTool("ffprobe", Search()), self);

  // In PATH only executable files count.
  Tool("path1", 0644);
  EXPECT_EQ(findTool("ffprobe", Search()), self);
  std::string path2 = Tool("path2");
  EXPECT_EQ(findTool("ffprobe", Search()), path2);
  std::string path1 = Tool("path1");
  EXPECT_EQ(findTool("ffprobe", Search()), path1);
  EXPECT_EQ(findTool("ffmpeg", Search()), "");
}

TEST_F(FindToolTest, RelativePathEntriesAreSkipped) {
  std::string fixed = Tool("fixed1");
  // A relative entry would resolve against the working directory; only absolute ones count.
  testing::ScopedChdir cd(dir_.path());
  Tool("path1");
  EXPECT_EQ(findTool("ffprobe", toolSearch{":.:path1", "", {dir_.Join("fixed1")}}), fixed);
}

TEST(ProcessToolSearchTest, UsesThisProcess) {
  toolSearch s = processToolSearch();
  EXPECT_FALSE(s.selfDir.empty());
  EXPECT_EQ(s.fixedDirs,
            (std::vector<std::string>{"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin"}));
  // The test machines have the tools installed.
  EXPECT_FALSE(findTool("ffprobe", s).empty());
  EXPECT_FALSE(findTool("ffmpeg", s).empty());
}

}  // namespace
}  // namespace lumadora::media
