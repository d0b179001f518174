/*
 * Builds the one handler that serves the media API and answers ping, sign-in, share listing and
 * PIN unlock itself. A request passes through nested stages: Observe gives it an id and logs one
 * line when it ends, Auth checks the client token, and ShareAccess checks the folder's PIN grant
 * and leaves the folder in the request context for RequestShare. HandleLogin issues the tokens
 * Auth checks and HandleUnlockShare the grants ShareAccess checks, so a client signs in before it
 * unlocks a folder. All requests share one MediaAPI, and settings are read from its store on each
 * request, so a change applies from the next one.
 */
#include "server/media_api.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/numbers.h"
#include "base/path.h"
#include "base/text.h"
#include "http/json.h"
#include "http/router.h"
#include "media/kinds.h"
#include "netx/netx.h"
#include "server/hls.h"
#include "server/listing.h"
#include "server/search.h"
#include "server/stream.h"
#include "server/thumbs.h"
#include "trace/trace.h"

namespace lumadora::server {
namespace {

using Clock = std::chrono::steady_clock;

// ShareAccess stores the folder under this key and RequestShare reads it back; both must use this
// same object.
const base::ContextKey<config::Folder> kShareKey;

// Request bodies are small JSON objects; anything larger is refused unread.
constexpr uint64_t kLoginBodyLimit = uint64_t{64} * 1024;
constexpr uint64_t kUnlockBodyLimit = 1024;

// Goes through whole microseconds so that the fraction survives: 12345 us gives 12.345, where a
// cast to milliseconds would give 12.
double Millis(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<double>(us) / 1000.0;
}

// Decodes a body that must be a JSON object (or null) whose `key`, when present and not null,
// is a string. Returns false for anything else.
bool DecodeStringField(const std::string& body, const char* key, std::string* out) {
  // With exceptions off, malformed text comes back as a discarded value, so a client's bad body
  // ends in a 400 and not in an exception leaving the handler.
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
  // An absent or null member succeeds and leaves `out` as the caller set it. The callers pass an
  // empty string, so a body of {} is treated as an empty password or PIN, not as a malformed
  // request.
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
bool Contains(const std::string& x, const std::string& y) {
  return base::IsWithin(base::LowerUnicode(x), base::LowerUnicode(y));
}

// Gives the absolute path with links and ".." resolved, or nothing when realpath fails, as it does
// for a path that does not exist.
std::optional<std::string> ResolveLinks(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    return std::nullopt;
  }
  return std::string(buf);
}

}  // namespace

// ---- JSON answers ----

void WriteErr(http::ResponseWriter& w, int status, const std::string& message) {
  http::WriteJSON(w, status, nlohmann::json{{"error", message}});
}

// Adds a fixed word to the error text, so that a client can tell cases of one status apart without
// reading the message: a 403 may be "sharePINRequired" or "sharePINIncorrect".
void WriteControlError(http::ResponseWriter& w, int status, const std::string& code,
                       const std::string& message) {
  http::WriteJSON(w, status, nlohmann::json{{"code", code}, {"error", message}});
}

// ---- log notes ----

void NoteMedia(const http::Request& r, const std::string& path, const std::string& extra) {
  trace::Note(r.Context(), "media=" + trace::Opaque("media", path));
  if (!extra.empty()) {
    trace::Note(r.Context(), extra);
  }
}

// Makes text from outside fit for one field of a log line: no spaces, brackets or line breaks get
// through. Lower-casing comes first, so capitals are kept as small letters: "AAC Main/5.1" becomes
// "aac_main_5_1".
std::string SafeLogToken(std::string_view text) {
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
    // Exactly one byte is added per character, whatever its length in the input, so the result
    // never exceeds 96 bytes. The cast loses nothing because kept characters are all ASCII.
    out += keep ? static_cast<char>(cp) : '_';
    i += d.size;
  }
  return out;
}

// The order of the tests matters: a client that goes away often causes a write error too, and the
// request then counts as cancelled, not as failed.
std::string ResponseResult(const base::Context& ctx, const base::Error& write_err) {
  if (ctx.Done()) {
    return "client_cancelled";
  }
  if (!write_err.ok()) {
    int e = write_err.Errno();
    if (e == EPIPE || e == ECONNRESET) {
      return "client_disconnected";
    }
    return "failed";
  }
  return "complete";
}

