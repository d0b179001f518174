// The status bar on the session bus: a StatusNotifierItem at /StatusNotifierItem whose menu is
// a dbusmenu at /MenuBar, registered with the session's StatusNotifierWatcher.
//
// Threads. The menu's logic changes titles and visibility from any thread, but an sd-bus
// connection is not thread-safe. So every change is recorded in the bar's state under mu_,
// marked as pending, and the loop is woken through an eventfd; only Run's thread touches the
// bus, and it sends the pending changes as signals. Method calls from the host (the layout, a
// click) are answered on that thread too, reading the state under mu_. A click handler runs
// with mu_ released, since it may well change an item itself.
//
// Registration. The watcher learns of the item from RegisterStatusNotifierItem and drops it
// when our connection goes. A tray that restarts comes back with an empty list, so the bar
// watches the watcher's name and registers again whenever a new owner takes it.

#include "tray/status_bar_dbus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bus_handshake.h"
#include "base/error.h"
#include "base/format.h"
#include "base/unique_fd.h"
#include "tray/png.h"

namespace lumadora::tray {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.kde.StatusNotifierWatcher'";

constexpr const char* kItemId = "lumadora-server";
constexpr const char* kItemTitle = "Lumadora Server";
// Shown by hosts when we have no picture of our own (the icon did not decode).
constexpr const char* kFallbackIconName = "media-playback-start";
// A template icon is drawn in one light grey, which reads on dark and light panels alike.
constexpr uint32_t kTemplateColour = 0xbdbdbd;
// Panels are commonly 22 to 24 pixels high; a copy at that size spares the host a scaling of
// its own, which tends to blur thin outlines.
constexpr int kSmallIconSide = 22;

// Connecting (handshake included) and each call on the bus are bounded, so a session bus or
// watcher that hangs costs the start-up seconds, not the bus library's own 25 s and 90 s.
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

// Numbers this process's bars, for the item's well-known name.
std::atomic<int> g_bar_count{0};

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
};

// The properties of a menu entry that changed since the host last heard of it.
enum DirtyBits : unsigned { kLabelDirty = 1, kEnabledDirty = 2, kVisibleDirty = 4 };

// dbusmenu reads "_" as the mark before an access key; a literal one is written twice.
std::string EscapeLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    out += c;
    if (c == '_') {
      out += '_';
    }
  }
  return out;
}

bool Wants(const std::vector<std::string>& names, std::string_view name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

int AppendString(sd_bus_message* m, const char* key, const std::string& value) {
  return sd_bus_message_append(m, "{sv}", key, "s", value.c_str());
}

int AppendBool(sd_bus_message* m, const char* key, bool value) {
  return sd_bus_message_append(m, "{sv}", key, "b", static_cast<int>(value));
}

int ReadStrings(sd_bus_message* m, std::vector<std::string>* out) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) {
    return r;
  }
  const char* s = nullptr;
  while ((r = sd_bus_message_read(m, "s", &s)) > 0) {
    out->emplace_back(s);
  }
  if (r < 0) {
    return r;
  }
  return sd_bus_message_exit_container(m);
}

int ReadIds(sd_bus_message* m, std::vector<int32_t>* out) {
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) {
    return r;
  }
  const auto* ids = static_cast<const int32_t*>(data);
  out->assign(ids, ids + size / sizeof(int32_t));
  return 0;
}

