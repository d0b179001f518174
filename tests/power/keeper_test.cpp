#include "power/keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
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

// Stands in for the system's lock: counts calls, remembers when the lock was given back,
// refuses while `fail` is set, and while blocked holds every attempt until unblocked, as a bus
// that is slow to answer would. Records the keeper's log entries. The keeper runs on simulated
// time: a release comes only once the test has moved time far enough, however slow the
// machine.
class Harness {
 public:
  Harness()
      : keeper(
            kTTL,
            [this](std::string_view msg) {
              std::lock_guard lock(mu);
              infos.emplace_back(msg);
            },
            [this](std::string_view msg, const base::Error& cause) {
              std::lock_guard lock(mu);
              warns.push_back(std::string(msg) + " / " + cause.Message());
            },
            [this]() -> base::Error {
              std::unique_lock lock(mu);
              ++acquires;
              unblocked.wait(lock, [&] { return !blocked; });
              if (fail) {
                return base::Error::New("refused");
              }
              EXPECT_FALSE(held) << "acquired while already held";
              held = true;
              return {};
            },
            [this] {
              std::lock_guard lock(mu);
              EXPECT_TRUE(held) << "released while not held";
              held = false;
              release_times.push_back(time.Now());
            },
            time) {}
  ~Harness() { Unblock(); }

  bool Held() {
    std::lock_guard lock(mu);
    return held;
  }
  int Acquires() {
    std::lock_guard lock(mu);
    return acquires;
  }
  size_t Releases() {
    std::lock_guard lock(mu);
    return release_times.size();
  }
  Clock::time_point LastRelease() {
    std::lock_guard lock(mu);
    return release_times.empty() ? Clock::time_point() : release_times.back();
  }
  std::vector<std::string> Warns() {
    std::lock_guard lock(mu);
    return warns;
  }
  std::vector<std::string> Infos() {
    std::lock_guard lock(mu);
    return infos;
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu);
    fail = f;
  }
  void Block() {
    std::lock_guard lock(mu);
    blocked = true;
  }
  void Unblock() {
    {
      std::lock_guard lock(mu);
      blocked = false;
    }
    unblocked.notify_all();
  }
  // The keeper's timer thread reacts to a move of time on its own schedule.
  bool WaitReleased(size_t n) {
    return testutil::WaitUntil([&] { return Releases() >= n; }, milliseconds(30000));
  }

  base::SimulatedTime time;
  std::mutex mu;
  std::condition_variable unblocked;
  bool blocked = false;
  bool held = false;
  bool fail = false;
  int acquires = 0;
  std::vector<Clock::time_point> release_times;
  std::vector<std::string> infos;
  std::vector<std::string> warns;
  Keeper keeper;  // last, so it is destroyed before what its callbacks use
};

class KeeperTest : public ::testing::Test, public Harness {};

TEST_F(KeeperTest, TouchHoldsUntilTtlAfterTheLastTouch) {
  keeper.Touch();
  EXPECT_TRUE(Held());
  // The second touch comes well inside the first one's hold time and must move the release.
  time.Advance(kTTL / 2);
  Clock::time_point second = time.Now();
  keeper.Touch();
  time.Advance(kTTL / 2 + milliseconds(10));  // past the first touch's hold time
  EXPECT_EQ(Releases(), 0u);
  time.Advance(kTTL);
  ASSERT_TRUE(WaitReleased(1));
  EXPECT_GE(LastRelease() - second, kTTL);
  EXPECT_FALSE(Held());
  EXPECT_EQ(Acquires(), 1);
  EXPECT_EQ(Infos(), (std::vector<std::string>{"preventing system sleep while media is served",
                                               "system sleep prevention released"}));
  EXPECT_TRUE(Warns().empty());
}

TEST_F(KeeperTest, HoldKeepsTheLockUntilItCloses) {
  HoldRelease done = keeper.Hold();
  // A transfer far longer than the hold time, with no other activity.
  time.Advance(kTTL * 3);
  EXPECT_TRUE(Held());
  EXPECT_EQ(Releases(), 0u);
  Clock::time_point end = time.Now();
  done();
  time.Advance(kTTL - milliseconds(1));
  EXPECT_EQ(Releases(), 0u);
  time.Advance(milliseconds(1));
  ASSERT_TRUE(WaitReleased(1));
  EXPECT_GE(LastRelease() - end, kTTL);
  EXPECT_EQ(Acquires(), 1);
}

