/*
 * Serves the loopback settings API as one wrapped handler: the host and header check comes first,
 * then the body is read, then a router picks the method that answers. The methods keep little
 * state of their own; they read and change the settings store, the media server's manager, the
 * engine and the log through one set of dependencies, whose optional functions the constructor
 * mostly fills in so that they can be called unchecked. Successful changes to settings or password
 * answer with the full, freshly built state. A restart is the one piece of background work: it
 * runs on a thread the destructor joins, so the object must outlive the handler and its requests.
 */
#include "server/control.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "http/json.h"
#include "http/reply.h"
#include "netx/netx.h"
#include "netx/peer.h"
#include "server/folders.h"
#include "server/json_body.h"
#include "server/media_api.h"
#include "server/tokens.h"

namespace lumadora::server {
namespace {

// Counted in bytes, not characters: 24 three-byte UTF-8 characters just fit, a 25th is refused.
// The error text in HandlePassword spells the same number out, so change both together.
constexpr size_t kBcryptMaxBytes = 72;

std::mutex flavor_mu;
// Hands out a reference to shared text, so the caller must hold flavor_mu for as long as it uses
// the reference.
std::string& FlavorLocked() {
  static std::string flavor = "cli";
  return flavor;
}

// Go-style host:port splitting: "[v6]:port", "host:port"; fails (nothing) when there is no
// port, too many colons or stray brackets.
std::optional<std::string_view> SplitHost(std::string_view hostport) {
  // For "[::1]:8080" the bracket closes at index 4, the colon must stand at 5, and the host is the
  // three characters between the brackets. The length test comes before the index so that "[::1]"
  // does not read past the end.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') {
      return std::nullopt;
    }
    std::string_view port = hostport.substr(end + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) {
      return std::nullopt;
    }
    return hostport.substr(1, end - 1);
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = hostport.substr(0, colon);
  // A colon left in the host part means there was more than one. A bare "::1" therefore yields
  // nothing here, and Guard goes on to test the whole text as a host.
  if (host.find_first_of("[]:") != std::string_view::npos ||
      hostport.substr(colon + 1).find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return host;
}

// Unicode's White_Space characters, as a settings text is trimmed of them.
bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // These eleven neighbouring spaces are tested as a range. U+200B, the zero width space just
      // after them, is not White_Space and is kept.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Takes decimal digits only: no sign, no blanks, no empty text. On failure *out keeps its old
// value.
bool ParseUint64(std::string_view s, uint64_t* out) {
  if (s.empty()) {
    return false;
  }
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes; for 6 the bound
    // drops to 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - d) / 10) {
      return false;
    }
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

void InvalidBody(http::ResponseWriter& w) {
  WriteControlError(w, 400, "invalidRequest", "invalid request body");
}

}  // namespace

// HandlePassword also uses this when hashing fails, so the answer does not always mean that the
// store refused a write.
void WriteSaveFailed(http::ResponseWriter& w, const base::Error& err) {
  WriteControlError(w, 500, "saveSettingsFailed", "could not save settings: " + err.Message());
}

void SetFlavor(std::string flavor) {
  std::lock_guard lock(flavor_mu);
  FlavorLocked() = std::move(flavor);
}

// Returns a copy made under the lock; a reference would let the caller read the text while
// SetFlavor replaces it.
std::string Flavor() {
  std::lock_guard lock(flavor_mu);
  return FlavorLocked();
}

bool LoopbackHost(std::string_view host) {
  if (host == "localhost") {
    return true;
  }
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
      return true;
    }
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

http::Handler Guard(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string_view hostport = r.Host();
    std::string_view host = hostport;
    if (auto split = SplitHost(hostport)) {
      host = *split;
    } else if (hostport.size() > 2 && hostport.front() == '[' && hostport.back() == ']') {
      // A bracketed IPv6 literal without a port is how a URL without one names the host.
      host = hostport.substr(1, hostport.size() - 2);
    }
    bool allowed = !hostport.empty() && LoopbackHost(host);
    // The rfind from position 0 is a prefix test. Only the header's presence counts, not its
    // value: a browser sends a custom header to another origin only after a preflight, and the
    // preflight does not carry the header itself, so it is refused here too.
    if (allowed && r.Path().rfind("/api/", 0) == 0) {
      allowed = !r.Header().Get("X-Lumadora-UI").empty();
    }
    if (!allowed) {
      http::PlainError(w, "forbidden", 403);
      return;
    }
    next(w, r);
  };
}

