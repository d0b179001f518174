#pragma once

// The server's persistent settings: one Config record kept in memory by a Store and mirrored to
// "config.json" in the configuration directory, plus where the configuration and cache
// directories are.
//
// Every other module reads settings through a copy (Get) and changes them only through Update,
// which writes the file before the change takes effect.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumadora::config {

inline constexpr int kDefaultMediaPort = 9777;
inline constexpr const char kFileName[] = "config.json";

struct Folder {
  std::string id;        // 8 lowercase hex characters
  std::string name;      // display name
  std::string path;      // absolute path of the folder
  std::string pin_hash;  // bcrypt hash of the PIN; empty means no PIN
};

struct Config {
  std::string server_id;    // 32 lowercase hex characters drawn at first run
  std::string server_name;  // name clients show
  int media_port = kDefaultMediaPort;
  bool start_at_login = false;
  std::string password_hash;  // bcrypt hash; empty means no password
  // Absent and empty differ only in the file ("folders": null when absent).
  std::optional<std::vector<Folder>> folders;
  std::optional<bool> auto_update;  // absent means on

  bool AutoUpdateEnabled() const { return auto_update.value_or(true); }
};

// The record as the file holds it: keys in field order, two-space indentation, no trailing
// newline; "folders" null when absent, "autoUpdate" omitted when absent, "pinHash" omitted
// when empty.
std::string Encode(const Config& cfg);

// Decodes a file's text over `into`: unknown keys are ignored, missing keys keep what `into`
// holds, null leaves a field alone. Fails on malformed JSON or a value of the wrong type
// (error types "json.SyntaxError" and "json.UnmarshalTypeError").
[[nodiscard]] base::Error Decode(std::string_view text, Config& into);

// The record a first run starts from: the host name (or "Lumadora Server"), port 9777.
Config Defaults();

// The display name for a folder path: "/" for a path that cleans to the root, otherwise its
// last element, trailing separators ignored.
std::string FolderName(const std::string& path);

// A new folder ID: 4 random bytes as 8 lowercase hex characters.
[[nodiscard]] base::Result<std::string> NewID();
// A new server ID: 16 random bytes as 32 lowercase hex characters.
[[nodiscard]] base::Result<std::string> NewServerID();

// The configuration directory, created with its parents (mode 0755): $LUMADORA_CONFIG_DIR when
// set and non-empty, else $XDG_CONFIG_HOME/lumadora, else ~/.config/lumadora. Fails when the
// home directory is unknown or the directory cannot be created.
[[nodiscard]] base::Result<std::string> Dir();
// The same for the cache: $LUMADORA_CACHE_DIR, else $XDG_CACHE_HOME/lumadora, else
// ~/.cache/lumadora.
[[nodiscard]] base::Result<std::string> CacheDir();

class Store {
 public:
  // Reads "config.json" in dir, or creates it on first run (FirstRun() is then true). Repairs
  // an out-of-range port in memory only; draws a missing server ID and repairs folder names,
  // saving the file when it did. A file that cannot be read, decoded or saved is an error and
  // is never overwritten with defaults.
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> Load(const std::string& dir);

  // A copy of the current record.
  Config Get() const;
  // The current record itself, shared and never changed (Update replaces it): cheaper than
  // Get for a caller that reads a few fields on every request.
  std::shared_ptr<const Config> Current() const;

  // Runs change on a copy of the record under the mutex, then writes the file; the copy
  // becomes the record once written. When the write fails, the record stays as it was and the
  // error is returned. The file is written even when change altered nothing. change must not
  // call back into the store.
  [[nodiscard]] base::Error Update(const std::function<void(Config&)>& change);

  // True when this load created the file.
  bool FirstRun() const { return first_run_; }
  const std::string& Path() const { return path_; }

 private:
  Store(std::string path, Config cfg)
      : path_(std::move(path)), cfg_(std::make_shared<const Config>(std::move(cfg))) {}
  [[nodiscard]] base::Error Save(const Config& cfg) const;

  mutable std::mutex mu_;
  std::string path_;
  // Replaced whole by Update and never changed in place, so Get can copy it outside the lock.
  std::shared_ptr<const Config> cfg_;
  bool first_run_ = false;
};

}  // namespace lumadora::config
