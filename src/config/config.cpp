/*
 * Keeps the program's settings in a JSON file and hands them to concurrent readers. Loading starts
 * from defaults, decodes the file over them, and saves again when it had to add a server ID or
 * correct a folder name. The store then holds a shared pointer to a configuration that is not
 * modified: a reader takes the pointer under the mutex, while an update edits a copy, writes it to
 * disk and only then swaps the pointer. Readers thus see either the old settings or the new ones
 * whole.
 */
#include "config/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"

namespace lumadora::config {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using nlohmann::ordered_json;

constexpr mode_t kDirMode = 0755;
// Owner only, as the file holds the password hash and the folders' PIN hashes.
constexpr mode_t kFileMode = 0600;

Error TypeError(const std::string& key, const char* want) {
  return Error::New("config: cannot decode \"" + key + "\": expected " + want)
      .WithType("json.UnmarshalTypeError");
}

// A missing or null member leaves `out` as it was, which is how defaults survive a partial file.
Error DecodeString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return {};
  }
  if (!it->is_string()) {
    return TypeError(key, "a string");
  }
  out = it->get<std::string>();
  return {};
}

Error DecodeBool(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return {};
  }
  if (!it->is_boolean()) {
    return TypeError(key, "a boolean");
  }
  out = it->get<bool>();
  return {};
}

Result<std::string> UserDir(const char* xdg_var, const char* home_sub) {
  const char* xdg = std::getenv(xdg_var);
  // An empty variable counts as unset. A relative path is refused rather than resolved against the
  // working directory.
  if (xdg != nullptr && *xdg != '\0') {
    if (!base::IsAbs(xdg)) {
      return Fail(Error::New(std::string("path in $") + xdg_var + " is relative"));
    }
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Fail(Error::New(std::string("neither $") + xdg_var + " nor $HOME are defined"));
  }
  return base::JoinPath(home, home_sub);
}

// The override names the directory itself, with nothing added. Otherwise "lumadora" goes below the
// user's base directory, so HOME=/h and ".config" give /h/.config/lumadora. The directory is
// created as part of the lookup, so callers also get creation errors.
Result<std::string> Locate(const char* override_var, const char* xdg_var, const char* home_sub) {
  std::string dir;
  const char* over = std::getenv(override_var);
  if (over != nullptr && *over != '\0') {
    dir = over;
  } else {
    LM_ASSIGN_OR_RETURN(std::string base_dir, UserDir(xdg_var, home_sub));
    dir = base::JoinPath(base_dir, "lumadora");
  }
  LM_TRY(base::MkdirAll(dir, kDirMode));
  return dir;
}

}  // namespace

// The keys must match those Decode reads; ordered_json keeps them in the order written here.
std::string Encode(const Config& cfg) {
  ordered_json j = ordered_json::object();
  j["serverID"] = cfg.server_id;
  j["serverName"] = cfg.server_name;
  j["mediaPort"] = cfg.media_port;
  j["startAtLogin"] = cfg.start_at_login;
  j["passwordHash"] = cfg.password_hash;
  // An unset list is written as null and an empty one as [], and Decode turns them back into the
  // same two states.
  if (cfg.folders) {
    j["folders"] = ordered_json::array();
    for (const auto& f : *cfg.folders) {
      ordered_json fj = ordered_json::object();
      fj["id"] = f.id;
      fj["name"] = f.name;
      fj["path"] = f.path;
      if (!f.pin_hash.empty()) {
        fj["pinHash"] = f.pin_hash;
      }
      j["folders"].push_back(std::move(fj));
    }
  } else {
    j["folders"] = nullptr;
  }
  // Left out while unset, so that a choice not yet made is not saved as false.
  if (cfg.auto_update) {
    j["autoUpdate"] = *cfg.auto_update;
  }
  // Invalid UTF-8 in a name is replaced rather than refused: the file must always be writable.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error Decode(std::string_view text, Config& into) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Where the file goes wrong is what a person editing it by hand needs to know.
    return Error::New(base::Format("config: malformed JSON near byte %d", e.byte))
        .WithType("json.SyntaxError");
  } catch (const nlohmann::json::exception&) {
    // A number no double can hold ("1e400"): as unreadable as a syntax error.
    return Error::New("config: malformed JSON: a number out of range").WithType("json.SyntaxError");
  }
  // A file holding just null changes nothing.
  if (j.is_null()) {
    return {};
  }
  if (!j.is_object()) {
    return TypeError("config", "an object");
  }
  // Works on a copy, so that an error halfway leaves the caller's settings untouched.
  Config cfg = into;
  LM_TRY(DecodeString(j, "serverID", cfg.server_id));
  LM_TRY(DecodeString(j, "serverName", cfg.server_name));
  if (auto it = j.find("mediaPort"); it != j.end() && !it->is_null()) {
    // A port written as 8200.0 is a float to the parser and is refused.
    if (!it->is_number_integer()) {
      return TypeError("mediaPort", "an integer");
    }
    auto v = it->get<int64_t>();
    // This keeps the cast to int exact; whether the number can be a port is checked in Load.
    if (v < INT_MIN || v > INT_MAX) {
      return TypeError("mediaPort", "an integer in range");
    }
    cfg.media_port = static_cast<int>(v);
  }
  LM_TRY(DecodeBool(j, "startAtLogin", cfg.start_at_login));
  LM_TRY(DecodeString(j, "passwordHash", cfg.password_hash));
  if (auto it = j.find("folders"); it != j.end()) {
    // Null clears the list, unlike the other members, where null means no change.
    if (it->is_null()) {
      cfg.folders.reset();
    } else if (!it->is_array()) {
      return TypeError("folders", "a list");
    } else {
      // The list in the file replaces the former one whole; nothing is merged by ID.
      std::vector<Folder> folders;
      for (const auto& fj : *it) {
        if (!fj.is_object()) {
          return TypeError("folders", "a list of objects");
        }
        Folder f;
        LM_TRY(DecodeString(fj, "id", f.id));
        LM_TRY(DecodeString(fj, "name", f.name));
        LM_TRY(DecodeString(fj, "path", f.path));
        LM_TRY(DecodeString(fj, "pinHash", f.pin_hash));
        folders.push_back(std::move(f));
      }
      cfg.folders = std::move(folders);
    }
  }
  if (auto it = j.find("autoUpdate"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return TypeError("autoUpdate", "a boolean");
    }
    cfg.auto_update = it->get<bool>();
  }
  into = std::move(cfg);
  return {};
}