http::Handler ReadBodyFirst(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Every route's body is small; this read is only bounded by the server's own limit.
    auto body = r.ReadBody(std::numeric_limits<uint64_t>::max());
    // Only the size error is answered here. For other failures the handler still runs and meets
    // the error only if it reads the body, so routes that ignore their body are not affected.
    if (!body && http::IsBodyTooLarge(body.error())) {
      WriteControlError(w, 413, "invalidRequest", "request body too large");
      return;
    }
    next(w, r);
  };
}

std::optional<std::string> ControlPeerKey(int fd, uid_t self,
                                          const std::function<void(std::string_view)>& debug) {
  auto uid = netx::PeerUID(fd);
  if (!uid) {
    // The callback may be unset, and calling an empty std::function throws.
    if (debug) {
      debug("control connection refused: its user is unknown: " + uid.error().Message());
    }
    return std::nullopt;
  }
  if (*uid == self || *uid == 0) {
    // The key names the peer's user, not the server's: root connecting to a server run by user
    // 1000 is counted under "uid:0".
    return base::Format("uid:%d", static_cast<int64_t>(*uid));
  }
  if (debug) {
    debug(base::Format("control connection refused [peer_uid=%d]", static_cast<int64_t>(*uid)));
  }
  return std::nullopt;
}

// Steps by whole decoded characters, so a multi-byte space such as U+3000 goes completely. For " a
// b " start becomes 1 and end stops at 4, behind the "b", which leaves "a b" with its inner space.
// Text that is all white space gives "".
std::string TrimUnicodeSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    base::DecodedRune d = base::DecodeRune(text.substr(start));
    if (!IsUnicodeSpace(d.rune)) {
      break;
    }
    start += d.size;
  }
  // The end is found by walking forward, remembering where the last non-space rune ended.
  size_t end = start;
  for (size_t i = start; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text.substr(i));
    i += d.size;
    if (!IsUnicodeSpace(d.rune)) {
      end = i;
    }
  }
  return std::string(text.substr(start, end - start));
}

// Fills in the unset functions, so the methods call them without a check. cfg, mgr and log have no
// replacement and must be given; home_dir and mount_roots stay as they came and may still be
// empty.
Control::Control(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.lan_ips) {
    deps_.lan_ips = [] { return netx::LANIPs(); };
  }
  if (!deps_.cache_size) {
    // The engine keeps a running total of its own cache directory; a walk of thousands of
    // files on every refresh of the settings page would cost more than the rest of the answer.
    if (deps_.eng != nullptr && deps_.eng->CacheDir() == deps_.cache_dir) {
      // Captures the engine pointer, not this, so the engine must live as long as the function can
      // be called.
      deps_.cache_size = [eng = deps_.eng] { return eng->CacheBytes(); };
    } else {
      deps_.cache_size = [dir = deps_.cache_dir] { return media::CacheSize(dir); };
    }
  }
  if (!deps_.login_item_enabled) {
    deps_.login_item_enabled = [] { return false; };
  }
  if (!deps_.set_login_item) {
    deps_.set_login_item = [](bool) {
      return base::Error::New("start at login is not available in this build");
    };
  }
  if (!deps_.check_update) {
    deps_.check_update = [](const std::string&) -> base::Result<UpdateInfo> {
      return base::Fail(base::Error::New("update checks are not available in this build"));
    };
  }
  if (!deps_.apply_update) {
    deps_.apply_update = [] { return base::Error::New("updates are not available in this build"); };
  }
  if (!deps_.relaunch) {
    deps_.relaunch = [] { return base::Error::New("relaunch is not available in this build"); };
  }
  if (!deps_.exit_process) {
    deps_.exit_process = [log = deps_.log] {
      // The new process takes the ports over once this one is gone; its predecessor's last
      // lines still reach the terminal or log file first.
      if (log) {
        log->FlushMirror(std::chrono::seconds(1));
      }
      // _Exit does not flush stdio, so all output streams are flushed by hand first.
      std::fflush(nullptr);
      // This runs on the restart thread while others are still working. _Exit skips static
      // destructors and exit handlers, which could pull shared objects away from under those
      // threads.
      std::_Exit(0);
    };
  }
}

Control::~Control() {
  // The threads use this object, and destroying a std::thread that is still joinable ends the
  // program, so each is joined. They are taken out under the lock and joined after it is released.
  // If a relaunch succeeds meanwhile, the default exit_process ends the process during the join.
  std::vector<std::thread> pending;
  {
    std::lock_guard lock(restart_mu_);
    pending.swap(restarts_);
  }
  for (auto& t : pending) {
    t.join();
  }
}

