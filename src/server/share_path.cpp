#include "server/share_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "server/disk_waker.h"

namespace lumadora::server {
namespace {

std::atomic<bool> force_walk{false};

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

base::Result<base::UniqueFd> FailErrno(int errnum) {
  return base::Fail(base::Error::Errno(errnum, "open beneath share"));
}

// The elements of a "/"-separated path, empty ones left out.
void PushElements(std::string_view path, std::deque<std::string>* out, bool front) {
  std::vector<std::string> elems = base::PathElements(path);
  if (front) {
    out->insert(out->begin(), elems.begin(), elems.end());
  } else {
    out->insert(out->end(), elems.begin(), elems.end());
  }
}

// The part of the absolute link text `text` below one of `places` (absolute, clean), "" for
// the place itself; nothing when it names no place beneath them. Compared element by element,
// "." and empty elements left out; a ".." is never taken back, so "/share/../share/a" is not
// beneath "/share".
std::optional<std::string> BelowPlaces(std::string_view text,
                                       const std::vector<std::string>& places) {
  std::vector<std::string> elems;
  for (std::string& e : base::PathElements(text)) {
    if (e != ".") {
      elems.push_back(std::move(e));
    }
  }
  for (const std::string& place : places) {
    if (!base::IsAbs(place)) {
      continue;
    }
    const std::vector<std::string> prefix = base::PathElements(place);
    if (prefix.size() > elems.size() || !std::equal(prefix.begin(), prefix.end(), elems.begin())) {
      continue;
    }
    std::string rest;
    for (size_t i = prefix.size(); i < elems.size(); ++i) {
      rest += rest.empty() ? elems[i] : "/" + elems[i];
    }
    return rest;
  }
  return std::nullopt;
}

// The walk for absolute links into the folder, for kernels before 5.6 and for sandboxes that
// refuse openat2. Every element is opened with O_NOFOLLOW relative to the folder before it, so
// no name is ever looked up twice; a link is read through its own descriptor and its target's
// elements take its place, with the folders already entered kept on a stack so that ".." goes
// back the way it came and never above the root. An absolute link into the folder starts the
// stack again from the root.
base::Result<base::UniqueFd> WalkBeneath(int root_fd, std::string_view rel, int flags,
                                         const std::vector<std::string>& root_places) {
  std::vector<base::UniqueFd> folders;
  folders.emplace_back(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!folders.back()) {
    return FailErrno(errno);
  }
  std::deque<std::string> todo;
  PushElements(rel, &todo, false);
  int links = 0;
  while (!todo.empty()) {
    const std::string elem = std::move(todo.front());
    todo.pop_front();
    if (elem == ".") {
      continue;
    }
    if (elem == "..") {
      if (folders.size() == 1) {
        return FailErrno(EXDEV);
      }
      folders.pop_back();
      continue;
    }
    const int parent = folders.back().get();
    base::UniqueFd probe(::openat(parent, elem.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!probe) {
      return FailErrno(errno);
    }
    struct stat st {};
    if (::fstat(probe.get(), &st) != 0) {
      return FailErrno(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        return FailErrno(ELOOP);
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(probe.get(), "", target, sizeof target);
      if (n < 0) {
        return FailErrno(errno);
      }
      if (static_cast<size_t>(n) >= sizeof target) {
        return FailErrno(ENAMETOOLONG);
      }
      const std::string_view text(target, static_cast<size_t>(n));
      if (text.empty()) {
        return FailErrno(ENOENT);
      }
      if (base::IsAbs(text)) {
        std::optional<std::string> rest = BelowPlaces(text, root_places);
        if (!rest) {
          return FailErrno(EXDEV);
        }
        folders.resize(1);
        PushElements(*rest, &todo, true);
        continue;
      }
      PushElements(text, &todo, true);
      continue;
    }
    if (!todo.empty()) {
      if (!S_ISDIR(st.st_mode)) {
        return FailErrno(ENOTDIR);
      }
      folders.push_back(std::move(probe));
      continue;
    }
    // The last element, not a link: open it as asked, still refusing a link that might have
    // been swapped in since it was looked at.
    if ((flags & O_PATH) != 0) {
      if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) {
        return FailErrno(ENOTDIR);
      }
      return probe;
    }
    base::UniqueFd fd(::openat(parent, elem.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      return FailErrno(errno);
    }
    return fd;
  }
  // Nothing left to open by name: the path ends in the folder on top of the stack.
  base::UniqueFd fd(::openat(folders.back().get(), ".", flags | O_CLOEXEC));
  if (!fd) {
    return FailErrno(errno);
  }
  return fd;
}

}  // namespace

bool HasHiddenElement(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) {
      end = rel.size();
    }
    if (end > start && rel[start] == '.') {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::string ShareRelativePath(std::string_view raw) {
  std::string p;
  p.reserve(raw.size() + 1);
  p.push_back('/');
  for (char c : raw) {
    p.push_back(c == '\\' ? '/' : c);
  }
  std::string clean = base::CleanPath(p);
  // A rooted clean path never rises above "/", so dropping the front slash leaves a path with
  // no "." or ".." element.
  return clean.substr(1);
}

void ForceOpenBeneathWalkForTesting(bool force) { force_walk.store(force); }

base::Result<base::UniqueFd> OpenBeneath(int root_fd, std::string_view rel, int flags,
                                         const std::vector<std::string>& root_places) {
  // A NUL byte would cut the name short in every system call; such a name cannot exist.
  if (rel.find('\0') != std::string_view::npos) {
    return FailErrno(ENOENT);
  }
  // An absolute name leaves the folder before its first element, as openat2 sees it too.
  if (base::IsAbs(rel)) {
    return FailErrno(EXDEV);
  }
  if (!force_walk.load()) {
    const std::string name = rel.empty() ? "." : std::string(rel);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd, name.c_str(), &how, sizeof how);
    if (fd >= 0) {
      return base::UniqueFd(static_cast<int>(fd));
    }
    // EAGAIN: a rename somewhere in the system raced with a ".." and the kernel would not
    // vouch for the result; the walk, which never looks a name up twice, needs no such care.
    // EXDEV: the kernel refuses every absolute link beneath a root, those into the folder
    // included, which media folders are full of; the walk tells them apart.
    const bool walk_links = errno == EXDEV && !root_places.empty();
    if (errno != ENOSYS && errno != EPERM && errno != EAGAIN && !walk_links) {
      return FailErrno(errno);
    }
  }
  return WalkBeneath(root_fd, rel, flags, root_places);
}

namespace {

// Opens `rel` (clean, relative, without NUL bytes) beneath the folder `root_fd` only when no
// element of it, the last included, is a symbolic link; nothing otherwise, or where openat2 is not
// to be used.
std::optional<base::UniqueFd> OpenBeneathWithoutLinks(int root_fd, const std::string& rel,
                                                      int flags) {
  if (force_walk.load()) {
    return std::nullopt;
  }
  const std::string name = rel.empty() ? "." : rel;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, root_fd, name.c_str(), &how, sizeof how);
  if (fd < 0) {
    return std::nullopt;
  }
  return base::UniqueFd(static_cast<int>(fd));
}

}  // namespace

std::string OpenedPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
    return "";
  }
  return std::string(buf, static_cast<size_t>(n));
}

