/*
 * Plays the desktop's side of a tray icon on a private bus: it owns the watcher name, takes
 * registrations, records signals, and calls the item and its menu as a panel would. One connection
 * is shared by a serving thread and the test's own calls, and mu_ guards both it and the recorded
 * lists. Replies are flattened into text, menu trees and id lists, and failures come back as
 * errors. Around that sit helpers that run the status bar's loop on a thread, collect log lines
 * and restore environment variables. The loop helper must be destroyed before the bar it points
 * to.
 */
#include "tray/private_session.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lumadora::tray_testing {

namespace {

// The watcher uses this one string both as its bus name and as its interface name.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Owns a bus error and turns a failed call into an Error named after it.
struct CallError {
  // sd-bus may allocate the name and message inside, so the struct frees them once and cannot be
  // copied.
  sd_bus_error err = SD_BUS_ERROR_NULL;
  CallError() = default;
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  ~CallError() { sd_bus_error_free(&err); }

  // Call this only with a negative r. An error reply from the peer fills err and is reported by
  // its D-Bus name; a local failure, such as a message that could not be built, leaves it unset
  // and falls back to the errno in r.
  base::Error Of(int r) const {
    if (sd_bus_error_is_set(&err) != 0) {
      return base::Error::New(err.name);
    }
    return base::Error::Errno(-r);
  }
};

base::Error ParseError(int r) { return base::Error::Errno(-r, "parse reply"); }

// Reads the next value of `m` as text; variants are looked through.
int ReadValueText(sd_bus_message* m, std::string* out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  // Zero means there is nothing left to read. It is turned into an error here, since callers treat
  // 0 and above as success.
  if (r <= 0) {
    return r < 0 ? r : -EBADMSG;
  }
  switch (type) {
    case 'v':
      // contents is the signature inside the variant. The recursion unwraps nested variants too,
      // and leaving the container puts the reader on the value after it.
      r = sd_bus_message_enter_container(m, 'v', contents);
      if (r >= 0) {
        r = ReadValueText(m, out);
      }
      if (r >= 0) {
        r = sd_bus_message_exit_container(m);
      }
      return r;
    case 's':
    case 'o':
    case 'g': {
      // The string belongs to the message, so it is copied into out before the message can be
      // released.
      const char* s = nullptr;
      r = sd_bus_message_read_basic(m, type, &s);
      *out = s != nullptr ? s : "";
      return r;
    }
    case 'b': {
      // sd-bus stores a D-Bus boolean through an int pointer; a C++ bool would be too small for
      // it.
      int b = 0;
      r = sd_bus_message_read_basic(m, 'b', &b);
      *out = b != 0 ? "true" : "false";
      return r;
    }
    case 'i': {
      int32_t i = 0;
      r = sd_bus_message_read_basic(m, 'i', &i);
      *out = std::to_string(i);
      return r;
    }
    case 'u': {
      uint32_t u = 0;
      r = sd_bus_message_read_basic(m, 'u', &u);
      *out = std::to_string(u);
      return r;
    }
    default:
      break;
  }
  // contents is null for basic types, so the type has to be tested before strcmp. A list of "a"
  // and "b" becomes "[a,b]", an empty one "[]".
  if (type == 'a' && std::strcmp(contents, "s") == 0) {
    // The caller owns both the array and each string in it, so the loop frees every string after
    // copying it and the array goes last.
    char** strv = nullptr;
    r = sd_bus_message_read_strv(m, &strv);
    *out = "[";
    for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
      *out += (s == strv ? "" : ",") + std::string(*s);
      std::free(*s);
    }
    std::free(static_cast<void*>(strv));
    *out += "]";
    return r;
  }
  *out = "<" + std::string(1, type) + (contents != nullptr ? contents : "") + ">";
  // Other types give just their signature, such as "<a(iiay)>". Skipping the value keeps the
  // reader aligned for whatever follows.
  return sd_bus_message_skip(m, nullptr);
}

