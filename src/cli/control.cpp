/*
 * Sends single requests to the server's control API over HTTP and converts between its JSON and
 * the client's own structs. ControlClient::Do returns the parsed body as it came; the caller then
 * hands it to the decoder that fits the request, which checks the types and wraps a mismatch as an
 * invalid answer. The ToJSON overloads go the other way, using the member names the readers
 * expect, and IndentedJSON turns their result into text.
 */
#include "cli/control.h"

#include "base/format.h"
#include "http/client.h"
#include "http/json.h"
#include "http/json_fields.h"
#include "localization/localization.h"

namespace lumadora::cli {
namespace {

// Identifies the error independently of its message, which is localized and so cannot be compared.
constexpr char kNotRunningType[] = "cli.NotRunning";

namespace jf = http::jsonfields;

// A list member whose elements must all be texts.
base::Error ReadStrings(const nlohmann::json& obj, const char* key, std::vector<std::string>* out) {
  // Elements are appended as they are checked, so a wrong one leaves the earlier ones in `out`.
  LM_ASSIGN_OR_RETURN(const nlohmann::json* list, jf::ReadArray(obj, key));
  for (const auto& item : *list) {
    if (!item.is_string()) {
      return jf::WrongType(key, "list of strings");
    }
    out->push_back(item.get<std::string>());
  }
  return {};
}

// Fills `s` step by step and stops at the first member that fails, leaving `s` partly set;
// DecodeState then drops it.
base::Error ReadState(const nlohmann::json& j, CliState* s) {
  if (!j.is_object()) {
    return jf::WrongType("state", "object");
  }
  LM_ASSIGN_OR_RETURN(const nlohmann::json* st, jf::ReadObject(j, "status"));
  LM_TRY(jf::ReadBool(*st, "running", &s->status.running));
  LM_TRY(jf::ReadString(*st, "version", &s->status.version));
  LM_TRY(jf::ReadInt(*st, "mediaPort", &s->status.media_port));
  LM_TRY(jf::ReadInt64(*st, "uptimeSec", &s->status.uptime_sec));
  LM_TRY(ReadStrings(*st, "lanIPs", &s->status.lan_ips));
  LM_TRY(jf::ReadInt64(*st, "cacheBytes", &s->status.cache_bytes));
  LM_TRY(jf::ReadBool(*st, "ffmpeg", &s->status.ffmpeg));
  LM_TRY(jf::ReadString(*st, "flavor", &s->status.flavor));

  LM_ASSIGN_OR_RETURN(const nlohmann::json* set, jf::ReadObject(j, "settings"));
  LM_TRY(jf::ReadString(*set, "serverName", &s->settings.server_name));
  LM_TRY(jf::ReadInt(*set, "mediaPort", &s->settings.media_port));
  LM_TRY(jf::ReadBool(*set, "startAtLogin", &s->settings.start_at_login));
  LM_TRY(jf::ReadBool(*set, "passwordSet", &s->settings.password_set));
  LM_TRY(jf::ReadBool(*set, "autoUpdate", &s->settings.auto_update));

  LM_ASSIGN_OR_RETURN(const nlohmann::json* folders, jf::ReadArray(j, "folders"));
  for (const auto& f : *folders) {
    if (!f.is_object()) {
      return jf::WrongType("folders", "list of objects");
    }
    // Read into a local first, so that a folder with a bad member is not added to the list.
    CliFolder folder;
    LM_TRY(jf::ReadString(f, "id", &folder.id));
    LM_TRY(jf::ReadString(f, "name", &folder.name));
    LM_TRY(jf::ReadString(f, "path", &folder.path));
    LM_TRY(jf::ReadBool(f, "exists", &folder.exists));
    s->folders.push_back(std::move(folder));
  }
  return {};
}

// Appends the entries in the order of the answer; as in ReadState, a failure can leave the earlier
// ones behind.
base::Error ReadLogEntries(const nlohmann::json& j, std::vector<LogEntry>* entries) {
  if (!j.is_object()) {
    return jf::WrongType("logs", "object");
  }
  LM_ASSIGN_OR_RETURN(const nlohmann::json* list, jf::ReadArray(j, "entries"));
  for (const auto& item : *list) {
    if (!item.is_object()) {
      return jf::WrongType("entries", "list of objects");
    }
    LogEntry e;
    LM_TRY(jf::ReadUint64(item, "seq", &e.seq));
    LM_TRY(jf::ReadString(item, "ts", &e.ts));
    LM_TRY(jf::ReadString(item, "level", &e.level));
    LM_TRY(jf::ReadString(item, "msg", &e.msg));
    entries->push_back(std::move(e));
  }
  return {};
}

base::Error InvalidAnswer(base::Error cause) {
  return base::Error::Wrap("invalid answer from the server", std::move(cause));
}

}  // namespace

base::Error NotRunningError() {
  return base::Error::New(localization::Terminal("lumadora-server is not running"))
      .WithType(kNotRunningType);
}

// Tells this failure from others by its type, so an error text sent by the server cannot be
// mistaken for it.
bool IsNotRunning(const base::Error& err) { return !err.ok() && err.TypeName() == kNotRunningType; }

// A null `request` sends no body, and a null `result` means the caller does not need the answer's
// content. `result` is written only on success.
base::Error ControlClient::Do(const std::string& method, const std::string& path,
                              const nlohmann::json* request, nlohmann::json* result) const {
  // Must come before the cast to 16 bits below, which would wrap silently: 65537 would become port
  // 1.
  if (port_ < 1 || port_ > 65535) {
    return base::Error::New(base::Format("invalid control port %d", port_));
  }
  http::ClientRequest req;
  req.method = method;
  req.port = static_cast<uint16_t>(port_);
  req.target = path;
  req.headers.emplace_back("X-Lumadora-UI", "1");
  if (request != nullptr) {
    req.body = http::EncodeJSON(*request);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto answer = http::Fetch(req, kControlTimeout);
  // Whatever the reason the fetch failed, the caller sees the "not running" error; an HTTP error
  // status is handled separately below.
  if (!answer) {
    return NotRunningError();
  }
  // Without exceptions, a body that does not parse, such as an empty one, becomes a discarded
  // value, which is not an object.
  const nlohmann::json body =
      nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  // The server's own text is preferred: a 404 with {"error":"no such folder"} gives "no such
  // folder". A body that is not JSON, or has an absent, empty or non-string "error", falls back to
  // the status code and reason.
  if (answer->status >= 400) {
    if (body.is_object()) {
      auto it = body.find("error");
      if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) {
        return base::Error::New(it->get<std::string>());
      }
    }
    return base::Error::New(base::Format("server returned %d %s", answer->status, answer->reason));
  }
  // A malformed body matters only when the caller wants it, so an empty success answer is fine
  // with a null `result`.
  if (result != nullptr) {
    if (body.is_discarded()) {
      return InvalidAnswer(base::Error::New("not JSON"));
    }
    *result = body;
  }
  return {};
}

base::Result<CliState> DecodeState(const nlohmann::json& j) {
  CliState s;
  if (base::Error err = ReadState(j, &s); !err.ok()) {
    return base::Fail(InvalidAnswer(std::move(err)));
  }
  return s;
}

base::Result<std::vector<LogEntry>> DecodeLogEntries(const nlohmann::json& j) {
  std::vector<LogEntry> entries;
  if (base::Error err = ReadLogEntries(j, &entries); !err.ok()) {
    return base::Fail(InvalidAnswer(std::move(err)));
  }
  return entries;
}

// An answer that is not an object gets the same wrapping as a bad member, so callers see one form
// of error.
base::Result<int64_t> DecodeFreedBytes(const nlohmann::json& j) {
  int64_t freed = 0;
  base::Error err =
      j.is_object() ? jf::ReadInt64(j, "freedBytes", &freed) : jf::WrongType("answer", "object");
  if (!err.ok()) {
    return base::Fail(InvalidAnswer(std::move(err)));
  }
  return freed;
}

// ordered_json keeps insertion order, so the order of these assignments is the order in the
// output; plain nlohmann::json would sort by key.
nlohmann::ordered_json ToJSON(const CliState::Settings& s) {
  nlohmann::ordered_json j;
  j["serverName"] = s.server_name;
  j["mediaPort"] = s.media_port;
  j["startAtLogin"] = s.start_at_login;
  j["passwordSet"] = s.password_set;
  j["autoUpdate"] = s.auto_update;
  return j;
}

nlohmann::ordered_json ToJSON(const std::vector<CliFolder>& folders) {
  // Starting from an explicit array makes an empty folder list come out as [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const CliFolder& f : folders) {
    nlohmann::ordered_json j;
    j["id"] = f.id;
    j["name"] = f.name;
    j["path"] = f.path;
    j["exists"] = f.exists;
    list.push_back(std::move(j));
  }
  return list;
}

// Nests the parts under "status", "settings" and "folders", the layout ReadState reads; a member
// renamed here must be renamed there too.
nlohmann::ordered_json ToJSON(const CliState& s) {
  nlohmann::ordered_json status;
  status["running"] = s.status.running;
  status["version"] = s.status.version;
  status["mediaPort"] = s.status.media_port;
  status["uptimeSec"] = s.status.uptime_sec;
  status["lanIPs"] = s.status.lan_ips;
  status["cacheBytes"] = s.status.cache_bytes;
  status["ffmpeg"] = s.status.ffmpeg;
  status["flavor"] = s.status.flavor;
  nlohmann::ordered_json j;
  j["status"] = std::move(status);
  j["settings"] = ToJSON(s.settings);
  j["folders"] = ToJSON(s.folders);
  return j;
}

nlohmann::ordered_json ToJSON(const LogEntry& e) {
  nlohmann::ordered_json j;
  j["seq"] = e.seq;
  j["ts"] = e.ts;
  j["level"] = e.level;
  j["msg"] = e.msg;
  return j;
}

std::string IndentedJSON(const nlohmann::ordered_json& value) {
  return http::EncodeJSON(value, 2) + "\n";
}

}  // namespace lumadora::cli
