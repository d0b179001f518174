#pragma once

// The system's sleep-prevention lock, one per process. On Linux it is a systemd-logind
// inhibitor lock (what "idle:sleep", mode "block") taken over the system bus and held as long
// as its descriptor stays open.

#include "base/error.h"

namespace lumadora::power {

// Takes the lock unless it is already held. Fails when no login manager answers on the system
// bus (containers, CI) or it refuses; the call is bounded by a short bus time-out so that a
// stuck bus cannot stall the callers of the keeper. Thread-safe.
[[nodiscard]] base::Error AssertionAcquire();

// Gives the lock back by closing its descriptor; nothing when none is held. Thread-safe.
void AssertionRelease();

// True while this process holds the lock.
bool AssertionHeld();

}  // namespace lumadora::power
