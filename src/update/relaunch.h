#pragma once

// Relaunching the server: this process starts a new copy of the program, detached, and the
// caller then exits. The new copy learns from LUMADORA_RELAUNCH=1 that it may have to wait
// for this one to let go of the control port.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace lumadora::update {

// The environment variable that tells a relaunched process what it is.
inline constexpr const char* kRelaunchEnv = "LUMADORA_RELAUNCH";

// Sets the program Restart starts: a newly installed executable, say. Empty (the state at
// start-up) means the running executable. Thread-safe.
void SetRelaunchPath(std::string path);
std::string RelaunchPath();

// Starts the relaunch program (see SetRelaunchPath) detached, in a new session, with this
// process's arguments after the program name, standard output and error going to this
// process's (descriptors 1 and 2) and this process's environment with LUMADORA_RELAUNCH=1.
// Does not wait for it, and stops nothing here: the caller exits once this succeeded.
// Fails with "cannot find executable path" when no relaunch path is set and the running
// executable is unknown, or with the start error (the program missing, exec failing);
// nothing was started then. Thread-safe; reads the relaunch path under its lock and starts
// the program outside it.
[[nodiscard]] base::Error Restart();

// The command Restart runs: `exe` with `args`, the environment `env` ("KEY=value") without
// any LUMADORA_RELAUNCH entry and with LUMADORA_RELAUNCH=1 last, standard output and error
// on descriptors 1 and 2, in a new session.
base::Command RelaunchCommand(const std::string& exe, std::vector<std::string> args,
                              const std::vector<std::string>& env);

}  // namespace lumadora::update
