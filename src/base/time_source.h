#pragma once

// Where code that waits or expires takes its time from: the real steady clock in the server,
// simulated time in tests, so that no test bets on the machine being fast.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace lumadora::base {

namespace internal {
class TimerTable;
}  // namespace internal

// A clock, one-shot timers and timed waits that all follow the same time.
//
// Thread-safety: every operation may be called from any thread at once.
class TimeSource {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;
  // Names a scheduled timer; never 0.
  using TimerId = uint64_t;

  virtual ~TimeSource() = default;

  virtual TimePoint Now() const = 0;

  // Runs `fn` once, at or soon after `when` (at once when `when` has passed), on a thread of
  // the time source's own. `fn` must be short and must not wait on anything that may wait on
  // a timer of the same source.
  virtual TimerId Schedule(TimePoint when, std::function<void()> fn) = 0;

  // Removes a timer that has not run yet, at once, and returns true; false when it already
  // ran, is running, or never existed. Never waits for a running timer, so whatever `fn`
  // uses must stay valid on its own (a weak pointer, say) until it returns.
  virtual bool Cancel(TimerId id) = 0;

  // Waits on `cv` (with `lock` held on entry and on return) until `pred()` holds, `stop` is
  // requested, or the time reaches `deadline`. Returns pred()'s final value. Like any wait on a
  // condition variable, the lock may be released and taken again before that.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         std::stop_token stop, TimePoint deadline,
                         const std::function<bool()>& pred) = 0;
};

// The process's steady clock. Its timers run in time order on one thread that lives as long
// as the process.
TimeSource& RealTime();

// Time that moves only when a test moves it. Timers fall due inside Advance, which runs them
// in time order on the calling thread, each with Now() at its own time; waits in WaitUntil end
// when an Advance reaches their deadline.
class SimulatedTime : public TimeSource {
 public:
  // Starts at an arbitrary fixed point, far from the clock's epoch.
  SimulatedTime();
  ~SimulatedTime() override;
  SimulatedTime(const SimulatedTime&) = delete;
  SimulatedTime& operator=(const SimulatedTime&) = delete;

  TimePoint Now() const override;
  TimerId Schedule(TimePoint when, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 std::stop_token stop, TimePoint deadline,
                 const std::function<bool()>& pred) override;

  // Moves time on by `d` (or to `t`), running every timer that falls due on the way. Never
  // moves time back. Must not be called from inside a timer.
  void Advance(Duration d);
  void AdvanceTo(TimePoint t);

  // Timers scheduled and not yet run, waits in WaitUntil included.
  size_t PendingTimers() const;
  // Blocks until at least `n` timers are pending or `real_timeout` of real time passes; true
  // when they are. Tests use it to know that the code under test has started waiting before
  // they move time past its deadline.
  bool AwaitPendingTimers(size_t n, std::chrono::milliseconds real_timeout);

 private:
  // Cancels `id` and, when its function is running on another thread, waits until it returns.
  void CancelAndWait(TimerId id);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_;
  std::unique_ptr<internal::TimerTable> table_;  // under mu_
  TimerId running_ = 0;                          // the timer whose function runs now, or 0
  std::thread::id running_thread_;
};

}  // namespace lumadora::base