int AppendPixmaps(sd_bus_message* m, const std::vector<Pixmap>& pixmaps) {
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  for (const Pixmap& p : pixmaps) {
    if (r >= 0) {
      r = sd_bus_message_open_container(m, 'r', "iiay");
    }
    if (r >= 0) {
      r = sd_bus_message_append(m, "ii", p.width, p.height);
    }
    if (r >= 0) {
      r = sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
    }
    if (r >= 0) {
      r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) {
    r = sd_bus_message_close_container(m);
  }
  return r;
}

class DBusStatusBar;

// A menu entry. Its fields are guarded by the bar's mutex, except the constant ones: `on_click`
// is set before the entry is published and never changed, so a click calls it unlocked.
class Entry final : public MenuItem {
 public:
  Entry(DBusStatusBar* bar, int id, bool separator, std::string label, std::string tooltip,
        StatusBar::ClickHandler on_click)
      : id(id),
        separator(separator),
        tooltip(std::move(tooltip)),
        on_click(std::move(on_click)),
        label(std::move(label)),
        bar_(bar) {}

  void Disable() override;
  void SetTitle(const std::string& title) override;
  void Hide() override;
  void Show() override;

  const int id;
  const bool separator;
  const std::string tooltip;
  const StatusBar::ClickHandler on_click;
  std::string label;
  bool enabled = true;
  bool visible = true;
  unsigned dirty = 0;  // DirtyBits not yet sent

 private:
  DBusStatusBar* const bar_;
};

// What changed since the loop last looked, taken under the lock and sent without it.
struct Pending {
  struct Update {
    int id = 0;
    unsigned dirty = 0;
    std::string label;
    bool enabled = true;
    bool visible = true;
  };
  bool quit = false;
  bool icon = false;
  bool tooltip = false;
  bool layout = false;
  uint32_t revision = 0;
  std::vector<Update> updates;
};

class DBusStatusBar final : public StatusBar {
 public:
  DBusStatusBar(sd_bus* bus, base::UniqueFd wake, base::InfoFunc info)
      : bus_(bus), wake_(std::move(wake)), info_(std::move(info)) {}
  ~DBusStatusBar() override { sd_bus_close_unref(bus_); }
  DBusStatusBar(const DBusStatusBar&) = delete;
  DBusStatusBar& operator=(const DBusStatusBar&) = delete;

  void Run(const std::function<void()>& ready, const std::function<void()>& on_exit) override;
  void SetTemplateIcon(std::string_view png) override;
  void SetTooltip(const std::string& text) override;
  MenuItem* AddItem(const std::string& title, const std::string& tooltip,
                    ClickHandler on_click) override;
  void AddSeparator() override;
  void Quit() override;

  // Applies `change` to `entry` under the lock; `change` returns the DirtyBits it set (0: it
  // changed nothing). Wakes the loop when something changed.
  template <typename F>
  void ChangeEntry(Entry* entry, F change) {
    {
      std::lock_guard lock(mu_);
      unsigned bits = change();
      if (bits == 0) {
        return;
      }
      entry->dirty |= bits;
      ++revision_;
      if ((bits & kVisibleDirty) != 0) {
        layout_dirty_ = true;
      }
    }
    Wake();
  }

 private:
  static const sd_bus_vtable kItemVtable[];
  static const sd_bus_vtable kMenuVtable[];

  // Loop thread only.
  base::Error SetUp();
  void Register();
  void Loop();
  void WaitForWork();
  bool SendPending();  // true once Quit was called
  void Emit(const Pending& p);
  int EmitItemsUpdated(const std::vector<Pending::Update>& updates);
  void LoseBus(int r);

  void Wake();
  Pending TakePendingLocked();
  // The entry with `id` (from 1), or null.
  Entry* FindLocked(int32_t id);
  int AppendPropertiesLocked(sd_bus_message* m, int32_t id, const std::vector<std::string>& names);
  int AppendNodeLocked(sd_bus_message* m, int32_t id, int32_t depth,
                       const std::vector<std::string>& names);
  // Delivers `event` to entry `id`; false when there is no such entry.
  bool Deliver(int32_t id, std::string_view event);

  static int GetItemProperty(sd_bus* bus, const char* path, const char* interface,
                             const char* property, sd_bus_message* reply, void* userdata,
                             sd_bus_error* err);
  static int GetMenuProperty(sd_bus* bus, const char* path, const char* interface,
                             const char* property, sd_bus_message* reply, void* userdata,
                             sd_bus_error* err);
  static int OnIgnoredCall(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int OnGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int OnGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int OnGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int OnEvent(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int OnEventGroup(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int OnAboutToShow(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int OnAboutToShowGroup(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int OnRegisterReply(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int OnWatcherOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* err);

  // The connection: null once it broke or was closed. Only Run's thread (and the destructor)
  // touches it.
  sd_bus* bus_;
  std::string name_;         // what the item is registered under
  bool publishing_ = false;  // changes are sent as signals
  const base::UniqueFd wake_;
  const base::InfoFunc info_;

  std::mutex mu_;
  bool quit_ = false;
  std::string tooltip_;
  std::vector<Pixmap> pixmaps_;
  std::vector<std::unique_ptr<Entry>> entries_;  // entries_[i]->id == i + 1; never shrinks
  uint32_t revision_ = 1;                        // of the menu; bumped by every change
  bool icon_dirty_ = false;
  bool tooltip_dirty_ = false;
  bool layout_dirty_ = false;
};

void Entry::Disable() {
  bar_->ChangeEntry(this, [this]() -> unsigned {
    if (!enabled) {
      return 0;
    }
    enabled = false;
    return kEnabledDirty;
  });
}

void Entry::SetTitle(const std::string& title) {
  bar_->ChangeEntry(this, [&]() -> unsigned {
    if (label == title) {
      return 0;
    }
    label = title;
    return kLabelDirty;
  });
}

void Entry::Hide() {
  bar_->ChangeEntry(this, [this]() -> unsigned {
    if (!visible) {
      return 0;
    }
    visible = false;
    return kVisibleDirty;
  });
}

void Entry::Show() {
  bar_->ChangeEntry(this, [this]() -> unsigned {
    if (visible) {
      return 0;
    }
    visible = true;
    return kVisibleDirty;
  });
}

const sd_bus_vtable DBusStatusBar::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", &DBusStatusBar::GetItemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", &DBusStatusBar::GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", &DBusStatusBar::GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", &DBusStatusBar::GetItemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", &DBusStatusBar::GetItemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", &DBusStatusBar::GetItemProperty, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &DBusStatusBar::GetItemProperty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", &DBusStatusBar::GetItemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", &DBusStatusBar::GetItemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", &DBusStatusBar::GetItemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", &DBusStatusBar::GetItemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", &DBusStatusBar::GetItemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &DBusStatusBar::GetItemProperty, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", &DBusStatusBar::GetItemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", &DBusStatusBar::GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    // The item is all menu (ItemIsMenu): hosts open the menu on a click themselves, and there is
    // no window to raise or value to scroll.
    SD_BUS_METHOD("ContextMenu", "ii", "", &DBusStatusBar::OnIgnoredCall,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "ii", "", &DBusStatusBar::OnIgnoredCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", &DBusStatusBar::OnIgnoredCall,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", &DBusStatusBar::OnIgnoredCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable DBusStatusBar::kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", &DBusStatusBar::GetMenuProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", &DBusStatusBar::GetMenuProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", &DBusStatusBar::GetMenuProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", &DBusStatusBar::GetMenuProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", &DBusStatusBar::OnGetLayout,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", &DBusStatusBar::OnGetGroupProperties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", &DBusStatusBar::OnGetProperty,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", &DBusStatusBar::OnEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", &DBusStatusBar::OnEventGroup,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", &DBusStatusBar::OnAboutToShow,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", &DBusStatusBar::OnAboutToShowGroup,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

void DBusStatusBar::Run(const std::function<void()>& ready, const std::function<void()>& on_exit) {
  bool quit_first = false;
  {
    std::lock_guard lock(mu_);
    quit_first = quit_;
  }
  if (!quit_first && bus_ != nullptr) {
    base::Error err = SetUp();
    if (!err.ok()) {
      info_(base::Format(
          "status bar could not be put on the session bus; the menu-bar app runs without an "
          "icon [cause=%s]",
          err));
      bus_ = sd_bus_close_unref(bus_);
    }
  }
  if (ready) {
    ready();
  }
  if (!quit_first) {
    // What `ready` built goes out in the layout the host asks for once it hears of us; only
    // later changes need signals.
    bool quit_in_ready = false;
    {
      std::lock_guard lock(mu_);
      quit_in_ready = TakePendingLocked().quit;
    }
    if (bus_ != nullptr && !quit_in_ready) {
      publishing_ = true;
      Register();
    }
    Loop();
  }
  // The menu stops answering here, so the icon goes now rather than lingering through whatever
  // on_exit does; closing the connection gives the name back and tells the watcher.
  bus_ = sd_bus_close_unref(bus_);
  publishing_ = false;
  if (on_exit) {
    on_exit();
  }
}

base::Error DBusStatusBar::SetUp() {
  int r = sd_bus_add_object_vtable(bus_, nullptr, kItemPath, kItemInterface, kItemVtable, this);
  if (r < 0) {
    return base::Error::Errno(-r, "export the item");
  }
  r = sd_bus_add_object_vtable(bus_, nullptr, kMenuPath, kMenuInterface, kMenuVtable, this);
  if (r < 0) {
    return base::Error::Errno(-r, "export the menu");
  }
  // Watched before the first registration, so that a watcher starting in between is not missed.
  r = sd_bus_add_match(bus_, nullptr, kWatcherMatch, &DBusStatusBar::OnWatcherOwnerChanged, this);
  if (r < 0) {
    return base::Error::Errno(-r, "watch the tray's watcher");
  }
  std::string name = base::Format("org.kde.StatusNotifierItem-%d-%d",
                                  static_cast<int64_t>(::getpid()), g_bar_count.fetch_add(1) + 1);
  r = sd_bus_request_name(bus_, name.c_str(), 0);
  if (r >= 0) {
    name_ = std::move(name);
    return {};
  }
  // Hosts take the connection's unique name as well; it only looks less tidy in their lists.
  const char* unique = nullptr;
  r = sd_bus_get_unique_name(bus_, &unique);
  if (r < 0) {
    return base::Error::Errno(-r, "take a bus name");
  }
  name_ = unique;
  return {};
}

void DBusStatusBar::Register() {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &raw, kWatcherName, kWatcherPath, kWatcherInterface,
                                         "RegisterStatusNotifierItem");
  MessagePtr call(raw);
  if (r >= 0) {
    r = sd_bus_message_append(raw, "s", name_.c_str());
  }
  // As when the bar was chosen: a watcher that is not running is not started for us.
  if (r >= 0) {
    r = sd_bus_message_set_auto_start(raw, 0);
  }
  // Answered on the loop; a watcher that never answers costs nothing but the call's time-out.
  if (r >= 0) {
    r = sd_bus_call_async(bus_, nullptr, raw, &DBusStatusBar::OnRegisterReply, this, 0);
  }
  if (r < 0) {
    info_(base::Format("status bar could not ask the tray to show its icon [cause=%s]",
                       base::Error::Errno(-r)));
  }
}

int DBusStatusBar::OnRegisterReply(sd_bus_message* m, void* userdata, sd_bus_error* /*err*/) {
  auto* self = static_cast<DBusStatusBar*>(userdata);
  const sd_bus_error* e = sd_bus_message_get_error(m);
  if (e != nullptr) {
    self->info_(base::Format("the tray did not take the status bar's icon [cause=%s]",
                             e->name != nullptr ? e->name : "unknown"));
  }
  return 0;
}

int DBusStatusBar::OnWatcherOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*err*/) {
  auto* self = static_cast<DBusStatusBar*>(userdata);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) {
    return 0;
  }
  // A watcher that went away leaves the item as it is; a new one starts with an empty list.
  if (std::string_view(name) == kWatcherName && *new_owner != '\0' && self->bus_ != nullptr) {
    self->Register();
  }
  return 0;
}

void DBusStatusBar::Loop() {
  for (;;) {
    if (SendPending()) {
      return;
    }
    if (bus_ != nullptr) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0 || sd_bus_is_open(bus_) <= 0) {
        LoseBus(r);
        continue;
      }
      if (r > 0) {
        continue;  // there may be more queued; sd_bus_process handles one message per call
      }
    }
    WaitForWork();
  }
}

void DBusStatusBar::WaitForWork() {
  pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}};
  nfds_t count = 1;
  int timeout_ms = -1;
  if (bus_ != nullptr) {
    int fd = sd_bus_get_fd(bus_);
    int events = sd_bus_get_events(bus_);
    uint64_t until = 0;
    int r = sd_bus_get_timeout(bus_, &until);
    if (fd < 0 || events < 0 || r < 0) {
      LoseBus(fd < 0 ? fd : events < 0 ? events : r);
      return;
    }
    fds[1] = {fd, static_cast<short>(events), 0};
    count = 2;
    if (until != UINT64_MAX) {
      // The bus's deadlines (a call's time-out) are on the monotonic clock, in microseconds.
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      uint64_t now = uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
      uint64_t left_ms = until > now ? (until - now + 999) / 1000 : 0;
      timeout_ms = static_cast<int>(std::min<uint64_t>(left_ms, INT_MAX));
    }
  }
  if (::poll(fds, count, timeout_ms) < 0) {
    return;  // EINTR: the loop comes round again
  }
  if ((fds[0].revents & POLLIN) != 0) {
    uint64_t value = 0;
    ssize_t n = ::read(wake_.get(), &value, sizeof value);
    (void)n;  // nonblocking: a racing read may have taken the count already
  }
}

