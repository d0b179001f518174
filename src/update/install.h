#pragma once

// Installing the build the update manifest describes, in place: the new executable (or app
// bundle) is downloaded beside the installed one, checked against the manifest's digest and
// swapped in by renames, the previous build kept as ".old" until the next start removes it.
// The running process carries on with its old code until it is restarted (relaunch.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "update/bundle.h"
#include "update/check.h"

namespace lumadora::update {

// The artifact names on the update server, also the keys of the manifest's digests.
inline constexpr const char kBundleDMG[] = "LumadoraServer_mac.dmg";
inline constexpr const char kBundleZip[] = "LumadoraServer_mac.zip";

// The plain executable's artifact for this build: "lumadora-server_<os>_<processor>", such as
// "lumadora-server_linux_amd64".
std::string PlainArtifact();

// A downloaded plain executable smaller than this is refused: no real build is that small.
inline constexpr int64_t kMinExecutableBytes = 1 << 20;

struct ApplyOptions {
  Source source;
  // The installed program; empty means the running executable. Links are resolved.
  std::string executable;
  // Where bundle installs find their tools, and the folder for downloaded archives and mount
  // points (empty: the system's temporary folder).
  BundleTools tools;
  // A download that stays slower than low_speed_bytes per second for low_speed_time ends
  // with a time-out error: a server that stalls after its headers must not hold the install
  // forever, while a large download on a slow line keeps no overall limit.
  int64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // Told the bytes received and the announced total (-1 unknown) while a download runs.
  std::function<void(int64_t received, int64_t total)> progress;
};

// Replaces the installed build with the one the manifest describes (no version comparison:
// callers decide). A plain executable: downloads the plain artifact into "<exe>.new" (mode
// 0755), refuses one under 1 MiB ("downloaded binary is suspiciously small (%d bytes)") or
// without a matching digest, then renames the executable to "<exe>.old" and "<exe>.new" into its
// place (a failed second rename puts the old one back). A bundle: the disk image when the
// manifest has its digest, else the zip (bundle.h). On success the relaunch path names the
// new executable. Every failure leaves the installed build as it was and removes what was
// downloaded or staged; errors: "cannot find executable path", the manifest's errors,
// "download failed: HTTP <status>", the transport's errors, the checks' errors, the file
// system's errors. Holds no lock; two installs at once are not guarded against.
[[nodiscard]] base::Error Apply(const ApplyOptions& options);

// Removes what an earlier install kept: "<bundle>.old" with its contents when `executable`
// lies in an app bundle, else "<exe>.old". Empty `executable` means the running program; links
// are resolved where possible. Errors are ignored.
void CleanupOld(const std::string& executable = {});

}  // namespace lumadora::update
