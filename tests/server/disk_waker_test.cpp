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
void MakeFile(const std::string& path, int64_t size) {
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
    DiskWaker::Options opts;
    opts.tick = kTick;
    opts.time = &time_;
    opts.touch = [this](const std::string& path) {
      std::lock_guard lock(mu_);
      ++touches_[path];
    };
    waker_ = std::make_unique<DiskWaker>(opts);
  }

  // Waits until the loop has done every round that is due: it waits for its next tick again,
  // or it has ended.
  void Settle() {
    ASSERT_TRUE(testutil::WaitUntil([&] { return time_.PendingTimers() >= 1 || !waker_->Active(); },
                                    milliseconds(30000)));
  }
  void Note(const std::string& share, const std::string& path) {
    waker_->Note(share, path);
    Settle();
  }
  void Advance(DiskWaker::Clock::duration d) {
    time_.Advance(d);
    Settle();
  }

  std::map<std::string, int> Touches() {
    std::lock_guard lock(mu_);
    return touches_;
  }
  void ClearTouches() {
    std::lock_guard lock(mu_);
    touches_.clear();
  }
  int TouchCount() {
    int n = 0;
    for (const auto& [path, count] : Touches()) {
      n += count;
    }
    return n;
  }
  // Checks that the loop now reads exactly `want`, one read per file and tick: three ticks,
  // each file of `want` read three times, nothing else.
  void ExpectReading(const std::set<std::string>& want) {
    ClearTouches();
    for (int i = 0; i < 3; ++i) {
      Advance(kTick);
    }
    std::map<std::string, int> expected;
    for (const std::string& p : want) {
      expected[p] = 3;
    }
    EXPECT_EQ(Touches(), expected);
  }

  testutil::TempDir dir_;
  base::SimulatedTime time_;
  std::mutex mu_;
  std::map<std::string, int> touches_;
  std::unique_ptr<DiskWaker> waker_;  // last, so its loop ends before the rest goes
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
  MakeFile(film, 2048 * kMiB);
  MakeFile(trailer, 10 * kMiB);
  MakeFile(other, 100 * kMiB);
  MakeFile(episode, 64 * kMiB);
  MakeFile(just_under, 64 * kMiB - 1);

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
    Note(s.share, s.path);
    ExpectReading(s.want);
  }
}

TEST_F(DiskWakerTest, LoopEndsFifteenMinutesAfterTheLastActivity) {
  const std::string share = dir_.Join("share");
  ASSERT_EQ(::mkdir(share.c_str(), 0755), 0);
  const std::string film = share + "/film.mkv";
  const std::string small = share + "/notes.srt";
  MakeFile(film, 2048 * kMiB);
  MakeFile(small, 10 * kMiB);

  Note(share, film);
  ExpectReading({film});

  // Any noted path counts as activity, also one that does not replace the file.
  Advance(minutes(14));
  const auto last = time_.Now();
  Note(share, small);
  Advance(minutes(14));
  ExpectReading({film});

  // Exactly 15 minutes of quiet still counts as active.
  ClearTouches();
  time_.AdvanceTo(last + minutes(15));
  Settle();
  EXPECT_TRUE(waker_->Active());
  // The rounds of the last half minute read the file; how many there were depends on the
  // tick's phase.
  auto read = Touches();
  EXPECT_GE(read[film], 1);
  EXPECT_EQ(read.size(), 1u);

  // The next tick comes after more than 15 minutes of quiet: the loop ends without reading.
  ClearTouches();
  Advance(kTick);
  EXPECT_FALSE(waker_->Active());
  Advance(minutes(1));
  EXPECT_EQ(TouchCount(), 0);

  // The next request starts a new loop, which still knows the share's file.
  Note(share, share);
  EXPECT_TRUE(waker_->Active());
  ExpectReading({film});
}

TEST_F(DiskWakerTest, UnreadablePathStartsNothing) {
  waker_->Note(dir_.Path(), dir_.Join("missing.mkv"));
  EXPECT_FALSE(waker_->Active());
}

TEST_F(DiskWakerTest, StopEndsTheLoopForGood) {
  const std::string film = dir_.Join("film.mkv");
  MakeFile(film, 2048 * kMiB);
  Note(dir_.Path(), film);
  ExpectReading({film});

  waker_->Stop();
  EXPECT_FALSE(waker_->Active());
  ClearTouches();
  waker_->Note(dir_.Path(), film);
  EXPECT_FALSE(waker_->Active());
  time_.Advance(minutes(1));
  EXPECT_EQ(TouchCount(), 0);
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
      MakeFile(path, c.size);
    }
    EXPECT_EQ(TouchDisk(path), c.want);
  }
}

TEST(TouchDiskTest, ReadsAFileWithData) {
  // Real blocks rather than a hole, so the direct read has to reach the device.
  testutil::TempDir dir;
  const std::string path = dir.Join("data.bin");
  testutil::WriteText(path, std::string(2 * kMiB, 'x'));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(TouchDisk(path)) << "round " << i;
  }
}

}  // namespace
}  // namespace lumadora::server
