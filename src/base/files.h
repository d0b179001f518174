#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace lumadora::base {

// Reads a whole file. Fails with the OS error (ENOENT for a missing file), wrapped as
// "open <path>" or "read <path>".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Writes `data` to `path` (created with `mode` or truncated; the mode is applied to an
// existing file too). Not atomic: see WriteFileAtomic.
[[nodiscard]] Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes `data` to `path` + ".tmp" with `mode`, flushes it to disk, and renames it over
// `path`, so that readers see the old file or the new one, never a part. A failed
// rename leaves the ".tmp" file behind.
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` and its missing parents with `mode`. An existing directory is fine.
[[nodiscard]] Error MkdirAll(const std::string& path, mode_t mode);

// True when `path` exists (following links).
bool Exists(const std::string& path);

// True when `path` names a directory, links followed. A path with a NUL byte names nothing:
// the system call would see only the part before it.
bool IsDir(const std::string& path);

// Writes all of data to fd, retrying short writes and interruptions. Fails with the system's
// error (EPIPE when the reader left).
[[nodiscard]] Error WriteAll(int fd, std::string_view data);

// The system's folder for temporary files: $TMPDIR, or "/tmp" when that is unset or empty.
std::string TempDirectory();

// Creates a new directory named `prefix` plus a random suffix inside `dir` (TempDirectory()
// when empty), mode 0700, and returns its path. Fails with the system's error.
[[nodiscard]] Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix);

// A file made by CreateTempFile: open for reading and writing, mode 0600.
struct TempFile {
  UniqueFd fd;
  std::string path;
};

// Creates a new, empty file named `prefix` plus a random suffix inside `dir` (TempDirectory()
// when empty). Fails with the system's error.
[[nodiscard]] Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix);

// Removes `path` and, for a directory, everything beneath it; links are removed, never
// followed. A path that does not exist is no error.
[[nodiscard]] Error RemoveAll(const std::string& path);

}  // namespace lumadora::base
