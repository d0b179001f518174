#pragma once

// Installing an update into an application bundle (the program lies in
// "<Name>.app/Contents/MacOS/"): the new bundle is staged beside the installed one, on the same
// volume, and swapped in by renames, the previous one kept as "<bundle>.old" until the next
// start. Archives come from the network: nothing they name may land outside the staging
// directory.
//
// No lock: an install runs on its caller's thread.

#include <string>
#include <string_view>

#include "base/error.h"

namespace lumadora::update {

// The bundle that holds `executable` ("/A/Name.app" for "/A/Name.app/Contents/MacOS/exe"), or
// empty when the executable's folder is not "MacOS" inside "Contents" inside a folder whose
// name ends in ".app".
std::string BundleRoot(std::string_view executable);

// Where the bundle installs find the system programs they run.
struct BundleTools {
  // A PATH-style list of folders searched for "codesign", "hdiutil", "ditto" and "spctl";
  // empty means $PATH.
  std::string path;
  // The folder for the mount point ("lm-update-mount-*"); empty means base::TempDirectory().
  std::string temp_dir;
};

// Unpacks the zip `archive` into the existing directory `destination`, entry by entry in the
// archive's order: folders, regular files with the entry's permission bits, and symbolic
// links. Fails with "zip entry escapes destination: <name>" for an entry named with a ".."
// element, an absolute name or a backslash, or a link whose text is absolute or leads outside
// the destination (also through a link made by an earlier entry); with the archive, folder,
// file or link error otherwise. Entries before the failing one stay unpacked.
[[nodiscard]] base::Error Unzip(const std::string& archive, const std::string& destination);

// Puts `staged` in the place of `bundle`: removes an old "<bundle>.old", renames the bundle to
// "<bundle>.old" (a failure is returned and nothing changed), then renames `staged` to the
// bundle's path; when that fails the previous bundle is renamed back and the error returned.
[[nodiscard]] base::Error SwapBundle(const std::string& bundle, const std::string& staged);

// Installs the bundle in the downloaded, digest-checked disk image `dmg` over `bundle`: checks
// the image's signature ("codesign --verify --strict"), mounts it read-only
// ("hdiutil attach -readonly -nobrowse -noverify -mountpoint M"), stages the app with the
// bundle's own name from it into "lm-update-*" beside the bundle ("ditto"), checks the staged
// app's signature ("codesign --verify --deep --strict") and assessment
// ("spctl --assess --type execute"), and swaps it in. Each failure is returned with its step's
// text ("update DMG signature is invalid: ...", "could not mount update DMG: ...",
// "update DMG does not contain <Name>.app", "could not stage app from update DMG: ...",
// "updated app signature is invalid: ...", "updated app failed Gatekeeper assessment: ...").
// Whatever the outcome, the staging folder is removed, the image detached, the mount point and
// `dmg` removed.
[[nodiscard]] base::Error InstallBundleFromDMG(const std::string& bundle, const std::string& dmg,
                                               const BundleTools& tools);

// Installs the bundle in the downloaded, digest-checked zip `archive` over `bundle`: unpacks it
// into "lm-update-*" beside the bundle, checks that it holds "<Name>.app/Contents/MacOS" as a
// folder ("update zip does not contain <Name>.app") and swaps it in. The staging folder and
// `archive` are removed on every path.
[[nodiscard]] base::Error InstallBundleFromZip(const std::string& bundle,
                                               const std::string& archive);

}  // namespace lumadora::update
