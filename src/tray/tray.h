#pragma once

// The menu-bar app: an icon in the status bar whose menu shows the version, opens the settings
// page, restarts the server, offers a restart when a downloaded update waits, and quits. Its
// labels follow the user's preferred language; every action goes back to the entry point
// through Hooks.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/time_source.h"
#include "tray/status_bar.h"

namespace lumadora::tray {

struct Hooks {
  std::string version;       // shown in the menu's first line
  std::string settings_url;  // opened by "Open Settings"
  // The version of a downloaded update waiting for a restart, or empty. Absent (empty
  // function): the update item is never shown.
  std::function<std::string()> update_ready;
  std::function<void()> restart;  // relaunch the program; may end the process
  std::function<void()> quit;     // stop the media server
};

// The menu's translated texts. `restart_for_update` holds one %s for the version.
struct Labels {
  const char* open_settings;
  const char* open_settings_help;
  const char* restart_server;
  const char* quit;
  const char* restart_for_update;
};

// The labels of a language tag ("en", "ja", "zh-Hans", ...); English for any other tag.
const Labels& LabelsFor(std::string_view tag);

// After Quit is chosen, the process ends this long later even when stopping hangs.
inline constexpr std::chrono::seconds kQuitWatchdog{3};
// How often the update item asks whether an update waits.
inline constexpr std::chrono::seconds kUpdatePoll{60};

// What Run uses besides the hooks; tests replace each.
struct RunOptions {
  StatusBar* bar = nullptr;
  std::string language;                                  // a tag, as Preferred() answers
  std::function<void(const std::string&)> open_browser;  // OpenBrowser
  std::function<void()> exit_now;                        // the watchdog: end the process, 0
  base::TimeSource* time = nullptr;                      // the watchdog's and the poll's clock
};

// Runs the menu-bar app on `options.bar` on the calling thread (the main thread) and returns
// after Quit was chosen and the bar's loop ended. The menu: the header "Lumadora Server
// <version>" (disabled), a separator, Open Settings (with its tooltip), Restart Server, a
// separator, the update item (hidden until an update waits), Quit. Clicks are handled on tasks
// of their own: Open Settings opens the settings URL; Restart Server and the update item call
// hooks.restart; Quit starts the watchdog, calls hooks.quit and ends the loop. While the bar
// runs, hooks.update_ready (when present) is asked at once and then every kUpdatePoll; a
// version it answers shows the update item with that version. The tasks end before Run
// returns, except a hook still running (which Run waits for).
void Run(const Hooks& hooks, RunOptions options);

// Run on this session's status bar with the preferred language, the real clock, the browser
// and a watchdog that ends the process with status 0. `info` logs which bar is used.
void Run(const Hooks& hooks, const base::InfoFunc& info);

// Opens `url` in the default browser (xdg-open on Linux) without waiting; a failure to start
// the opener is ignored.
void OpenBrowser(const std::string& url);

}  // namespace lumadora::tray