Config Defaults() {
  Config cfg;
  char host[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it is
  // cut short.
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    cfg.server_name = host;
  } else {
    cfg.server_name = "Lumadora Server";
  }
  cfg.media_port = kDefaultMediaPort;
  return cfg;
}

// The base name of the path, except that the root directory is named "/".
std::string FolderName(const std::string& path) {
  std::string clean = base::CleanPath(path);
  if (base::IsAbs(clean) && clean == "/") {
    return clean;
  }
  return base::BaseName(path);
}

Result<std::string> NewID() { return base::RandomHex(4); }
Result<std::string> NewServerID() { return base::RandomHex(16); }

Result<std::string> Dir() { return Locate("LUMADORA_CONFIG_DIR", "XDG_CONFIG_HOME", ".config"); }
Result<std::string> CacheDir() { return Locate("LUMADORA_CACHE_DIR", "XDG_CACHE_HOME", ".cache"); }

Result<std::unique_ptr<Store>> Store::Load(const std::string& dir) {
  std::string path = base::JoinPath(dir, kFileName);
  Config cfg = Defaults();
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a missing file means a first run. Other read errors are returned, so that settings
    // which exist but cannot be read are not replaced by defaults.
    if (text.error().Errno() != ENOENT) {
      return Fail(text.error());
    }
    LM_ASSIGN_OR_RETURN(cfg.server_id, NewServerID());
    std::unique_ptr<Store> store(new Store(path, std::move(cfg)));
    store->first_run_ = true;
    LM_TRY(store->Save(*store->cfg_));  // no other thread can see the store yet
    return store;
  }
  if (Error err = Decode(*text, cfg); !err.ok()) {
    return Fail(Error::Wrap(path, std::move(err)));
  }

  // An impossible port would keep the media server from ever starting; use the default in
  // memory and leave the file as the user wrote it until the next save.
  if (cfg.media_port < 1 || cfg.media_port > 65535) {
    cfg.media_port = kDefaultMediaPort;
  }
  bool changed = false;
  // Marked for saving, or the server would get a different ID at the next start.
  if (cfg.server_id.empty()) {
    LM_ASSIGN_OR_RETURN(cfg.server_id, NewServerID());
    changed = true;
  }
  if (cfg.folders) {
    for (auto& f : *cfg.folders) {
      std::string want = FolderName(f.path);
      // FolderName can differ from the base name just for the root, so this renames a root folder
      // that still has its plain base name to "/" and leaves other names alone.
      if (f.name == base::BaseName(f.path) && f.name != want) {
        f.name = want;
        changed = true;
      }
    }
  }
  std::unique_ptr<Store> store(new Store(path, std::move(cfg)));
  if (changed) {
    LM_TRY(store->Save(*store->cfg_));
  }
  return store;
}

// The mutex guards the pointer, not the settings behind it. A caller can go on reading its
// snapshot after an update, since the shared pointer keeps the old object alive.
std::shared_ptr<const Config> Store::Current() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

Config Store::Get() const {
  // Copied outside the lock: every media request reads the settings.
  return *Current();
}

Error Store::Update(const std::function<void(Config&)>& change) {
  // Held through the write, so updates run one after another and none overwrites another's change.
  // Readers wait for the disk meanwhile, so `change` should be quick.
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Config>(*cfg_);
  change(*next);
  // A failed save returns before the swap, so the former settings stay in force.
  LM_TRY(Save(*next));
  cfg_ = std::move(next);
  return {};
}

// Takes no lock itself: Update already holds it, and Load calls this before the store is shared.
Error Store::Save(const Config& cfg) const {
  return base::WriteFileAtomic(path_, Encode(cfg), kFileMode);
}

}  // namespace lumadora::config
