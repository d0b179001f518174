#pragma once

// The PID file, "server.pid" in the configuration directory: this process's identifier in
// decimal, no newline, mode 0644.

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace lumadora::app {

inline constexpr const char kPIDFileName[] = "server.pid";

// Writes pid to path. Callers ignore a failure: the PID file only helps the stop command.
[[nodiscard]] base::Error WritePIDFile(const std::string& path, pid_t pid);

// Deletes path only when it still names pid (surrounding white space ignored); a file that
// another process has rewritten, or one that cannot be read, is left alone. Returns whether
// the file was removed.
bool RemovePIDFile(const std::string& path, pid_t pid);

}  // namespace lumadora::app
