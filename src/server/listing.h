#pragma once

// The folder listing and the metadata endpoints of the media API, and the directory reading
// and entry records they share with the search.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "media/kinds.h"
#include "server/media_api.h"
#include "server/share_path.h"

namespace lumadora::server {

// The answer to a listing or search whose folder cannot be read.
inline constexpr const char* kCannotReadDirectory = "cannot read directory";

// One entry of a listing or of a search result.
struct ListEntry {
  std::string name;
  std::string path;
  std::string type;  // "dir", "video" or "image"
  int64_t size = 0;
  int64_t mtime = 0;
  double duration_sec = 0;
  int width = 0;
  int height = 0;
};

// The JSON form of an entry (fields in this order; zero sizes, times and metadata left out),
// and of a list of them.
nlohmann::ordered_json EntryJSON(const ListEntry& e);
nlohmann::ordered_json EntriesJSON(const std::vector<ListEntry>& entries);

// An open directory stream over a folder descriptor; closes both when it goes. Neither copied
// nor moved.
class DirStream {
 public:
  // Takes over `fd`; ok() is false when it is not a readable folder.
  explicit DirStream(base::UniqueFd fd);
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream();
  bool ok() const { return d_ != nullptr; }
  int Fd() const { return dirfd(d_); }
  DIR* get() const { return d_; }

 private:
  DIR* d_ = nullptr;
};

// One name of a folder and its type as the folder records it (DT_UNKNOWN when it does not).
struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of an open directory except "." and "..", in ascending byte order of names.
// Fails with readdir's error.
[[nodiscard]] base::Result<std::vector<DirEntry>> ReadEntries(DIR* d);

// DT_DIR, DT_REG, DT_LNK or DT_UNKNOWN for a stat mode.
unsigned char TypeOfMode(mode_t m);

// The modification time in whole seconds.
int64_t MtimeOf(const struct stat& st);

// The sidecar subtitles beside the file the client named (in the folder that name lies in,
// which for a link is not where its target lies), read through a descriptor opened beneath the
// share's root. None when that folder cannot be opened or is hidden.
std::vector<media::SidecarSubtitle> SidecarsBeside(const ResolvedPath& res);

// GET /lm/list: the entries of one folder (folders first, then by lower-cased name; hidden
// names and files that are neither video nor image left out; links followed only while they
// stay inside the share), videos with their cached duration and picture size. The folder is
// read through the descriptor the share resolution opened. Never starts a probe. Answers 404
// with the resolution's error text, or "cannot read directory" for a target that is not a
// readable folder.
void HandleList(MediaAPI& api, http::ResponseWriter& w, http::Request& r);

// GET /lm/meta: the file's metadata (probed or cached) plus the sidecar subtitles beside it.
// The prober is given the place the opened file resolves to, never the client's name, and only
// for a regular file. Answers 404 with the resolution's error text, 500 "not a file" for a
// folder, a pipe or a device, and 500 with the engine's error when the probe fails.
void HandleMeta(MediaAPI& api, http::ResponseWriter& w, http::Request& r);

}  // namespace lumadora::server