void DBusStatusBar::LoseBus(int r) {
  base::Error cause = r < 0 ? base::Error::Errno(-r) : base::Error::New("disconnected");
  info_(base::Format(
      "status bar lost the session bus; the menu-bar app runs without an icon from now on "
      "[cause=%s]",
      cause));
  bus_ = sd_bus_close_unref(bus_);
  publishing_ = false;
}

void DBusStatusBar::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_.get(), &one, sizeof one);
  (void)n;  // only fails when the counter is full, which wakes the loop just the same
}

Pending DBusStatusBar::TakePendingLocked() {
  Pending p;
  p.quit = quit_;
  p.icon = std::exchange(icon_dirty_, false);
  p.tooltip = std::exchange(tooltip_dirty_, false);
  p.layout = std::exchange(layout_dirty_, false);
  p.revision = revision_;
  for (const auto& e : entries_) {
    if (e->dirty != 0) {
      p.updates.push_back({e->id, std::exchange(e->dirty, 0), e->label, e->enabled, e->visible});
    }
  }
  return p;
}

bool DBusStatusBar::SendPending() {
  Pending p;
  {
    std::lock_guard lock(mu_);
    p = TakePendingLocked();
  }
  if (p.quit) {
    return true;
  }
  if (publishing_ && bus_ != nullptr) {
    Emit(p);
  }
  return false;
}