// Reads one a{sv} into props. Entering an entry gives 0 at the end of the array, which ends the
// loop with r still a success, so the array is then left; a negative r skips that and is returned.
// A repeated key keeps its last value.
int ReadProps(sd_bus_message* m, std::map<std::string, std::string>* props) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0) {
    r = sd_bus_message_enter_container(m, 'e', "sv");
    if (r <= 0) {
      break;
    }
    const char* key = nullptr;
    std::string value;
    r = sd_bus_message_read(m, "s", &key);
    if (r >= 0) {
      r = ReadValueText(m, &value);
    }
    if (r >= 0) {
      (*props)[key] = value;
      r = sd_bus_message_exit_container(m);
    }
  }
  if (r >= 0) {
    r = sd_bus_message_exit_container(m);
  }
  return r;
}

// Reads one (ia{sv}av): id, properties, then children, each wrapped in a variant that is opened
// here before the recursion opens its struct. On failure the node may be partly filled.
int ReadNode(sd_bus_message* m, MenuNode* node) {
  int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  if (r >= 0) {
    r = sd_bus_message_read(m, "i", &node->id);
  }
  if (r >= 0) {
    r = ReadProps(m, &node->props);
  }
  if (r >= 0) {
    r = sd_bus_message_enter_container(m, 'a', "v");
  }
  while (r >= 0) {
    r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)");
    if (r <= 0) {
      break;
    }
    node->children.emplace_back();
    // The pointer into children stays valid during the call, because the recursion appends only to
    // the child's own list.
    r = ReadNode(m, &node->children.back());
    if (r >= 0) {
      r = sd_bus_message_exit_container(m);
    }
  }
  if (r >= 0) {
    r = sd_bus_message_exit_container(m);
  }
  // The first exit above leaves the array of children, this one the struct of the node itself.
  // Without it the parent could not leave its variant.
  if (r >= 0) {
    r = sd_bus_message_exit_container(m);
  }
  return r;
}

int ReadIds(sd_bus_message* m, std::vector<int32_t>* ids) {
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r >= 0) {
    // data points into the message and size is in bytes, so 12 bytes are three ids. They are
    // copied because the message goes away before the result does.
    const auto* p = static_cast<const int32_t*>(data);
    ids->assign(p, p + size / sizeof(int32_t));
  }
  return r;
}

}  // namespace

bool BusIsUp(const PrivateBus& bus) {
  if (bus.Failure().empty()) {
    return true;
  }
  // Without a bus the answer is false and no failure is recorded, so a test can bow out on a
  // machine that lacks the daemon. With CI set to exactly "true" it also counts as a failure, so
  // the tests cannot drop out there unnoticed.
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") {
    ADD_FAILURE() << "dbus-daemon is required in CI: " << bus.Failure();
  }
  return false;
}

// The returned function holds a pointer to this log, so the log must outlive whatever keeps the
// function. The lock allows lines to arrive from another thread while a test reads them, and the
// text is copied because a view may not last.
base::InfoFunc InfoLog::Func() {
  return [this](std::string_view msg) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(msg);
  };
}

std::vector<std::string> InfoLog::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

// Counts lines that contain part, not occurrences: a line with it twice adds one.
int InfoLog::Count(const std::string& part) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const std::string& line : lines_) {
    n += line.find(part) != std::string::npos ? 1 : 0;
  }
  return n;
}

// The thread starts in the body, after every member has been constructed, so its callbacks never
// touch an uninitialised counter. The bar is only pointed to and must outlive this object.
LoopThread::LoopThread(tray::StatusBar* bar, std::function<void()> ready) : bar_(bar) {
  thread_ = std::thread([this, ready = std::move(ready)] {
    bar_->Run(
        [&] {
          if (ready) {
            ready();
          }
          // Counted after the caller's hook has finished, so once WaitReady succeeds, the effects
          // of that hook are in place.
          ++ready_calls_;
        },
        [this] { ++exit_calls_; });
    // Set after Run has come back, so WaitReturned reports the end of the loop and not merely the
    // exit callback.
    returned_ = true;
  });
}

LoopThread::~LoopThread() {
  // Quit must come before the join, which would otherwise wait for a loop that nobody has told to
  // stop.
  bar_->Quit();
  thread_.join();
}

