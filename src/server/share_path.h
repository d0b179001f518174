#pragma once

// The one way a client-named path becomes a file: every handler that addresses a file of a
// share (list, meta, stream, search) turns the client's `path` parameter into a descriptor
// here, opened beneath the share's root, and works only through that descriptor afterwards.
// Nothing opens the client's name again, so a link swapped into the path after the check
// cannot carry a request outside the share.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "http/request.h"
#include "server/media_api.h"

namespace lumadora::server {

// The texts a failed resolution carries; handlers send them as they are.
inline constexpr const char* kUnknownShare = "unknown share";
inline constexpr const char* kShareRootUnavailable = "share root unavailable";
inline constexpr const char* kNotFound = "not found";
inline constexpr const char* kPathEscapesShare = "path escapes share";

// The clean share-relative form of a client's `path` parameter: backslashes become slashes,
// repeated slashes collapse, "." elements go, ".." removes the element before it and never
// rises above the share root. The share root is "". The result never starts with "/" and
// never holds a "." or ".." element. Pure text work, no I/O.
std::string ShareRelativePath(std::string_view raw);

// True when some "/"-separated element of the clean relative path `rel` begins with ".":
// such an element is a hidden name, never "." or "..".
bool HasHiddenElement(std::string_view rel);

// Opens `rel` (clean and relative, "" for the folder itself) beneath the folder open as
// `root_fd`, with the open flags `flags` (O_CLOEXEC is added). Symbolic links on the way and at
// the end are followed while they stay beneath the folder: a relative link is walked in place,
// and an absolute one is followed only when its text names a place beneath one of
// `root_places` (the absolute paths by which the folder itself is known: where it lies, every
// link resolved, and the path it was opened by), the walk then going on from `root_fd` with the
// rest of the text. Any other absolute link, a relative one whose ".." rises above the folder,
// an absolute `rel` and a ".." in `rel` that would, fail with EXDEV. Uses openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS; where that refuses a link (EXDEV, when
// `root_places` is given), where the kernel or a sandbox refuses the call (ENOSYS, EPERM) or it
// cannot vouch for a ".." during a rename (EAGAIN), walks the path itself, one element at a
// time, opening each with O_NOFOLLOW relative to the folder before it, so that no name is looked
// up twice. Fails with the system's error (ENOENT for a missing element or a broken link,
// ENOTDIR, ELOOP for more than 40 links). Thread-safe; only reads the file system.
[[nodiscard]] base::Result<base::UniqueFd> OpenBeneath(
    int root_fd, std::string_view rel, int flags, const std::vector<std::string>& root_places = {});

// Makes OpenBeneath walk the path itself even where openat2 works, so that tests cover the
// walk. Process-wide; tests set it before serving and reset it after.
void ForceOpenBeneathWalkForTesting(bool force);

// Where the open file `fd` lies now, every link resolved, as the kernel records it; empty when
// that cannot be read.
std::string OpenedPath(int fd);

// Opens the file that `fd` (an O_PATH descriptor, say) stands for once more with `flags`
// (O_CLOEXEC is added), through the descriptor and not by any name, so that it is the very
// same file. Fails with the system's error (ENOTDIR for O_DIRECTORY and a file, ENXIO for a
// socket).
[[nodiscard]] base::Result<base::UniqueFd> Reopen(int fd, int flags);

// The containment check for a file that was opened: Ok when the resolved path `real` is the
// share's resolved root `real_root` or lies below it passing through no hidden element;
// "path escapes share" when it lies elsewhere; "not found" when it is hidden (a visible link
// may lead into a hidden folder of the share, and what it reaches is hidden too). Pure.
[[nodiscard]] base::Error CheckInsideShare(std::string_view real_root, std::string_view real);

// A file or folder of a share, addressed by a client, and open. Move-only.
struct ResolvedPath {
  std::string disk;       // the share's folder path joined with rel (symbolic links not resolved);
                          // a label for logs and the disk waker, never opened
  std::string rel;        // share-relative, "" for the share root
  std::string real;       // where `fd` lies, every symbolic link resolved (inside real_root)
  std::string real_root;  // where `root` lies, every symbolic link resolved
  base::UniqueFd root;    // the share's folder, O_PATH
  base::UniqueFd fd;      // the file or folder itself, O_PATH; Reopen it to read it
  struct stat info {};    // what `fd` is (type, size, times), read once when it was opened
  // The absolute paths an absolute link may name the share's folder by: `real_root` and the
  // folder's path as configured (cleaned).
  std::vector<std::string> root_places;

  // Opens `rel` (clean, share-relative) beneath `root` as OpenBeneath does, absolute links
  // into the share included. The caller still checks where the result lies.
  [[nodiscard]] base::Result<base::UniqueFd> OpenInShare(std::string_view rel, int flags) const {
    return OpenBeneath(root.get(), rel, flags, root_places);
  }
};

// Turns the raw `path` parameter into an open file inside the shared folder `share`.
// Fails with exactly one of these texts:
//   "unknown share"          the folder path is empty (no folder has the requested ID);
//   "share root unavailable" the folder cannot be opened or its place cannot be read;
//   "not found"              the target does not exist or its information cannot be read,
//                            a link on the way is broken, the path
//                            holds a NUL byte, or it names or passes through a hidden element,
//                            directly or through a link (hidden files and folders are never
//                            served);
//   "path escapes share"     a link on the way leads outside the folder.
// On success it notes the activity with the disk waker `disk` (which may be null).
// Thread-safe; only reads the file system.
[[nodiscard]] base::Result<ResolvedPath> ResolveIn(const config::Folder& share,
                                                   std::string_view raw_path, DiskWaker* disk);

// ResolveIn with the folder the share stage attached to `r` and its "path" query parameter.
[[nodiscard]] base::Result<ResolvedPath> Resolve(MediaAPI& api, const http::Request& r);

}  // namespace lumadora::server
