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
// archive's order: folders (mode 0755, with any missing parents), regular files with the
// entry's permission bits (the lowest nine; 0666, or 0444 when marked read-only, for archives
// not made on Unix; less the umask), and symbolic links. Every name is resolved through the
// links earlier entries made, and nothing is created outside the destination: fails with
// "zip entry escapes destination: <name>" for an entry named with a ".." element, an absolute
// name, a backslash or no name beneath the destination, for one whose folder leads outside
// through a link, and for a link whose text is absolute or leads outside the destination
// (also through a link made by an earlier entry, or by a ".." after a name that does not
// exist yet, which a later entry could make a link). A file is never written through a link
// at its own name: that fails with ELOOP. Fails with the archive, folder, file or link error
// otherwise. Entries before the failing one stay unpacked. `destination` should be a folder
// that only this call writes into.
[[nodiscard]] base::Error Unzip(const std::string& archive, const std::string& destination);

// Puts `staged` in the place of `bundle`: removes an old "<bundle>.old", renames the bundle to
// "<bundle>.old" (a failure is returned and nothing changed), then renames `staged` to the
// bundle's path; when that fails the previous bundle is renamed back and the error returned
// (its text also says so when even the rename back failed).
[[nodiscard]] base::Error SwapBundle(const std::string& bundle, const std::string& staged);

// Installs the bundle in the downloaded, digest-checked disk image `dmg` over `bundle`: checks
// the image's signature ("codesign --verify --strict"), mounts it read-only
// ("hdiutil attach -readonly -nobrowse -noverify -mountpoint M"), stages the app with the
// bundle's own name (a folder with "Contents/MacOS" in it, none of them a link) from it into
// "lm-update-*" beside the bundle ("ditto"), checks the staged app's signature
// ("codesign --verify --deep --strict") and assessment ("spctl --assess --type execute"), and
// swaps it in. Each failure is returned with its step's text ("update DMG signature is
// invalid: ...", "could not mount update DMG: ...", "update DMG does not contain <Name>.app",
// "could not stage app from update DMG: ...", "updated app signature is invalid: ...",
// "updated app failed Gatekeeper assessment: ...").
// A program that is not found fails its step ("exec: ...: executable file not found"), one that
// runs for more than a few minutes is killed and fails it too. Whatever the outcome, in this
// order: the staging folder is removed, the image detached ("hdiutil detach M", also after a
// failed attach; its result ignored), the mount point removed (when it is empty) and `dmg`
// removed.
[[nodiscard]] base::Error InstallBundleFromDMG(const std::string& bundle, const std::string& dmg,
                                               const BundleTools& tools);

// Installs the bundle in the downloaded, digest-checked zip `archive` over `bundle`: unpacks it
// into "lm-update-*" beside the bundle with Unzip, checks that it holds
// "<Name>.app/Contents/MacOS" as folders, none of them a link ("update zip does not contain
// <Name>.app"), and swaps it in. The staging folder and `archive` are removed on every path.
[[nodiscard]] base::Error InstallBundleFromZip(const std::string& bundle,
                                               const std::string& archive);

}  // namespace lumadora::update
