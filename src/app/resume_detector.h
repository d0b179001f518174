#pragma once

// Notices that the machine slept: the wall clock (which keeps running while the machine
// sleeps, unlike a monotonic clock) jumps further between two ticks than the tick itself.

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/log_callbacks.h"

namespace lumadora::app {

class ResumeDetector {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  // Waits for one tick; returns false when the detector should end.
  using Sleeper = std::function<bool(std::chrono::milliseconds)>;

  static constexpr std::chrono::seconds kTick{30};

  ResumeDetector(WallClock now, Sleeper sleep, base::WarnFunc warn)
      : now_(std::move(now)), sleep_(std::move(sleep)), warn_(std::move(warn)) {}

  // Ticks until the sleeper says stop. Whenever a tick took more than twice its length on the
  // wall clock, logs one "system resumed after sleep or suspension" warning.
  void Run();

 private:
  WallClock now_;
  Sleeper sleep_;
  base::WarnFunc warn_;
};

// A sleeper on ctx: sleeps the given time and returns false once ctx has ended.
ResumeDetector::Sleeper ContextSleeper(base::Context ctx);

}  // namespace lumadora::app
