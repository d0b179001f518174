#pragma once

// The control port: bound on 127.0.0.1 at start-up so that one server per user holds.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/listener.h"

namespace lumadora::app {

// How often a relaunched process tries the control port again, and how long it waits before
// each try: the process that started it lets go within moments.
inline constexpr int kRelaunchBindRetries = 10;
inline constexpr std::chrono::milliseconds kRelaunchBindWait{300};

// Sleeps kRelaunchBindWait: ListenControl's wait between attempts.
void WaitBeforeRebind();

// Binds the control port, 127.0.0.1:port, which is the single-instance lock. A relaunched
// process (`relaunch`) may find it still held by the process that started it and is exiting:
// after a failed bind it calls `wait` and tries again, up to kRelaunchBindRetries times, and
// returns the listener of the first attempt that succeeds. Otherwise one attempt, no wait.
// Fails with the last attempt's error ("listen tcp ...: bind: ...", errno EADDRINUSE when
// another program holds the port). Taking the port over from another running instance is not
// part of it.
[[nodiscard]] base::Result<http::Listener> ListenControl(
    int port, bool relaunch, const std::function<void()>& wait = WaitBeforeRebind);

}  // namespace lumadora::app
