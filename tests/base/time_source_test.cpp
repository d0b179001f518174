/*
 * Exercises timers and timed waits on a simulated clock, which stands still until Advance or
 * AdvanceTo moves it, and on the real one. Simulated timers have run by the time Advance returns,
 * so their effects are checked right after it. In the waiting tests a second thread blocks in
 * WaitUntil, which counts as a pending timer, and the test thread watches for that timer before it
 * acts.
 */
#include "base/time_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace lumadora::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SimulatedTimeTest, TimersRunInTimeOrderAtTheirOwnTime) {
  SimulatedTime time;
  const auto start = time.Now();
  std::vector<std::string> ran;
  // Records the simulated milliseconds at which a callback runs, so "a@1000" shows that it saw its
  // own due time and not the end of the Advance. The name is captured by value because the
  // parameter is gone when the timer fires.
  auto at = [&](const char* name) {
    return [&, name] {
      ran.push_back(std::string(name) + "@" +
                    std::to_string((time.Now() - start) / milliseconds(1)));
    };
  };
  time.Schedule(start + seconds(3), at("c"));
  time.Schedule(start + seconds(1), at("a"));
  time.Schedule(start + seconds(2), [&] {
    ran.push_back("b@2000");
    // A timer made by a timer runs in the same Advance when it falls due within it.
    time.Schedule(time.Now() + milliseconds(500), at("b2"));
  });
  TimeSource::TimerId cancelled = time.Schedule(start + milliseconds(2200), at("never"));
  EXPECT_TRUE(time.Cancel(cancelled));
  EXPECT_FALSE(time.Cancel(cancelled));

  // Stops 1 ms before the first timer is due; the next five seconds end at 5999.
  time.Advance(milliseconds(999));
  EXPECT_TRUE(ran.empty());
  time.Advance(seconds(5));
  EXPECT_EQ(ran, (std::vector<std::string>{"a@1000", "b@2000", "b2@2500", "c@3000"}));
  EXPECT_EQ(time.Now() - start, milliseconds(5999));
  EXPECT_EQ(time.PendingTimers(), 0u);

  // A time already passed runs on the next Advance, which never moves time back.
  time.Schedule(start, at("late"));
  time.AdvanceTo(start);
  EXPECT_EQ(ran.back(), "late@5999");
}

// A thread waiting with a deadline ends its wait when another thread moves time past it, and
// not before; a notification with its condition true ends it at once.
TEST(SimulatedTimeTest, WaitUntilFollowsAdvance) {
  SimulatedTime time;
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;

  auto waiter = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    bool got = time.WaitUntil(cv, lock, {}, time.Now() + seconds(10), [&] { return ready; });
    return std::make_pair(got, time.Now());
  });
  // Moving time before the other thread has read Now() would put its deadline ten seconds after
  // the moved clock, and the wait would not end below.
  ASSERT_TRUE(time.AwaitPendingTimers(1, milliseconds(30000)));
  const auto start = time.Now();
  time.Advance(seconds(9));
  EXPECT_EQ(waiter.wait_for(milliseconds(50)), std::future_status::timeout);
  time.Advance(seconds(1));
  ASSERT_EQ(waiter.wait_for(seconds(30)), std::future_status::ready);
  auto [got, woke] = waiter.get();
  EXPECT_FALSE(got);
  EXPECT_EQ(woke - start, seconds(10));
  EXPECT_EQ(time.PendingTimers(), 0u);

  auto notified = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return time.WaitUntil(cv, lock, {}, time.Now() + seconds(10), [&] { return ready; });
  });
  ASSERT_TRUE(time.AwaitPendingTimers(1, milliseconds(30000)));
  {
    // The waiter tests ready while holding mu, so changing it under the lock keeps the
    // notification from falling between that test and its sleep.
    std::lock_guard lock(mu);
    ready = true;
  }
  cv.notify_all();
  ASSERT_EQ(notified.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_TRUE(notified.get());
  EXPECT_EQ(time.PendingTimers(), 0u);  // the wait's timer left with it
}

TEST(SimulatedTimeTest, WaitUntilEndsOnStop) {
  SimulatedTime time;
  std::mutex mu;
  std::condition_variable_any cv;
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return time.WaitUntil(cv, lock, stop.get_token(), time.Now() + seconds(10),
                          [] { return false; });
  });
  ASSERT_TRUE(time.AwaitPendingTimers(1, milliseconds(30000)));
  // Time stands still and the condition stays false, so only the stop request can end this wait.
  stop.request_stop();
  ASSERT_EQ(waiter.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

TEST(RealTimeTest, TimersRunAndCancelledOnesDoNot) {
  TimeSource& time = RealTime();
  std::promise<TimeSource::TimePoint> fired;
  std::atomic<bool> cancelled_ran{false};
  const auto start = time.Now();
  // Due 20 ms before the timer the test waits for, so it would normally have run by then had
  // Cancel not worked.
  TimeSource::TimerId never =
      time.Schedule(start + milliseconds(20), [&] { cancelled_ran = true; });
  time.Schedule(start + milliseconds(40), [&] { fired.set_value(time.Now()); });
  EXPECT_TRUE(time.Cancel(never));
  auto when = fired.get_future();
  ASSERT_EQ(when.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_GE(when.get() - start, milliseconds(40));
  EXPECT_FALSE(cancelled_ran.load());
}

}  // namespace
}  // namespace lumadora::base
