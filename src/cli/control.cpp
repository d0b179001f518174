#include "cli/control.h"

#include "base/format.h"
#include "http/client.h"
#include "http/json.h"
#include "localization/localization.h"

namespace lumadora::cli {
namespace {

constexpr char kNotRunningType[] = "cli.NotRunning";

// Reads the members of one JSON object into typed fields, remembering the first member of the
// wrong type. A missing or null member leaves the field as it was.
class Reader {
 public:
  Reader(const nlohmann::json& object, std::string where)
      : object_(object), where_(std::move(where)) {
    if (!object_.is_object() && !object_.is_null()) {
      Fail(where_.empty() ? "the answer" : where_, "an object");
    }
  }

  void Bool(const char* key, bool* out) {
    if (const nlohmann::json* v = Find(key); v != nullptr) {
      v->is_boolean() ? void(*out = v->get<bool>()) : Fail(Name(key), "a boolean");
    }
  }
  void String(const char* key, std::string* out) {
    if (const nlohmann::json* v = Find(key); v != nullptr) {
      v->is_string() ? void(*out = v->get<std::string>()) : Fail(Name(key), "a string");
    }
  }
  void Int64(const char* key, int64_t* out) {
    if (const nlohmann::json* v = Find(key); v != nullptr) {
      if (v->is_number_integer() &&
          (!v->is_number_unsigned() || v->get<uint64_t>() <= uint64_t{INT64_MAX})) {
        *out = v->get<int64_t>();
      } else {
        Fail(Name(key), "a whole number");
      }
    }
  }
  void Int(const char* key, int* out) {
    int64_t v = *out;
    Int64(key, &v);
    if (v < INT32_MIN || v > INT32_MAX) {
      Fail(Name(key), "a whole number");
      return;
    }
    *out = static_cast<int>(v);
  }
  void Uint64(const char* key, uint64_t* out) {
    if (const nlohmann::json* v = Find(key); v != nullptr) {
      v->is_number_unsigned() ? void(*out = v->get<uint64_t>())
                              : Fail(Name(key), "a whole number from 0");
    }
  }
  // The member as an array (nullptr when missing or null, or not an array: then failed).
  const nlohmann::json* Array(const char* key) {
    const nlohmann::json* v = Find(key);
    if (v != nullptr && !v->is_array()) {
      Fail(Name(key), "an array");
      return nullptr;
    }
    return v;
  }
  // The member for a nested record (null when missing).
  const nlohmann::json& Member(const char* key) {
    static const nlohmann::json kNull;
    const nlohmann::json* v = Find(key);
    return v != nullptr ? *v : kNull;
  }
  std::string Name(const char* key) const { return where_.empty() ? key : where_ + "." + key; }

  base::Error Take() { return error_; }
  void Absorb(base::Error err) {
    if (error_.ok()) {
      error_ = std::move(err);
    }
  }

 private:
  const nlohmann::json* Find(const char* key) const {
    if (!object_.is_object()) {
      return nullptr;
    }
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) {
      return nullptr;
    }
    return &*it;
  }
  void Fail(const std::string& name, const char* want) {
    Absorb(
        base::Error::New(base::Format("invalid answer from the server: %s is not %s", name, want)));
  }

  const nlohmann::json& object_;
  std::string where_;
  base::Error error_;
};

}  // namespace

base::Error NotRunningError() {
  return base::Error::New(localization::Terminal("lumadora-server is not running"))
      .WithType(kNotRunningType);
}

bool IsNotRunning(const base::Error& err) { return !err.ok() && err.TypeName() == kNotRunningType; }

base::Error ControlClient::Do(const std::string& method, const std::string& path,
                              const nlohmann::json* request, nlohmann::json* result) const {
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
  if (!answer) {
    return NotRunningError();
  }
  const nlohmann::json body =
      nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (answer->status >= 400) {
    if (body.is_object()) {
      auto it = body.find("error");
      if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) {
        return base::Error::New(it->get<std::string>());
      }
    }
    return base::Error::New(base::Format("server returned %d %s", answer->status, answer->reason));
  }
  if (result != nullptr) {
    if (body.is_discarded()) {
      return base::Error::New("invalid answer from the server: not JSON");
    }
    *result = body;
  }
  return {};
}

base::Result<CliState> DecodeState(const nlohmann::json& j) {
  CliState s;
  Reader top(j, "");
  Reader st(top.Member("status"), "status");
  st.Bool("running", &s.status.running);
  st.String("version", &s.status.version);
  st.Int("mediaPort", &s.status.media_port);
  st.Int64("uptimeSec", &s.status.uptime_sec);
  if (const nlohmann::json* ips = st.Array("lanIPs"); ips != nullptr) {
    for (const auto& ip : *ips) {
      if (!ip.is_string()) {
        st.Absorb(
            base::Error::New("invalid answer from the server: status.lanIPs is not a list "
                             "of strings"));
        break;
      }
      s.status.lan_ips.push_back(ip.get<std::string>());
    }
  }
  st.Int64("cacheBytes", &s.status.cache_bytes);
  st.Bool("ffmpeg", &s.status.ffmpeg);
  st.String("flavor", &s.status.flavor);
  top.Absorb(st.Take());

  Reader set(top.Member("settings"), "settings");
  set.String("serverName", &s.settings.server_name);
  set.Int("mediaPort", &s.settings.media_port);
  set.Bool("startAtLogin", &s.settings.start_at_login);
  set.Bool("passwordSet", &s.settings.password_set);
  set.Bool("autoUpdate", &s.settings.auto_update);
  top.Absorb(set.Take());

  if (const nlohmann::json* folders = top.Array("folders"); folders != nullptr) {
    for (const auto& f : *folders) {
      Reader r(f, "folders[]");
      CliFolder folder;
      r.String("id", &folder.id);
      r.String("name", &folder.name);
      r.String("path", &folder.path);
      r.Bool("exists", &folder.exists);
      top.Absorb(r.Take());
      s.folders.push_back(std::move(folder));
    }
  }
  LM_TRY(top.Take());
  return s;
}

base::Result<std::vector<LogEntry>> DecodeLogEntries(const nlohmann::json& j) {
  Reader top(j, "");
  std::vector<LogEntry> entries;
  if (const nlohmann::json* list = top.Array("entries"); list != nullptr) {
    for (const auto& item : *list) {
      Reader r(item, "entries[]");
      LogEntry e;
      r.Uint64("seq", &e.seq);
      r.String("ts", &e.ts);
      r.String("level", &e.level);
      r.String("msg", &e.msg);
      top.Absorb(r.Take());
      entries.push_back(std::move(e));
    }
  }
  LM_TRY(top.Take());
  return entries;
}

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