TEST_F(KeeperTest, ClosingAHoldTwiceCountsOnce) {
  HoldRelease first = keeper.Hold();
  HoldRelease second = keeper.Hold();
  first();
  first();  // must not close `second` as well
  time.Advance(kTTL * 3);
  EXPECT_TRUE(Held());
  EXPECT_EQ(Releases(), 0u);
  second();
  time.Advance(kTTL);
  ASSERT_TRUE(WaitReleased(1));
  EXPECT_FALSE(Held());
}

TEST_F(KeeperTest, FailureIsRetriedOnlyAfterTheIntervalAndWarnedOncePerStreak) {
  const std::string warning = "could not prevent system sleep / refused";
  SetFail(true);
  keeper.Touch();
  EXPECT_EQ(Acquires(), 1);
  EXPECT_EQ(Warns(), std::vector<std::string>{warning});

  // Activity inside the interval leaves the system alone, however much of it there is.
  keeper.Touch();
  HoldRelease h = keeper.Hold();
  h();
  time.Advance(Keeper::kRetryInterval - milliseconds(1));
  keeper.Touch();
  EXPECT_EQ(Acquires(), 1);

  // The first activity after the interval tries again; still the same streak, no new warning.
  time.Advance(milliseconds(1));
  keeper.Touch();
  keeper.Touch();
  EXPECT_EQ(Acquires(), 2);
  EXPECT_EQ(Warns(), std::vector<std::string>{warning});
  EXPECT_FALSE(Held());

  // The system would now agree, but the interval counts from the latest failure.
  SetFail(false);
  time.Advance(Keeper::kRetryInterval / 2);
  keeper.Touch();
  EXPECT_EQ(Acquires(), 2);
  EXPECT_FALSE(Held());
  time.Advance(Keeper::kRetryInterval / 2);
  keeper.Touch();
  EXPECT_EQ(Acquires(), 3);
  EXPECT_TRUE(Held());
  EXPECT_EQ(Infos(), std::vector<std::string>{"preventing system sleep while media is served"});

  // A success ends the streak: the next failure is tried at once and warned again.
  keeper.Stop();
  SetFail(true);
  keeper.Touch();
  keeper.Touch();
  EXPECT_EQ(Acquires(), 4);
  EXPECT_EQ(Warns(), (std::vector<std::string>{warning, warning}));
}

// Runs `fn` on a thread of its own; joined on destruction, once the harness is unblocked.
class Background {
 public:
  explicit Background(std::function<void()> fn) : thread_(std::move(fn)) {}
  ~Background() { thread_.join(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  std::thread thread_;
};

TEST_F(KeeperTest, RequestsDoNotWaitForAnAttemptInProgress) {
  Block();
  std::atomic<bool> first_done = false;
  Background first([&] {
    keeper.Touch();
    first_done = true;
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return Acquires() == 1; }));

  // Were the keeper to call the system under its own lock, these would wait for the blocked
  // attempt, which ends only after they have all returned.
  constexpr int kCallers = 4;
  constexpr int kCalls = 50;
  std::atomic<int> returned = 0;
  {
    std::vector<std::unique_ptr<Background>> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.push_back(std::make_unique<Background>([&] {
        for (int j = 0; j < kCalls; ++j) {
          keeper.Touch();
          HoldRelease h = keeper.Hold();
          h();
          ++returned;
        }
      }));
    }
    EXPECT_TRUE(testutil::WaitUntil([&] { return returned == kCallers * kCalls; }));
    EXPECT_FALSE(first_done);
    Unblock();  // lets the callers finish even when the wait above failed
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return first_done.load(); }));
  EXPECT_EQ(Acquires(), 1);
  EXPECT_TRUE(Held());
}

