#include "power/keeper.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time_source.h"
#include "testutil/testutil.h"

namespace lumadora::power {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kTTL = milliseconds(150);

// Stands in for the system's lock: counts calls, remembers when the lock was given back, and
// refuses while `fail` is set. Records the keeper's log entries. The keeper runs on simulated
// time: a release comes only once the test has moved time far enough, however slow the
// machine.
class KeeperTest : public ::testing::Test {
 protected:
  KeeperTest()
      : keeper_(
            kTTL,
            [this](std::string_view msg) {
              std::lock_guard lock(mu_);
              infos_.emplace_back(msg);
            },
            [this](std::string_view msg, const base::Error& cause) {
              std::lock_guard lock(mu_);
              warns_.push_back(std::string(msg) + " / " + cause.Message());
            },
            [this]() -> base::Error {
              std::lock_guard lock(mu_);
              ++acquires_;
              if (fail_) {
                return base::Error::New("refused");
              }
              EXPECT_FALSE(held_) << "acquired while already held";
              held_ = true;
              return {};
            },
            [this] {
              std::lock_guard lock(mu_);
              EXPECT_TRUE(held_) << "released while not held";
              held_ = false;
              release_times_.push_back(time_.Now());
            },
            time_) {}

  bool Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  int Acquires() {
    std::lock_guard lock(mu_);
    return acquires_;
  }
  size_t Releases() {
    std::lock_guard lock(mu_);
    return release_times_.size();
  }
  Clock::time_point LastRelease() {
    std::lock_guard lock(mu_);
    return release_times_.empty() ? Clock::time_point() : release_times_.back();
  }
  std::vector<std::string> Warns() {
    std::lock_guard lock(mu_);
    return warns_;
  }
  std::vector<std::string> Infos() {
    std::lock_guard lock(mu_);
    return infos_;
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  // The keeper's timer thread reacts to a move of time on its own schedule.
  bool WaitReleased(size_t n) {
    return testutil::WaitUntil([&] { return Releases() >= n; }, milliseconds(30000));
  }

  base::SimulatedTime time_;
  std::mutex mu_;
  bool held_ = false;
  bool fail_ = false;
  int acquires_ = 0;
  std::vector<Clock::time_point> release_times_;
  std::vector<std::string> infos_;
  std::vector<std::string> warns_;
  Keeper keeper_;  // last, so it is destroyed before what its callbacks use
};

TEST_F(KeeperTest, TouchHoldsUntilTtlAfterTheLastTouch) {
  keeper_.Touch();
  EXPECT_TRUE(Held());
  // The second touch comes well inside the first one's hold time and must move the release.
  time_.Advance(kTTL / 2);
  Clock::time_point second = time_.Now();
  keeper_.Touch();
  time_.Advance(kTTL / 2 + milliseconds(10));  // past the first touch's hold time
  EXPECT_EQ(Releases(), 0u);
  time_.Advance(kTTL);
  ASSERT_TRUE(WaitReleased(1));
  EXPECT_GE(LastRelease() - second, kTTL);
  EXPECT_FALSE(Held());
  EXPECT_EQ(Acquires(), 1);
  EXPECT_EQ(Infos(), (std::vector<std::string>{"preventing system sleep while media is served",
                                               "system sleep prevention released"}));
  EXPECT_TRUE(Warns().empty());
}

TEST_F(KeeperTest, HoldKeepsTheLockUntilItCloses) {
  HoldRelease done = keeper_.Hold();
  // A transfer far longer than the hold time, with no other activity.
  time_.Advance(kTTL * 3);
  EXPECT_TRUE(Held());
  EXPECT_EQ(Releases(), 0u);
  Clock::time_point end = time_.Now();
  done();
  time_.Advance(kTTL - milliseconds(1));
  EXPECT_EQ(Releases(), 0u);
  time_.Advance(milliseconds(1));
  ASSERT_TRUE(WaitReleased(1));
  EXPECT_GE(LastRelease() - end, kTTL);
  EXPECT_EQ(Acquires(), 1);
}

TEST_F(KeeperTest, ClosingAHoldTwiceCountsOnce) {
  HoldRelease first = keeper_.Hold();
  HoldRelease second = keeper_.Hold();
  first();
  first();  // must not close `second` as well
  time_.Advance(kTTL * 3);
  EXPECT_TRUE(Held());
  EXPECT_EQ(Releases(), 0u);
  second();
  time_.Advance(kTTL);
  ASSERT_TRUE(WaitReleased(1));
  EXPECT_FALSE(Held());
}

TEST_F(KeeperTest, OneWarningPerFailureStreak) {
  SetFail(true);
  keeper_.Touch();
  keeper_.Touch();
  HoldRelease h = keeper_.Hold();
  h();
  EXPECT_EQ(Acquires(), 3);  // every activity tries again
  EXPECT_EQ(Warns(), std::vector<std::string>{"could not prevent system sleep / refused"});
  EXPECT_FALSE(Held());

  SetFail(false);
  keeper_.Touch();
  EXPECT_TRUE(Held());
  keeper_.Stop();

  SetFail(true);
  keeper_.Touch();
  keeper_.Touch();
  EXPECT_EQ(Warns().size(), 2u);
  EXPECT_EQ(Acquires(), 6);
}

TEST_F(KeeperTest, StopWhileHeldReleasesAtOnceAndStaysUsable) {
  HoldRelease transfer = keeper_.Hold();
  ASSERT_TRUE(Held());
  keeper_.Stop();
  EXPECT_FALSE(Held());
  EXPECT_EQ(Releases(), 1u);

  // Stop dropped the transfer's hold: a request now holds the lock only for the hold time,
  // although that transfer has not ended yet.
  Clock::time_point touched = time_.Now();
  keeper_.Touch();
  EXPECT_TRUE(Held());
  time_.Advance(kTTL);
  ASSERT_TRUE(WaitReleased(2));
  EXPECT_GE(LastRelease() - touched, kTTL);

  // The transfer ends: no new lock, no countdown.
  transfer();
  EXPECT_FALSE(Held());
  EXPECT_EQ(Acquires(), 2);

  // The next request takes the lock again; a transfer started after it keeps it, which only
  // works if the late close above left no negative count behind.
  keeper_.Touch();
  EXPECT_TRUE(Held());
  EXPECT_EQ(Acquires(), 3);
  HoldRelease next = keeper_.Hold();
  time_.Advance(kTTL * 3);
  EXPECT_TRUE(Held());
  EXPECT_EQ(Releases(), 2u);
  Clock::time_point end = time_.Now();
  next();
  time_.Advance(kTTL);
  ASSERT_TRUE(WaitReleased(3));
  EXPECT_GE(LastRelease() - end, kTTL);
}

TEST_F(KeeperTest, StopCancelsTheCountdown) {
  keeper_.Touch();
  keeper_.Stop();
  EXPECT_EQ(Releases(), 1u);
  time_.Advance(kTTL * 2);
  EXPECT_EQ(Releases(), 1u);
  // A touch after the cancelled countdown gets a full hold time of its own.
  Clock::time_point touched = time_.Now();
  keeper_.Touch();
  time_.Advance(kTTL - milliseconds(1));
  EXPECT_EQ(Releases(), 1u);
  time_.Advance(milliseconds(1));
  ASSERT_TRUE(WaitReleased(2));
  EXPECT_GE(LastRelease() - touched, kTTL);
}

}  // namespace
}  // namespace lumadora::power
