#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/time_source.h"

namespace lumadora::base {

// A key for a value carried by a Context. Keys compare by address: declare one
// `static const ContextKey<T> kKey;` per kind of value.
template <typename T>
struct ContextKey {};

// Context is a small shared handle for cancellation, a deadline and request values.
//
// It ends when its owner cancels it, when its deadline passes, or when its parent ends.
// Deadlines follow a TimeSource: the real clock unless a test passes simulated time.
// `WithoutCancel` keeps the values but not the cancellation. Copies share one state; all
// operations are thread-safe. Blocking waits take a Context and return when it ends:
// `StopToken()` works with std::condition_variable_any and std::stop_callback, and
// `Fd()` gives a descriptor to poll() beside other descriptors.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that never ends and carries nothing.
  static Context Background();

  // A child that also ends when the returned function is called (idempotent).
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends when `time` reaches `deadline` (or earlier, when the parent's
  // deadline on the same time source is earlier). Cancelling or dropping the child removes
  // its timer at once.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline,
                                                     TimeSource& time = RealTime());
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout,
                                                    TimeSource& time = RealTime());
  // A child carrying `value` under `key`; it ends with its parent.
  template <typename T>
  static Context WithValue(const Context& parent, const ContextKey<T>& key,
                           std::shared_ptr<T> value) {
    return WithValue(parent, &key, std::static_pointer_cast<void>(std::move(value)));
  }
  // A context with the parent's values that is never cancelled and has no deadline.
  static Context WithoutCancel(const Context& parent);

  // The value stored under `key` here or in an ancestor, or null.
  template <typename T>
  std::shared_ptr<T> Value(const ContextKey<T>& key) const {
    return std::static_pointer_cast<T>(Value(&key));
  }

  // True once the context has ended.
  bool Done() const;
  // No error while running; once ended, an error with ErrorCode::kCancelled
  // ("context canceled") or ErrorCode::kDeadline ("context deadline exceeded").
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Stops when the context ends. Valid as long as any copy of the context lives.
  std::stop_token StopToken() const;
  // A descriptor that becomes readable when the context ends; -1 for a context that can never
  // end. Owned by the context; do not close or read it. Fails when the system cannot make
  // one: the caller must then watch Done() some other way, or a cancellation goes unseen.
  [[nodiscard]] Result<int> Fd() const;

  // Blocks until the context ends or `timeout` of real time passes. True when the context
  // ended.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context ends.
  void Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> v);
  std::shared_ptr<void> Value(const void* key) const;

  std::shared_ptr<State> s_;
};

// Errors that Context::Err returns; also usable to build matching errors elsewhere.
Error CancelledError();
Error DeadlineExceededError();

// Waits on `cv` (with `lock` held) until `pred` is true or the context ends. Returns
// pred()'s final value.
template <typename Pred>
bool WaitOn(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
            Pred pred) {
  return cv.wait(lock, ctx.StopToken(), std::move(pred));
}

}  // namespace lumadora::base
