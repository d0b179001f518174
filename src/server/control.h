#pragma once

// The settings API: a small JSON API under "/api/" and the settings page, served on the
// loopback interface only, for the settings page and the command-line client. It reads and
// changes the settings store, reports the state of the running server, exposes the log,
// clears the cache, checks for and applies updates, and restarts the process.
//
// The Control holds references only and has no lock of its own: the store, the manager, the
// token store and the log each guard their own state.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "http/handler.h"
#include "http/router.h"
#include "logbuf/logbuf.h"
#include "media/engine.h"
#include "server/manager.h"

namespace lumadora::server {

// The build flavour as the server reports it ("app", "cli" or "store"): "cli" until the entry
// point sets the build's own, before the Control is made. Thread-safe.
void SetFlavor(std::string flavor);
std::string Flavor();

// What an update check found.
struct UpdateInfo {
  std::string current;
  std::string latest;
  bool available = false;
};

// One directory the folder picker offers.
struct FSEntry {
  std::string name;
  std::string path;
};

class Control {
 public:
  // What the Control reaches outside itself. Unset functions take the system's own parts
  // where there are any, and otherwise answer the plain failures noted beside them.
  struct Deps {
    config::Store* cfg = nullptr;
    Manager* mgr = nullptr;
    media::Engine* eng = nullptr;  // may be absent: no tools, no work
    std::shared_ptr<logbuf::Logger> log;
    // The "/" route: the settings page's files. Unset: 404 for everything outside "/api/".
    http::Handler ui;
    std::string cache_dir;
    std::string version;
    // The machine's LAN addresses, best first; netx::LANIPs unless replaced.
    std::function<std::vector<std::string>()> lan_ips;
    // The size of the cache directory; a walk of cache_dir unless replaced.
    std::function<int64_t()> cache_size;
    // The login item: whether it is on, and switching it. Unset: off, and switching fails.
    std::function<bool()> login_item_enabled;
    std::function<base::Error(bool on)> set_login_item;
    // The update check and install. Unset: both fail.
    std::function<base::Result<UpdateInfo>(const std::string& version)> check_update;
    std::function<base::Error()> apply_update;
    // Starts the new copy of the program that takes the ports over; unset fails. After it
    // succeeded, exit_process ends this process (std::_Exit(0) after the log's last lines
    // unless replaced).
    std::function<base::Error()> relaunch;
    std::function<void()> exit_process;
    // The user's home directory ("" when unknown) and the folders removable media are
    // mounted under, for the folder picker's starting points; the system's unless replaced.
    std::function<std::string()> home_dir;
    std::function<std::vector<std::string>()> mount_roots;
    // How long a logs request waits for a new entry, and how long the restart waits so that
    // its answer reaches the client.
    std::chrono::milliseconds logs_wait{25'000};
    std::chrono::milliseconds restart_delay{500};
  };

  explicit Control(Deps deps);
  // Waits for a restart still on its way (at most restart_delay and the relaunch itself).
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The whole API inside the guard: every route, and the "/" route for any request no API
  // route takes (no 404, no 405). The Control must outlive the handler.
  http::Handler Handler();

  // The state answer, built afresh: {"status", "settings", "folders"}, members in that order.
  nlohmann::ordered_json State();
  // Answers 200 with the state.
  void WriteState(http::ResponseWriter& w);

  const Deps& Dependencies() const { return deps_; }

 private:
  void HandleState(http::ResponseWriter& w, http::Request& r);
  void HandleSettings(http::ResponseWriter& w, http::Request& r);
  void HandlePassword(http::ResponseWriter& w, http::Request& r);
  void HandleLogs(http::ResponseWriter& w, http::Request& r);
  void HandleClearLogs(http::ResponseWriter& w, http::Request& r);
  void HandleClearCache(http::ResponseWriter& w, http::Request& r);
  void HandleUpdateCheck(http::ResponseWriter& w, http::Request& r);
  void HandleUpdateApply(http::ResponseWriter& w, http::Request& r);
  void HandleRestart(http::ResponseWriter& w, http::Request& r);
  // Relaunches the program restart_delay from now, on a thread of its own.
  void RestartProcess();

  Deps deps_;
  std::unique_ptr<http::Router> router_;
  std::atomic<bool> restarting_{false};
  std::mutex restart_mu_;
  std::vector<std::thread> restarts_;  // under restart_mu_
};

// True when `host` (a Host header's host part) is exactly "localhost" or an IP literal of a
// loopback address (127.0.0.0/8, ::1, also IPv4-mapped).
bool LoopbackHost(std::string_view host);

// Refuses, with 403 "forbidden" in plain text, a request whose Host is not a loopback host and
// a request under "/api/" without a non-empty "X-Lumadora-UI" header; passes the rest to next.
http::Handler Guard(http::Handler next);

// Reads the request's whole body before `next` runs, which then reads it again from memory, so
// that a body over the server's limit is refused alike whether its length was declared (the
// server answers that itself) or it came in chunks: 413 `invalidRequest` "request body too
// large", as soon as the limit is passed. A body that fails otherwise is left to `next`.
http::Handler ReadBodyFirst(http::Handler next);

// Whether a connection to the settings API may be served: only when the program at the other
// end of the loopback socket `fd` runs as `self` (the server's own user) or as root, for the
// API changes what the whole network can read and lists the owner's folders. Answers the key
// its connections are counted under, one per user ("uid:1000"), so that the caps of the
// settings API hold per user; nothing when refused. A refusal, or a peer that cannot be looked
// up, is reported to `debug` with the peer's user id or the cause.
std::optional<std::string> ControlPeerKey(int fd, uid_t self,
                                          const std::function<void(std::string_view)>& debug);

// Answers a settings change the store could not save: 500 "saveSettingsFailed" with
// "could not save settings: " and the cause.
void WriteSaveFailed(http::ResponseWriter& w, const base::Error& err);

// The text without leading and trailing white space (Unicode's, as the settings use it).
std::string TrimUnicodeSpace(std::string_view text);

}  // namespace lumadora::server
