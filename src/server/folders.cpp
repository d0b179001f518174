/*
 * Answers the settings requests that edit the list of shared folders or browse directories. A
 * handler that changes something checks its input first, then edits the list inside one callback
 * given to the store's Update. The callback cannot answer the client itself, so it leaves its
 * finding in local flags. Once Update returns, a store error is answered first, then the flags,
 * and success ends with the whole state from WriteState. HandleFS changes nothing: it lists the
 * starting points from FSRoots or the subdirectories of one folder, and both ways read the disk
 * through ReadTypedEntries.
 */
#include "server/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "http/json.h"
#include "server/json_body.h"
#include "server/listing.h"
#include "server/media_api.h"
#include "server/tokens.h"

namespace lumadora::server {
namespace {

// The PIN route reads no more than this: a PIN is at most 8 digits.
constexpr uint64_t kPINBodyLimit = 1024;

// Shared by the two failures of HandleFolderPIN, hashing the PIN and saving it, so a client sees
// one code for both.
constexpr const char kSaveFailed[] = "saveSettingsFailed";

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The path made absolute against the working directory when it is relative, then cleaned.
base::Result<std::string> AbsolutePath(const std::string& path) {
  // Cleaning gives a path one spelling, which the duplicate test in HandleAddFolder needs because
  // it compares plain strings: "/srv//tv/" and "/srv/tv" both become "/srv/tv".
  if (base::IsAbs(path)) {
    return base::CleanPath(path);
  }
  // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles, 4096 to 8192 and
  // on, until the path fits. Any other error, such as a deleted working directory, ends the
  // attempt.
  std::string wd(4096, '\0');
  while (::getcwd(wd.data(), wd.size()) == nullptr) {
    if (errno != ERANGE) {
      return base::Fail(base::Error::Errno(errno, "getwd"));
    }
    wd.resize(wd.size() * 2);
  }
  // getcwd ends its text with a NUL somewhere inside the buffer; without this cut the unused rest
  // would become part of the joined path.
  wd.resize(wd.find('\0'));
  return base::JoinPath(wd, path);
}

// The entries of the directory at `path` in name order, each with its own type (a link is a
// link, whatever it points to).
base::Result<std::vector<DirEntry>> ReadTypedEntries(const std::string& path) {
  // open takes a C string and would stop at the NUL, so "a\0b" would silently list "a".
  if (HasNul(path)) {
    return base::Fail(base::Error::Errno(EINVAL, "open " + path));
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return base::Fail(base::Error::Errno(errno, "open " + path));
  }
  DirStream dir(std::move(fd));
  if (!dir.ok()) {
    return base::Fail(base::Error::Errno(errno, "fdopendir " + path));
  }
  LM_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadEntries(dir.get()));
  for (DirEntry& e : entries) {
    if (e.type != DT_UNKNOWN) {
      continue;
    }
    // Some file systems do not record types in the directory: ask the entry itself, without
    // following a link.
    struct stat st {};
    // When this fails, for instance because the entry has just vanished, the type stays
    // DT_UNKNOWN: ReadNames still returns the name, ReadVisibleDirs drops it.
    if (::fstatat(dir.Fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.type = TypeOfMode(st.st_mode);
    }
  }
  return entries;
}

// Every name in the directory at `path`, whatever its type.
base::Result<std::vector<std::string>> ReadNames(const std::string& path) {
  LM_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadTypedEntries(path));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (DirEntry& e : entries) {
    names.push_back(std::move(e.name));
  }
  return names;
}

// The visible subdirectories of the directory at `path` (links to directories left out), in
// name order.
base::Result<std::vector<std::string>> ReadVisibleDirs(const std::string& path) {
  LM_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadTypedEntries(path));
  std::vector<std::string> names;
  for (DirEntry& e : entries) {
    if (e.type == DT_DIR && !e.name.starts_with(".")) {
      names.push_back(std::move(e.name));
    }
  }
  return names;
}

// With HOME unset the result is empty, and FSRoots then leaves out its "Home (~)" entry.
std::string SystemHomeDir() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? "" : home;
}

// The name of the user the process acts as, else $USER, else "".
std::string SystemUserName() {
  // sysconf gives -1 when the system states no limit; 16384 bytes is then the first try. The loop
  // below doubles the buffer on ERANGE and gives up at 1 MiB, which is six doublings from 16384.
  // After that `found` is still null and $USER decides.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1U << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found != nullptr && found->pw_name != nullptr && *found->pw_name != '\0') {
    // pw_name points into `buf`, so the name has to be copied into the returned string before the
    // buffer goes away.
    return found->pw_name;
  }
  const char* user = std::getenv("USER");
  return user == nullptr ? "" : user;
}

