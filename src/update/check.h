#pragma once

// Learning about new releases: the update manifest on the update server, version comparison,
// the digest check every download passes, the version an automatic install left pending, and
// the daily automatic update loop.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log_callbacks.h"

namespace lumadora::update {

// Where updates come from.
struct Source {
  std::string manifest_url;   // "https://HOST/version.json"
  std::string download_base;  // "https://HOST/lumadora/"; an artifact's name follows it
  std::string ca_file;        // certificate authorities for the host; empty: the system's
};

// The source on `host` (a name or address with an optional ":port").
Source SourceForHost(std::string_view host, std::string ca_file);

// The manifest's contents: the latest release and the SHA-256 digest (hexadecimal, either
// case) of each downloadable artifact by name.
struct Manifest {
  std::string version;
  std::map<std::string, std::string> sha256;
};

// What an update check found.
struct Info {
  std::string current;  // the running version, as given
  std::string latest;   // the manifest's version, as written there
  bool available = false;
};

// A version as three numbers: white space trimmed, one leading "v" dropped, split at "." into
// at most three parts (the third keeps further dots), non-digits stripped from both ends of
// each part; a part that is then no valid number, and a missing part, count as 0.
struct Version {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};
Version ParseVersion(std::string_view text);

// True when `latest` is a higher version than `current` (first differing number decides).
bool Newer(std::string_view latest, std::string_view current);

// Reads the manifest at source.manifest_url: 30 s for the whole request, at most 65536 bytes of
// the body (a longer manifest fails to decode). Fails with the transport's error,
// "version check failed: HTTP <status>" for a status other than 200, or the decoder's error
// (not JSON, not an object, "version" not a text, "sha256" not an object of texts).
// Thread-safe.
[[nodiscard]] base::Result<Manifest> FetchManifest(const Source& source);

// The manifest's version against `current`. Fails as FetchManifest does. Thread-safe.
[[nodiscard]] base::Result<Info> Check(const Source& source, const std::string& current);

// Compares a download's SHA-256 `sum` with the manifest's `expected` hexadecimal digest for
// artifact `name`, ignoring case. Fails when the manifest gives no digest for it (a download
// without one is never installed) and with "checksum mismatch for <name> — download
// corrupted?" when they differ.
[[nodiscard]] base::Error VerifyChecksum(std::string_view name, std::string_view expected,
                                         const std::array<unsigned char, 32>& sum);

// The version an automatic install downloaded this run, empty when none; set once and never
// cleared while the process runs. Thread-safe.
std::string Pending();
void SetPending(std::string version);

// The daily automatic update loop.
struct AutoLoopOptions {
  std::string current;
  // Asked each round: are automatic updates on.
  std::function<bool()> enabled;
  base::InfoFunc info;
  base::WarnFunc warn;
  // The check and the install; the loop's callers pass Check and Apply.
  std::function<base::Result<Info>()> check;
  std::function<base::Error()> apply;
  // Waits `d` (15 s before the first round, a day between rounds); returns false to end the
  // loop (the process's loop never ends; tests end theirs).
  std::function<bool(std::chrono::seconds d)> wait;
};

// Runs the loop on the calling thread until `wait` answers false: after 15 s, and then once a
// day, when automatic updates are on and no update is pending, checks and installs a newer
// version, which takes effect at the next start (the running process is not restarted), and
// logs what happened. A failure is logged and tried again a day later.
void RunAutoLoop(const AutoLoopOptions& options);

// RunAutoLoop on a thread of its own for the life of the process, waiting on the real clock
// unless options.wait is set.
void StartAutoLoop(AutoLoopOptions options);

}  // namespace lumadora::update