void DBusStatusBar::Emit(const Pending& p) {
  // A signal that cannot be queued means the connection broke; the next sd_bus_process says
  // so and the bar goes headless there.
  if (p.icon) {
    (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewIcon", nullptr);
  }
  if (p.tooltip) {
    (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", nullptr);
  }
  if (!p.updates.empty()) {
    (void)EmitItemsUpdated(p.updates);
  }
  // Hosts differ in whether they hide an entry on its "visible" property alone; a new layout
  // revision makes every host fetch the menu again.
  if (p.layout) {
    (void)sd_bus_emit_signal(bus_, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", p.revision, 0);
  }
}

int DBusStatusBar::EmitItemsUpdated(const std::vector<Pending::Update>& updates) {
  sd_bus_message* raw = nullptr;
  int r =
      sd_bus_message_new_signal(bus_, &raw, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated");
  if (r < 0) {
    return r;
  }
  MessagePtr m(raw);
  r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
  for (const Pending::Update& u : updates) {
    if (r >= 0) {
      r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
    }
    if (r >= 0) {
      r = sd_bus_message_append(raw, "i", u.id);
    }
    if (r >= 0) {
      r = sd_bus_message_open_container(raw, 'a', "{sv}");
    }
    if (r >= 0 && (u.dirty & kLabelDirty) != 0) {
      r = AppendString(raw, "label", EscapeLabel(u.label));
    }
    if (r >= 0 && (u.dirty & kEnabledDirty) != 0) {
      r = AppendBool(raw, "enabled", u.enabled);
    }
    if (r >= 0 && (u.dirty & kVisibleDirty) != 0) {
      r = AppendBool(raw, "visible", u.visible);
    }
    if (r >= 0) {
      r = sd_bus_message_close_container(raw);
    }
    if (r >= 0) {
      r = sd_bus_message_close_container(raw);
    }
  }
  if (r >= 0) {
    r = sd_bus_message_close_container(raw);
  }
  // No property ever goes back to being unset, so the list of removed ones stays empty.
  if (r >= 0) {
    r = sd_bus_message_append(raw, "a(ias)", 0);
  }
  if (r >= 0) {
    r = sd_bus_send(bus_, raw, nullptr);
  }
  return r;
}

void DBusStatusBar::SetTemplateIcon(std::string_view png) {
  std::vector<Pixmap> pixmaps;
  base::Result<Image> image = DecodePng(png);
  if (image) {
    pixmaps.push_back({image->width, image->height, TemplateArgb(*image, kTemplateColour)});
    if (image->width > kSmallIconSide && image->height > kSmallIconSide) {
      int w = kSmallIconSide;
      int h = kSmallIconSide;
      if (image->width > image->height) {
        h = std::max(1, image->height * kSmallIconSide / image->width);
      } else if (image->height > image->width) {
        w = std::max(1, image->width * kSmallIconSide / image->height);
      }
      pixmaps.push_back({w, h, TemplateArgb(Downscale(*image, w, h), kTemplateColour)});
    }
  } else {
    info_(base::Format("status bar icon could not be read; a stock icon stands in [cause=%s]",
                       image.error()));
  }
  {
    std::lock_guard lock(mu_);
    pixmaps_ = std::move(pixmaps);
    icon_dirty_ = true;
  }
  Wake();
}

void DBusStatusBar::SetTooltip(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    if (tooltip_ == text) {
      return;
    }
    tooltip_ = text;
    tooltip_dirty_ = true;
  }
  Wake();
}

MenuItem* DBusStatusBar::AddItem(const std::string& title, const std::string& tooltip,
                                 ClickHandler on_click) {
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mu_);
    int id = static_cast<int>(entries_.size()) + 1;
    entries_.push_back(
        std::make_unique<Entry>(this, id, false, title, tooltip, std::move(on_click)));
    entry = entries_.back().get();
    ++revision_;
    layout_dirty_ = true;
  }
  Wake();
  return entry;
}

void DBusStatusBar::AddSeparator() {
  {
    std::lock_guard lock(mu_);
    int id = static_cast<int>(entries_.size()) + 1;
    entries_.push_back(std::make_unique<Entry>(this, id, true, "", "", nullptr));
    ++revision_;
    layout_dirty_ = true;
  }
  Wake();
}

void DBusStatusBar::Quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  Wake();
}

