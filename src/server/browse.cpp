#include "server/browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/unique_fd.h"
#include "media/engine.h"
#include "media/kinds.h"
#include "server/disk_waker.h"

namespace lumadora::server {

bool hasHiddenElement(std::string_view rel) {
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

namespace {

// realpath(3) into a string; nothing when a link is broken or a component is missing.
bool realPath(const std::string& path, std::string* out) {
  std::unique_ptr<char, decltype(&std::free)> p(realpath(path.c_str(), nullptr), &std::free);
  if (!p) {
    return false;
  }
  *out = p.get();
  return true;
}


}  // namespace

std::string shareRelativePath(std::string_view raw) {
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

base::Result<resolvedPath> resolveIn(const config::Folder& share, std::string_view rawPath,
                                     diskWaker* disk) {
  if (share.Path.empty()) {
    return base::Fail(base::Error::New(kUnknownShare));
  }
  resolvedPath out;
  out.rel = shareRelativePath(rawPath);
  out.disk = base::JoinPath(share.Path, out.rel);

  std::string realRoot;
  if (share.Path.find('\0') != std::string::npos || !realPath(share.Path, &realRoot)) {
    return base::Fail(base::Error::New(kShareRootUnavailable));
  }
  // A NUL byte would cut the path short in every system call; such a name cannot exist.
  if (out.rel.find('\0') != std::string::npos || hasHiddenElement(out.rel)) {
    return base::Fail(base::Error::New(kNotFound));
  }
  std::string realTarget;
  if (!realPath(out.disk, &realTarget)) {
    return base::Fail(base::Error::New(kNotFound));
  }
  bool ok = false;
  std::string inside = base::RelPath(realRoot, realTarget, &ok);
  if (!ok || inside.empty() || base::IsAbs(inside) || inside == ".." ||
      inside.rfind("../", 0) == 0) {
    return base::Fail(base::Error::New(kPathEscapesShare));
  }
  // A visible link may lead into a hidden folder of the share; what it reaches is hidden too.
  if (inside != "." && hasHiddenElement(inside)) {
    return base::Fail(base::Error::New(kNotFound));
  }
  Note(disk, share.Path, out.disk);
  out.real = std::move(realTarget);
  out.realRoot = std::move(realRoot);
  return out;
}

base::Result<resolvedPath> resolve(mediaAPI& api, const http::Request& r) {
  return resolveIn(requestShare(r), r.Query().Get("path"), api.disk.get());
}

std::string searchFilename(std::string_view s) {
  std::string lowered;
  lowered.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  bool valid = true;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // Bytes that are not UTF-8 are kept; such a name can only match itself.
      lowered.push_back(static_cast<char>(*p));
      valid = false;
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    lowered.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  if (!valid) {
    return lowered;
  }
  // With an explicit length, so that a NUL byte does not cut the text short.
  utf8proc_uint8_t* nfc = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(lowered.data()),
                   static_cast<utf8proc_ssize_t>(lowered.size()), &nfc,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(nfc, &std::free);
  if (n < 0 || nfc == nullptr) {
    return lowered;
  }
  return std::string(reinterpret_cast<const char*>(nfc), static_cast<size_t>(n));
}

// ---- listing and search ----

namespace {

constexpr const char* kCannotReadDirectory = "cannot read directory";
constexpr const char* kMissingSearchTerm = "missing search term";

// Deeper folders than this are treated as unreadable by the search: each level holds a file
// descriptor while its entries are walked, and a hostile tree must not exhaust them.
constexpr int kMaxSearchDepth = 128;

// The most threads one listing uses to read its entries and their cached metadata.
constexpr size_t kListThreads = 4;

// One entry of a listing or of a search result.
struct listEntry {
  std::string Name;
  std::string Path;
  std::string Type;  // "dir", "video" or "image"
  int64_t Size = 0;
  int64_t MTime = 0;
  double DurationSec = 0;
  int Width = 0;
  int Height = 0;
};

nlohmann::ordered_json entryJSON(const listEntry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.Name;
  j["path"] = e.Path;
  j["type"] = e.Type;
  if (e.Size != 0) {
    j["size"] = e.Size;
  }
  if (e.MTime != 0) {
    j["mtime"] = e.MTime;
  }
  if (e.DurationSec != 0) {
    j["durationSec"] = e.DurationSec;
  }
  if (e.Width != 0) {
    j["width"] = e.Width;
  }
  if (e.Height != 0) {
    j["height"] = e.Height;
  }
  return j;
}

nlohmann::ordered_json entriesJSON(const std::vector<listEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const listEntry& e : entries) {
    list.push_back(entryJSON(e));
  }
  return list;
}

// An open directory stream; closes it (and its descriptor) when it goes.
class dirStream {
 public:
  dirStream() = default;
  // Takes ownership of `fd` (closed here when it is not a readable directory).
  explicit dirStream(int fd) {
    if (fd < 0) {
      return;
    }
    d_ = fdopendir(fd);
    if (d_ == nullptr) {
      ::close(fd);
    }
  }
  dirStream(const dirStream&) = delete;
  dirStream& operator=(const dirStream&) = delete;
  ~dirStream() {
    if (d_ != nullptr) {
      closedir(d_);
    }
  }
  bool ok() const { return d_ != nullptr; }
  int fd() const { return dirfd(d_); }
  DIR* get() const { return d_; }

 private:
  DIR* d_ = nullptr;
};

struct dirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of an open directory except "." and "..", in ascending byte order of names.
base::Result<std::vector<dirEntry>> readEntries(DIR* d) {
  std::vector<dirEntry> out;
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
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return out;
}

unsigned char typeOfMode(mode_t m) {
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

int64_t mtimeOf(const struct stat& st) { return static_cast<int64_t>(st.st_mtim.tv_sec); }

// True when `real` (a resolved path) is `realRoot` or below it and passes through no hidden
// element of the share.
bool insideShare(const std::string& realRoot, const std::string& real) {
  bool ok = false;
  std::string inside = base::RelPath(realRoot, real, &ok);
  if (!ok || inside.empty() || base::IsAbs(inside) || inside == ".." ||
      inside.rfind("../", 0) == 0) {
    return false;
  }
  return inside == "." || !hasHiddenElement(inside);
}

// The information of a listed entry: links are followed only when their target stays inside
// the share; nothing when the entry cannot be read or its link leads elsewhere.
std::optional<struct stat> listedStat(int dirFd, const std::string& dirReal,
                                      const std::string& realRoot, const dirEntry& e,
                                      unsigned char* type) {
  struct stat st {};
  *type = e.type;
  if (fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A folder is still listed (without its time); a link or an unknown entry is not.
    if (*type == DT_LNK) {
      *type = DT_UNKNOWN;
    }
    return std::nullopt;
  }
  *type = typeOfMode(st.st_mode);
  if (*type != DT_LNK) {
    return st;
  }
  std::string target;
  if (!realPath(dirReal + "/" + e.name, &target) || !insideShare(realRoot, target) ||
      ::stat(target.c_str(), &st) != 0) {
    return std::nullopt;
  }
  *type = typeOfMode(st.st_mode);
  return st;
}

// Runs `fn(i)` for every i below `n`. Each call costs a few system calls, so a large count is
// shared out over a few threads; a small one is done in place.
template <typename Fn>
void spreadOverThreads(size_t n, Fn fn) {
  auto run = [&](size_t from, size_t step) {
    for (size_t i = from; i < n; i += step) {
      fn(i);
    }
  };
  constexpr size_t kPerThread = 512;
  const size_t threads = std::min<size_t>(
      {kListThreads, std::max(1u, std::thread::hardware_concurrency()),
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
struct sortedEntry {
  listEntry e;
  std::string key;
};

// What a listing shows of the entry `d` of the resolved folder `res` (open as `dirFd`):
// nothing for hidden names, entries that are neither folders nor regular media files, and
// links that lead out of the share. Videos carry the cached duration and picture size.
std::optional<sortedEntry> listedEntry(const mediaAPI& api, const resolvedPath& res, int dirFd,
                                       const dirEntry& d) {
  if (d.name[0] == '.') {
    return std::nullopt;
  }
  const media::FileKind kind = media::Classify(d.name);
  // Entries that are neither folders nor media are dropped before any stat, so a folder full
  // of other files lists at the speed of the directory read.
  if (kind == media::KindOther && d.type != DT_DIR && d.type != DT_LNK && d.type != DT_UNKNOWN) {
    return std::nullopt;
  }
  unsigned char type = DT_UNKNOWN;
  std::optional<struct stat> st = listedStat(dirFd, res.real, res.realRoot, d, &type);
  listEntry e;
  if (type == DT_DIR) {
    e.Type = "dir";
    e.MTime = st ? mtimeOf(*st) : 0;
  } else {
    // Only regular files are offered: reading a pipe or a device named like a film would
    // block or never end.
    if (kind == media::KindOther || !st || type != DT_REG) {
      return std::nullopt;
    }
    e.Type = media::KindWord(kind);
    e.Size = static_cast<int64_t>(st->st_size);
    e.MTime = mtimeOf(*st);
    if (kind == media::KindVideo && api.eng != nullptr) {
      if (auto meta = api.eng->CachedListingMeta(base::JoinPath(res.disk, d.name), *st)) {
        e.DurationSec = meta->DurationSec;
        e.Width = meta->Width;
        e.Height = meta->Height;
      }
    }
  }
  e.Name = d.name;
  e.Path = res.rel.empty() ? d.name : res.rel + "/" + d.name;
  return sortedEntry{std::move(e), media::LowerUnicode(d.name)};
}

}  // namespace

void handleList(mediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  auto res = resolve(api, r);
  if (!res) {
    writeErr(w, 404, res.error().Message());
    return;
  }
  noteMedia(r, res->disk);
  // The resolved folder is the one that was checked to lie inside the share.
  dirStream dir(::open(res->real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    writeErr(w, 404, kCannotReadDirectory);
    return;
  }
  auto names = readEntries(dir.get());
  if (!names) {
    writeErr(w, 404, kCannotReadDirectory);
    return;
  }

  // Each entry is a stat and, for a video, a read of the metadata cache.
  std::vector<std::optional<sortedEntry>> listed(names->size());
  spreadOverThreads(names->size(), [&](size_t i) {
    listed[i] = listedEntry(api, *res, dir.fd(), (*names)[i]);
  });
  std::vector<sortedEntry> entries;
  entries.reserve(listed.size());
  for (std::optional<sortedEntry>& l : listed) {
    if (l) {
      entries.push_back(std::move(*l));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const sortedEntry& a, const sortedEntry& b) {
    const bool ad = a.e.Type == "dir";
    const bool bd = b.e.Type == "dir";
    if (ad != bd) {
      return ad;
    }
    return a.key < b.key;
  });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const sortedEntry& s : entries) {
    list.push_back(entryJSON(s.e));
  }
  nlohmann::ordered_json body;
  body["entries"] = std::move(list);
  writeJSON(w, 200, body);
}

void handleMeta(mediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  auto res = resolve(api, r);
  if (!res) {
    writeErr(w, 404, res.error().Message());
    return;
  }
  noteMedia(r, res->disk);
  if (api.eng == nullptr) {
    writeErr(w, 500, media::kFFprobeMissing);
    return;
  }
  auto meta = api.eng->Probe(r.Context(), res->disk);
  if (!meta) {
    if (!r.Context().Done()) {
      api.log->WarnCause("could not read media metadata", meta.error());
    }
    writeErr(w, 500, meta.error().Message());
    return;
  }
  const std::string relDir = base::Dir(res->rel.empty() ? "." : res->rel);
  std::vector<media::SidecarSubtitle> subs = media::FindSidecarSubtitles(res->disk, relDir);
  nlohmann::ordered_json body = media::MetaToJSON(*meta);
  if (!subs.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : subs) {
      list.push_back(media::SidecarToJSON(s));
    }
    body["externalSubtitles"] = std::move(list);
  }
  writeJSON(w, 200, body);
}

searchLimits& searchLimitsForTesting() {
  static searchLimits limits;
  return limits;
}

namespace {

// Opens `rel` (clean, relative, "" for the folder itself) below the directory `rootFd` so that
// no element, symbolic links included, can lead outside it.
int openBeneath(int rootFd, const std::string& rel) {
  const std::string name = rel.empty() ? "." : rel;
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, rootFd, name.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
    return static_cast<int>(fd);
  }
  // Kernels before 5.6, and sandboxes that refuse the call: walk element by element and follow
  // no link at all.
  int cur = ::dup(rootFd);
  size_t start = 0;
  while (cur >= 0 && start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) {
      end = rel.size();
    }
    const std::string elem = rel.substr(start, end - start);
    int next = ::openat(cur, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    cur = next;
    start = end + 1;
  }
  return cur;
}

// The path an open descriptor stands for, from the kernel's own record.
bool fdPath(int fd, std::string* out) {
  return realPath("/proc/self/fd/" + std::to_string(fd), out);
}

enum class walkStop { kNone, kLimit, kCancelled };

// Depth-first walk of one search, each folder's entries in byte order of names.
class searchWalk {
 public:
  searchWalk(const base::Context& ctx, const searchLimits& limits, std::string term, bool recursive)
      : ctx_(ctx),
        limits_(limits),
        deadline_(std::chrono::steady_clock::now() + limits.maxDuration),
        term_(std::move(term)),
        recursive_(recursive) {}

  // Walks the folder open as `fd` (taken over), whose share-relative path is `rel`. Fails only
  // when that folder itself cannot be read.
  base::Error Run(int fd, const std::string& rel) {
    dirStream dir(fd);
    if (!dir.ok()) {
      return base::Error::New(kCannotReadDirectory);
    }
    // The start folder counts as the first visited entry.
    if (!step()) {
      return {};
    }
    auto names = readEntries(dir.get());
    if (!names) {
      return names.error();
    }
    walkEntries(dir, *names, rel, 1);
    return {};
  }

  walkStop stop() const { return stop_; }
  bool incomplete() const { return incomplete_ || stop_ == walkStop::kLimit; }
  const std::vector<listEntry>& results() const { return results_; }

 private:
  // Counts one visited entry; false (with the reason set) when the walk must end.
  bool step() {
    if (ctx_.Done()) {
      stop_ = walkStop::kCancelled;
      return false;
    }
    ++visited_;
    if (visited_ > limits_.maxVisited || std::chrono::steady_clock::now() > deadline_) {
      stop_ = walkStop::kLimit;
      return false;
    }
    return true;
  }

  void walkEntries(const dirStream& dir, const std::vector<dirEntry>& names, const std::string& rel,
                   int depth) {
    for (const dirEntry& d : names) {
      if (!step()) {
        return;
      }
      const std::string path = rel.empty() ? d.name : rel + "/" + d.name;
      unsigned char type = d.type;
      struct stat st {};
      bool haveStat = false;
      if (type == DT_UNKNOWN) {
        if (fstatat(dir.fd(), d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          incomplete_ = true;
          continue;
        }
        haveStat = true;
        type = typeOfMode(st.st_mode);
      }
      if (type == DT_DIR) {
        if (!recursive_ || d.name[0] == '.') {
          continue;
        }
        descend(dir, d.name, path, depth);
        if (stop_ != walkStop::kNone) {
          return;
        }
        continue;
      }
      if (type != DT_REG || d.name[0] == '.' || media::Classify(d.name) == media::KindOther ||
          searchFilename(d.name).find(term_) == std::string::npos) {
        continue;
      }
      if (!haveStat && fstatat(dir.fd(), d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        incomplete_ = true;
        continue;
      }
      // The entry may have been replaced since the folder was read.
      if (!S_ISREG(st.st_mode)) {
        continue;
      }
      if (results_.size() >= limits_.maxResults) {
        stop_ = walkStop::kLimit;
        return;
      }
      listEntry e;
      e.Name = d.name;
      e.Path = path;
      e.Type = media::KindWord(media::Classify(d.name));
      e.Size = static_cast<int64_t>(st.st_size);
      e.MTime = mtimeOf(st);
      results_.push_back(std::move(e));
    }
  }

  void descend(const dirStream& parent, const std::string& name, const std::string& path,
               int depth) {
    if (depth >= kMaxSearchDepth) {
      incomplete_ = true;
      return;
    }
    // O_NOFOLLOW: a folder swapped for a link after the listing was read is not entered.
    dirStream sub(
        ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.ok()) {
      incomplete_ = true;
      return;
    }
    auto names = readEntries(sub.get());
    if (!names) {
      incomplete_ = true;
      return;
    }
    walkEntries(sub, *names, path, depth + 1);
  }

  const base::Context& ctx_;
  const searchLimits limits_;
  const std::chrono::steady_clock::time_point deadline_;
  const std::string term_;
  const bool recursive_;
  int64_t visited_ = 0;
  bool incomplete_ = false;
  walkStop stop_ = walkStop::kNone;
  std::vector<listEntry> results_;
};

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

void handleSearch(mediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  const std::string term = searchFilename(trimSpace(r.Query().Get("q")));
  if (term.empty()) {
    writeErr(w, 400, kMissingSearchTerm);
    return;
  }
  const config::Folder share = requestShare(r);
  if (share.Path.empty()) {
    writeErr(w, 404, kUnknownShare);
    return;
  }
  base::UniqueFd root;
  if (share.Path.find('\0') == std::string::npos) {
    root = base::UniqueFd(::open(share.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!root.valid()) {
    writeErr(w, 404, kShareRootUnavailable);
    return;
  }
  const std::string rel = shareRelativePath(r.Query().Get("path"));
  int start = -1;
  if (rel.find('\0') == std::string::npos && !hasHiddenElement(rel)) {
    start = openBeneath(root.get(), rel);
  }
  // A visible link inside the share may lead into one of its hidden folders.
  std::string rootReal;
  std::string startReal;
  if (start >= 0 && (!fdPath(root.get(), &rootReal) || !fdPath(start, &startReal) ||
                     !insideShare(rootReal, startReal))) {
    ::close(start);
    start = -1;
  }
  if (start < 0) {
    writeErr(w, 404, kCannotReadDirectory);
    return;
  }
  Note(api.disk.get(), share.Path, base::JoinPath(share.Path, rel));

  searchWalk walk(r.Context(), searchLimitsForTesting(), term, r.Query().Get("recursive") == "1");
  base::Error err = walk.Run(start, rel);
  if (r.Context().Done()) {
    return;
  }
  if (err) {
    writeErr(w, 404, kCannotReadDirectory);
    return;
  }
  nlohmann::ordered_json body;
  body["entries"] = entriesJSON(walk.results());
  body["incomplete"] = walk.incomplete();
  writeJSON(w, 200, body);
}

}  // namespace lumadora::server