// The ordered JSON type keeps the members as written here: path, parent, dirs. Both answers of
// HandleFS have this shape.
nlohmann::ordered_json ListingJSON(const std::string& path, const std::string& parent,
                                   const std::vector<FSEntry>& dirs) {
  // Starting from an explicit array makes a folder without subdirectories answer [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const FSEntry& d : dirs) {
    list.push_back(nlohmann::ordered_json{{"name", d.name}, {"path", d.path}});
  }
  return nlohmann::ordered_json{{"path", path}, {"parent", parent}, {"dirs", std::move(list)}};
}

// The member `name` of the request's body object as `read` reads it; nothing when the body
// does not decode (or is longer than `limit`), when the member is absent or null, and when it
// has another JSON type. The routes answer all of these alike.
template <typename T>
std::optional<T> BodyMember(http::Request& r, const char* name,
                            base::Result<std::optional<T>> (*read)(const nlohmann::json&,
                                                                   const char*),
                            uint64_t limit = std::numeric_limits<uint64_t>::max()) {
  // Two layers are unwrapped here: a failed `read` means a wrong type, while a successful one may
  // still hold nothing for an absent or null member, which the last line passes on.
  auto body = DecodeBodyObject(r, limit);
  if (!body) {
    return std::nullopt;
  }
  auto member = read(*body, name);
  if (!member) {
    return std::nullopt;
  }
  return std::move(*member);
}

// ---- handlers ----

void HandleAddFolder(Control& c, http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> path = BodyMember(r, "path", StringMember);
  // Trimming serves just the emptiness test. The path itself is used with its spaces, since a
  // directory name may begin or end with one.
  if (!path || TrimUnicodeSpace(*path).empty()) {
    WriteControlError(w, 400, "folderPathRequired", "path is required");
    return;
  }
  auto abs = AbsolutePath(*path);
  if (!abs) {
    WriteControlError(w, 400, "invalidFolderPath", abs.error().Message());
    return;
  }
  if (!base::IsDir(*abs)) {
    WriteControlError(w, 400, "folderReadFailed", "not a directory");
    return;
  }
  // The id is made before the update, so a failure here leaves the store untouched and the
  // callback has nothing left that can fail.
  auto id = config::NewID();
  if (!id) {
    WriteSaveFailed(w, id.error());
    return;
  }

  // Set by the callback, which returns before changing `cfg` in either case, and read after Update
  // has returned.
  bool duplicate = false;
  bool overlap = false;
  base::Error err = c.Dependencies().cfg->Update([&](config::Config& cfg) {
    // Under the store's lock, so that two additions of the same path cannot both pass.
    for (const config::Folder& f : cfg.folders.value_or(std::vector<config::Folder>{})) {
      if (f.path == *abs) {
        duplicate = true;
        return;
      }
      // A new folder starts without a PIN, so it must not overlap a protected one. Two folders
      // that both lack a PIN may overlap; only the exact same path is refused for them.
      if (!f.pin_hash.empty() && SharePathsOverlap(f.path, *abs)) {
        overlap = true;
        return;
      }
    }
    // The list is optional in the settings; the first folder added creates it.
    if (!cfg.folders) {
      cfg.folders.emplace();
    }
    cfg.folders->push_back(config::Folder{*id, config::FolderName(*abs), *abs, ""});
  });
  if (!err.ok()) {
    WriteSaveFailed(w, err);
    return;
  }
  if (duplicate) {
    WriteControlError(w, 409, "folderAlreadyShared", "folder already registered");
    return;
  }
  if (overlap) {
    WriteControlError(w, 409, "sharePINOverlap", "This path overlaps a PIN-protected share.");
    return;
  }
  c.Dependencies().log->Info("shared folder added");
  c.WriteState(w);
}

