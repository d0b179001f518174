#include "server/disk_waker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/time_source.h"
#include "testutil/testutil.h"

namespace lumadora::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kMiB = 1LL << 20;

// Makes a sparse file of `size` bytes: large sizes cost no disk space.
void makeFile(const std::string& path, int64_t size) {
  testutil::WriteText(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// A waker on simulated time with reads recorded instead of done. Time moves only when the test
// moves it, and the test waits for the loop to finish each round it makes due, so what is read
// in a round never depends on how fast the machine is.
class DiskWakerTest : public ::testing::Test {
 protected:
  static constexpr auto kTick = seconds(10);

  DiskWakerTest() {
    diskWaker::Options opts;
    opts.tick = kTick;
    opts.time = &time_;
    opts.touch = [this](const std::string& path) {
      std::lock_guard lock(mu_);
      ++touches_[path];
    };
    waker_ = std::make_unique<diskWaker>(opts);
  }

  // Waits until the loop has done every round that is due: it waits for its next tick again,
  // or it has ended.
  void settle() {
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return time_.PendingTimers() >= 1 || !waker_->Active(); }, milliseconds(30000)));
  }
  void note(const std::string& share, const std::string& path) {
    waker_->Note(share, path);
    settle();
  }
  void advance(diskWaker::Clock::duration d) {
    time_.Advance(d);
    settle();
  }

  std::map<std::string, int> touches() {
    std::lock_guard lock(mu_);
    return touches_;
  }
  void clearTouches() {
    std::lock_guard lock(mu_);
    touches_.clear();
  }
  int touchCount() {
    int n = 0;
    for (const auto& [path, count] : touches()) {
      n += count;
    }
    return n;
  }
  // Checks that the loop now reads exactly `want`, one read per file and tick: three ticks,
  // each file of `want` read three times, nothing else.
  void expectReading(const std::set<std::string>& want) {
    clearTouches();
    for (int i = 0; i < 3; ++i) {
      advance(kTick);
    }
    std::map<std::string, int> expected;
    for (const std::string& p : want) {
      expected[p] = 3;
    }
    EXPECT_EQ(touches(), expected);
  }

  testutil::TempDir dir_;
  base::SimulatedTime time_;
  std::mutex mu_;
  std::map<std::string, int> touches_;
  std::unique_ptr<diskWaker> waker_;  // last, so its loop ends before the rest goes
};

TEST_F(DiskWakerTest, EachShareKeepsItsLastLargeFile) {
  const std::string movies = dir_.Join("movies");
  const std::string shows = dir_.Join("shows");
  ASSERT_EQ(::mkdir(movies.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(shows.c_str(), 0755), 0);
  const std::string film = movies + "/film.mkv";
  const std::string trailer = movies + "/trailer.mp4";
  const std::string other = movies + "/other.mkv";
  const std::string episode = shows + "/episode.mkv";
  const std::string just_under = shows + "/short.mkv";
  makeFile(film, 2048 * kMiB);
  makeFile(trailer, 10 * kMiB);
  makeFile(other, 100 * kMiB);
  makeFile(episode, 64 * kMiB);
  makeFile(just_under, 64 * kMiB - 1);

  struct Step {
    std::string name;
    std::string share;
    std::string path;
    std::set<std::string> want;
  };
  const std::vector<Step> steps = {
      {"a 2 GiB file starts the reads", movies, film, {film}},
      {"a 10 MiB file of the same share keeps the large one", movies, trailer, {film}},
      {"a 100 MiB file of the same share replaces it", movies, other, {other}},
      {"the share folder itself (search) keeps the file", movies, movies, {other}},
      {"a file of 64 MiB less one byte is not kept", shows, just_under, {other}},
      {"a file of exactly 64 MiB of another share is read as well",
       shows,
       episode,
       {other, episode}},
      {"a missing file changes nothing", movies, movies + "/gone.mkv", {other, episode}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    note(s.share, s.path);
    expectReading(s.want);
  }
}

TEST_F(DiskWakerTest, LoopEndsFifteenMinutesAfterTheLastActivity) {
  const std::string share = dir_.Join("share");
  ASSERT_EQ(::mkdir(share.c_str(), 0755), 0);
  const std::string film = share + "/film.mkv";
  const std::string small = share + "/notes.srt";
  makeFile(film, 2048 * kMiB);
  makeFile(small, 10 * kMiB);

  note(share, film);
  expectReading({film});

  // Any noted path counts as activity, also one that does not replace the file.
  advance(minutes(14));
  const auto last = time_.Now();
  note(share, small);
  advance(minutes(14));
  expectReading({film});

  // Exactly 15 minutes of quiet still counts as active.
  clearTouches();
  time_.AdvanceTo(last + minutes(15));
  settle();
  EXPECT_TRUE(waker_->Active());
  // The rounds of the last half minute read the file; how many there were depends on the
  // tick's phase.
  auto read = touches();
  EXPECT_GE(read[film], 1);
  EXPECT_EQ(read.size(), 1u);

  // The next tick comes after more than 15 minutes of quiet: the loop ends without reading.
  clearTouches();
  advance(kTick);
  EXPECT_FALSE(waker_->Active());
  advance(minutes(1));
  EXPECT_EQ(touchCount(), 0);

  // The next request starts a new loop, which still knows the share's file.
  note(share, share);
  EXPECT_TRUE(waker_->Active());
  expectReading({film});
}

TEST_F(DiskWakerTest, UnreadablePathStartsNothing) {
  waker_->Note(dir_.path(), dir_.Join("missing.mkv"));
  EXPECT_FALSE(waker_->Active());
}

TEST_F(DiskWakerTest, StopEndsTheLoopForGood) {
  const std::string film = dir_.Join("film.mkv");
  makeFile(film, 2048 * kMiB);
  note(dir_.path(), film);
  expectReading({film});

  waker_->Stop();
  EXPECT_FALSE(waker_->Active());
  clearTouches();
  waker_->Note(dir_.path(), film);
  EXPECT_FALSE(waker_->Active());
  time_.Advance(minutes(1));
  EXPECT_EQ(touchCount(), 0);
  EXPECT_EQ(time_.PendingTimers(), 0u);
}

TEST(TouchDiskTest, ReadsOnlyFilesOfAtLeastOneMiB) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    int64_t size;  // -1: no file
    bool want;
  };
  const std::vector<Case> cases = {
      {"large sparse file", 2048 * kMiB, true},
      {"exactly 1 MiB", kMiB, true},
      {"one byte under 1 MiB", kMiB - 1, false},
      {"empty file", 0, false},
      {"missing file", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(c.name);
    if (c.size >= 0) {
      makeFile(path, c.size);
    }
    EXPECT_EQ(touchDisk(path), c.want);
  }
}

TEST(TouchDiskTest, ReadsAFileWithData) {
  // Real blocks rather than a hole, so the direct read has to reach the device.
  testutil::TempDir dir;
  const std::string path = dir.Join("data.bin");
  testutil::WriteText(path, std::string(2 * kMiB, 'x'));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(touchDisk(path)) << "round " << i;
  }
}

}  // namespace
}  // namespace lumadora::server
