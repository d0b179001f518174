#include "server/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/scope_exit.h"
#include "base/text.h"
#include "http/json.h"
#include "media/kinds.h"
#include "server/attempts.h"
#include "server/listing.h"
#include "server/share_path.h"

namespace lumadora::server {

std::string SearchFilename(std::string_view s) {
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

SearchLimits& SearchLimitsForTesting() {
  static SearchLimits limits;
  return limits;
}

namespace {

constexpr const char* kMissingSearchTerm = "missing search term";

// The searches running and waiting, per client address, for the life of the process.
KeyedGates& SearchGates() {
  static KeyedGates gates(kSearchesPerClient);
  return gates;
}

// Deeper folders than this are treated as unreadable by the search: each level holds a file
// descriptor while its entries are walked, and a hostile tree must not exhaust them.
constexpr int kMaxSearchDepth = 128;

enum class WalkStop { kNone, kLimit, kCancelled };

// Depth-first walk of one search, each folder's entries in byte order of names.
class SearchWalk {
 public:
  SearchWalk(const base::Context& ctx, const SearchLimits& limits, std::string term, bool recursive)
      : ctx_(ctx),
        limits_(limits),
        deadline_(std::chrono::steady_clock::now() + limits.max_duration),
        term_(std::move(term)),
        recursive_(recursive) {}

  // Walks the folder open as `fd` (taken over), whose share-relative path is `rel`. Fails only
  // when that folder itself cannot be read.
  base::Error Run(base::UniqueFd fd, const std::string& rel) {
    DirStream dir(std::move(fd));
    if (!dir.ok()) {
      return base::Error::New(kCannotReadDirectory);
    }
    // The start folder counts as the first visited entry.
    if (!Step()) {
      return {};
    }
    auto names = ReadEntries(dir.get());
    if (!names) {
      return names.error();
    }
    WalkEntries(dir, *names, rel, 1);
    return {};
  }

  WalkStop Stop() const { return stop_; }
  bool Incomplete() const { return incomplete_ || stop_ == WalkStop::kLimit; }
  const std::vector<ListEntry>& Results() const { return results_; }

 private:
  // Counts one visited entry; false (with the reason set) when the walk must end.
  bool Step() {
    if (ctx_.Done()) {
      stop_ = WalkStop::kCancelled;
      return false;
    }
    ++visited_;
    if (visited_ > limits_.max_visited || std::chrono::steady_clock::now() > deadline_) {
      stop_ = WalkStop::kLimit;
      return false;
    }
    return true;
  }

  void WalkEntries(const DirStream& dir, const std::vector<DirEntry>& names, const std::string& rel,
                   int depth) {
    for (const DirEntry& d : names) {
      if (!Step()) {
        return;
      }
      const std::string path = rel.empty() ? d.name : rel + "/" + d.name;
      unsigned char type = d.type;
      struct stat st {};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (fstatat(dir.Fd(), d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          incomplete_ = true;
          continue;
        }
        have_stat = true;
        type = TypeOfMode(st.st_mode);
      }
      if (type == DT_DIR) {
        if (!recursive_ || d.name[0] == '.') {
          continue;
        }
        Descend(dir, d.name, path, depth);
        if (stop_ != WalkStop::kNone) {
          return;
        }
        continue;
      }
      if (type != DT_REG || d.name[0] == '.' || media::Classify(d.name) == media::kKindOther ||
          SearchFilename(d.name).find(term_) == std::string::npos) {
        continue;
      }
      if (!have_stat && fstatat(dir.Fd(), d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        incomplete_ = true;
        continue;
      }
      // The entry may have been replaced since the folder was read.
      if (!S_ISREG(st.st_mode)) {
        continue;
      }
      if (results_.size() >= limits_.max_results) {
        stop_ = WalkStop::kLimit;
        return;
      }
      ListEntry e;
      e.name = d.name;
      e.path = path;
      e.type = media::KindWord(media::Classify(d.name));
      e.size = static_cast<int64_t>(st.st_size);
      e.mtime = MtimeOf(st);
      results_.push_back(std::move(e));
    }
  }

  void Descend(const DirStream& parent, const std::string& name, const std::string& path,
               int depth) {
    if (depth >= kMaxSearchDepth) {
      incomplete_ = true;
      return;
    }
    // O_NOFOLLOW: a folder swapped for a link after the listing was read is not entered.
    DirStream sub(base::UniqueFd(
        ::openat(parent.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!sub.ok()) {
      incomplete_ = true;
      return;
    }
    auto names = ReadEntries(sub.get());
    if (!names) {
      incomplete_ = true;
      return;
    }
    WalkEntries(sub, *names, path, depth + 1);
  }

  const base::Context& ctx_;
  const SearchLimits limits_;
  const std::chrono::steady_clock::time_point deadline_;
  const std::string term_;
  const bool recursive_;
  int64_t visited_ = 0;
  bool incomplete_ = false;
  WalkStop stop_ = WalkStop::kNone;
  std::vector<ListEntry> results_;
};

}  // namespace

void HandleSearch(MediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  const std::string term = SearchFilename(base::TrimSpace(r.Query().Get("q")));
  if (term.empty()) {
    WriteErr(w, 400, kMissingSearchTerm);
    return;
  }
  auto res = Resolve(api, r);
  if (!res) {
    // Only a missing share or share root is named; any other start folder is one that cannot
    // be read.
    const std::string msg = res.error().Message();
    WriteErr(w, 404,
             msg == kUnknownShare || msg == kShareRootUnavailable ? msg : kCannotReadDirectory);
    return;
  }
  auto start = Reopen(res->fd.get(), O_RDONLY | O_DIRECTORY);
  if (!start) {
    WriteErr(w, 404, kCannotReadDirectory);
    return;
  }
  // A search may run for seconds of processor time; one client keeps only a few at once.
  const std::string client = ClientAddress(r.RemoteAddr());
  if (!SearchGates().Enter(r.Context(), client)) {
    return;  // the client left while waiting
  }
  auto leave = base::ScopeExit([&] { SearchGates().Leave(client); });

  SearchWalk walk(r.Context(), SearchLimitsForTesting(), term, r.Query().Get("recursive") == "1");
  base::Error err = walk.Run(std::move(*start), res->rel);
  if (r.Context().Done()) {
    return;
  }
  if (!err.ok()) {
    WriteErr(w, 404, kCannotReadDirectory);
    return;
  }
  nlohmann::ordered_json body;
  body["entries"] = EntriesJSON(walk.Results());
  body["incomplete"] = walk.Incomplete();
  http::WriteJSON(w, 200, body);
}

}  // namespace lumadora::server
