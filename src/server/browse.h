#pragma once

// The read-only browsing endpoints of the media API (list a folder, read a file's metadata,
// search file names), and the one way a client-supplied share-relative path becomes a file on
// disk, which every endpoint that addresses a file uses.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "http/request.h"
#include "http/response_writer.h"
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
std::string shareRelativePath(std::string_view raw);

// True when some "/"-separated element of the clean relative path `rel` begins with ".":
// such an element is a hidden name, never "." or "..".
bool hasHiddenElement(std::string_view rel);

// A file or folder of a share, addressed by a client.
struct resolvedPath {
  std::string disk;      // the share's folder path joined with rel (symbolic links not resolved)
  std::string rel;       // share-relative, "" for the share root
  std::string real;      // disk with every symbolic link resolved (inside realRoot)
  std::string realRoot;  // the share's folder path with every symbolic link resolved
};

// Turns the raw `path` parameter into a path inside the shared folder `share`.
// Fails with exactly one of these texts:
//   "unknown share"          the folder path is empty (no folder has the requested ID);
//   "share root unavailable" the folder's own symbolic links cannot be resolved;
//   "not found"              the target does not exist, a link on the way is broken, the path
//                            holds a NUL byte, or it names or passes through a hidden element
//                            (hidden files and folders are never served);
//   "path escapes share"     the target, all links resolved, lies outside the folder.
// On success it notes the activity with the disk waker `disk` (which may be null).
// Thread-safe; only reads the file system.
[[nodiscard]] base::Result<resolvedPath> resolveIn(const config::Folder& share,
                                                   std::string_view rawPath, diskWaker* disk);

// resolveIn with the folder the share stage attached to `r` and its "path" query parameter.
[[nodiscard]] base::Result<resolvedPath> resolve(mediaAPI& api, const http::Request& r);

// A name or search text lower-cased (Unicode lower-case mapping) and then brought to NFC, so
// that names stored decomposed match text typed composed.
std::string searchFilename(std::string_view s);

// The bounds of one search; every one of them ends the search with "incomplete" set instead of
// failing it.
struct searchLimits {
  size_t maxResults = 200;
  int64_t maxVisited = 100000;
  std::chrono::steady_clock::duration maxDuration = std::chrono::seconds(8);
};

// The limits handleSearch uses: the defaults above unless a test replaced them. Replacing them
// is not synchronised with running searches; tests set them before serving.
searchLimits& searchLimitsForTesting();

// GET /lm/list: the entries of one folder (folders first, then by lower-cased name; hidden
// names and files that are neither video nor image left out), videos with their cached
// duration and picture size. Never starts a probe.
void handleList(mediaAPI& api, http::ResponseWriter& w, http::Request& r);

// GET /lm/meta: the file's metadata (probed or cached) plus the sidecar subtitles beside it.
void handleMeta(mediaAPI& api, http::ResponseWriter& w, http::Request& r);

// GET /lm/search: video and image files whose names contain the search text, below the start
// folder (its sub-folders too when recursive=1), bounded by searchLimits.
void handleSearch(mediaAPI& api, http::ResponseWriter& w, http::Request& r);

}  // namespace lumadora::server