// ---- StatusWriter ----

void StatusWriter::WriteHeader(int code) {
  // Zero means that no status has been sent. Only the first code goes out and is logged; later
  // calls are dropped.
  if (status_ != 0) {
    return;
  }
  status_ = code;
  w_.WriteHeader(code);
}

// Runs before body bytes go out, from Write and SendFile. A handler that set no status gets 200
// here, and the delay since the request began is kept from the first call only. An answer without
// a body never gets here, so its logged first-byte time stays 0.
void StatusWriter::MarkResponseStart() {
  if (status_ == 0) {
    WriteHeader(200);
  }
  if (write_started_ == Clock::duration::zero()) {
    write_started_ = Clock::now() - started_;
  }
}

// Keeps the first error, since that one names the cause; writes after a broken connection tend to
// fail as a consequence.
void StatusWriter::CaptureWriteError(const base::Error& err) {
  if (!err.ok() && write_err_.ok()) {
    write_err_ = err;
  }
}

base::Result<size_t> StatusWriter::Write(std::string_view data) {
  MarkResponseStart();
  auto n = w_.Write(data);
  if (n) {
    bytes_sent_ += static_cast<int64_t>(*n);
  } else {
    CaptureWriteError(n.error());
  }
  return n;
}

base::Result<uint64_t> StatusWriter::SendFile(int fd, uint64_t offset, uint64_t length) {
  MarkResponseStart();
  // Taken before the send so that a failed one can still be counted: with 1000 bytes written
  // before and 5000 after, 4000 are added to the total.
  const uint64_t before = w_.Written();
  auto n = w_.SendFile(fd, offset, length);
  if (n) {
    bytes_sent_ += static_cast<int64_t>(*n);
  } else {
    // A send cut short still delivered part of the file; count what went out.
    bytes_sent_ += static_cast<int64_t>(w_.Written() - before);
    CaptureWriteError(n.error());
  }
  return n;
}

base::Error StatusWriter::Flush() {
  base::Error err = w_.Flush();
  CaptureWriteError(err);
  return err;
}

// ---- stages ----

http::Handler Observe(std::shared_ptr<MediaAPI> api, std::string operation, http::Handler next) {
  return [api, operation = std::move(operation), next = std::move(next)](http::ResponseWriter& w,
                                                                         http::Request& r) {
    const std::string id = trace::NewRequestID();
    // The notes must be in the context before the handler runs: NoteMedia adds to them during the
    // request, and they are read back for the log line below.
    r.SetContext(trace::WithNotes(trace::WithRequestID(r.Context(), id)));
    const auto started = Clock::now();
    StatusWriter sw(w, started);
    next(sw, r);

    int status = sw.Status();
    // No status was written, as when HandleLogin returns because the client left while waiting.
    // Such a request is logged as 499 if its context has ended and as 200 otherwise; nothing is
    // sent here.
    if (status == 0) {
      status = r.Context().Done() ? 499 : 200;
    }
    std::string line = base::Format(
        "media request [request=%s operation=%s status=%d result=%s bytes_sent=%d "
        "first_byte_ms=%.1f duration_ms=%.1f",
        id, operation, status, ResponseResult(r.Context(), sw.WriteErr()), sw.BytesSent(),
        Millis(sw.WriteStarted()), Millis(Clock::now() - started));
    std::string notes = trace::Notes(r.Context());
    if (!notes.empty()) {
      line += " " + notes;
    }
    line += "]";
    api->log->Info(line);
  };
}

http::Handler Auth(std::shared_ptr<MediaAPI> api, http::Handler next) {
  return [api, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Without a password every request passes, whatever token it carries.
    if (!api->cfg->Current()->password_hash.empty()) {
      std::string header = r.Header().Get("Authorization");
      std::string token;
      // A Bearer header decides alone: the "token" query parameter is looked at only when the
      // header is absent or of another kind, not when its token is refused.
      if (header.rfind("Bearer ", 0) == 0) {
        token = header.substr(7);
      } else {
        token = r.Query().Get("token");
      }
      if (!api->tokens->valid(token)) {
        WriteErr(w, 401, "invalid or expired token");
        return;
      }
    }
    // Reached only by admitted requests, so a refused client does not touch the keeper.
    power::Touch(api->keep);
    next(w, r);
  };
}