http::Handler Control::Handler() {
  // The first call builds the routes and later calls reuse them. No lock covers this, so the first
  // call must not run alongside another.
  if (!router_) {
    router_ = std::make_unique<http::Router>();
    auto route = [this](const char* pattern,
                        void (Control::*method)(http::ResponseWriter&, http::Request&)) {
      base::Error err = router_->Handle(
          pattern,
          [this, method](http::ResponseWriter& w, http::Request& r) { (this->*method)(w, r); });
      if (!err.ok()) {
        // The patterns are fixed; a refused one is a mistake in this file.
        std::fprintf(stderr, "control route %s: %s\n", pattern, err.Message().c_str());
        std::abort();
      }
    };
    route("GET /api/state", &Control::HandleState);
    route("PATCH /api/settings", &Control::HandleSettings);
    route("POST /api/password", &Control::HandlePassword);
    route("GET /api/logs", &Control::HandleLogs);
    route("DELETE /api/logs", &Control::HandleClearLogs);
    route("DELETE /api/cache", &Control::HandleClearCache);
    route("GET /api/update/check", &Control::HandleUpdateCheck);
    route("POST /api/update/apply", &Control::HandleUpdateApply);
    route("POST /api/restart", &Control::HandleRestart);
    if (base::Error err = RegisterFolderRoutes(*router_, *this); !err.ok()) {
      std::fprintf(stderr, "folder routes: %s\n", err.Message().c_str());
      std::abort();
    }
    http::Handler ui = deps_.ui;
    if (!ui) {
      ui = [](http::ResponseWriter& w, http::Request&) { http::NotFound(w); };
    }
    router_->SetFallback(std::move(ui));
  }
  // Guard is outermost, so a refused request is answered before ReadBodyFirst spends time or
  // memory on its body.
  return Guard(ReadBodyFirst(router_->AsHandler()));
}

nlohmann::ordered_json Control::State() {
  // One copy serves both the settings and the folders, so the two agree even if the store changes
  // meanwhile. The status values are read separately and may be slightly newer.
  const config::Config cfg = deps_.cfg->Get();
  const Manager::StatusInfo st = deps_.mgr->Status();
  const media::Engine* eng = deps_.eng;

  nlohmann::ordered_json status;
  status["running"] = st.running;
  status["version"] = deps_.version;
  status["mediaPort"] = deps_.mgr->Port();
  status["uptimeSec"] =
      st.running ? std::chrono::duration_cast<std::chrono::seconds>(st.uptime).count() : 0;
  status["lanIPs"] = nlohmann::ordered_json::array();
  for (const auto& ip : deps_.lan_ips()) {
    status["lanIPs"].push_back(ip);
  }
  status["cacheBytes"] = deps_.cache_size();
  // Both tools must be found; one alone reports false.
  status["ffmpeg"] = eng != nullptr && !eng->FFmpegPath().empty() && !eng->FFprobePath().empty();
  status["flavor"] = Flavor();
  status["workQueued"] = eng != nullptr ? eng->Waiting() : 0;
  status["workRunning"] = eng != nullptr ? eng->Running() : 0;
  status["workCapacity"] = eng != nullptr ? eng->Capacity() : 0;

  nlohmann::ordered_json settings;
  settings["serverName"] = cfg.server_name;
  settings["mediaPort"] = cfg.media_port;
  settings["startAtLogin"] = deps_.login_item_enabled();
  // Only whether a password exists is told; the hash itself stays out of the answer.
  settings["passwordSet"] = !cfg.password_hash.empty();
  settings["autoUpdate"] = cfg.AutoUpdateEnabled();

  // Starts as an empty array, so a configuration without folders gives [] and not null.
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  if (cfg.folders) {
    for (const auto& f : *cfg.folders) {
      nlohmann::ordered_json item;
      item["id"] = f.id;
      item["name"] = f.name;
      item["path"] = f.path;
      // Asked of the file system each time, so a folder on an unplugged drive shows as missing at
      // the next refresh.
      item["exists"] = base::IsDir(f.path);
      // The member is left out, not set to false, when the folder has no PIN.
      if (!f.pin_hash.empty()) {
        item["pinSet"] = true;
      }
      folders.push_back(std::move(item));
    }
  }

  nlohmann::ordered_json out;
  out["status"] = std::move(status);
  out["settings"] = std::move(settings);
  out["folders"] = std::move(folders);
  return out;
}