Entry* DBusStatusBar::FindLocked(int32_t id) {
  if (id < 1 || static_cast<size_t>(id) > entries_.size()) {
    return nullptr;
  }
  return entries_[id - 1].get();
}

int DBusStatusBar::AppendPropertiesLocked(sd_bus_message* m, int32_t id,
                                          const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) {
    return r;
  }
  if (id == 0) {
    if (Wants(names, "children-display")) {
      r = AppendString(m, "children-display", "submenu");
    }
  } else if (const Entry* e = FindLocked(id); e->separator) {
    if (Wants(names, "type")) {
      r = AppendString(m, "type", "separator");
    }
    if (r >= 0 && Wants(names, "visible")) {
      r = AppendBool(m, "visible", e->visible);
    }
  } else {
    if (Wants(names, "label")) {
      r = AppendString(m, "label", EscapeLabel(e->label));
    }
    if (r >= 0 && Wants(names, "enabled")) {
      r = AppendBool(m, "enabled", e->enabled);
    }
    if (r >= 0 && Wants(names, "visible")) {
      r = AppendBool(m, "visible", e->visible);
    }
    // Hosts that show anything for an entry's hint read it from its accessible description.
    if (r >= 0 && !e->tooltip.empty() && Wants(names, "accessible-desc")) {
      r = AppendString(m, "accessible-desc", e->tooltip);
    }
  }
  if (r < 0) {
    return r;
  }
  return sd_bus_message_close_container(m);
}

