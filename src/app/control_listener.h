#pragma once

// The control port: bound on 127.0.0.1 at start-up, it is the lock that keeps one server per
// user. A relaunched program waits for its predecessor to let go of it, and the menu-bar app
// may take it over from another running copy of this server.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/listener.h"

namespace lumadora::app {

// How often the port is tried again after a relaunch or a takeover, and how long to wait
// before each try: a server that was asked to stop lets go within moments.
inline constexpr int kRelaunchBindRetries = 10;
inline constexpr std::chrono::milliseconds kRelaunchBindWait{300};

// The most the control probe waits for an answer, so that a program that holds the port and
// never answers delays a start by no more than this.
inline constexpr std::chrono::milliseconds kControlProbeTimeout{500};

// Sleeps kRelaunchBindWait: ListenControl's wait between attempts.
void WaitBeforeRebind();

// Whether this server's control API answers on 127.0.0.1:port: "GET /api/state" with the
// settings page's header answers 200 with a JSON object whose "status" object has a non-empty
// "version" text, all within `timeout`.
bool IsLumadoraControl(int port, std::chrono::milliseconds timeout = kControlProbeTimeout);

// What ListenControl does besides binding; tests replace each.
struct TakeoverSteps {
  // The control probe of the port.
  std::function<bool(int port)> probe = [](int port) { return IsLumadoraControl(port); };
  // Asks the server the PID file names to stop (SignalRecordedServer with the PID file's
  // path); returns its process identifier once the signal was delivered. Never signals this
  // very process.
  std::function<base::Result<pid_t>()> signal_recorded;
  std::function<void()> wait = WaitBeforeRebind;
};

struct ControlListener {
  http::Listener listener;
  bool took_over = false;  // another copy of this server was asked to stop and let go
};

// Binds the control port, 127.0.0.1:port.
// - Bound at once: returned, not taken over.
// - A relaunched process (`relaunch`) finds the port still held by the process that started it
//   and is exiting: it waits and tries again, up to kRelaunchBindRetries times.
// - The menu-bar shape (`tray`, not a relaunch) finds the port held by another copy of this
//   server (the probe says so): it asks that copy to stop (steps.signal_recorded) and, once
//   the signal was delivered, waits and tries again the same way. A port held by anything
//   else, or a copy that cannot be signalled, is not waited for.
// - Every other start makes one attempt.
// Fails with the last attempt's error ("listen tcp ...: bind: ...", errno EADDRINUSE when
// another program holds the port); `took_over` is then lost with the error.
[[nodiscard]] base::Result<ControlListener> ListenControl(int port, bool tray, bool relaunch,
                                                          const TakeoverSteps& steps);

}  // namespace lumadora::app