void Control::WriteState(http::ResponseWriter& w) { http::WriteJSON(w, 200, State()); }

void Control::HandleState(http::ResponseWriter& w, http::Request&) { WriteState(w); }

// Works in a fixed order: check every member, switch the login item, save, then adjust the media
// server. A bad member is thus refused before anything has changed.
void Control::HandleSettings(http::ResponseWriter& w, http::Request& r) {
  auto obj = DecodeBodyObject(r);
  if (!obj) {
    InvalidBody(w);
    return;
  }
  auto name = StringMember(*obj, "serverName");
  auto port = IntMember(*obj, "mediaPort");
  auto login = BoolMember(*obj, "startAtLogin");
  auto auto_update = BoolMember(*obj, "autoUpdate");
  // Each value has two layers: the outer one fails for a bad member, the inner one is empty when
  // there is no value to apply. Hence the double dereferences below.
  if (!name || !port || !login || !auto_update) {
    InvalidBody(w);
    return;
  }
  // The range is checked on the value as parsed, before the cast to int in the update.
  if (*port && (**port < 1 || **port > 65535)) {
    WriteControlError(w, 400, "portInvalid", "port must be between 1 and 65535");
    return;
  }
  if (*login) {
    // Comes before the save, so a refused switch leaves the store untouched.
    if (base::Error err = deps_.set_login_item(**login); !err.ok()) {
      deps_.log->ErrorCause("start-at-login update failed", err);
      WriteControlError(w, 500, "loginItemFailed", "could not update login item: " + err.Message());
      return;
    }
    deps_.log->Info(**login ? "start at login enabled" : "start at login disabled");
  }

  const config::Config before = deps_.cfg->Get();
  const std::string trimmed = *name ? TrimUnicodeSpace(**name) : std::string();
  base::Error saved = deps_.cfg->Update([&](config::Config& c) {
    // A missing or blank name keeps the current one; it is not an error.
    if (!trimmed.empty()) {
      c.server_name = trimmed;
    }
    if (*port) {
      c.media_port = static_cast<int>(**port);
    }
    if (*login) {
      c.start_at_login = **login;
    }
    if (*auto_update) {
      c.auto_update = **auto_update;
    }
  });
  if (!saved.ok()) {
    WriteSaveFailed(w, saved);
    return;
  }
  const config::Config after = deps_.cfg->Get();
  // Compares stored values, so sending the current port again restarts nothing. A changed port
  // also starts a media server that was stopped. If starting fails, the new port has already been
  // saved.
  if (after.media_port != before.media_port) {
    // Starting advertises the new port, so no separate renewal is needed.
    base::Error err = deps_.mgr->Running() ? deps_.mgr->Restart() : deps_.mgr->Start();
    if (!err.ok()) {
      WriteControlError(w, 500, "mediaStartFailed", err.Message());
      return;
    }
  } else if (after.server_name != before.server_name) {
    // The name needs only a new advertisement, so streams in progress are not cut by a restart.
    deps_.mgr->Readvertise();
  }
  WriteState(w);
}

void Control::HandlePassword(http::ResponseWriter& w, http::Request& r) {
  auto obj = DecodeBodyObject(r);
  if (!obj) {
    InvalidBody(w);
    return;
  }
  auto password = StringMember(*obj, "password");
  if (!password) {
    InvalidBody(w);
    return;
  }
  // No value and "" mean the same: hash stays empty and the password is removed.
  const std::string pw = password->value_or("");
  std::string hash;
  if (!pw.empty()) {
    if (pw.size() > kBcryptMaxBytes) {
      WriteControlError(w, 500, "passwordTooLong", "bcrypt: password length exceeds 72 bytes");
      return;
    }
    if (pw.find('\0') != std::string::npos) {
      // The system's bcrypt reads its input up to the first NUL; such a password would be
      // stored cut short.
      WriteControlError(w, 400, "invalidRequest", "password must not contain a NUL character");
      return;
    }
    auto hashed = BcryptHash(pw);
    if (!hashed) {
      WriteSaveFailed(w, hashed.error());
      return;
    }
    hash = std::move(*hashed);
  }
  base::Error saved = deps_.cfg->Update([&](config::Config& c) { c.password_hash = hash; });
  // Returning here leaves the clients' tokens valid, since the old password still applies.
  if (!saved.ok()) {
    WriteSaveFailed(w, saved);
    return;
  }
  // Every client signs in again, and the advertisement tells whether a password is needed.
  deps_.mgr->InvalidateTokens();
  deps_.mgr->Readvertise();
  deps_.log->Info(hash.empty() ? "server password cleared" : "server password updated");
  WriteState(w);
}

