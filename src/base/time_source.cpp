#include "base/time_source.h"

#include <map>
#include <memory>
#include <utility>

namespace lumadora::base {

namespace internal {

// Timers in due order plus a look-up by identifier, so that a cancelled timer leaves at once
// instead of lingering until its time.
class TimerTable {
 public:
  using TimePoint = TimeSource::TimePoint;
  using TimerId = TimeSource::TimerId;

  TimerId Add(TimePoint when, std::function<void()> fn) {
    TimerId id = next_id_++;
    order_.emplace(when, id);
    fns_.emplace(id, Timer{when, std::move(fn)});
    return id;
  }

  bool Remove(TimerId id) {
    auto it = fns_.find(id);
    if (it == fns_.end()) {
      return false;
    }
    auto [first, last] = order_.equal_range(it->second.when);
    for (auto o = first; o != last; ++o) {
      if (o->second == id) {
        order_.erase(o);
        break;
      }
    }
    fns_.erase(it);
    return true;
  }

  bool Empty() const { return order_.empty(); }
  size_t Size() const { return order_.size(); }
  TimePoint FirstDue() const { return order_.begin()->first; }

  // Takes the earliest timer out of the table.
  std::pair<TimerId, std::function<void()>> PopFirst() {
    auto first = order_.begin();
    TimerId id = first->second;
    order_.erase(first);
    auto it = fns_.find(id);
    std::function<void()> fn = std::move(it->second.fn);
    fns_.erase(it);
    return {id, std::move(fn)};
  }

 private:
  struct Timer {
    TimePoint when;
    std::function<void()> fn;
  };
  TimerId next_id_ = 1;
  std::multimap<TimePoint, TimerId> order_;
  std::map<TimerId, Timer> fns_;
};

}  // namespace internal

namespace {

using internal::TimerTable;

class RealTimeSource : public TimeSource {
 public:
  RealTimeSource() {
    std::thread([this] { Loop(); }).detach();
  }

  TimePoint Now() const override { return Clock::now(); }

  TimerId Schedule(TimePoint when, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    const bool earliest = table_.Empty() || when < table_.FirstDue();
    TimerId id = table_.Add(when, std::move(fn));
    if (earliest) {
      cv_.notify_one();
    }
    return id;
  }

  bool Cancel(TimerId id) override {
    std::lock_guard lock(mu_);
    return table_.Remove(id);
  }

  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 std::stop_token stop, TimePoint deadline,
                 const std::function<bool()>& pred) override {
    return cv.wait_until(lock, std::move(stop), deadline, pred);
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (table_.Empty()) {
        cv_.wait(lock);
        continue;
      }
      if (Clock::now() < table_.FirstDue()) {
        cv_.wait_until(lock, table_.FirstDue());
        continue;
      }
      auto [id, fn] = table_.PopFirst();
      lock.unlock();
      fn();
      fn = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerTable table_;
};

// A fixed start far from zero, so that code subtracting durations from Now() never goes
// below the clock's epoch.
constexpr auto kSimulatedStart = std::chrono::hours(24 * 365);

}  // namespace

TimeSource& RealTime() {
  static auto* source = new RealTimeSource();  // lives as long as the process
  return *source;
}

SimulatedTime::SimulatedTime()
    : now_(TimePoint(kSimulatedStart)), table_(std::make_unique<TimerTable>()) {}

SimulatedTime::~SimulatedTime() = default;

TimeSource::TimePoint SimulatedTime::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

TimeSource::TimerId SimulatedTime::Schedule(TimePoint when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  TimerId id = table_->Add(when, std::move(fn));
  changed_.notify_all();
  return id;
}

bool SimulatedTime::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  if (!table_->Remove(id)) {
    return false;
  }
  changed_.notify_all();
  return true;
}

void SimulatedTime::CancelAndWait(TimerId id) {
  if (Cancel(id)) {
    return;
  }
  std::unique_lock lock(mu_);
  changed_.wait(lock,
                [&] { return running_ != id || running_thread_ == std::this_thread::get_id(); });
}

void SimulatedTime::Advance(Duration d) { AdvanceTo(Now() + d); }

void SimulatedTime::AdvanceTo(TimePoint t) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (table_->Empty() || table_->FirstDue() > t) {
      if (t > now_) {
        now_ = t;
      }
      changed_.notify_all();
      return;
    }
    if (table_->FirstDue() > now_) {
      now_ = table_->FirstDue();
    }
    auto [id, fn] = table_->PopFirst();
    running_ = id;
    running_thread_ = std::this_thread::get_id();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    running_ = 0;
    running_thread_ = {};
    changed_.notify_all();
  }
}

size_t SimulatedTime::PendingTimers() const {
  std::lock_guard lock(mu_);
  return table_->Size();
}

bool SimulatedTime::AwaitPendingTimers(size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, real_timeout, [&] { return table_->Size() >= n; });
}

bool SimulatedTime::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                              std::stop_token stop, TimePoint deadline,
                              const std::function<bool()>& pred) {
  while (!pred()) {
    if (stop.stop_requested() || Now() >= deadline) {
      return pred();
    }
    // The timer wakes this wait through the caller's own mutex and condition variable, so no
    // wake-up is lost between the check above and the wait below. Reading Now() in the
    // predicate covers an Advance that passed the deadline before the timer was scheduled.
    auto fired = std::make_shared<bool>(false);  // under the caller's mutex
    std::mutex* mu = lock.mutex();
    TimerId id = Schedule(deadline, [&cv, mu, fired] {
      std::lock_guard guard(*mu);
      *fired = true;
      cv.notify_all();
    });
    cv.wait(lock, stop, [&] { return *fired || pred() || Now() >= deadline; });
    // The timer refers to the caller's mutex and condition variable: it must be gone or done
    // before this returns, and it takes that mutex, so the wait for it happens without it.
    lock.unlock();
    CancelAndWait(id);
    lock.lock();
  }
  return true;
}

}  // namespace lumadora::base
