#include "server/media_api.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "http/json.h"
#include "http/router.h"
#include "media/kinds.h"
#include "netx/netx.h"
#include "server/listing.h"
#include "server/search.h"
#include "server/stream.h"
#include "trace/trace.h"

namespace lumadora::server {
namespace {

using Clock = std::chrono::steady_clock;

const base::ContextKey<config::Folder> kShareKey;

// Request bodies are small JSON objects; anything larger is refused unread.
constexpr uint64_t kLoginBodyLimit = 64 * 1024;
constexpr uint64_t kUnlockBodyLimit = 1024;

double millis(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<double>(us) / 1000.0;
}

// Decodes a body that must be a JSON object (or null) whose `key`, when present and not null,
// is a string. Returns false for anything else.
bool decodeStringField(const std::string& body, const char* key, std::string* out) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return false;
  }
  if (j.is_null()) {
    return true;
  }
  if (!j.is_object()) {
    return false;
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return true;
  }
  if (!it->is_string()) {
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

// True when x contains y, letter case ignored.
bool contains(const std::string& x, const std::string& y) {
  return base::IsWithin(base::LowerUnicode(x), base::LowerUnicode(y));
}

std::optional<std::string> resolveLinks(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    return std::nullopt;
  }
  return std::string(buf);
}

}  // namespace

// ---- JSON answers ----

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  http::WriteJSON(w, status, value);
}

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  http::WriteJSON(w, status, value);
}

void writeErr(http::ResponseWriter& w, int status, const std::string& message) {
  writeJSON(w, status, nlohmann::json{{"error", message}});
}

void writeControlError(http::ResponseWriter& w, int status, const std::string& code,
                       const std::string& message) {
  writeJSON(w, status, nlohmann::json{{"code", code}, {"error", message}});
}

// ---- log notes ----

void noteMedia(const http::Request& r, const std::string& path, const std::string& extra) {
  trace::Note(r.Context(), "media=" + trace::Opaque("media", path));
  if (!extra.empty()) {
    trace::Note(r.Context(), extra);
  }
}

std::string safeLogToken(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) {
    return "unknown";
  }
  const std::string s = base::LowerUnicode(trimmed);
  std::string out;
  // A broken byte counts as one character.
  for (size_t i = 0; i < s.size() && out.size() < 96;) {
    base::DecodedRune d = base::DecodeRune(std::string_view(s).substr(i));
    const int32_t cp = d.rune;
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == ',' || cp == '_' ||
                cp == '-' || cp == '+';
    out += keep ? static_cast<char>(cp) : '_';
    i += d.size;
  }
  return out;
}

std::string responseResult(const base::Context& ctx, const base::Error& writeErr) {
  if (ctx.Done()) {
    return "client_cancelled";
  }
  if (writeErr) {
    int e = writeErr.Errno();
    if (e == EPIPE || e == ECONNRESET) {
      return "client_disconnected";
    }
    return "failed";
  }
  return "complete";
}

// ---- statusWriter ----

void statusWriter::WriteHeader(int code) {
  if (status_ != 0) {
    return;
  }
  status_ = code;
  w_.WriteHeader(code);
}

void statusWriter::markResponseStart() {
  if (status_ == 0) {
    WriteHeader(200);
  }
  if (writeStarted_ == Clock::duration::zero()) {
    writeStarted_ = Clock::now() - started_;
  }
}

void statusWriter::captureWriteError(const base::Error& err) {
  if (err && !writeErr_) {
    writeErr_ = err;
  }
}

base::Result<size_t> statusWriter::Write(std::string_view data) {
  markResponseStart();
  auto n = w_.Write(data);
  if (n) {
    bytesSent_ += static_cast<int64_t>(*n);
  } else {
    captureWriteError(n.error());
  }
  return n;
}

base::Result<uint64_t> statusWriter::SendFile(int fd, uint64_t offset, uint64_t length) {
  markResponseStart();
  const uint64_t before = w_.Written();
  auto n = w_.SendFile(fd, offset, length);
  if (n) {
    bytesSent_ += static_cast<int64_t>(*n);
  } else {
    // A send cut short still delivered part of the file; count what went out.
    bytesSent_ += static_cast<int64_t>(w_.Written() - before);
    captureWriteError(n.error());
  }
  return n;
}

base::Error statusWriter::Flush() {
  base::Error err = w_.Flush();
  captureWriteError(err);
  return err;
}

// ---- stages ----

