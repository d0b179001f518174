#pragma once

// Attempt counting in fixed windows (share PINs, sign-in per client address) and a counting
// gate that keeps expensive work (bcrypt comparisons) to a few at a time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "base/context.h"
#include "base/scope_exit.h"

namespace lumadora::server {

// Attempts per key, counted in a window that the key's first attempt opens and that lasts a
// fixed time from then. Once a window holds `limit` attempts, further attempts by that key are
// refused until it has passed.
//
// The table holds at most `capacity` keys, so that attempts from ever new keys (client
// addresses, say) cannot grow it without bound: windows that have passed are swept on every
// attempt, and when the table is still full the key whose window opened first gives way.
//
// Not synchronised: the owner guards it with its own mutex.
class AttemptWindows {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit` and `capacity` are at least 1.
  AttemptWindows(int limit, Clock::duration window, size_t capacity);

  // Counts an attempt by `key` at `now` and returns true, or returns false (counting nothing)
  // when the key's window already holds `limit` attempts. Sweeps every window that has passed
  // (a window ending at `now` has passed).
  bool Allow(const std::string& key, Clock::time_point now);
  // Forgets the key's window: its next attempt opens a new one.
  void Reset(const std::string& key);
  // Forgets every window.
  void Clear();
  // The number of keys held.
  size_t Size() const { return windows_.size(); }

 private:
  struct Window {
    int count = 0;
    Clock::time_point expires;
    std::list<std::string>::iterator order;  // this key's place in order_
  };

  int limit_;
  Clock::duration window_;
  size_t capacity_;
  // Keys in the order their windows opened. Every window has the same length, so this is also
  // the order in which they end: sweeping and making room only ever look at the front.
  std::list<std::string> order_;
  std::unordered_map<std::string, Window> windows_;
};

// Lets at most `limit` callers through at once; the others wait in line, in arrival order,
// until a place is free or their Context ends.
//
// Thread-safety: every operation may be called from any thread at once.
class CountingGate {
 public:
  // `limit` below 1 counts as 1.
  explicit CountingGate(size_t limit);
  CountingGate(const CountingGate&) = delete;
  CountingGate& operator=(const CountingGate&) = delete;

  // Runs `fn` once a place is free and returns its result; returns nothing (and does not run
  // `fn`) when `ctx` ends first. The place is given back when `fn` returns or throws.
  template <typename Fn>
  auto Run(const base::Context& ctx, Fn&& fn) -> std::optional<std::invoke_result_t<Fn&>> {
    if (!Enter(ctx)) {
      return std::nullopt;
    }
    auto leave = base::ScopeExit([this] { Leave(); });
    return fn();
  }

  // Takes a place, waiting in line for one; false when `ctx` ended first (no place taken).
  [[nodiscard]] bool Enter(const base::Context& ctx);
  // Gives a place back; the first in line, if any, takes it over.
  void Leave();

  size_t Limit() const { return limit_; }
  // Callers holding a place now.
  size_t Inside() const;
  // Callers waiting in line now.
  size_t Waiting() const;

 private:
  // One caller in line; `admitted` is set (under mu_) when a leaving caller hands it a place.
  struct Waiter {
    bool admitted = false;
  };

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable_any admitted_;
  size_t inside_ = 0;        // under mu_
  std::list<Waiter*> line_;  // under mu_; first in line at the front
};

// A CountingGate for each key (a client address, say): at most `limit` callers of one key at
// once, the others of that key waiting in line; callers of different keys never wait for each
// other. A key's gate exists only while callers of that key are inside or waiting, so the table
// holds no more keys than there are callers.
//
// Thread-safety: every operation may be called from any thread at once.
class KeyedGates {
 public:
  // `limit` below 1 counts as 1.
  explicit KeyedGates(size_t limit);
  KeyedGates(const KeyedGates&) = delete;
  KeyedGates& operator=(const KeyedGates&) = delete;

  // Takes a place of `key`, waiting in line for one; false when `ctx` ended first (no place
  // taken). A true answer must be followed by exactly one Leave(key).
  [[nodiscard]] bool Enter(const base::Context& ctx, const std::string& key);
  // Gives a place of `key` back.
  void Leave(const std::string& key);

  // Keys with callers inside or waiting now.
  size_t Keys() const;

 private:
  struct Entry {
    explicit Entry(size_t limit) : gate(limit) {}
    CountingGate gate;
    size_t users = 0;  // callers inside or waiting, under KeyedGates::mu_
  };
  // Counts a caller out of `key`'s entry and drops the entry with its last caller; under mu_.
  void DepartLocked(const std::string& key);

  const size_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;  // under mu_
};

// The number of bcrypt comparisons a server runs at once: one per processor.
size_t DefaultBcryptSlots();

}  // namespace lumadora::server
