#pragma once

// The status-bar layer under the menu-bar app: an icon with a tooltip and a menu of items and
// separators, driven by an event loop that owns the calling thread. The menu's logic is written
// against this interface; the system's own bar and a fake for tests implement it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/log_callbacks.h"

namespace lumadora::tray {

// One entry of the menu. Owned by its bar and valid until the bar is destroyed. Every
// operation may be called from any thread, before, during or after the event loop; a change
// reaches the host promptly while the loop runs.
class MenuItem {
 public:
  virtual ~MenuItem() = default;

  // Greys the item out; its clicks are no longer delivered.
  virtual void Disable() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void Hide() = 0;
  virtual void Show() = 0;
};

class StatusBar {
 public:
  // Runs on the event loop's thread, once per click, and must return at once: work that may
  // block belongs on a task of its own.
  using ClickHandler = std::function<void()>;

  virtual ~StatusBar() = default;

  // Runs the event loop on the calling thread (the process's main thread). Calls `ready` on
  // that thread once the loop is up (the menu is built there), and `on_exit` after the loop
  // has ended; returns after Quit. Called once per bar.
  virtual void Run(const std::function<void()>& ready, const std::function<void()>& on_exit) = 0;

  // The icon, from the bytes of a PNG file drawn in one colour with alpha (a template: hosts
  // that tint icons may recolour it for light and dark bars).
  virtual void SetTemplateIcon(std::string_view png) = 0;
  virtual void SetTooltip(const std::string& text) = 0;

  // Appends an item with a title and a tooltip (empty: none), enabled and shown. `on_click` may
  // be empty. The item stays valid for the bar's life.
  virtual MenuItem* AddItem(const std::string& title, const std::string& tooltip,
                            ClickHandler on_click) = 0;
  virtual void AddSeparator() = 0;

  // Ends the event loop. Any thread; calling it again does nothing. Called before Run, Run
  // calls `ready` and `on_exit` and returns at once.
  virtual void Quit() = 0;
};

// The status bar of this session. With a session bus on which a tray host has registered
// (a StatusNotifierWatcher whose IsStatusNotifierHostRegistered is true), the icon and its menu
// appear in that tray; otherwise the bar is headless: the same loop and items, nothing shown,
// ended by Quit (or by a signal's default action). `info` receives one line saying which.
std::unique_ptr<StatusBar> NewSystemStatusBar(const base::InfoFunc& info);

// A bar that shows nothing: Run calls `ready`, waits for Quit, calls `on_exit`.
std::unique_ptr<StatusBar> NewHeadlessStatusBar();

}  // namespace lumadora::tray
