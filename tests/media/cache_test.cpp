/*
 * Runs the media cache against real files in a temporary directory, checking how entries are
 * keyed, swept, cleared, measured and claimed for production. Most tests make an engine on cache_,
 * lay out files of chosen size and age, call the engine or its core, and then look at which paths
 * are left. The engine comes first because making it creates directories that some tests rely on
 * or remove. The claim test works with threads instead, and checks that callers wanting the same
 * key take turns.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "media/engine.h"
#include "media/engine_internal.h"
#include "media_test_support.h"

namespace lumadora::media {
namespace {

using testing::LogRecorder;
using testing::SetModTime;

// The 64-bit type carries into products such as 1024 * kMiB and into the sums of several GiB
// below.
constexpr int64_t kMiB = int64_t{1} << 20;

// Makes a sparse file of `size` bytes: large sizes cost no disk space.
void MakeSized(const std::string& path, int64_t size, int64_t mtime = 0) {
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755).ok());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  // The cache counts a file's length, not its disk blocks, so an empty file stretched to `size`
  // weighs as much as a full one.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  // Zero leaves the current time in place. The time is set last, since creating and resizing the
  // file would update it again.
  if (mtime != 0) {
    SetModTime(path, mtime);
  }
}

// Hashes with the system's sha1sum, so that the expected key does not come from the code under
// test. The text travels as $1 and is never parsed by the shell; the extra "sh" fills $0.
std::string Sha1Hex(const std::string& text) {
  base::Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", "printf '%s' \"$1\" | sha1sum", "sh", text};
  auto res = base::RunProcess(base::Context::Background(), cmd);
  EXPECT_TRUE(res.error.ok()) << res.err;
  // sha1sum prints 40 hex digits and then the input's name, which is cut off here.
  return res.out.substr(0, 40);
}

// cache_ is built from dir_, so dir_ has to stay declared before it. Engines are locals of the
// tests and are gone before log_ and the directory are.
class CacheTest : public ::testing::Test {
 protected:
  // A budget of 0 selects kDefaultCacheBudget, as the first sweep test shows.
  std::unique_ptr<Engine> MakeEngine(int64_t budget = 0) {
    EngineOptions opts;
    opts.ffmpeg = "";
    opts.ffprobe = "";
    opts.cache_budget = budget;
    return NewEngine(cache_, log_.Info(), log_.Warn(), opts);
  }
  std::string CachePath(const std::string& rel) const { return cache_ + "/" + rel; }

  testutil::TempDir dir_;
  std::string cache_ = dir_.Join("cache");
  LogRecorder log_;
};

// The key is the SHA-1 of path, size, modification time in nanoseconds and variant, joined by
// bars. For this file of 10 bytes the time part is 1700000000 seconds followed by 123456789
// nanoseconds, read as one number.
TEST_F(CacheTest, KeyNamesOneVersionOfOneFileAndVariant) {
  std::string file = dir_.Join("film.mkv");
  testutil::WriteText(file, "0123456789");
  struct timespec times[2] = {{1'700'000'000, 123456789}, {1'700'000'000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  auto key = EngineCore::CacheKey(file, "meta-v4");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(*key, Sha1Hex(file + "|10|1700000000123456789|meta-v4"));

  // A set drops duplicates, so four entries mean that no two variants share a key.
  std::set<std::string> keys;
  for (const char* variant :
       {"meta-v4", "thumb|10.0|480", "thumb|10.0|720", "bitmap-subtitle-index-v1|0"}) {
    keys.insert(*EngineCore::CacheKey(file, variant));
  }
  EXPECT_EQ(keys.size(), 4u);

  // A new modification time, or new contents of another size, give new keys.
  SetModTime(file, 1'700'000'001);
  std::string touched = *EngineCore::CacheKey(file, "meta-v4");
  EXPECT_NE(touched, *key);
  testutil::WriteText(file, "01234567890");
  // Writing changed the modification time, so it is put back: only the size, now 11 bytes instead
  // of 10, can make this key differ.
  SetModTime(file, 1'700'000'001);
  EXPECT_NE(*EngineCore::CacheKey(file, "meta-v4"), touched);

  // The key needs the file's size and time, so a file that is gone yields the system error instead
  // of a key.
  auto missing = EngineCore::CacheKey(dir_.Join("gone.mkv"), "meta-v4");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

TEST_F(CacheTest, SweepDeletesOldestThumbnailsAndSubtitlesUntilWithinBudget) {
  auto engine = MakeEngine();
  // Thumbnails get the even offsets from t0 and subtitles the odd ones. A sweep that emptied one
  // directory before the other would therefore delete the wrong files.
  const int64_t t0 = 1'700'000'000;
  // 2.5 GiB in ten files of 256 MiB, ages interleaved between the two directories.
  for (int64_t i = 0; i < 5; ++i) {
    MakeSized(CachePath("thumb/t" + std::to_string(i) + ".jpg"), 256 * kMiB, t0 + 2 * i);
    MakeSized(CachePath("subtitle/s" + std::to_string(i) + ".png"), 256 * kMiB, t0 + 2 * i + 1);
  }
  // Older and larger still, but never swept: metadata, HLS sessions, directories.
  MakeSized(CachePath("meta/m.json"), 1024 * kMiB, t0 - 100);
  MakeSized(CachePath("hls/s1/seg0.m4s"), 1024 * kMiB, t0 - 100);
  ASSERT_TRUE(base::MkdirAll(CachePath("thumb/dir"), 0755).ok());
  // A hit refreshes the oldest thumbnail, so it outlives the two next-oldest files.
  EngineCore::TouchCacheEntry(CachePath("thumb/t0.jpg"));

  // The ten files hold 2560 MiB and the default budget is 2048 MiB, so two must go. With t0.jpg
  // refreshed, the oldest are s0.png at t0 + 1 and t1.jpg at t0 + 2; s1.png at t0 + 3 stays.
  EXPECT_EQ(engine->EnforceCacheBudget(), 512 * kMiB);
  EXPECT_TRUE(base::Exists(CachePath("thumb/t0.jpg")));
  EXPECT_FALSE(base::Exists(CachePath("subtitle/s0.png")));
  EXPECT_FALSE(base::Exists(CachePath("thumb/t1.jpg")));
  EXPECT_TRUE(base::Exists(CachePath("subtitle/s1.png")));
  EXPECT_TRUE(base::Exists(CachePath("meta/m.json")));
  EXPECT_TRUE(base::Exists(CachePath("hls/s1/seg0.m4s")));
  EXPECT_TRUE(base::Exists(CachePath("thumb/dir")));
  // Eight files of 256 MiB are left, which is the budget to the byte. The 2 GiB of metadata and
  // HLS data do not count towards it.
  EXPECT_EQ(CacheSize(CachePath("thumb")) + CacheSize(CachePath("subtitle")), kDefaultCacheBudget);

  // Exactly at the budget is within it.
  EXPECT_EQ(engine->EnforceCacheBudget(), 0);
}

TEST_F(CacheTest, SweepSkipsMissingDirectories) {
  auto engine = MakeEngine(kMiB);
  // rmdir succeeds only on an existing, empty directory, so this also confirms that the engine had
  // made thumb.
  ASSERT_EQ(::rmdir(CachePath("thumb").c_str()), 0);
  MakeSized(CachePath("subtitle/a.png"), 2 * kMiB);
  // The missing thumb directory must not end the sweep before it reaches subtitle, where the only
  // file is twice the budget.
  EXPECT_EQ(engine->EnforceCacheBudget(), 2 * kMiB);
}

TEST_F(CacheTest, WritesTriggerASweepEvery64MiB) {
  auto engine = MakeEngine(kMiB);
  MakeSized(CachePath("thumb/old.jpg"), kMiB + kMiB / 2, 1'700'000'000);
  MakeSized(CachePath("thumb/new.jpg"), kMiB / 4, 1'700'000'100);

  // Leaves the count one byte short of a sweep. The zero and negative sizes that follow must not
  // move it: if the negative one were subtracted, the single byte after them would no longer
  // trigger the sweep.
  Core(*engine).NoteCacheWrite(kCacheSweepEvery - 1);
  Core(*engine).NoteCacheWrite(0);
  Core(*engine).NoteCacheWrite(-kCacheSweepEvery);
  EXPECT_TRUE(base::Exists(CachePath("thumb/old.jpg")));
  Core(*engine).NoteCacheWrite(1);
  // The two files hold 1.75 MiB against a budget of 1 MiB. Deleting the older one leaves 0.25 MiB,
  // so the newer one stays.
  EXPECT_FALSE(base::Exists(CachePath("thumb/old.jpg")));
  EXPECT_TRUE(base::Exists(CachePath("thumb/new.jpg")));
  // The evicted 1.5 MiB is logged in whole MiB, rounded down.
  EXPECT_EQ(log_.Infos(),
            std::vector<std::string>{"generated-media cache over budget; evicted 1 MiB of "
                                     "least-recently-used entries"});

  // The count starts again after a sweep.
  MakeSized(CachePath("thumb/again.jpg"), 2 * kMiB, 1'700'000'000);
  // Had the count not gone back to zero, this call would already sweep and delete the new file.
  Core(*engine).NoteCacheWrite(kCacheSweepEvery - 1);
  EXPECT_TRUE(base::Exists(CachePath("thumb/again.jpg")));
  Core(*engine).NoteCacheWrite(1);
  EXPECT_FALSE(base::Exists(CachePath("thumb/again.jpg")));

  // A sweep that evicts nothing logs nothing.
  Core(*engine).NoteCacheWrite(kCacheSweepEvery);
  // One line from each of the two sweeps that evicted something, and none from the third.
  EXPECT_EQ(log_.Infos().size(), 2u);
}

// The figure returned is the size of the whole cache before clearing, including the HLS files that
// are kept.
TEST_F(CacheTest, ClearCacheReportsWholeSizeAndKeepsHLS) {
  auto engine = MakeEngine();
  for (int i = 0; i < 4; ++i) {
    MakeSized(CachePath("thumb/t" + std::to_string(i) + ".jpg"), 25 * kMiB);
  }
  MakeSized(CachePath("hls/s1/seg0.m4s"), 30 * kMiB);
  MakeSized(CachePath("hls/s1/seg1.m4s"), 20 * kMiB);
  // An empty file one level down adds nothing to the total but makes the clearing remove a nested
  // directory.
  MakeSized(CachePath("subtitle/x/nested.png"), 0);
  testutil::WriteText(CachePath("meta/m.json"), "{}");

  auto freed = engine->ClearCache();
  ASSERT_TRUE(freed.has_value()) << freed.error().Message();
  // Four thumbnails of 25 MiB, HLS segments of 30 and 20 MiB, and the 2 bytes of "{}".
  EXPECT_EQ(*freed, 150 * kMiB + 2);
  EXPECT_TRUE(base::Exists(CachePath("hls/s1/seg0.m4s")));
  EXPECT_TRUE(base::Exists(CachePath("hls/s1/seg1.m4s")));
  // The cleared directories must exist again, empty and with their usual mode, so that later
  // writes find them.
  for (const char* sub : {"meta", "thumb", "subtitle"}) {
    SCOPED_TRACE(sub);
    struct stat st {};
    ASSERT_EQ(::stat(CachePath(sub).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(CacheSize(CachePath(sub)), 0);
  }
  EXPECT_EQ(CacheSize(cache_), 50 * kMiB);
}

TEST_F(CacheTest, ClearCacheReportsRemovalError) {
  // A regular file where the cache directory should be fails even for root.
  cache_ = dir_.Join("not-a-dir");
  testutil::WriteText(cache_, "x");
  // Making the engine succeeds although its directories cannot be created; the error surfaces only
  // when the cache is cleared.
  auto engine = MakeEngine();
  auto freed = engine->ClearCache();
  ASSERT_FALSE(freed.has_value());
  EXPECT_EQ(freed.error().Errno(), ENOTDIR);
  // The message has to name the path that failed, and meta is one of the directories being
  // cleared.
  EXPECT_NE(freed.error().Message().find("/meta"), std::string::npos) << freed.error().Message();
}

TEST_F(CacheTest, CacheSizeCountsFilesWithoutFollowingLinks) {
  EXPECT_EQ(CacheSize(dir_.Join("missing")), 0);
  MakeSized(dir_.Join("tree/a.bin"), 1000);
  MakeSized(dir_.Join("tree/sub/deeper/b.bin"), 24);
  MakeSized(dir_.Join("outside/big.bin"), 64 * kMiB);
  std::string link_to_file = dir_.Join("tree/link-file");
  std::string link_to_dir = dir_.Join("tree/link-dir");
  ASSERT_EQ(::symlink(dir_.Join("outside/big.bin").c_str(), link_to_file.c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("outside").c_str(), link_to_dir.c_str()), 0);
  struct stat l1 {
  }, l2{};
  ASSERT_EQ(::lstat(link_to_file.c_str(), &l1), 0);
  ASSERT_EQ(::lstat(link_to_dir.c_str(), &l2), 0);
  // The files give 1000 + 24 bytes, and each link adds its own lstat size. Following either link
  // would add the 64 MiB that lie outside the tree.
  EXPECT_EQ(CacheSize(dir_.Join("tree")), 1024 + l1.st_size + l2.st_size);
}

// ClaimInflight has three results: an error, a claim that makes the caller the producer, or an
// empty optional, which means that the file was found after waiting.
TEST_F(CacheTest, OneProducerPerKey) {
  auto engine = MakeEngine();
  const std::string file = CachePath("thumb/k.jpg");
  auto first = Core(*engine).ClaimInflight(base::Context::Background(), "k", file);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());

  // A waiter whose request ends gets its context's error.
  auto [gone, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // "k" is still claimed by `first`, so this caller would have to wait, and its context has
  // already ended.
  auto cancelled = Core(*engine).ClaimInflight(gone, "k", file);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Has(base::ErrorCode::kCancelled));

  // Another key is independent.
  auto other = Core(*engine).ClaimInflight(base::Context::Background(), "other", file);
  ASSERT_TRUE(other.has_value() && other->has_value());

  // `hit` and `claim` are plain fields written by the waiting thread, so the test reads them only
  // after joining it.
  struct Outcome {
    std::atomic<bool> done{false};
    bool hit = false;
    std::optional<InflightClaim> claim;
  };
  auto wait_for = [&](Outcome& out) {
    return std::thread([&] {
      auto got = Core(*engine).ClaimInflight(base::Context::Background(), "k", file);
      ASSERT_TRUE(got.has_value());
      out.hit = !got->has_value();
      out.claim = std::move(*got);
      out.done = true;
    });
  };

  // The producer fails (no file): the waiter becomes the next producer.
  Outcome second;
  std::thread t2 = wait_for(second);
  // Waits until the thread is really queued. If the claim were released earlier, the thread could
  // take the key without ever having waited.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Core(*engine).InflightWaiting() == 1; }));
  EXPECT_FALSE(second.done);
  // Dropping the claim is what ends production, whether or not a file was made.
  first->reset();
  t2.join();
  EXPECT_FALSE(second.hit);
  ASSERT_TRUE(second.claim.has_value());

  // The producer succeeds: the waiter finds the file and takes it as a hit.
  Outcome third;
  std::thread t3 = wait_for(third);
  ASSERT_TRUE(testutil::WaitUntil([&] { return Core(*engine).InflightWaiting() == 1; }));
  // The file must be in place before the claim is dropped, because the woken waiter looks for it
  // to decide between a hit and a claim.
  testutil::WriteText(file, "jpeg");
  second.claim.reset();
  t3.join();
  EXPECT_TRUE(third.hit);
  EXPECT_EQ(Core(*engine).InflightWaiting(), 0);

  // With no producer left, the key can be claimed at once.
  auto again = Core(*engine).ClaimInflight(base::Context::Background(), "k", file);
  // The file exists by now, yet the caller gets a claim and not a hit: a caller that did not have
  // to wait is not turned away by the file.
  ASSERT_TRUE(again.has_value() && again->has_value());
}

}  // namespace
}  // namespace lumadora::media
