#pragma once

// A private session bus for the status bar's tests, and a stand-in for a desktop tray on it:
// the watcher that items register with and the host that reads an item and its menu and sends
// it clicks.

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "testutil/private_bus.h"
#include "testutil/testutil.h"
#include "tray/status_bar.h"

namespace lumadora::tray_testing {

using testutil::PrivateBus;

// True when the bus is up. Otherwise false, and in CI a test failure as well: the CI machine
// has dbus-daemon, and a bus test that quietly skips there would hide a broken setup. Callers
// skip the test on false.
bool BusIsUp(const PrivateBus& bus);

// The names owned on `bus`, asked over a connection of its own.
base::Result<std::vector<std::string>> ListNames(const PrivateBus& bus);

// A menu entry as a host sees it: its id, its properties as text (strings as they are,
// booleans "true" / "false", numbers in decimal) and its children.
struct MenuNode {
  int32_t id = 0;
  std::map<std::string, std::string> props;
  std::vector<MenuNode> children;
};

struct MenuLayout {
  uint32_t revision = 0;
  MenuNode root;
};

struct IconPixmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> argb;
};

// A signal the tray saw from an item or its menu.
struct SeenSignal {
  std::string sender;
  std::string member;
  // ItemsPropertiesUpdated: each entry's id and the properties sent for it.
  std::vector<std::pair<int32_t, std::map<std::string, std::string>>> updated;
  // LayoutUpdated: the revision.
  uint32_t revision = 0;
};

// The tray. Owns org.kde.StatusNotifierWatcher from the start, answers the watcher's calls and
// records registrations and every signal of the two interfaces an item exports; its connection
// is served on a thread of its own, and the calls below take turns with that thread.
class FakeTray {
 public:
  FakeTray(const PrivateBus& bus, bool host_registered);
  ~FakeTray();
  FakeTray(const FakeTray&) = delete;
  FakeTray& operator=(const FakeTray&) = delete;

  // False when the connection, the object or the name could not be had.
  bool ok() const { return ok_; }

  // Gives the watcher's name back, as a tray that quits does, and takes it again.
  base::Error ReleaseName();
  base::Error AcquireName();

  // The bus names items registered under, in order.
  std::vector<std::string> Registrations();
  std::vector<SeenSignal> Signals();

  // What a host asks. `item` is the bus name an item registered under. Failures carry the
  // bus error's name as their message ("org.freedesktop.DBus.Error.InvalidArgs").
  base::Result<std::string> ItemProperty(const std::string& item, const std::string& name);
  base::Result<std::string> MenuProperty(const std::string& item, const std::string& name);
  base::Result<std::vector<IconPixmap>> IconPixmaps(const std::string& item);
  // The ToolTip's title.
  base::Result<std::string> ToolTipTitle(const std::string& item);
  base::Result<MenuLayout> GetLayout(const std::string& item, int32_t parent, int32_t depth,
                                     const std::vector<std::string>& names);
  base::Result<std::vector<MenuNode>> GetGroupProperties(const std::string& item,
                                                         const std::vector<int32_t>& ids,
                                                         const std::vector<std::string>& names);
  base::Result<std::string> GetMenuItemProperty(const std::string& item, int32_t id,
                                                const std::string& name);
  base::Error Event(const std::string& item, int32_t id, const std::string& event);
  // The ids the item reported as unknown.
  base::Result<std::vector<int32_t>> EventGroup(
      const std::string& item, const std::vector<std::pair<int32_t, std::string>>& events);
  base::Result<bool> AboutToShow(const std::string& item, int32_t id);
  // Updates needed and unknown ids.
  base::Result<std::pair<std::vector<int32_t>, std::vector<int32_t>>> AboutToShowGroup(
      const std::string& item, const std::vector<int32_t>& ids);

 private:
  static int OnRegisterItem(sd_bus_message* m, void* self, sd_bus_error* err);
  static int OnRegisterHost(sd_bus_message* m, void* self, sd_bus_error* err);
  static int GetWatcherProperty(sd_bus* bus, const char* path, const char* interface,
                                const char* property, sd_bus_message* reply, void* self,
                                sd_bus_error* err);
  static int OnSignal(sd_bus_message* m, void* self, sd_bus_error* err);
  static const sd_bus_vtable kVtable[];

  void Serve();

  std::mutex mu_;  // the connection and everything recorded
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  const bool host_registered_;
  std::vector<std::string> registrations_;
  std::vector<SeenSignal> signals_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Collects what a bar logs; any thread.
class InfoLog {
 public:
  base::InfoFunc Func();
  std::vector<std::string> Lines();
  // How many lines contain `part`.
  int Count(const std::string& part);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs a bar's loop on a thread of its own, as the process's main thread would, counting the
// calls of `ready` and `on_exit`. Destruction quits the bar and joins the thread; the bar must
// outlive this object.
class LoopThread {
 public:
  LoopThread(tray::StatusBar* bar, std::function<void()> ready);
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Waits until Run has returned; false if it has not within a generous deadline.
  bool WaitReturned();
  bool Returned() const { return returned_; }
  bool WaitReady();
  int ReadyCalls() const { return ready_calls_; }
  int ExitCalls() const { return exit_calls_; }
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  tray::StatusBar* bar_;
  std::atomic<int> ready_calls_{0};
  std::atomic<int> exit_calls_{0};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// Sets or unsets environment variables for as long as it lives, then puts them back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace lumadora::tray_testing