// False means the default timeout of 30 seconds passed first; the same holds for WaitReady.
bool LoopThread::WaitReturned() {
  return testutil::WaitUntil([this] { return returned_.load(); });
}

bool LoopThread::WaitReady() {
  return testutil::WaitUntil([this] { return ready_calls_.load() > 0; });
}

// The unprivileged flag lets ordinary clients call the methods without sd-bus checking their
// privileges. The three properties share one getter, which tells them apart by name; their offset
// is 0, so it receives the FakeTray pointer unchanged.
const sd_bus_vtable FakeTray::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &FakeTray::OnRegisterItem,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", &FakeTray::OnRegisterHost,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", &FakeTray::GetWatcherProperty, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", &FakeTray::GetWatcherProperty, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", &FakeTray::GetWatcherProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_VTABLE_END,
};

FakeTray::FakeTray(const PrivateBus& bus, bool host_registered)
    : host_registered_(host_registered) {
  // The name is requested last, so nobody can find the watcher before its object and signal
  // matches are in place. Any failed step leaves ok_ unset and the thread unstarted. No lock is
  // needed yet, since no other thread exists.
  bus_ = bus.Connect();
  if (bus_ == nullptr ||
      sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", kWatcherName, kVtable,
                               this) < 0 ||
      sd_bus_add_match(bus_, nullptr, "type='signal',interface='org.kde.StatusNotifierItem'",
                       &FakeTray::OnSignal, this) < 0 ||
      sd_bus_add_match(bus_, nullptr, "type='signal',interface='com.canonical.dbusmenu'",
                       &FakeTray::OnSignal, this) < 0 ||
      sd_bus_request_name(bus_, kWatcherName, 0) < 0) {
    return;
  }
  ok_ = true;
  thread_ = std::thread([this] { Serve(); });
}

// Serve sees the flag within one round, as its poll lasts at most 20 ms. The join comes before the
// close because the thread uses the connection until it ends; after a failed setup there is no
// thread to join.
FakeTray::~FakeTray() {
  done_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  sd_bus_flush_close_unref(bus_);
}

void FakeTray::Serve() {
  while (!done_) {
    // With no descriptor to watch, the poll below is given zero entries and simply sleeps for its
    // timeout.
    pollfd p{-1, 0, 0};
    {
      // The lock covers dispatching, and with it every callback below, but is dropped before the
      // poll so that the test's calls can get at the connection.
      std::lock_guard lock(mu_);
      // A positive result means something was handled and more may be queued, so the loop drains
      // the queue before waiting.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      int events = sd_bus_get_events(bus_);
      if (events > 0) {
        p = {sd_bus_get_fd(bus_), static_cast<short>(events), 0};
      }
    }
    // A short cap on the wait: the test's own calls may leave messages queued on the
    // connection, which no descriptor announces.
    ::poll(&p, p.fd >= 0 ? 1 : 0, 20);
  }
}

int FakeTray::OnRegisterItem(sd_bus_message* m, void* self, sd_bus_error* /*err*/) {
  auto* me = static_cast<FakeTray*>(self);
  const char* service = nullptr;
  int r = sd_bus_message_read(m, "s", &service);
  if (r < 0) {
    // A negative return makes sd-bus answer the caller with an error reply, so none is sent here.
    return r;
  }
  me->registrations_.emplace_back(service);  // under mu_: called from Serve
  return sd_bus_reply_method_return(m, "");
}

int FakeTray::OnRegisterHost(sd_bus_message* m, void* /*self*/, sd_bus_error* /*err*/) {
  // Accepted but not remembered: the host property goes by the flag given to the constructor,
  // which lets a test fix it in advance.
  return sd_bus_reply_method_return(m, "");
}

int FakeTray::GetWatcherProperty(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                                 const char* property, sd_bus_message* reply, void* self,
                                 sd_bus_error* /*err*/) {
  auto* me = static_cast<FakeTray*>(self);
  std::string name(property);
  if (name == "IsStatusNotifierHostRegistered") {
    // The boolean is passed as an int because that is what sd-bus takes from a variable argument
    // list for "b".
    return sd_bus_message_append(reply, "b", static_cast<int>(me->host_registered_));
  }
  if (name == "ProtocolVersion") {
    return sd_bus_message_append(reply, "i", 0);
  }
  int r = sd_bus_message_open_container(reply, 'a', "s");
  for (const std::string& s : me->registrations_) {
    if (r >= 0) {
      r = sd_bus_message_append(reply, "s", s.c_str());
    }
  }
  if (r >= 0) {
    r = sd_bus_message_close_container(reply);
  }
  return r;
}