base::Result<base::UniqueFd> Reopen(int fd, int flags) {
  // The descriptor's entry in /proc is a link to the open file itself, not to a name: opening
  // it cannot land anywhere else, whatever has been renamed or swapped since.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  base::UniqueFd out(::open(self.c_str(), flags | O_CLOEXEC));
  if (!out) {
    return base::Fail(base::Error::Errno(errno, "reopen"));
  }
  return out;
}

base::Error CheckInsideShare(std::string_view real_root, std::string_view real) {
  if (!base::IsAbs(real_root) || !base::IsWithin(real_root, real)) {
    return base::Error::New(kPathEscapesShare);
  }
  bool ok = false;
  const std::string inside = base::RelPath(real_root, real, &ok);
  if (!ok || (inside != "." && HasHiddenElement(inside))) {
    return base::Error::New(kNotFound);
  }
  return {};
}

base::Result<ResolvedPath> ResolveIn(const config::Folder& share, std::string_view raw_path,
                                     DiskWaker* disk) {
  if (share.path.empty()) {
    return base::Fail(base::Error::New(kUnknownShare));
  }
  ResolvedPath out;
  out.rel = ShareRelativePath(raw_path);
  out.disk = base::JoinPath(share.path, out.rel);

  // The share's own folder may be a link; it is the one path opened by its name.
  if (share.path.find('\0') == std::string::npos) {
    out.root.Reset(::open(share.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (out.root) {
    out.real_root = OpenedPath(out.root.get());
  }
  if (out.real_root.empty()) {
    return base::Fail(base::Error::New(kShareRootUnavailable));
  }
  out.root_places.push_back(out.real_root);
  if (base::IsAbs(share.path)) {
    std::string configured = base::CleanPath(share.path);
    if (configured != out.real_root) {
      out.root_places.push_back(std::move(configured));
    }
  }
  if (out.rel.find('\0') != std::string::npos || HasHiddenElement(out.rel)) {
    return base::Fail(base::Error::New(kNotFound));
  }
  if (auto plain = OpenBeneathWithoutLinks(out.root.get(), out.rel, O_PATH)) {
    // Most paths pass through no link at all: the file then lies exactly at the folder's place
    // joined with the clean relative path, and the kernel need not be asked where that is.
    out.fd = std::move(*plain);
    out.real = out.rel.empty() ? out.real_root : base::JoinPath(out.real_root, out.rel);
  } else {
    auto fd = out.OpenInShare(out.rel, O_PATH);
    if (!fd) {
      return base::Fail(
          base::Error::New(fd.error().Errno() == EXDEV ? kPathEscapesShare : kNotFound));
    }
    out.fd = std::move(*fd);
    out.real = OpenedPath(out.fd.get());
    if (out.real.empty()) {
      return base::Fail(base::Error::New(kNotFound));
    }
  }
  // Beneath the root already; this catches a visible link into a hidden folder of the share.
  LM_TRY(CheckInsideShare(out.real_root, out.real));
  // Read once here for every user of the answer (the disk waker, the handlers, the engine):
  // a grid of thumbnails asks for many small files, each answer counted in system calls.
  if (::fstat(out.fd.get(), &out.info) != 0) {
    return base::Fail(base::Error::New(kNotFound));
  }
  Note(disk, share.path, out.disk, out.info);
  return out;
}

base::Result<ResolvedPath> Resolve(MediaAPI& api, const http::Request& r) {
  return ResolveIn(RequestShare(r), r.Query().Get("path"), api.disk.get());
}

}  // namespace lumadora::server