http::Handler ShareAccess(std::shared_ptr<MediaAPI> api, http::Handler next) {
  return [api, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // An unknown or missing share id yields an empty folder, which has no PIN and so passes this
    // stage; the handler then finds a folder without an id in RequestShare.
    config::Folder folder = ShareFolder(*api, r.Query().Get("share"));
    if (!folder.pin_hash.empty()) {
      // Set before the token is checked, so the 403 carries it as well as the content.
      // SetShareCacheControl leaves it in place for PIN folders.
      w.Header().Set("Cache-Control", "no-store");
      std::string token = r.Header().Get("X-Lumadora-Share-Token");
      if (token.empty()) {
        token = r.Query().Get("shareToken");
      }
      if (!api->tokens->PermitsShare(token, folder)) {
        WriteControlError(w, 403, "sharePINRequired", "This folder requires a PIN.");
        return;
      }
    }
    // The handler works with the very record whose PIN was checked, even if the settings change
    // while the request runs.
    r.SetContext(base::Context::WithValue(r.Context(), kShareKey,
                                          std::make_shared<config::Folder>(std::move(folder))));
    next(w, r);
  };
}

// Gives an empty folder on routes that have no ShareAccess stage.
config::Folder RequestShare(const http::Request& r) {
  auto f = r.Context().Value(kShareKey);
  return f ? *f : config::Folder{};
}

// Handlers set their caching through this function and not on the header directly; otherwise they
// would overwrite the "no-store" that ShareAccess set for a PIN folder.
void SetShareCacheControl(http::ResponseWriter& w, const http::Request& r,
                          const std::string& value) {
  if (!RequestShare(r).pin_hash.empty()) {
    return;
  }
  w.Header().Set("Cache-Control", value);
}

config::Folder ShareFolder(const MediaAPI& api, const std::string& id) {
  const auto cfg = api.cfg->Current();
  if (cfg->folders) {
    for (const auto& f : *cfg->folders) {
      if (f.id == id) {
        return f;
      }
    }
  }
  return {};
}

// True when either folder is, or lies inside, the other. The names are compared first, which needs
// no disk and works for folders that do not exist; then the resolved paths, which catches a link
// such as /srv/films pointing into /mnt/media when /mnt/media is the other folder. If either path
// cannot be resolved, the comparison of names stands alone.
bool SharePathsOverlap(const std::string& a, const std::string& b) {
  if (Contains(a, b) || Contains(b, a)) {
    return true;
  }
  auto ra = ResolveLinks(a);
  auto rb = ResolveLinks(b);
  if (!ra || !rb) {
    return false;
  }
  return Contains(*ra, *rb) || Contains(*rb, *ra);
}

// ---- sign-in and share handlers ----

