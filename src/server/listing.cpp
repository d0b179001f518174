#include "server/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "base/path.h"
#include "base/text.h"
#include "http/json.h"
#include "media/engine.h"
#include "media/kinds.h"
#include "server/share_path.h"

namespace lumadora::server {

// ---- what a listing and a search share ----

nlohmann::ordered_json EntryJSON(const ListEntry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.name;
  j["path"] = e.path;
  j["type"] = e.type;
  if (e.size != 0) {
    j["size"] = e.size;
  }
  if (e.mtime != 0) {
    j["mtime"] = e.mtime;
  }
  if (e.duration_sec != 0) {
    j["durationSec"] = e.duration_sec;
  }
  if (e.width != 0) {
    j["width"] = e.width;
  }
  if (e.height != 0) {
    j["height"] = e.height;
  }
  return j;
}

nlohmann::ordered_json EntriesJSON(const std::vector<ListEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ListEntry& e : entries) {
    list.push_back(EntryJSON(e));
  }
  return list;
}

DirStream::DirStream(base::UniqueFd fd) {
  if (!fd) {
    return;
  }
  d_ = fdopendir(fd.get());
  if (d_ != nullptr) {
    (void)fd.Release();  // the stream owns it now
  }
}

DirStream::~DirStream() {
  if (d_ != nullptr) {
    closedir(d_);
  }
}

base::Result<std::vector<DirEntry>> ReadEntries(DIR* d) {
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        return base::Fail(base::Error::Errno(errno, "readdir"));
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    out.push_back({std::string(name), e->d_type});
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

unsigned char TypeOfMode(mode_t m) {
  if (S_ISDIR(m)) {
    return DT_DIR;
  }
  if (S_ISREG(m)) {
    return DT_REG;
  }
  if (S_ISLNK(m)) {
    return DT_LNK;
  }
  return DT_UNKNOWN;
}

int64_t MtimeOf(const struct stat& st) { return static_cast<int64_t>(st.st_mtim.tv_sec); }

// ---- listing ----

namespace {

constexpr const char* kNotAFile = "not a file";

// The most threads one listing uses to read its entries and their cached metadata.
constexpr size_t kListThreads = 4;

// What a listing knows of one entry after looking at it: its type, and its information and
// the path its metadata is cached under when those could be read.
struct EntryLook {
  unsigned char type = DT_UNKNOWN;
  std::optional<struct stat> st;
  std::string real;
};

// Looks at the entry `e` of the resolved folder `res` (open as `dir_fd`). A link is followed
// only when it stays inside the share: it is opened beneath the share's root and what was
// opened is checked and stat-ed, so the information shown is that of the file checked.
EntryLook LookAt(const ResolvedPath& res, int dir_fd, const DirEntry& e) {
  EntryLook look;
  look.type = e.type;
  struct stat st {};
  if (fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A folder is still listed (without its time); a link or an unknown entry is not.
    if (look.type == DT_LNK) {
      look.type = DT_UNKNOWN;
    }
    return look;
  }
  look.type = TypeOfMode(st.st_mode);
  if (look.type != DT_LNK) {
    look.st = st;
    look.real = base::JoinPath(res.real, e.name);
    return look;
  }
  auto target = res.OpenInShare(base::JoinPath(res.rel, e.name), O_PATH);
  if (!target) {
    return look;
  }
  std::string real = OpenedPath(target->get());
  if (real.empty() || !CheckInsideShare(res.real_root, real).ok() ||
      ::fstat(target->get(), &st) != 0) {
    return look;
  }
  look.type = TypeOfMode(st.st_mode);
  look.st = st;
  look.real = std::move(real);
  return look;
}

// Runs `fn(i)` for every i below `n`. Each call costs a few system calls, so a large count is
// shared out over a few threads; a small one is done in place.
template <typename Fn>
void SpreadOverThreads(size_t n, Fn fn) {
  auto run = [&](size_t from, size_t step) {
    for (size_t i = from; i < n; i += step) {
      fn(i);
    }
  };
  constexpr size_t kPerThread = 512;
  const size_t threads =
      std::min<size_t>({kListThreads, std::max(1u, std::thread::hardware_concurrency()),
                        (n + kPerThread - 1) / kPerThread});
  if (threads <= 1) {
    run(0, 1);
    return;
  }
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(run, t, threads);
    } catch (const std::system_error&) {
      // No thread to spare: this share of the work is done here instead.
      run(t, threads);
    }
  }
  run(0, threads);
  for (std::thread& h : helpers) {
    h.join();
  }
}

// A listed entry and the key it sorts by among the other folders or files.
struct SortedEntry {
  ListEntry e;
  std::string key;
};