void HandleReorderFolders(Control& c, http::ResponseWriter& w, http::Request& r) {
  // An undecodable body, a missing member, a wrong type and an empty list all end up as an empty
  // vector and get the same 400.
  std::vector<std::string> ids =
      BodyMember(r, "ids", StringArrayMember).value_or(std::vector<std::string>{});
  if (ids.empty()) {
    WriteControlError(w, 400, "invalidRequest", "ids is required");
    return;
  }

  // Stays false unless `ids` names each current folder exactly once, so a client working from an
  // outdated list gets an error and the stored order stays as it was.
  bool changed = false;
  base::Error err = c.Dependencies().cfg->Update([&](config::Config& cfg) {
    // Works on a copy: the loop below moves folders out of it and may still return halfway, which
    // must not leave emptied entries in `cfg`.
    std::vector<config::Folder> current = cfg.folders.value_or(std::vector<config::Folder>{});
    if (ids.size() != current.size()) {
      return;
    }
    std::map<std::string, size_t> by_id;
    for (size_t i = 0; i < current.size(); ++i) {
      by_id.emplace(current[i].id, i);
    }
    std::vector<config::Folder> next;
    next.reserve(current.size());
    // Equal sizes plus erasing each id once used prove a full reordering. With folders A, B, C,
    // the ids C, A, B take indexes 2, 0, 1, while A, A, B stops at the second A.
    for (const std::string& id : ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) {
        return;  // unknown, or already taken by an earlier repeat of the id
      }
      next.push_back(std::move(current[it->second]));
      by_id.erase(it);
    }
    cfg.folders = std::move(next);
    changed = true;
  });
  if (!err.ok()) {
    WriteSaveFailed(w, err);
    return;
  }
  if (!changed) {
    WriteControlError(w, 400, "folderOrderChanged", "ids must match the current folders");
    return;
  }
  c.WriteState(w);
}

void HandleRemoveFolder(Control& c, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  bool removed = false;
  base::Error err = c.Dependencies().cfg->Update([&](config::Config& cfg) {
    if (!cfg.folders) {
      return;
    }
    std::vector<config::Folder> kept;
    // Folders are moved out of the stored list as the loop goes, so there must be no early return
    // before `kept` is assigned back. An unknown id rebuilds the same list in the same order and
    // leaves `removed` false.
    for (config::Folder& f : *cfg.folders) {
      if (f.id == id) {
        removed = true;
        continue;
      }
      kept.push_back(std::move(f));
    }
    cfg.folders = std::move(kept);
  });
  if (!err.ok()) {
    WriteSaveFailed(w, err);
    return;
  }
  if (!removed) {
    WriteControlError(w, 404, "folderMissing", "unknown folder");
    return;
  }
  c.Dependencies().log->Info("shared folder removed");
  c.WriteState(w);
}

void HandleFolderPIN(Control& c, http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> pin = BodyMember(r, "pin", StringMember, kPINBodyLimit);
  // An absent PIN is an error, but an empty string is a valid request: it leaves `hash` empty
  // below, which removes the PIN.
  if (!pin) {
    WriteControlError(w, 400, "invalidRequest", "pin is required");
    return;
  }
  std::string hash;
  if (!pin->empty()) {
    if (!ValidSharePIN(*pin)) {
      WriteControlError(w, 400, "invalidSharePIN", "Use 4 to 8 digits for the folder PIN.");
      return;
    }
    // Slow on purpose: done before the update, so that the store's lock is not held meanwhile.
    auto hashed = BcryptHash(*pin);
    if (!hashed) {
      WriteControlError(w, 500, kSaveFailed, "Could not set the folder PIN.");
      return;
    }
    hash = std::move(*hashed);
  }

  const std::string id = r.PathValue("id");
  bool found = false;
  bool overlap = false;
  base::Error err = c.Dependencies().cfg->Update([&](config::Config& cfg) {
    if (!cfg.folders) {
      return;
    }
    std::vector<config::Folder>& folders = *cfg.folders;
    auto it = std::find_if(folders.begin(), folders.end(),
                           [&](const config::Folder& f) { return f.id == id; });
    if (it == folders.end()) {
      return;
    }
    found = true;
    // Removing a PIN skips the overlap test. Setting one compares against each other folder, with
    // or without a PIN, unlike the test in HandleAddFolder, because here the folder itself becomes
    // the protected one.
    if (!hash.empty()) {
      for (auto other = folders.begin(); other != folders.end(); ++other) {
        if (other != it && SharePathsOverlap(it->path, other->path)) {
          overlap = true;
          return;
        }
      }
    }
    // HLS sessions remember the hash they were started under, so this change also ends access to
    // running ones; see ValidHLSAccess in hls.cpp.
    it->pin_hash = hash;
  });
  if (!err.ok()) {
    WriteControlError(w, 500, kSaveFailed, "Could not save the folder PIN.");
    return;
  }
  if (!found) {
    WriteControlError(w, 404, "folderNotFound", "Folder not found.");
    return;
  }
  if (overlap) {
    WriteControlError(w, 409, "sharePINOverlap",
                      "Remove overlapping shares before setting a folder PIN.");
    return;
  }
  c.WriteState(w);
}