void HandlePing(MediaAPI& api, http::ResponseWriter& w, http::Request&) {
  auto cfg = api.cfg->Current();
  std::vector<std::string> wol = api.wol_macs ? api.wol_macs() : netx::WOLMACs();
  std::shared_ptr<const MediaAPI::PingAnswer> answer;
  {
    // The lock covers only the copying of the pointer. The body is built and written outside it,
    // and a request still sending an older answer keeps that answer alive through its own pointer.
    // Two requests may build the same body at once; the later one is simply kept.
    std::lock_guard lock(api.ping_mu);
    answer = api.last_ping;
  }
  // The settings record is replaced whole on every change, so the same record means the
  // same settings.
  if (!answer || answer->cfg != cfg || answer->wol != wol) {
    // nlohmann::json keeps its keys in byte order, as the answer wants.
    std::string body =
        http::EncodeJSON(nlohmann::json{{"app", "lumadora"},
                                        {"auth", !cfg->password_hash.empty()},
                                        {"capabilities", {"mediaSearch", "sharePIN"}},
                                        {"id", cfg->server_id},
                                        {"name", cfg->server_name},
                                        {"version", api.version},
                                        {"wol", wol}});
    body.push_back('\n');
    answer = std::make_shared<const MediaAPI::PingAnswer>(
        MediaAPI::PingAnswer{std::move(cfg), std::move(wol), std::move(body)});
    std::lock_guard lock(api.ping_mu);
    api.last_ping = answer;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(answer->body);
}

// Compares a secret with a bcrypt hash inside the shared gate, which bounds this costly work. An
// empty result means that no comparison was made because the client left while waiting; callers
// must treat it as neither a match nor a mismatch.
std::optional<bool> MatchSecret(MediaAPI& api, const base::Context& ctx, const std::string& hash,
                                std::string_view secret) {
  return api.bcrypt_gate->Run(ctx, [&] {
    return api.bcrypt_matches ? api.bcrypt_matches(hash, secret) : BcryptMatches(hash, secret);
  });
}

std::string ClientAddress(std::string_view remote_addr) {
  std::string_view host = remote_addr;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos &&
                                            host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // inet_ntop writes an IPv4-mapped address as "::ffff:a.b.c.d".
  constexpr std::string_view kMapped = "::ffff:";
  if (host.starts_with(kMapped) && host.find('.') != std::string_view::npos) {
    host.remove_prefix(kMapped.size());
  }
  return std::string(host);
}

void HandleLogin(MediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  auto body = r.ReadBody(kLoginBodyLimit);
  std::string password;
  if (!body || !DecodeStringField(*body, "password", &password)) {
    WriteErr(w, 400, "invalid request body");
    return;
  }
  const config::Config cfg = api.cfg->Get();
  // Without a password the body must still decode, but any password in it is accepted and a token
  // is issued.
  if (!cfg.password_hash.empty()) {
    // Counted before the comparison, so that many connections at once from one address get
    // no more guesses than one connection after another.
    const std::string client = ClientAddress(r.RemoteAddr());
    if (!api.tokens->AllowLoginAttempt(client)) {
      w.Header().Set("Retry-After", "60");
      WriteControlError(w, 429, "loginThrottled",
                        "Too many sign-in attempts. Try again in a minute.");
      return;
    }
    const std::optional<bool> matched = MatchSecret(api, r.Context(), cfg.password_hash, password);
    if (!matched) {
      return;  // the client left while waiting for a comparison
    }
    if (!*matched) {
      // Slows guessing; spent on this request's own thread, outside every lock and the gate.
      if (api.login_delay) {
        api.login_delay(r.Context());
      } else {
        r.Context().WaitFor(std::chrono::seconds(1));
      }
      api.log->Warn("client login failed");
      WriteErr(w, 403, "wrong password");
      return;
    }
    // A correct password clears the count, so earlier typing errors do not add up towards the
    // limit for this address.
    api.tokens->ResetLoginAttempts(client);
  }
  api.log->Info("client logged in");
  http::WriteJSON(w, 200, nlohmann::json{{"token", api.tokens->Issue()}});
}

void HandleShares(MediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  const bool with_pin = r.Query().Get("sharePIN") == "1";
  const config::Config cfg = api.cfg->Get();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (cfg.folders) {
    for (const auto& f : *cfg.folders) {
      const bool pin = !f.pin_hash.empty();
      // PIN folders are listed only for clients that send sharePIN=1; others get a list without
      // them, not an entry they could not open.
      if (pin && !with_pin) {
        continue;
      }
      nlohmann::ordered_json s = nlohmann::ordered_json::object();
      s["id"] = f.id;
      s["name"] = f.name;
      if (pin) {
        s["pinRequired"] = true;
      }
      list.push_back(std::move(s));
    }
  }
  http::WriteJSON(w, 200, list);
}

void HandleUnlockShare(MediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  const std::string id = r.PathValue("id");
  config::Folder folder = ShareFolder(api, id);
  // ShareFolder answers an empty record for an unknown id. The test for an empty id is needed as
  // well, because an empty requested id would equal that record's.
  if (folder.id.empty() || folder.id != id) {
    WriteErr(w, 404, "unknown share");
    return;
  }
  // A folder without a PIN needs no grant, so the answer is an empty token, given before the body
  // is read or an attempt counted.
  if (folder.pin_hash.empty()) {
    http::WriteJSON(w, 200, nlohmann::json{{"token", ""}});
    return;
  }
  auto body = r.ReadBody(kUnlockBodyLimit);
  std::string pin;
  if (!body || !DecodeStringField(*body, "pin", &pin)) {
    WriteErr(w, 400, "invalid request body");
    return;
  }
  // Attempts are counted per folder, not per client address as for sign-in, and before the PIN's
  // form is checked, so malformed PINs use them up too.
  if (!api.tokens->AllowSharePINAttempt(folder.id)) {
    w.Header().Set("Retry-After", "60");
    WriteControlError(w, 429, "sharePINThrottled", "Too many PIN attempts. Try again in a minute.");
    return;
  }
  // A PIN of the wrong form cannot match, so it skips the bcrypt comparison and gets the same 403
  // as a wrong one.
  if (ValidSharePIN(pin)) {
    const std::optional<bool> matched = MatchSecret(api, r.Context(), folder.pin_hash, pin);
    if (!matched) {
      return;  // the client left while waiting for a comparison
    }
    if (*matched) {
      http::WriteJSON(w, 200, nlohmann::json{{"token", api.tokens->IssueSharePINGrant(folder)}});
      return;
    }
  }
  WriteControlError(w, 403, "sharePINIncorrect", "Incorrect folder PIN.");
}

std::optional<int> ParseQueryInt(std::string_view s) {
  int64_t v = 0;
  // Parsed as 64 bits and then checked, so that 3000000000 is refused and not wrapped to a
  // negative int.
  if (!base::ParseInt64(s, &v) || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(v);
}

std::optional<double> ParseQueryNumber(std::string_view s) {
  // std::from_chars does not accept a leading plus sign, so "+1.5" is read as "1.5".
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, which refuses "12abc", and the result must be finite, because
  // from_chars also reads "inf" and "nan".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// ---- routes ----

http::Handler NewMediaHandler(std::shared_ptr<MediaAPI> api) {
  auto router = std::make_shared<http::Router>();
  using Fn = void (*)(MediaAPI&, http::ResponseWriter&, http::Request&);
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
  // In this table every route with a share stage also has the sign-in stage. The touch and release
  // routes name a session and not a share, so their handlers check the folder's access themselves.
  const Route routes[] = {
      {"GET /lm/ping", "ping", false, false, HandlePing},
      {"POST /lm/login", "login", false, false, HandleLogin},
      {"GET /lm/shares", "shares", true, false, HandleShares},
      {"POST /lm/shares/{id}/unlock", "share-unlock", true, false, HandleUnlockShare},
      {"GET /lm/list", "list", true, true, HandleList},
      {"GET /lm/search", "search", true, true, HandleSearch},
      {"GET /lm/meta", "metadata", true, true, HandleMeta},
      {"GET /lm/stream", "stream", true, true, HandleStream},
      {"GET /lm/thumb", "thumbnail", true, true, HandleThumb},
      {"GET /lm/subtitle/index", "subtitle-index", true, true, HandleSubtitleIndex},
      {"GET /lm/subtitle/frame", "subtitle-frame", true, true, HandleSubtitleFrame},
      {"GET /lm/hls/start", "hls-start", true, true, HandleHLSStart},
      {"POST /lm/hls/{id}/touch", "hls-touch", true, false, HandleHLSTouch},
      {"DELETE /lm/hls/{id}", "hls-release", true, false, HandleHLSRelease},
      // The random session id and the session's folder access protect the files.
      {"GET /lm/hls/{id}/{file}", "hls-file", false, false, HandleHLSFile},
  };
  for (const Route& route : routes) {
    // Wrapped from the inside out, so a request meets Observe, then Auth, then ShareAccess, then
    // the handler. With Observe outermost, refusals by the other stages are logged too; with Auth
    // before ShareAccess, a client that is not signed in learns nothing about a folder's PIN.
    http::Handler h = bind(route.handler);
    if (route.share) {
      h = ShareAccess(api, std::move(h));
    }
    if (route.signin) {
      h = Auth(api, std::move(h));
    }
    h = Observe(api, route.operation, std::move(h));
    base::Error err = router->Handle(route.pattern, std::move(h));
    if (!err.ok()) {
      // The table above is fixed; a bad pattern is a programming error caught by the tests.
      api->log->ErrorCause("media route could not be registered", err);
    }
  }
  // The returned handler owns the router, and the router's handlers own the MediaAPI, so both live
  // as long as the handler does.
  return [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); };
}

}  // namespace lumadora::server
