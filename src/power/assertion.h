#pragma once

// The system's sleep-prevention lock, one per process. On Linux it is a systemd-logind
// inhibitor lock (what "idle:sleep", mode "block") taken over the system bus and held as long
// as its descriptor stays open.

#include "base/error.h"

namespace lumadora::power {

// Takes the lock unless it is already held. Fails when no login manager answers on the system
// bus (containers, CI) or it refuses. One attempt, connecting included, is bounded to a few
// seconds, so a bus that accepts the socket and never answers fails instead of hanging.
// Thread-safe: attempts are serialised on the process's one bus connection (opened on first
// use, reused, reopened after it broke), so a caller may wait for another's attempt; keep it off
// any lock that requests take.
[[nodiscard]] base::Error AssertionAcquire();

// Gives the lock back by closing its descriptor; nothing when none is held. Thread-safe; never
// waits for the bus.
void AssertionRelease();

// True while this process holds the lock. Thread-safe; never waits for the bus.
bool AssertionHeld();

}  // namespace lumadora::power