int DBusStatusBar::AppendNodeLocked(sd_bus_message* m, int32_t id, int32_t depth,
                                    const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) {
    r = sd_bus_message_append(m, "i", id);
  }
  if (r >= 0) {
    r = AppendPropertiesLocked(m, id, names);
  }
  if (r >= 0) {
    r = sd_bus_message_open_container(m, 'a', "v");
  }
  // The menu is one level deep: only the root has children. A depth of -1 means all levels.
  if (id == 0 && depth != 0) {
    for (const auto& e : entries_) {
      if (r >= 0) {
        r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      }
      if (r >= 0) {
        r = AppendNodeLocked(m, e->id, depth - 1, names);
      }
      if (r >= 0) {
        r = sd_bus_message_close_container(m);
      }
    }
  }
  if (r >= 0) {
    r = sd_bus_message_close_container(m);
  }
  if (r >= 0) {
    r = sd_bus_message_close_container(m);
  }
  return r;
}

bool DBusStatusBar::Deliver(int32_t id, std::string_view event) {
  const Entry* target = nullptr;
  {
    std::lock_guard lock(mu_);
    if (id == 0) {
      return true;  // the root: opened and closed, nothing to do
    }
    const Entry* e = FindLocked(id);
    if (e == nullptr) {
      return false;
    }
    if (event == "clicked" && !e->separator && e->enabled && e->visible && e->on_click) {
      target = e;
    }
  }
  // Outside the lock: the handler may change items itself.
  if (target != nullptr) {
    target->on_click();
  }
  return true;
}

int DBusStatusBar::GetItemProperty(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                                   const char* property, sd_bus_message* reply, void* userdata,
                                   sd_bus_error* err) {
  auto* self = static_cast<DBusStatusBar*>(userdata);
  std::string_view name(property);
  if (name == "Category") {
    return sd_bus_message_append(reply, "s", "ApplicationStatus");
  }
  if (name == "Id") {
    return sd_bus_message_append(reply, "s", kItemId);
  }
  if (name == "Title") {
    return sd_bus_message_append(reply, "s", kItemTitle);
  }
  if (name == "Status") {
    return sd_bus_message_append(reply, "s", "Active");
  }
  if (name == "WindowId") {
    return sd_bus_message_append(reply, "i", 0);
  }
  if (name == "IconName") {
    std::lock_guard lock(self->mu_);
    return sd_bus_message_append(reply, "s", self->pixmaps_.empty() ? kFallbackIconName : "");
  }
  if (name == "IconPixmap") {
    std::lock_guard lock(self->mu_);
    return AppendPixmaps(reply, self->pixmaps_);
  }
  if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
    return sd_bus_message_append(reply, "s", "");
  }
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
    return AppendPixmaps(reply, {});
  }
  if (name == "ToolTip") {
    std::string title;
    {
      std::lock_guard lock(self->mu_);
      title = self->tooltip_.empty() ? kItemTitle : self->tooltip_;
    }
    // Icon name, icon pixmaps, title, description.
    return sd_bus_message_append(reply, "(sa(iiay)ss)", "", 0, title.c_str(), "");
  }
  if (name == "ItemIsMenu") {
    return sd_bus_message_append(reply, "b", 1);
  }
  if (name == "Menu") {
    return sd_bus_message_append(reply, "o", kMenuPath);
  }
  return sd_bus_error_setf(err, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
}

int DBusStatusBar::GetMenuProperty(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                                   const char* property, sd_bus_message* reply, void* /*userdata*/,
                                   sd_bus_error* err) {
  std::string_view name(property);
  if (name == "Version") {
    return sd_bus_message_append(reply, "u", 3);
  }
  if (name == "TextDirection") {
    return sd_bus_message_append(reply, "s", "ltr");
  }
  if (name == "Status") {
    return sd_bus_message_append(reply, "s", "normal");
  }
  if (name == "IconThemePath") {
    return sd_bus_message_append(reply, "as", 0);
  }
  return sd_bus_error_setf(err, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
}

int DBusStatusBar::OnIgnoredCall(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*err*/) {
  return sd_bus_reply_method_return(m, "");
}

int DBusStatusBar::OnGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* self = static_cast<DBusStatusBar*>(userdata);
  int32_t parent = 0;
  int32_t depth = 0;
  std::vector<std::string> names;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r >= 0) {
    r = ReadStrings(m, &names);
  }
  if (r < 0) {
    return r;
  }
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) {
    return r;
  }
  MessagePtr reply(raw);
  {
    std::lock_guard lock(self->mu_);
    if (parent != 0 && self->FindLocked(parent) == nullptr) {
      return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
    }
    r = sd_bus_message_append(raw, "u", self->revision_);
    if (r >= 0) {
      r = self->AppendNodeLocked(raw, parent, depth, names);
    }
  }
  if (r < 0) {
    return r;
  }
  return sd_bus_send(nullptr, raw, nullptr);
}

