#include "server/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "media/kinds.h"
#include "server/listing.h"
#include "server/share_path.h"

namespace lumadora::server {

std::string searchFilename(std::string_view s) {
  // Bytes that are not UTF-8 are kept; such a name can only match itself.
  std::string lowered = base::LowerUnicode(s);
  if (!base::IsValidUTF8(lowered)) {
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

searchLimits& searchLimitsForTesting() {
  static searchLimits limits;
  return limits;
}

namespace {

constexpr const char* kMissingSearchTerm = "missing search term";

// Deeper folders than this are treated as unreadable by the search: each level holds a file
// descriptor while its entries are walked, and a hostile tree must not exhaust them.
constexpr int kMaxSearchDepth = 128;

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
  base::Error Run(base::UniqueFd fd, const std::string& rel) {
    dirStream dir(std::move(fd));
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
    dirStream sub(base::UniqueFd(
        ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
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

}  // namespace

void handleSearch(mediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  const std::string term = searchFilename(base::TrimSpace(r.Query().Get("q")));
  if (term.empty()) {
    writeErr(w, 400, kMissingSearchTerm);
    return;
  }
  auto res = resolve(api, r);
  if (!res) {
    // Only a missing share or share root is named; any other start folder is one that cannot
    // be read.
    const std::string msg = res.error().Message();
    writeErr(w, 404,
             msg == kUnknownShare || msg == kShareRootUnavailable ? msg : kCannotReadDirectory);
    return;
  }
  auto start = Reopen(res->fd.get(), O_RDONLY | O_DIRECTORY);
  if (!start) {
    writeErr(w, 404, kCannotReadDirectory);
    return;
  }

  searchWalk walk(r.Context(), searchLimitsForTesting(), term, r.Query().Get("recursive") == "1");
  base::Error err = walk.Run(std::move(*start), res->rel);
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