// Records signals in order of arrival. Two kinds have their arguments read, and any other is kept
// with its sender and member alone. One that cannot be parsed fails the test but is still
// recorded, with whatever was read by then.
int FakeTray::OnSignal(sd_bus_message* m, void* self, sd_bus_error* /*err*/) {
  auto* me = static_cast<FakeTray*>(self);
  SeenSignal seen;
  const char* sender = sd_bus_message_get_sender(m);
  seen.sender = sender != nullptr ? sender : "";
  seen.member = sd_bus_message_get_member(m);
  if (seen.member == "ItemsPropertiesUpdated") {
    // Each struct holds an item id and its changed properties. Only this first argument is read;
    // the rest of the message is left alone.
    int r = sd_bus_message_enter_container(m, 'a', "(ia{sv})");
    while (r >= 0) {
      r = sd_bus_message_enter_container(m, 'r', "ia{sv}");
      if (r <= 0) {
        break;
      }
      int32_t id = 0;
      std::map<std::string, std::string> props;
      r = sd_bus_message_read(m, "i", &id);
      if (r >= 0) {
        r = ReadProps(m, &props);
      }
      if (r >= 0) {
        seen.updated.emplace_back(id, std::move(props));
        r = sd_bus_message_exit_container(m);
      }
    }
    if (r < 0) {
      ADD_FAILURE() << "malformed ItemsPropertiesUpdated: " << std::strerror(-r);
    }
  } else if (seen.member == "LayoutUpdated") {
    int32_t parent = 0;
    if (sd_bus_message_read(m, "ui", &seen.revision, &parent) < 0) {
      ADD_FAILURE() << "malformed LayoutUpdated";
    }
  }
  me->signals_.push_back(std::move(seen));  // under mu_: called from Serve
  // Zero lets sd-bus go on offering the message to other handlers.
  return 0;
}

// Takes the watcher away while the connection, its object and the recorded lists stay. With
// AcquireName a test can act out a panel that restarts; later registrations are added to the
// earlier ones.
base::Error FakeTray::ReleaseName() {
  std::lock_guard lock(mu_);
  int r = sd_bus_release_name(bus_, kWatcherName);
  return r < 0 ? base::Error::Errno(-r, "release name") : base::Error();
}

base::Error FakeTray::AcquireName() {
  std::lock_guard lock(mu_);
  // Without flags the request does not queue behind another owner, so it fails if the name is
  // taken.
  int r = sd_bus_request_name(bus_, kWatcherName, 0);
  return r < 0 ? base::Error::Errno(-r, "request name") : base::Error();
}

// A copy is returned, because Serve may append to the list as soon as the lock is released.
std::vector<std::string> FakeTray::Registrations() {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::vector<SeenSignal> FakeTray::Signals() {
  std::lock_guard lock(mu_);
  return signals_;
}

// The lock is held until the reply arrives. Serve dispatches nothing in that time, so a request
// the item sends to the watcher meanwhile is answered only after this call ends. The other calls
// to the item below work the same way.
base::Result<std::string> FakeTray::ItemProperty(const std::string& item, const std::string& name) {
  std::lock_guard lock(mu_);
  CallError e;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, item.c_str(), kItemPath, "org.freedesktop.DBus.Properties",
                             "Get", &e.err, &reply, "ss", kItemInterface, name.c_str());
  if (r < 0) {
    return base::Fail(e.Of(r));
  }
  MessagePtr owned(reply);
  std::string text;
  // Get returns its value in a variant, which ReadValueText unwraps.
  r = ReadValueText(reply, &text);
  if (r < 0) {
    return base::Fail(ParseError(r));
  }
  return text;
}

