#pragma once

// The pieces around the one-server-per-user rule: the PID file that names the running server,
// the signal that asks it to stop, the launcher that starts a server in the background from a
// terminal, and the stop command.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/flags.h"

namespace lumadora::app {

// The executable's file name: a process is a copy of this program when its executable has it.
inline constexpr const char kProgramName[] = "lumadora-server";

// The PID file's path, "server.pid" in the configuration directory; empty when that directory
// cannot be determined.
std::string PIDPath();

// The process identifier in the PID file at `path`: decimal, surrounding white space allowed,
// above 0. Fails with the read error (a missing file included) or "invalid server pid".
[[nodiscard]] base::Result<pid_t> RecordedPID(const std::string& path);

// Whether `pid` is a running process whose executable's file name is `name` (an update may
// have replaced the file: the system's " (deleted)" mark is ignored). False for a process that
// is gone, a zombie, or one whose executable this user may not see.
bool IsProgramProcess(pid_t pid, std::string_view name);

// Sends the terminate signal to the process the PID file at `path` names, when it is a
// running copy of this program other than this process. A file that names no running copy
// (the process is gone and its number may since belong to another program) is stale and
// deleted, so that nothing ever signals a stranger. Returns the process signalled; fails with
// RecordedPID's errors, "server pid N names this process", "no running lumadora-server with
// pid N", or the signal's error.
[[nodiscard]] base::Result<pid_t> SignalRecordedServer(const std::string& path);

// How long the launcher waits to see whether something already listens on the control port.
inline constexpr int kLauncherProbeMillis = 300;

// Starts the server in the background on control port `port` and returns at once: a copy of
// this executable with "--control-port" and the port, LUMADORA_FOREGROUND=1 added to the
// environment, standard input from /dev/null, standard output and error appended to
// "server.log" in the configuration directory (or this process's standard output when that
// cannot be opened), in a new session. When something already listens on the port it prints
// that the server is already running and starts nothing. Messages go to `out` (standard
// output) and `err` (standard error). Returns the exit status: 0, or 1 when the executable's
// path is unknown or the child could not start.
int SpawnBackground(int port, const cli::Output& out, const cli::Output& err);

// The stop command: signals the server the PID file names (SignalRecordedServer), prints
// "lumadora-server stopped." or "lumadora-server is not running." to `out`, and deletes the
// PID file either way. Does not wait for the server to end. Returns the process signalled, or
// 0 when none was.
pid_t RunStop(const cli::Output& out);

// The pause between the stop and the start of a restart, and the longest further wait for the
// stopped server to end.
inline constexpr std::chrono::milliseconds kRestartPause{500};
inline constexpr std::chrono::seconds kRestartWaitLimit{10};

// The restart command: RunStop, the pause, a wait (at most kRestartWaitLimit) until the server
// it signalled has ended, then SpawnBackground on `port`. Returns SpawnBackground's status.
int RunRestart(int port, const cli::Output& out, const cli::Output& err);

}  // namespace lumadora::app
