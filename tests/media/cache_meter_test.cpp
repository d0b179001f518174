#include "media/cache_meter.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/time_source.h"
#include "media/engine.h"
#include "media/engine_internal.h"
#include "media_test_support.h"
#include "testutil/testutil.h"

namespace lumadora::media {
namespace {

using namespace std::chrono_literals;

class CacheMeterTest : public ::testing::Test {
 protected:
  void Put(const std::string& rel, size_t size) {
    const std::string path = dir_.Join("cache/" + rel);
    ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/')), 0755).ok());
    testutil::WriteText(path, std::string(size, 'x'));
  }

  testutil::TempDir dir_;
  base::SimulatedTime time_;
};

TEST_F(CacheMeterTest, RunningTotalBetweenWalks) {
  Put("thumb/a.jpg", 100);
  Put("hls/s1/seg1.m4s", 50);
  CacheMeter meter(dir_.Join("cache"), time_, 30s);
  meter.Add(1000);  // before the first reading the walk counts everything
  EXPECT_EQ(meter.Bytes(), 150);

  meter.Add(30);
  EXPECT_EQ(meter.Bytes(), 180);
  meter.Add(-500);  // never below zero
  EXPECT_EQ(meter.Bytes(), 0);

  // A change the meter is not told of shows after the recount interval, from a background
  // walk; before it the total stays.
  Put("hls/s1/seg2.m4s", 70);
  time_.Advance(29s);
  EXPECT_EQ(meter.Bytes(), 0);
  time_.Advance(1s);
  EXPECT_TRUE(testutil::WaitUntil([&] { return meter.Bytes() == 220; }));

  // A recount on demand takes the directory as it is at once.
  Put("meta/m.json", 5);
  meter.Recount();
  EXPECT_EQ(meter.Bytes(), 225);
}

TEST_F(CacheMeterTest, MissingDirectoryCountsZero) {
  CacheMeter meter(dir_.Join("nothing"), time_);
  EXPECT_EQ(meter.Bytes(), 0);
}

// The engine moves the total by what it writes, evicts and clears.
TEST_F(CacheMeterTest, EngineKeepsTheTotal) {
  Put("hls/s1/seg1.m4s", 40);
  EngineOptions opts;
  opts.ffmpeg = "";
  opts.ffprobe = "";
  opts.cache_budget = 250;
  opts.time = &time_;
  auto engine = NewEngine(
      dir_.Join("cache"), [](std::string_view) {}, [](std::string_view, const base::Error&) {},
      opts);
  EngineCore& core = Core(*engine);
  EXPECT_EQ(engine->CacheBytes(), 40);

  EXPECT_EQ(core.WriteCacheEntry(core.CachePath(kThumbDir, "a", ".jpg"), std::string(100, 'a')),
            100);
  EXPECT_EQ(engine->CacheBytes(), 140);
  // Replacing an entry counts the difference.
  EXPECT_EQ(core.WriteCacheEntry(core.CachePath(kThumbDir, "a", ".jpg"), std::string(60, 'a')), 60);
  EXPECT_EQ(engine->CacheBytes(), 100);
  // A write that fails counts nothing.
  EXPECT_EQ(core.WriteCacheEntry(dir_.Join("cache/none/x.jpg"), "abc"), 0);
  EXPECT_EQ(engine->CacheBytes(), 100);

  // Over the budget of 250: eviction takes the oldest entry and the total follows. Files
  // written a moment apart can carry the same time stamp, so the older one is made older.
  testing::SetModTime(core.CachePath(kThumbDir, "a", ".jpg"), 1000000000);
  ASSERT_EQ(core.WriteCacheEntry(core.CachePath(kThumbDir, "b", ".jpg"), std::string(200, 'b')),
            200);
  EXPECT_EQ(engine->CacheBytes(), 300);
  ASSERT_EQ(engine->EnforceCacheBudget(), 60);
  EXPECT_EQ(engine->CacheBytes(), 240);
  EXPECT_EQ(engine->CacheBytes(), CacheSize(dir_.Join("cache")));

  // Clearing keeps the streaming sessions and counts what is left.
  auto freed = engine->ClearCache();
  ASSERT_TRUE(freed.has_value());
  EXPECT_EQ(*freed, 240);
  EXPECT_EQ(engine->CacheBytes(), 40);
}

}  // namespace
}  // namespace lumadora::media