// What happens while an attempt is still running decides whether its lock is kept when it
// finally comes: it must never stay held with nothing to hold it for.
TEST(KeeperRaceTest, AnAttemptThatFinishesLateKeepsTheLockOnlyIfStillWanted) {
  struct Case {
    std::string name;
    // Runs while the attempt of a Touch is blocked; may open holds into `holds`.
    std::function<void(Harness&, std::vector<HoldRelease>&)> during;
    bool want_held;
  };
  const std::vector<Case> cases = {
      {"stop", [](Harness& h, auto&) { h.keeper.Stop(); }, false},
      {"a request after stop",
       [](Harness& h, auto&) {
         h.keeper.Stop();
         h.keeper.Touch();
       },
       true},
      {"a transfer opened before stop closes",
       [](Harness& h, auto&) {
         HoldRelease transfer = h.keeper.Hold();
         h.keeper.Stop();
         transfer();
       },
       false},
      {"hold time ran out", [](Harness& h, auto&) { h.time.Advance(kTTL); }, false},
      {"hold time left", [](Harness& h, auto&) { h.time.Advance(kTTL / 2); }, true},
      {"a transfer is still open",
       [](Harness& h, std::vector<HoldRelease>& holds) {
         holds.push_back(h.keeper.Hold());
         h.time.Advance(kTTL * 2);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Block();
    std::vector<HoldRelease> holds;
    {
      Background first([&] { h.keeper.Touch(); });
      EXPECT_TRUE(testutil::WaitUntil([&] { return h.Acquires() == 1; }));
      std::atomic<bool> during_done = false;
      Background during([&] {
        c.during(h, holds);
        during_done = true;
      });
      // Nothing of it may wait for the attempt.
      EXPECT_TRUE(testutil::WaitUntil([&] { return during_done.load(); }));
      h.Unblock();
    }
    EXPECT_EQ(h.Acquires(), 1);
    if (!c.want_held) {
      // Given back at once or by the expiry timer, without any more activity or time.
      EXPECT_TRUE(h.WaitReleased(1));
      EXPECT_FALSE(h.Held());
      continue;
    }
    EXPECT_TRUE(h.Held());
    EXPECT_EQ(h.Releases(), 0u);
    // A lock kept is still given back once its activity ends.
    for (HoldRelease& close : holds) {
      close();
    }
    h.time.Advance(kTTL);
    EXPECT_TRUE(h.WaitReleased(1));
    EXPECT_FALSE(h.Held());
  }
}

TEST_F(KeeperTest, StopWhileHeldReleasesAtOnceAndStaysUsable) {
  HoldRelease transfer = keeper.Hold();
  ASSERT_TRUE(Held());
  keeper.Stop();
  EXPECT_FALSE(Held());
  EXPECT_EQ(Releases(), 1u);

  // Stop dropped the transfer's hold: a request now holds the lock only for the hold time,
  // although that transfer has not ended yet.
  Clock::time_point touched = time.Now();
  keeper.Touch();
  EXPECT_TRUE(Held());
  time.Advance(kTTL);
  ASSERT_TRUE(WaitReleased(2));
  EXPECT_GE(LastRelease() - touched, kTTL);

  // The transfer ends: no new lock, no countdown.
  transfer();
  EXPECT_FALSE(Held());
  EXPECT_EQ(Acquires(), 2);

  // The next request takes the lock again; a transfer started after it keeps it, which only
  // works if the late close above left no negative count behind.
  keeper.Touch();
  EXPECT_TRUE(Held());
  EXPECT_EQ(Acquires(), 3);
  HoldRelease next = keeper.Hold();
  time.Advance(kTTL * 3);
  EXPECT_TRUE(Held());
  EXPECT_EQ(Releases(), 2u);
  Clock::time_point end = time.Now();
  next();
  time.Advance(kTTL);
  ASSERT_TRUE(WaitReleased(3));
  EXPECT_GE(LastRelease() - end, kTTL);
}

TEST_F(KeeperTest, StopCancelsTheCountdown) {
  keeper.Touch();
  keeper.Stop();
  EXPECT_EQ(Releases(), 1u);
  time.Advance(kTTL * 2);
  EXPECT_EQ(Releases(), 1u);
  // A touch after the cancelled countdown gets a full hold time of its own.
  Clock::time_point touched = time.Now();
  keeper.Touch();
  time.Advance(kTTL - milliseconds(1));
  EXPECT_EQ(Releases(), 1u);
  time.Advance(milliseconds(1));
  ASSERT_TRUE(WaitReleased(2));
  EXPECT_GE(LastRelease() - touched, kTTL);
}

}  // namespace
}  // namespace lumadora::power