http::Handler observe(std::shared_ptr<mediaAPI> api, std::string operation, http::Handler next) {
  return [api, operation = std::move(operation), next = std::move(next)](http::ResponseWriter& w,
                                                                         http::Request& r) {
    const std::string id = trace::NewRequestID();
    r.SetContext(trace::WithNotes(trace::WithRequestID(r.Context(), id)));
    const auto started = Clock::now();
    statusWriter sw(w, started);
    next(sw, r);

    int status = sw.status();
    if (status == 0) {
      status = r.Context().Done() ? 499 : 200;
    }
    std::string line = base::Format(
        "media request [request=%s operation=%s status=%d result=%s bytes_sent=%d "
        "first_byte_ms=%.1f duration_ms=%.1f",
        id, operation, status, responseResult(r.Context(), sw.writeErr()), sw.bytesSent(),
        millis(sw.writeStarted()), millis(Clock::now() - started));
    std::string notes = trace::Notes(r.Context());
    if (!notes.empty()) {
      line += " " + notes;
    }
    line += "]";
    api->log->Info(line);
  };
}

http::Handler auth(std::shared_ptr<mediaAPI> api, http::Handler next) {
  return [api, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!api->cfg->Current()->PasswordHash.empty()) {
      std::string header = r.Header().Get("Authorization");
      std::string token;
      if (header.rfind("Bearer ", 0) == 0) {
        token = header.substr(7);
      } else {
        token = r.Query().Get("token");
      }
      if (!api->tokens->valid(token)) {
        writeErr(w, 401, "invalid or expired token");
        return;
      }
    }
    power::Touch(api->keep);
    next(w, r);
  };
}

http::Handler shareAccess(std::shared_ptr<mediaAPI> api, http::Handler next) {
  return [api, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    config::Folder folder = shareFolder(*api, r.Query().Get("share"));
    if (!folder.PINHash.empty()) {
      w.Header().Set("Cache-Control", "no-store");
      std::string token = r.Header().Get("X-Lumadora-Share-Token");
      if (token.empty()) {
        token = r.Query().Get("shareToken");
      }
      if (!api->tokens->permitsShare(token, folder)) {
        writeControlError(w, 403, "sharePINRequired", "This folder requires a PIN.");
        return;
      }
    }
    r.SetContext(base::Context::WithValue(r.Context(), kShareKey,
                                          std::make_shared<config::Folder>(std::move(folder))));
    next(w, r);
  };
}

config::Folder requestShare(const http::Request& r) {
  auto f = r.Context().Value(kShareKey);
  return f ? *f : config::Folder{};
}

void setShareCacheControl(http::ResponseWriter& w, const http::Request& r,
                          const std::string& value) {
  if (!requestShare(r).PINHash.empty()) {
    return;
  }
  w.Header().Set("Cache-Control", value);
}

config::Folder shareFolder(const mediaAPI& api, const std::string& id) {
  const auto cfg = api.cfg->Current();
  if (cfg->Folders) {
    for (const auto& f : *cfg->Folders) {
      if (f.ID == id) {
        return f;
      }
    }
  }
  return {};
}

bool sharePathsOverlap(const std::string& a, const std::string& b) {
  if (contains(a, b) || contains(b, a)) {
    return true;
  }
  auto ra = resolveLinks(a);
  auto rb = resolveLinks(b);
  if (!ra || !rb) {
    return false;
  }
  return contains(*ra, *rb) || contains(*rb, *ra);
}

// ---- sign-in and share handlers ----

