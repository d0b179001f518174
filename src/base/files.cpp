/*
 * Wraps POSIX file calls so that each failure comes back as an Error naming the operation and the
 * path, with nothing thrown for a system error. Reading and writing loop over partial transfers
 * and restart after EINTR. WriteFile and WriteFileAtomic share WriteTo, which opens, sets the
 * mode, writes, optionally syncs and closes, in that order; the atomic form points it at a sibling
 * file and then renames. Descriptors sit in UniqueFd, so early returns close them.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "base/scope_exit.h"
#include "base/unique_fd.h"

namespace lumadora::base {

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return Fail(Error::Errno(errno, "open " + path));
  }
  std::string data;
  struct stat st {};
  // The size is only a hint for reserve(). A file that reports 0 or changes while being read is
  // still read correctly, since the loop below runs until read() returns 0.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(Error::Errno(errno, "read " + path));
    }
    if (n == 0) {
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

namespace {

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::Errno(errno, "write " + path);
    }
    // write() may accept only part of the data; with 10 bytes given and 4 taken, the next round
    // sends the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The mode is set before the first byte is written, so new content never sits under an old, wider
// mode. fchmod() also ignores the umask, which open() applies to `mode`.
Error WriteTo(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) {
    return Error::Errno(errno, "open " + path);
  }
  // An existing file keeps its old mode through open(); settings files must not stay
  // readable by others.
  if (::fchmod(fd.get(), mode) != 0) {
    return Error::Errno(errno, "chmod " + path);
  }
  LM_TRY(WriteAll(fd.get(), data, path));
  // Syncing before the caller's rename keeps the new name from pointing at data that has not
  // reached the disk.
  if (sync && ::fsync(fd.get()) != 0) {
    return Error::Errno(errno, "sync " + path);
  }
  // Closed by hand because close() can report a delayed write error. Release() gives up ownership
  // first, so the destructor does not close the same number twice.
  if (::close(fd.Release()) != 0) {
    return Error::Errno(errno, "close " + path);
  }
  return {};
}

}  // namespace

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteTo(path, data, mode, false);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file is a sibling of the target, because rename() cannot move a file across file
  // systems.
  const std::string tmp = path + ".tmp";
  // A write or rename that fails leaves no half-written temporary file behind.
  ScopeExit remove_tmp([&] { ::unlink(tmp.c_str()); });
  LM_TRY(WriteTo(tmp, data, mode, true));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error::Errno(errno, "rename " + tmp + " " + path);
  }
  // After the rename the temporary name is gone, so there is nothing left to unlink.
  remove_tmp.Cancel();
  return {};
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return Error::Errno(ENOTDIR, "mkdir " + path);
  }
  std::string parent = Dir(path);
  // Recursion makes the outermost missing directory first: for "a/b/c" it handles "a", then "a/b".
  // It stops at "." and "/", and at a path that is its own parent.
  if (parent != path && parent != "." && parent != "/") {
    LM_TRY(MkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved at once, because the stat() below may overwrite errno.
    int err = errno;
    // Another task may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return Error::Errno(err, "mkdir " + path);
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::Errno(errno, "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  std::string path = JoinPath(dir.empty() ? TempDirectory() : dir, prefix) + "XXXXXX";
  // mkdtemp() replaces the six X characters in place, so `path` holds the real name afterwards.
  if (::mkdtemp(path.data()) == nullptr) {
    return Fail(Error::Errno(errno, "mkdtemp " + path));
  }
  return path;
}

Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix) {
  std::string path = JoinPath(dir.empty() ? TempDirectory() : dir, prefix) + "XXXXXX";
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) {
    return Fail(Error::Errno(errno, "mkstemp " + path));
  }
  // The caller receives the open descriptor together with the name; closing the descriptor does
  // not delete the file.
  return TempFile{std::move(fd), std::move(path)};
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    return Error::Errno(ec.value(), "remove " + path);
  }
  return {};
}

}  // namespace lumadora::base
