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

#include "testutil/testutil.h"

namespace lumadora::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

constexpr int64_t kMiB = 1LL << 20;

// Makes a sparse file of `size` bytes: large sizes cost no disk space.
void makeFile(const std::string& path, int64_t size) {
  testutil::WriteText(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// A waker with a fast real tick, a clock the test moves, and reads recorded instead of done.
class DiskWakerTest : public ::testing::Test {
 protected:
  DiskWakerTest() {
    diskWaker::Options opts;
    opts.tick = milliseconds(5);
    opts.now = [this] { return base_ + std::chrono::nanoseconds(offset_ns_.load()); };
    opts.touch = [this](const std::string& path) {
      std::lock_guard lock(mu_);
      ++touches_[path];
    };
    waker_ = std::make_unique<diskWaker>(opts);
  }

  void advance(diskWaker::Clock::duration d) {
    offset_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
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
  // Waits until each of `paths` has been read at least `times` times since the last clear.
  bool waitTouched(const std::set<std::string>& paths, int times) {
    return testutil::WaitUntil([&] {
      auto seen = touches();
      for (const std::string& p : paths) {
        if (seen[p] < times) {
          return false;
        }
      }
      return true;
    });
  }
  // Checks that the loop now reads exactly `want`, one read per file and tick: every file of
  // `want` several times in a row, nothing else.
  void expectReading(const std::set<std::string>& want) {
    // A round that copied the file table before the last Note may still be running; once
    // every wanted file has been read, later rounds all see the current table.
    ASSERT_TRUE(waitTouched(want, 1));
    clearTouches();
    ASSERT_TRUE(waitTouched(want, 3));
    for (const auto& [path, count] : touches()) {
      EXPECT_TRUE(want.count(path) == 1) << "also read " << path << " " << count << " times";
    }
  }

  testutil::TempDir dir_;
  const diskWaker::Clock::time_point base_ = diskWaker::Clock::now();
  std::atomic<int64_t> offset_ns_{0};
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
    waker_->Note(s.share, s.path);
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

  waker_->Note(share, film);
  ASSERT_TRUE(waitTouched({film}, 1));

  // Any noted path counts as activity, also one that does not replace the file.
  advance(minutes(14));
  waker_->Note(share, small);
  advance(minutes(14));
  expectReading({film});

  // Exactly 15 minutes of quiet still counts as active.
  advance(minutes(1));
  expectReading({film});
  EXPECT_TRUE(waker_->Active());

  advance(milliseconds(1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !waker_->Active(); }));
  clearTouches();
  std::this_thread::sleep_for(milliseconds(50));  // ten ticks' worth: nothing may be read
  EXPECT_EQ(touchCount(), 0);

  // The next request starts a new loop, which still knows the share's file.
  waker_->Note(share, share);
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
  waker_->Note(dir_.path(), film);
  ASSERT_TRUE(waitTouched({film}, 1));

  waker_->Stop();
  EXPECT_FALSE(waker_->Active());
  clearTouches();
  waker_->Note(dir_.path(), film);
  EXPECT_FALSE(waker_->Active());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(touchCount(), 0);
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
