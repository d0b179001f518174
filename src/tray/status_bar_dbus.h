#pragma once

// The status bar of a Linux desktop: an item exported on the session bus the way desktop trays
// look for one (a StatusNotifierItem with a dbusmenu menu), registered with the session's
// StatusNotifierWatcher. NewSystemStatusBar is built from these two; they are exposed so that
// tests can point a bar at a private bus.

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "base/log_callbacks.h"
#include "tray/status_bar.h"

namespace lumadora::tray {

// The bar on `bus`: a client connection to a session bus, started (sd_bus_start or one of the
// sd_bus_open calls). The bar owns the connection from here on and closes it when Run ends or
// the bar is destroyed; Run drives it on Run's own thread, and nothing else may touch it (sd-bus
// connections are not thread-safe). No watcher is looked for here: Run exports the item under
// the name org.kde.StatusNotifierItem-<pid>-<n> (n counts this process's bars from 1; the
// connection's unique name when that cannot be had), registers it with whichever watcher owns
// org.kde.StatusNotifierWatcher, and registers again each time a watcher takes that name.
//
// `info` receives a line when the connection breaks while Run is running (the bar is headless
// from then on, until Quit) and when a watcher refuses the item, on Run's thread; and one when
// SetTemplateIcon is given a picture it cannot read, on the caller's thread.
std::unique_ptr<StatusBar> NewDBusStatusBar(sd_bus* bus, const base::InfoFunc& info);

// What NewSystemStatusBar does, on the bus at `address` (a D-Bus address such as
// "unix:path=/run/user/1000/bus"; empty: the user's session bus, found as sd_bus_open_user
// finds it, $DBUS_SESSION_BUS_ADDRESS first). Gives the D-Bus bar when a StatusNotifierWatcher
// owns its name there and says a host is registered, and the headless bar otherwise: no bus, no
// watcher, no host, or a bus or watcher that does not answer within a few seconds. Never
// activates a watcher that is not running. `info` receives one line saying which bar it gave.
std::unique_ptr<StatusBar> NewSessionStatusBar(const std::string& address,
                                               const base::InfoFunc& info);

}  // namespace lumadora::tray
