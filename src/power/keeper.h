#pragma once

// The sleep keeper: keeps the machine from idle sleep while media is served and for a hold time
// after the last client activity.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/log_callbacks.h"
#include "base/time_source.h"

namespace lumadora::power {

// Takes the sleep-prevention lock; an error when the system refuses it.
using AcquireFunc = std::function<base::Error()>;
// Gives the lock back.
using ReleaseFunc = std::function<void()>;
// Closes one hold; only its first call has an effect.
using HoldRelease = std::function<void()>;

// Keeper prevents idle sleep through `acquire`/`release` while there is activity: after a
// `Touch` for `ttl`, and during every open `Hold` plus `ttl` after the last one closes.
//
// Failing to acquire is logged once per streak of failures ("could not prevent system sleep");
// serving goes on without sleep prevention, and the next activity at least `kRetryInterval`
// after the failure tries again. Activity before then does not call `acquire` at all.
//
// Thread-safety: all operations may be called from any thread. One mutex guards the keeper's
// state and the expiry timer; `release` and the log callbacks run under it, so they must not
// call back into the keeper. `acquire` runs outside it, on the thread of the Touch or Hold that
// found it due, one attempt at a time: other callers meanwhile go on without waiting for it. An
// attempt that succeeds after Stop, or after the activity it was for has ended, gives the lock
// straight back. The expiry timer runs on a thread owned by the keeper, joined by the
// destructor. The hold time and the retry interval are measured on `time`. Release functions
// returned by `Hold` must not be called after the keeper is destroyed, nor the keeper destroyed
// while one of its operations runs.
class Keeper {
 public:
  using Clock = std::chrono::steady_clock;

  // How long after a failed attempt activity leaves the system's lock alone.
  static constexpr Clock::duration kRetryInterval = std::chrono::seconds(30);

  Keeper(Clock::duration ttl, base::InfoFunc info, base::WarnFunc warn, AcquireFunc acquire,
         ReleaseFunc release, base::TimeSource& time = base::RealTime());
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Marks activity now and makes sure sleep is prevented, taking the lock on this thread when
  // it is not held, no other attempt runs and none failed recently; sleep is allowed again
  // `ttl` after the last activity unless a hold is open.
  void Touch();
  // Marks activity and keeps sleep prevented (taking the lock as Touch does) until the returned
  // function is called, however long that takes; the `ttl` countdown starts when the last hold
  // closes. The returned function acts only the first time it is called.
  [[nodiscard]] HoldRelease Hold();
  // Drops all holds, cancels the countdown and allows sleep at once. A hold opened before Stop
  // does not take the lock again when it closes. The keeper stays usable.
  void Stop();

 private:
  // True when the caller should run an acquire attempt now (then it must call Acquire).
  [[nodiscard]] bool StartAcquireLocked();
  // Runs the attempt that StartAcquireLocked granted, without the lock, and records its result.
  void Acquire();
  void ScheduleLocked();
  void GiveBackLocked();
  void ExpireLocked();
  void TimerLoop();

  const Clock::duration ttl_;
  const base::InfoFunc info_;
  const base::WarnFunc warn_;
  const AcquireFunc acquire_;
  const ReleaseFunc release_;
  base::TimeSource& time_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  int holds_ = 0;
  Clock::time_point last_;
  bool held_ = false;
  bool warned_ = false;
  // An acquire attempt is running outside the lock.
  bool acquiring_ = false;
  // Stop came during the running attempt and no activity since: its lock is not wanted.
  bool abandoned_ = false;
  // No attempt before this time: the last one failed.
  std::optional<Clock::time_point> next_try_;
  // When the one-shot timer fires; absent when there is no timer.
  std::optional<Clock::time_point> timer_;
  bool closing_ = false;
  std::thread timer_thread_;
};

// Creates a keeper with the system's sleep-prevention lock (see assertion.h).
std::unique_ptr<Keeper> NewKeeper(Keeper::Clock::duration ttl, base::InfoFunc info,
                                  base::WarnFunc warn);

// The keeper operations for a keeper that may be absent: they do nothing for null, and Hold
// then returns a release that does nothing.
void Touch(Keeper* k);
[[nodiscard]] HoldRelease Hold(Keeper* k);
void Stop(Keeper* k);

}  // namespace lumadora::power