int DBusStatusBar::OnGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error* /*err*/) {
  auto* self = static_cast<DBusStatusBar*>(userdata);
  std::vector<int32_t> ids;
  std::vector<std::string> names;
  int r = ReadIds(m, &ids);
  if (r >= 0) {
    r = ReadStrings(m, &names);
  }
  if (r < 0) {
    return r;
  }
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) {
    return r;
  }
  MessagePtr reply(raw);
  {
    std::lock_guard lock(self->mu_);
    if (ids.empty()) {  // all of them
      ids.push_back(0);
      for (const auto& e : self->entries_) {
        ids.push_back(e->id);
      }
    }
    r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
    for (int32_t id : ids) {
      if (id != 0 && self->FindLocked(id) == nullptr) {
        continue;  // gone or never there: the host drops what it does not get back
      }
      if (r >= 0) {
        r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
      }
      if (r >= 0) {
        r = sd_bus_message_append(raw, "i", id);
      }
      if (r >= 0) {
        r = self->AppendPropertiesLocked(raw, id, names);
      }
      if (r >= 0) {
        r = sd_bus_message_close_container(raw);
      }
    }
    if (r >= 0) {
      r = sd_bus_message_close_container(raw);
    }
  }
  if (r < 0) {
    return r;
  }
  return sd_bus_send(nullptr, raw, nullptr);
}

int DBusStatusBar::OnGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* self = static_cast<DBusStatusBar*>(userdata);
  int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) {
    return r;
  }
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) {
    return r;
  }
  MessagePtr reply(raw);
  std::string_view prop(name);
  {
    std::lock_guard lock(self->mu_);
    const Entry* e = self->FindLocked(id);
    if (id != 0 && e == nullptr) {
      return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
    }
    if (id == 0 && prop == "children-display") {
      r = sd_bus_message_append(raw, "v", "s", "submenu");
    } else if (e != nullptr && e->separator && prop == "type") {
      r = sd_bus_message_append(raw, "v", "s", "separator");
    } else if (e != nullptr && !e->separator && prop == "label") {
      r = sd_bus_message_append(raw, "v", "s", EscapeLabel(e->label).c_str());
    } else if (e != nullptr && !e->separator && prop == "enabled") {
      r = sd_bus_message_append(raw, "v", "b", static_cast<int>(e->enabled));
    } else if (e != nullptr && prop == "visible") {
      r = sd_bus_message_append(raw, "v", "b", static_cast<int>(e->visible));
    } else if (e != nullptr && !e->separator && !e->tooltip.empty() && prop == "accessible-desc") {
      r = sd_bus_message_append(raw, "v", "s", e->tooltip.c_str());
    } else {
      return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property %s",
                               id, name);
    }
  }
  if (r < 0) {
    return r;
  }
  return sd_bus_send(nullptr, raw, nullptr);
}

int DBusStatusBar::OnEvent(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* self = static_cast<DBusStatusBar*>(userdata);
  int32_t id = 0;
  const char* event = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &event);
  if (r >= 0) {
    r = sd_bus_message_skip(m, "vu");  // event data and time stamp: unused
  }
  if (r < 0) {
    return r;
  }
  if (!self->Deliver(id, event)) {
    return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
  }
  return sd_bus_reply_method_return(m, "");
}

int DBusStatusBar::OnEventGroup(sd_bus_message* m, void* userdata, sd_bus_error* /*err*/) {
  auto* self = static_cast<DBusStatusBar*>(userdata);
  std::vector<std::pair<int32_t, std::string>> events;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  while (r >= 0) {
    r = sd_bus_message_enter_container(m, 'r', "isvu");
    if (r <= 0) {
      break;
    }
    int32_t id = 0;
    const char* event = nullptr;
    r = sd_bus_message_read(m, "is", &id, &event);
    if (r >= 0) {
      events.emplace_back(id, event);
      r = sd_bus_message_skip(m, "vu");
    }
    if (r >= 0) {
      r = sd_bus_message_exit_container(m);
    }
  }
  if (r >= 0) {
    r = sd_bus_message_exit_container(m);
  }
  if (r < 0) {
    return r;
  }
  // Every event is delivered, even after one for an entry that does not exist.
  std::vector<int32_t> unknown;
  for (const auto& [id, event] : events) {
    if (!self->Deliver(id, event)) {
      unknown.push_back(id);
    }
  }
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) {
    return r;
  }
  MessagePtr reply(raw);
  r = sd_bus_message_append_array(raw, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
  if (r < 0) {
    return r;
  }
  return sd_bus_send(nullptr, raw, nullptr);
}