base::Result<std::string> FakeTray::MenuProperty(const std::string& item, const std::string& name) {
  std::lock_guard lock(mu_);
  CallError e;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, item.c_str(), kMenuPath, "org.freedesktop.DBus.Properties",
                             "Get", &e.err, &reply, "ss", kMenuInterface, name.c_str());
  if (r < 0) {
    return base::Fail(e.Of(r));
  }
  MessagePtr owned(reply);
  std::string text;
  r = ReadValueText(reply, &text);
  if (r < 0) {
    return base::Fail(ParseError(r));
  }
  return text;
}

base::Result<std::vector<IconPixmap>> FakeTray::IconPixmaps(const std::string& item) {
  std::lock_guard lock(mu_);
  CallError e;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus_, item.c_str(), kItemPath, kItemInterface, "IconPixmap", &e.err,
                              &reply, "a(iiay)");
  if (r < 0) {
    return base::Fail(e.Of(r));
  }
  MessagePtr owned(reply);
  std::vector<IconPixmap> out;
  // sd_bus_get_property leaves the reader inside the variant, so parsing begins at the array
  // itself.
  r = sd_bus_message_enter_container(reply, 'a', "(iiay)");
  while (r >= 0) {
    r = sd_bus_message_enter_container(reply, 'r', "iiay");
    if (r <= 0) {
      break;
    }
    IconPixmap p;
    const void* data = nullptr;
    size_t size = 0;
    r = sd_bus_message_read(reply, "ii", &p.width, &p.height);
    if (r >= 0) {
      r = sd_bus_message_read_array(reply, 'y', &data, &size);
    }
    if (r >= 0) {
      // The pixel bytes lie in the reply and are copied before it is released.
      const auto* bytes = static_cast<const uint8_t*>(data);
      p.argb.assign(bytes, bytes + size);
      out.push_back(std::move(p));
      r = sd_bus_message_exit_container(reply);
    }
  }
  if (r >= 0) {
    r = sd_bus_message_exit_container(reply);
  }
  if (r < 0) {
    return base::Fail(ParseError(r));
  }
  return out;
}

base::Result<std::string> FakeTray::ToolTipTitle(const std::string& item) {
  std::lock_guard lock(mu_);
  CallError e;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus_, item.c_str(), kItemPath, kItemInterface, "ToolTip", &e.err,
                              &reply, "(sa(iiay)ss)");
  if (r < 0) {
    return base::Fail(e.Of(r));
  }
  MessagePtr owned(reply);
  const char* icon = nullptr;
  const char* title = nullptr;
  const char* text = nullptr;
  r = sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
  if (r >= 0) {
    r = sd_bus_message_read(reply, "s", &icon);
  }
  if (r >= 0) {
    // The icon list has to be stepped over, since values can be read only in order and the title
    // comes after it.
    r = sd_bus_message_skip(reply, "a(iiay)");
  }
  if (r >= 0) {
    r = sd_bus_message_read(reply, "ss", &title, &text);
  }
  if (r < 0) {
    return base::Fail(ParseError(r));
  }
  // Copied into a string here, while the reply that holds the characters is still alive.
  return std::string(title);
}

base::Result<MenuLayout> FakeTray::GetLayout(const std::string& item, int32_t parent, int32_t depth,
                                             const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &raw, item.c_str(), kMenuPath, kMenuInterface,
                                         "GetLayout");
  // Takes ownership at once, so each early return below releases the request; raw stays usable for
  // building it.
  MessagePtr call(raw);
  if (r >= 0) {
    r = sd_bus_message_append(raw, "ii", parent, depth);
  }
  if (r >= 0) {
    r = sd_bus_message_open_container(raw, 'a', "s");
  }
  // The list of names has no fixed length, so the message is built step by step. Once a step
  // fails, r stays negative and the remaining steps and the call are skipped.
  for (const std::string& n : names) {
    if (r >= 0) {
      r = sd_bus_message_append(raw, "s", n.c_str());
    }
  }
  if (r >= 0) {
    r = sd_bus_message_close_container(raw);
  }
  CallError e;
  sd_bus_message* reply = nullptr;
  if (r >= 0) {
    // A timeout of 0 selects the default of sd-bus.
    r = sd_bus_call(bus_, raw, 0, &e.err, &reply);
  }
  if (r < 0) {
    return base::Fail(e.Of(r));
  }
  MessagePtr owned(reply);
  MenuLayout layout;
  r = sd_bus_message_read(reply, "u", &layout.revision);
  if (r >= 0) {
    r = ReadNode(reply, &layout.root);
  }
  if (r < 0) {
    return base::Fail(ParseError(r));
  }
  return layout;
}