void handlePing(mediaAPI& api, http::ResponseWriter& w, http::Request&) {
  auto cfg = api.cfg->Current();
  std::vector<std::string> wol = api.wolMACs ? api.wolMACs() : netx::WOLMACs();
  std::shared_ptr<const mediaAPI::pingAnswer> answer;
  {
    std::lock_guard lock(api.pingMu);
    answer = api.lastPing;
  }
  // The settings record is replaced whole on every change, so the same record means the
  // same settings.
  if (!answer || answer->cfg != cfg || answer->wol != wol) {
    // nlohmann::json keeps its keys in byte order, as the answer wants.
    std::string body = http::EncodeJSON(nlohmann::json{{"app", "lumadora"},
                                                       {"auth", !cfg->PasswordHash.empty()},
                                                       {"capabilities", {"mediaSearch", "sharePIN"}},
                                                       {"id", cfg->ServerID},
                                                       {"name", cfg->ServerName},
                                                       {"version", api.version},
                                                       {"wol", wol}});
    body.push_back('\n');
    answer = std::make_shared<const mediaAPI::pingAnswer>(
        mediaAPI::pingAnswer{std::move(cfg), std::move(wol), std::move(body)});
    std::lock_guard lock(api.pingMu);
    api.lastPing = answer;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(answer->body);
}

void handleLogin(mediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  auto body = r.ReadBody(kLoginBodyLimit);
  std::string password;
  if (!body || !decodeStringField(*body, "password", &password)) {
    writeErr(w, 400, "invalid request body");
    return;
  }
  const config::Config cfg = api.cfg->Get();
  if (!cfg.PasswordHash.empty() && !bcryptMatches(cfg.PasswordHash, password)) {
    // Slows guessing; spent on this request's own thread, outside every lock.
    if (api.loginDelay) {
      api.loginDelay(r.Context());
    } else {
      r.Context().WaitFor(std::chrono::seconds(1));
    }
    api.log->Warn("client login failed");
    writeErr(w, 403, "wrong password");
    return;
  }
  api.log->Info("client logged in");
  writeJSON(w, 200, nlohmann::json{{"token", api.tokens->issue()}});
}

void handleShares(mediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  const bool with_pin = r.Query().Get("sharePIN") == "1";
  const config::Config cfg = api.cfg->Get();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (cfg.Folders) {
    for (const auto& f : *cfg.Folders) {
      const bool pin = !f.PINHash.empty();
      if (pin && !with_pin) {
        continue;
      }
      nlohmann::ordered_json s = nlohmann::ordered_json::object();
      s["id"] = f.ID;
      s["name"] = f.Name;
      if (pin) {
        s["pinRequired"] = true;
      }
      list.push_back(std::move(s));
    }
  }
  writeJSON(w, 200, list);
}

void handleUnlockShare(mediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  const std::string id = r.PathValue("id");
  config::Folder folder = shareFolder(api, id);
  if (folder.ID.empty() || folder.ID != id) {
    writeErr(w, 404, "unknown share");
    return;
  }
  if (folder.PINHash.empty()) {
    writeJSON(w, 200, nlohmann::json{{"token", ""}});
    return;
  }
  auto body = r.ReadBody(kUnlockBodyLimit);
  std::string pin;
  if (!body || !decodeStringField(*body, "pin", &pin)) {
    writeErr(w, 400, "invalid request body");
    return;
  }
  if (!api.tokens->allowSharePINAttempt(folder.ID)) {
    w.Header().Set("Retry-After", "60");
    writeControlError(w, 429, "sharePINThrottled", "Too many PIN attempts. Try again in a minute.");
    return;
  }
  if (validSharePIN(pin) && bcryptMatches(folder.PINHash, pin)) {
    writeJSON(w, 200, nlohmann::json{{"token", api.tokens->issueSharePINGrant(folder)}});
    return;
  }
  writeControlError(w, 403, "sharePINIncorrect", "Incorrect folder PIN.");
}

// ---- routes ----

http::Handler newMediaHandler(std::shared_ptr<mediaAPI> api) {
  auto router = std::make_shared<http::Router>();
  using Fn = void (*)(mediaAPI&, http::ResponseWriter&, http::Request&);
  auto bind = [api](Fn fn) -> http::Handler {
    return [api, fn](http::ResponseWriter& w, http::Request& r) { fn(*api, w, r); };
  };
  struct Route {
    const char* pattern;
    const char* operation;
    bool signin;
    bool share;
    Fn handler;
  };
  // The browsing, streaming, thumbnail and HLS routes join this table as their handlers land.
  const Route routes[] = {
      {"GET /lm/ping", "ping", false, false, handlePing},
      {"POST /lm/login", "login", false, false, handleLogin},
      {"GET /lm/shares", "shares", true, false, handleShares},
      {"POST /lm/shares/{id}/unlock", "share-unlock", true, false, handleUnlockShare},
      {"GET /lm/list", "list", true, true, handleList},
      {"GET /lm/search", "search", true, true, handleSearch},
      {"GET /lm/meta", "metadata", true, true, handleMeta},
      {"GET /lm/stream", "stream", true, true, handleStream},
  };
  for (const Route& route : routes) {
    http::Handler h = bind(route.handler);
    if (route.share) {
      h = shareAccess(api, std::move(h));
    }
    if (route.signin) {
      h = auth(api, std::move(h));
    }
    h = observe(api, route.operation, std::move(h));
    base::Error err = router->Handle(route.pattern, std::move(h));
    if (err) {
      // The table above is fixed; a bad pattern is a programming error caught by the tests.
      api->log->ErrorCause("media route could not be registered", err);
    }
  }
  return [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); };
}

}  // namespace lumadora::server