void HandleFS(Control& c, http::ResponseWriter& w, http::Request& r) {
  const std::string raw = r.Query().Get("path");
  if (raw.empty()) {
    // The two functions in the dependencies are optional and replace the process's own home
    // directory and mount roots when set.
    const Control::Deps& d = c.Dependencies();
    std::string home = d.home_dir ? d.home_dir() : SystemHomeDir();
    std::vector<std::string> roots =
        d.mount_roots ? d.mount_roots() : RemovableMediaRoots(SystemUserName());
    http::WriteJSON(w, 200, ListingJSON("", "", FSRoots(home, roots, ReadNames)));
    return;
  }
  const std::string path = base::CleanPath(raw);
  auto names = ReadVisibleDirs(path);
  if (!names) {
    WriteControlError(w, 404, "folderReadFailed", kCannotReadDirectory);
    return;
  }
  std::vector<std::pair<std::string, std::string>> keyed;  // lower-cased name, name
  keyed.reserve(names->size());
  for (std::string& n : *names) {
    // std::move only casts here; the name is moved when the pair is built, after LowerUnicode has
    // read it, so the order of the arguments does not matter.
    keyed.emplace_back(base::LowerUnicode(n), std::move(n));
  }
  // Sorting by the lower-cased name puts "apple" before "Zoo". Names that differ only in case have
  // equal keys and keep the order ReadVisibleDirs gave them.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FSEntry> dirs;
  dirs.reserve(keyed.size());
  for (auto& [lower, name] : keyed) {
    // Joined first, because the next line moves `name` away.
    std::string joined = base::JoinPath(path, name);
    dirs.push_back(FSEntry{std::move(name), std::move(joined)});
  }
  std::string parent = base::Dir(path);
  // The root is its own parent. An empty parent leads the client back to the starting points,
  // which this route returns for an empty path.
  if (parent == path) {
    parent.clear();
  }
  http::WriteJSON(w, 200, ListingJSON(path, parent, dirs));
}

}  // namespace

std::vector<FSEntry> FSRoots(
    const std::string& home, const std::vector<std::string>& mount_roots,
    const std::function<base::Result<std::vector<std::string>>(const std::string&)>& read_names) {
  std::vector<FSEntry> out;
  if (!home.empty()) {
    out.push_back(FSEntry{"Home (~)", home});
  }
  out.push_back(FSEntry{"/", "/"});
  for (const std::string& root : mount_roots) {
    auto names = read_names(root);
    if (!names) {
      continue;
    }
    // `read_names` may return any order, so the promised byte order is made here, separately for
    // each root.
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      out.push_back(FSEntry{name, base::JoinPath(root, name)});
    }
  }
  return out;
}

// For the user "ann" the first root is "/media/ann". An empty name would turn it into "/media/",
// the level above the users' folders, so only "/mnt" is used then.
std::vector<std::string> RemovableMediaRoots(const std::string& user) {
  if (user.empty()) {
    return {"/mnt"};
  }
  return {"/media/" + user, "/run/media/" + user, "/mnt"};
}

base::Error RegisterFolderRoutes(http::Router& router, Control& control) {
  using Route = void (*)(Control&, http::ResponseWriter&, http::Request&);
  const std::pair<const char*, Route> routes[] = {
      {"POST /api/folders", HandleAddFolder},
      {"PUT /api/folders/order", HandleReorderFolders},
      {"DELETE /api/folders/{id}", HandleRemoveFolder},
      {"PUT /api/folders/{id}/pin", HandleFolderPIN},
      {"GET /api/fs", HandleFS},
  };
  // The first pattern the router refuses ends the loop with its error; the ones before it stay
  // registered.
  for (const auto& [pattern, handle] : routes) {
    // `handle` is copied into the lambda because `routes` is gone once this function returns,
    // while `control` is held by reference.
    LM_TRY(router.Handle(pattern,
                         [&control, handle = handle](http::ResponseWriter& w, http::Request& r) {
                           handle(control, w, r);
                         }));
  }
  return {};
}

}  // namespace lumadora::server