base::Result<std::vector<MenuNode>> FakeTray::GetGroupProperties(
    const std::string& item, const std::vector<int32_t>& ids,
    const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &raw, item.c_str(), kMenuPath, kMenuInterface,
                                         "GetGroupProperties");
  MessagePtr call(raw);
  if (r >= 0) {
    // The length is given in bytes, not elements: three ids make 12.
    r = sd_bus_message_append_array(raw, 'i', ids.data(), ids.size() * sizeof(int32_t));
  }
  if (r >= 0) {
    r = sd_bus_message_open_container(raw, 'a', "s");
  }
  for (const std::string& n : names) {
    if (r >= 0) {
      r = sd_bus_message_append(raw, "s", n.c_str());
    }
  }
  if (r >= 0) {
    r = sd_bus_message_close_container(raw);
  }
  CallError e;
  sd_bus_message* reply = nullptr;
  if (r >= 0) {
    r = sd_bus_call(bus_, raw, 0, &e.err, &reply);
  }
  if (r < 0) {
    return base::Fail(e.Of(r));
  }
  MessagePtr owned(reply);
  std::vector<MenuNode> out;
  r = sd_bus_message_enter_container(reply, 'a', "(ia{sv})");
  while (r >= 0) {
    r = sd_bus_message_enter_container(reply, 'r', "ia{sv}");
    if (r <= 0) {
      break;
    }
    // MenuNode is reused for its id and properties; this reply carries no tree, so children stays
    // empty.
    MenuNode node;
    r = sd_bus_message_read(reply, "i", &node.id);
    if (r >= 0) {
      r = ReadProps(reply, &node.props);
    }
    if (r >= 0) {
      out.push_back(std::move(node));
      r = sd_bus_message_exit_container(reply);
    }
  }
  if (r < 0) {
    return base::Fail(ParseError(r));
  }
  return out;
}

base::Result<std::string> FakeTray::GetMenuItemProperty(const std::string& item, int32_t id,
                                                        const std::string& name) {
  std::lock_guard lock(mu_);
  CallError e;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, item.c_str(), kMenuPath, kMenuInterface, "GetProperty", &e.err,
                             &reply, "is", id, name.c_str());
  if (r < 0) {
    return base::Fail(e.Of(r));
  }
  MessagePtr owned(reply);
  std::string text;
  r = ReadValueText(reply, &text);
  if (r < 0) {
    return base::Fail(ParseError(r));
  }
  return text;
}

base::Error FakeTray::Event(const std::string& item, int32_t id, const std::string& event) {
  std::lock_guard lock(mu_);
  CallError e;
  sd_bus_message* reply = nullptr;
  // A variant takes two arguments in the list, its signature "s" and then its value, here an empty
  // string. The final 0U is the timestamp.
  int r = sd_bus_call_method(bus_, item.c_str(), kMenuPath, kMenuInterface, "Event", &e.err, &reply,
                             "isvu", id, event.c_str(), "s", "", 0U);
  // The reply carries nothing of interest and is released at once; e keeps its own copy of any
  // error.
  sd_bus_message_unref(reply);
  return r < 0 ? e.Of(r) : base::Error();
}