// What a listing shows of the entry `d` of the resolved folder `res` (open as `dir_fd`):
// nothing for hidden names, entries that are neither folders nor regular media files, and
// links that lead out of the share. Videos carry the cached duration and picture size, looked
// up under the resolved path, as the metadata endpoint caches them.
std::optional<SortedEntry> ListedEntry(const MediaAPI& api, const ResolvedPath& res, int dir_fd,
                                       const DirEntry& d) {
  if (d.name[0] == '.') {
    return std::nullopt;
  }
  const media::FileKind kind = media::Classify(d.name);
  // Entries that are neither folders nor media are dropped before any stat, so a folder full
  // of other files lists at the speed of the directory read.
  if (kind == media::kKindOther && d.type != DT_DIR && d.type != DT_LNK && d.type != DT_UNKNOWN) {
    return std::nullopt;
  }
  const EntryLook look = LookAt(res, dir_fd, d);
  ListEntry e;
  if (look.type == DT_DIR) {
    e.type = "dir";
    e.mtime = look.st ? MtimeOf(*look.st) : 0;
  } else {
    // Only regular files are offered: reading a pipe or a device named like a film would
    // block or never end.
    if (kind == media::kKindOther || !look.st || look.type != DT_REG) {
      return std::nullopt;
    }
    e.type = media::KindWord(kind);
    e.size = static_cast<int64_t>(look.st->st_size);
    e.mtime = MtimeOf(*look.st);
    if (kind == media::kKindVideo && api.eng != nullptr) {
      if (auto meta = api.eng->CachedListingMeta(look.real, *look.st)) {
        e.duration_sec = meta->duration_sec;
        e.width = meta->width;
        e.height = meta->height;
      }
    }
  }
  e.name = d.name;
  e.path = res.rel.empty() ? d.name : res.rel + "/" + d.name;
  return SortedEntry{std::move(e), base::LowerUnicode(d.name)};
}

}  // namespace

void HandleList(MediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  auto res = Resolve(api, r);
  if (!res) {
    WriteErr(w, 404, res.error().Message());
    return;
  }
  NoteMedia(r, res->disk);
  auto opened = Reopen(res->fd.get(), O_RDONLY | O_DIRECTORY);
  if (!opened) {
    WriteErr(w, 404, kCannotReadDirectory);
    return;
  }
  DirStream dir(std::move(*opened));
  if (!dir.ok()) {
    WriteErr(w, 404, kCannotReadDirectory);
    return;
  }
  auto names = ReadEntries(dir.get());
  if (!names) {
    WriteErr(w, 404, kCannotReadDirectory);
    return;
  }

  // Each entry is a stat and, for a video, a read of the metadata cache.
  std::vector<std::optional<SortedEntry>> listed(names->size());
  SpreadOverThreads(names->size(),
                    [&](size_t i) { listed[i] = ListedEntry(api, *res, dir.Fd(), (*names)[i]); });
  std::vector<SortedEntry> entries;
  entries.reserve(listed.size());
  for (std::optional<SortedEntry>& l : listed) {
    if (l) {
      entries.push_back(std::move(*l));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const SortedEntry& a, const SortedEntry& b) {
    const bool ad = a.e.type == "dir";
    const bool bd = b.e.type == "dir";
    if (ad != bd) {
      return ad;
    }
    return a.key < b.key;
  });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SortedEntry& s : entries) {
    list.push_back(EntryJSON(s.e));
  }
  nlohmann::ordered_json body;
  body["entries"] = std::move(list);
  http::WriteJSON(w, 200, body);
}

std::vector<media::SidecarSubtitle> SidecarsBeside(const ResolvedPath& res) {
  const std::string rel_dir = base::Dir(res.rel);
  auto folder = res.OpenInShare(rel_dir == "." ? "" : rel_dir, O_PATH | O_DIRECTORY);
  if (!folder) {
    return {};
  }
  const std::string real = OpenedPath(folder->get());
  if (real.empty() || !CheckInsideShare(res.real_root, real).ok()) {
    return {};
  }
  // The folder is read through its descriptor's own entry, so it is the one checked above.
  const std::string through_fd =
      "/proc/self/fd/" + std::to_string(folder->get()) + "/" + base::BaseName(res.rel);
  return media::FindSidecarSubtitles(through_fd, rel_dir);
}

void HandleMeta(MediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  auto res = Resolve(api, r);
  if (!res) {
    WriteErr(w, 404, res.error().Message());
    return;
  }
  NoteMedia(r, res->disk);
  if (api.eng == nullptr) {
    WriteErr(w, 500, media::kFFprobeMissing);
    return;
  }
  // A pipe named like a video would hang the prober, a folder only makes it fail.
  if (!S_ISREG(res->info.st_mode)) {
    WriteErr(w, 500, kNotAFile);
    return;
  }
  // The place the opened file resolves to, checked to lie inside the share: the prober opens
  // it again by that name, never by the client's.
  auto meta = api.eng->Probe(r.Context(), res->real);
  if (!meta) {
    if (!r.Context().Done()) {
      api.log->WarnCause("could not read media metadata", meta.error());
    }
    WriteErr(w, 500, meta.error().Message());
    return;
  }
  std::vector<media::SidecarSubtitle> subs = SidecarsBeside(*res);
  nlohmann::ordered_json body = media::MetaToJSON(*meta);
  if (!subs.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : subs) {
      list.push_back(media::SidecarToJSON(s));
    }
    body["externalSubtitles"] = std::move(list);
  }
  http::WriteJSON(w, 200, body);
}

}  // namespace lumadora::server