int DBusStatusBar::OnAboutToShow(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* self = static_cast<DBusStatusBar*>(userdata);
  int32_t id = 0;
  int r = sd_bus_message_read(m, "i", &id);
  if (r < 0) {
    return r;
  }
  {
    std::lock_guard lock(self->mu_);
    if (id != 0 && self->FindLocked(id) == nullptr) {
      return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
    }
  }
  // Every change is sent as it happens, so the host's copy is never behind when it opens.
  return sd_bus_reply_method_return(m, "b", 0);
}

int DBusStatusBar::OnAboutToShowGroup(sd_bus_message* m, void* userdata, sd_bus_error* /*err*/) {
  auto* self = static_cast<DBusStatusBar*>(userdata);
  std::vector<int32_t> ids;
  int r = ReadIds(m, &ids);
  if (r < 0) {
    return r;
  }
  std::vector<int32_t> unknown;
  {
    std::lock_guard lock(self->mu_);
    for (int32_t id : ids) {
      if (id != 0 && self->FindLocked(id) == nullptr) {
        unknown.push_back(id);
      }
    }
  }
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) {
    return r;
  }
  MessagePtr reply(raw);
  r = sd_bus_message_append(raw, "ai", 0);  // no entry needs an update
  if (r >= 0) {
    r = sd_bus_message_append_array(raw, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
  }
  if (r < 0) {
    return r;
  }
  return sd_bus_send(nullptr, raw, nullptr);
}

// Opens a connection to the bus at `address` (empty: the user's session bus) and drives it
// until it is ready or `deadline` passes. 0 with *out set, or a negative errno.
int OpenSessionBus(const std::string& address, Clock::time_point deadline, sd_bus** out) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_user(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) {
      r = sd_bus_set_address(bus, address.c_str());
    }
    if (r >= 0) {
      r = sd_bus_set_bus_client(bus, 1);
    }
    if (r >= 0) {
      r = sd_bus_start(bus);
    }
  }
  if (r >= 0) {
    r = sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  }
  if (r >= 0) {
    r = base::FinishBusHandshake(bus, deadline);
  }
  if (r < 0) {
    sd_bus_close_unref(bus);
    return r;
  }
  *out = bus;
  return 0;
}

// The cause of a failed call: the bus error's name when there is one, else the errno's text.
std::string CallFailure(int r, const sd_bus_error& err) {
  if (sd_bus_error_is_set(&err) != 0) {
    return err.name;
  }
  return base::Error::Errno(-r).Message();
}

}  // namespace

std::unique_ptr<StatusBar> NewDBusStatusBar(sd_bus* bus, const base::InfoFunc& info) {
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    int errnum = errno;
    sd_bus_close_unref(bus);
    info(
        base::Format("status bar cannot run its loop; the menu-bar app runs without an icon "
                     "[cause=%s]",
                     base::Error::Errno(errnum, "eventfd")));
    return NewHeadlessStatusBar();
  }
  (void)sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  return std::make_unique<DBusStatusBar>(bus, std::move(wake), info);
}

std::unique_ptr<StatusBar> NewSessionStatusBar(const std::string& address,
                                               const base::InfoFunc& info) {
  auto headless = [&info](std::string_view facts) {
    info(base::Format("no tray on the session bus; the menu-bar app runs without an icon [%s]",
                      facts));
    return NewHeadlessStatusBar();
  };
  sd_bus* bus = nullptr;
  int r = OpenSessionBus(address, Clock::now() + kConnectTimeout, &bus);
  if (r < 0) {
    return headless(base::Format("reason=no-session-bus cause=%s", base::Error::Errno(-r)));
  }
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Asked of the bus rather than of the watcher, so that a watcher the bus could start on
  // demand is not started for us: a watcher without a tray behind it shows nothing.
  int has_owner = 0;
  r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &err, &reply, "s", kWatcherName);
  if (r >= 0) {
    r = sd_bus_message_read(reply, "b", &has_owner);
  }
  reply = sd_bus_message_unref(reply);
  std::string facts;
  if (r < 0) {
    facts = base::Format("reason=bus-unanswered cause=%s", CallFailure(r, err));
  } else if (has_owner == 0) {
    facts = "reason=no-watcher";
  } else {
    int host = 0;
    r = sd_bus_get_property_trivial(bus, kWatcherName, kWatcherPath, kWatcherInterface,
                                    "IsStatusNotifierHostRegistered", &err, 'b', &host);
    if (r < 0) {
      facts = base::Format("reason=watcher-unanswered cause=%s", CallFailure(r, err));
    } else if (host == 0) {
      facts = "reason=no-host";
    }
  }
  sd_bus_error_free(&err);
  if (!facts.empty()) {
    sd_bus_close_unref(bus);
    return headless(facts);
  }
  info("status bar shown in the session's tray");
  return NewDBusStatusBar(bus, info);
}

std::unique_ptr<StatusBar> NewSystemStatusBar(const base::InfoFunc& info) {
  return NewSessionStatusBar("", info);
}

}  // namespace lumadora::tray