base::Result<std::vector<int32_t>> FakeTray::EventGroup(
    const std::string& item, const std::vector<std::pair<int32_t, std::string>>& events) {
  std::lock_guard lock(mu_);
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &raw, item.c_str(), kMenuPath, kMenuInterface,
                                         "EventGroup");
  MessagePtr call(raw);
  if (r >= 0) {
    r = sd_bus_message_open_container(raw, 'a', "(isvu)");
  }
  for (const auto& ev : events) {
    if (r >= 0) {
      // The parentheses make each event one struct of the array, with the same placeholder data
      // and timestamp as in Event.
      r = sd_bus_message_append(raw, "(isvu)", ev.first, ev.second.c_str(), "s", "", 0U);
    }
  }
  if (r >= 0) {
    r = sd_bus_message_close_container(raw);
  }
  CallError e;
  sd_bus_message* reply = nullptr;
  if (r >= 0) {
    r = sd_bus_call(bus_, raw, 0, &e.err, &reply);
  }
  if (r < 0) {
    return base::Fail(e.Of(r));
  }
  MessagePtr owned(reply);
  std::vector<int32_t> unknown;
  // The reply's list of ids is passed on as it is; an empty one is a success.
  r = ReadIds(reply, &unknown);
  if (r < 0) {
    return base::Fail(ParseError(r));
  }
  return unknown;
}

base::Result<bool> FakeTray::AboutToShow(const std::string& item, int32_t id) {
  std::lock_guard lock(mu_);
  CallError e;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, item.c_str(), kMenuPath, kMenuInterface, "AboutToShow", &e.err,
                             &reply, "i", id);
  if (r < 0) {
    return base::Fail(e.Of(r));
  }
  MessagePtr owned(reply);
  // An int again, for the same reason as in ReadValueText.
  int need = 0;
  r = sd_bus_message_read(reply, "b", &need);
  if (r < 0) {
    return base::Fail(ParseError(r));
  }
  return need != 0;
}

base::Result<std::pair<std::vector<int32_t>, std::vector<int32_t>>> FakeTray::AboutToShowGroup(
    const std::string& item, const std::vector<int32_t>& ids) {
  std::lock_guard lock(mu_);
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &raw, item.c_str(), kMenuPath, kMenuInterface,
                                         "AboutToShowGroup");
  MessagePtr call(raw);
  if (r >= 0) {
    r = sd_bus_message_append_array(raw, 'i', ids.data(), ids.size() * sizeof(int32_t));
  }
  CallError e;
  sd_bus_message* reply = nullptr;
  if (r >= 0) {
    r = sd_bus_call(bus_, raw, 0, &e.err, &reply);
  }
  if (r < 0) {
    return base::Fail(e.Of(r));
  }
  MessagePtr owned(reply);
  std::pair<std::vector<int32_t>, std::vector<int32_t>> out;
  // The reply holds two id arrays in a row, and each read moves on to the next, so the order of
  // these calls decides which list is which.
  r = ReadIds(reply, &out.first);
  if (r >= 0) {
    r = ReadIds(reply, &out.second);
  }
  if (r < 0) {
    return base::Fail(ParseError(r));
  }
  return out;
}

base::Result<std::vector<std::string>> ListNames(const PrivateBus& bus) {
  // Uses a connection of its own, so it needs no FakeTray and no lock. That connection is open
  // during the call, so its own unique name is among the results.
  sd_bus* conn = bus.Connect();
  if (conn == nullptr) {
    return base::Fail(base::Error::New("cannot connect"));
  }
  CallError e;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ListNames", &e.err, &reply, "");
  // Closed before the result is checked, so that every path below is covered. The reply keeps its
  // own data and can still be read.
  sd_bus_flush_close_unref(conn);
  if (r < 0) {
    return base::Fail(e.Of(r));
  }
  MessagePtr owned(reply);
  char** strv = nullptr;
  r = sd_bus_message_read_strv(reply, &strv);
  if (r < 0) {
    return base::Fail(ParseError(r));
  }
  std::vector<std::string> names;
  for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
    names.emplace_back(*s);
    std::free(*s);
  }
  std::free(static_cast<void*>(strv));
  return names;
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so that a variable changed twice ends at its first value. If X was unset and
  // then set to 1 and 2, the saved values are none and "1"; going backwards restores "1" and then
  // removes X.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Save(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // The old value is copied because a later setenv may invalidate the pointer. A missing variable
  // is stored as nullopt, which keeps it apart from one set to empty text.
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  // Saving has to come first, or the new value would be recorded as the old one.
  Save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Save(name);
  ::unsetenv(name.c_str());
}

}  // namespace lumadora::tray_testing