void Control::HandleLogs(http::ResponseWriter& w, http::Request& r) {
  uint64_t after = 0;
  // A missing or malformed number counts as 0 instead of failing the request.
  if (!ParseUint64(r.Query().Get("after"), &after)) {
    after = 0;
  }
  std::optional<std::vector<logbuf::Entry>> entries = deps_.log->After(after);
  // Long polling: with wait=1 and nothing new, the request is held for up to logs_wait, 25 seconds
  // by default. With entries at hand it answers at once.
  if (entries->empty() && r.Query().Get("wait") == "1") {
    entries = deps_.log->WaitAfter(r.Context(), after, deps_.logs_wait);
  }
  nlohmann::ordered_json out;
  if (entries) {
    out["entries"] = nlohmann::ordered_json::array();
    for (const auto& e : *entries) {
      out["entries"].push_back(e);
    }
  } else {
    // Null means the wait ended without a result; an empty list is still sent as [].
    out["entries"] = nullptr;
  }
  http::WriteJSON(w, 200, out);
}

void Control::HandleClearLogs(http::ResponseWriter& w, http::Request&) {
  deps_.log->Clear();
  // The doubled braces matter: a list of pairs whose first part is a string becomes a JSON object,
  // while a single pair of braces would give an array.
  http::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void Control::HandleClearCache(http::ResponseWriter& w, http::Request&) {
  if (deps_.eng == nullptr) {
    WriteControlError(w, 500, "cacheClearFailed", "the media engine is not running");
    return;
  }
  auto freed = deps_.eng->ClearCache();
  if (!freed) {
    WriteControlError(w, 500, "cacheClearFailed", freed.error().Message());
    return;
  }
  deps_.log->Info("cache cleared");
  http::WriteJSON(w, 200, nlohmann::ordered_json{{"freedBytes", *freed}});
}

void Control::HandleUpdateCheck(http::ResponseWriter& w, http::Request&) {
  auto info = deps_.check_update(deps_.version);
  if (!info) {
    WriteControlError(w, 502, "updateFailed", info.error().Message());
    return;
  }
  nlohmann::ordered_json out;
  out["current"] = info->current;
  out["latest"] = info->latest;
  out["available"] = info->available;
  http::WriteJSON(w, 200, out);
}

void Control::HandleUpdateApply(http::ResponseWriter& w, http::Request&) {
  // Checked before anything is downloaded or replaced, because the store installs updates for this
  // flavour.
  if (Flavor() == "store") {
    WriteControlError(w, 400, "storeManaged", "this build updates through the Microsoft Store");
    return;
  }
  deps_.log->Info("updating server binary (user requested)");
  if (base::Error err = deps_.apply_update(); !err.ok()) {
    WriteControlError(w, 502, "updateApplyFailed", err.Message());
    return;
  }
  // The answer is written before the restart is scheduled, as the process may be gone soon after.
  // The update itself has finished by then; its failure takes the branch above.
  http::WriteJSON(w, 200, nlohmann::ordered_json{{"restarting", true}});
  RestartProcess();
}

void Control::HandleRestart(http::ResponseWriter& w, http::Request&) {
  deps_.log->Info("restarting (user requested)");
  http::WriteJSON(w, 200, nlohmann::ordered_json{{"restarting", true}});
  RestartProcess();
}

// The exchange returns the old value in one atomic step, so of two simultaneous requests only one
// sees false and goes on. The other has already been told "restarting" and simply returns.
void Control::RestartProcess() {
  // One relaunch at a time: a second request while one is on its way would start a second
  // copy that finds the ports taken.
  if (restarting_.exchange(true)) {
    return;
  }
  // Guards the list against the destructor's swap. The thread of a failed attempt stays in the
  // list until the destructor joins it.
  std::lock_guard lock(restart_mu_);
  restarts_.emplace_back([this] {
    // Long enough for the answer to reach the client before the process goes.
    std::this_thread::sleep_for(deps_.restart_delay);
    if (base::Error err = deps_.relaunch(); !err.ok()) {
      deps_.log->ErrorCause("relaunch failed; still running the previous binary", err);
      // Lets a later request try again after a failed relaunch. After a successful one the flag
      // stays set, even if a replaced exit_process returns.
      restarting_.store(false);
      return;
    }
    deps_.exit_process();
  });
}

}  // namespace lumadora::server
