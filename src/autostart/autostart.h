#pragma once

// Starting the program when the user logs in. A system with a login-item service of its own
// (macOS 13 and later) gets the program registered there; elsewhere the program writes a
// per-user entry file that the session starts it from: a launch agent property list on older
// macOS, an XDG autostart desktop entry on Linux. Nothing is remembered here: every answer is
// asked of the system or the file system at the moment.
//
// No lock: the operations are called from settings requests and from start-up, and the system
// service and the file system arbitrate concurrent calls.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumadora::autostart {

// The program's reverse-DNS identifier: the entry file's base name and the launch agent's
// label.
inline constexpr const char kLabel[] = "com.lumadora.server";

// The name the desktop shows for the autostart entry.
inline constexpr const char kDisplayName[] = "Lumadora Server";

// The system's own login-item service. Linux has none: Available() is false there and the other
// two are never called.
class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  // True when the system has the service.
  virtual bool Available() = 0;
  // True when the service will start the program at login.
  virtual bool Enabled() = 0;
  // Registers (true) or unregisters (false) the program; the service's own error text on
  // failure.
  [[nodiscard]] virtual base::Error Set(bool enable) = 0;
};

// The system's service on this platform.
std::unique_ptr<LoginItemService> NewSystemLoginItemService();

// What a LoginItem reaches outside itself; the system's parts unless replaced.
struct Options {
  // The system's login-item service; nullptr counts as one that is not available.
  std::shared_ptr<LoginItemService> service;
  // Where the per-user entry file lives; fails when the home directory cannot be determined.
  std::function<base::Result<std::string>()> entry_path;
  // The entry file's text for the program at an absolute path.
  std::function<std::string(const std::string& executable)> entry_content;
  // The running program's absolute path.
  std::function<base::Result<std::string>()> executable;
  // The environment (TMPDIR for the temporary-build check); answers nullptr for unset. An
  // empty function reads as an empty environment.
  std::function<const char*(const char* name)> getenv;
};

class LoginItem {
 public:
  explicit LoginItem(Options options);

  // True when the program will start at login: the service's answer where there is one,
  // otherwise whether the entry file exists as a regular file (false when it is missing, is
  // something else, or its path cannot be determined).
  bool Enabled();

  // Makes the program start at login. Without a service: fails with the executable lookup's
  // error, "cannot register a temporary build to open at login",
  // "login item executable must be an absolute path", or the folder or file write error;
  // nothing is written then. With a service: registers unless already registered, then
  // removes an entry file left from before.
  [[nodiscard]] base::Error Enable();

  // Stops the program starting at login: unregisters it from the service when registered,
  // and removes the entry file (a missing one is no error).
  [[nodiscard]] base::Error Disable();

  // Once at start-up: retires an entry file left from before. Setting off: the file is
  // removed. Setting on with a service: the program is registered there instead (unless it is
  // a temporary build). Never creates a missing login item and never unregisters one.
  [[nodiscard]] base::Error Sync(bool start_at_login);

 private:
  Options options_;
};

// The login item of this platform: on Linux the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<label>.desktop (else ~/.config/autostart/...).
LoginItem NewLoginItem();

// Where the XDG autostart entry lives for this environment: $XDG_CONFIG_HOME/autostart when
// XDG_CONFIG_HOME is an absolute path (a relative one is ignored, as the XDG rules say), else
// $HOME/.config/autostart; the file is the label plus ".desktop". Fails with "cannot determine
// the home directory: ..." when neither gives a directory (HOME unset, empty or relative).
base::Result<std::string> AutostartEntryPath(
    const std::function<const char*(const char* name)>& getenv);

// The desktop entry that starts `executable` with no arguments at login.
std::string DesktopEntry(std::string_view name, std::string_view executable);

// `arg` as one argument of a desktop entry's Exec key: quoted, with the characters the
// quoting and the key's string escaping reserve escaped, and "%" doubled.
std::string DesktopExecArgument(std::string_view arg);

// The launch agent property list that starts `executable` at login (for systems without a
// login-item service of their own), the path escaped as XML text.
std::string LaunchAgentPlist(std::string_view label, std::string_view executable);

// True when `executable` is a throw-away build that must not be registered: its path holds
// the build system's scratch-folder marker, or it lies below the temporary folder (`tmpdir`,
// "/tmp" when empty), links in both resolved.
bool TemporaryBuild(const std::string& executable, const std::string& tmpdir);

}  // namespace lumadora::autostart
