#pragma once

// The client's side of the running server's loopback control API: one request per call, the
// answer decoded into the client's own records, and the records written back as JSON.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumadora::cli {

// The error every call returns when no answer came (nothing listens, the time ran out, the
// connection broke): its text is the catalog's "lumadora-server is not running".
base::Error NotRunningError();
bool IsNotRunning(const base::Error& err);

// How long one request may take, connection to last byte.
inline constexpr std::chrono::seconds kControlTimeout{10};

class ControlClient {
 public:
  explicit ControlClient(int port) : port_(port) {}

  // Sends `method` `path` to 127.0.0.1 at the port, with "X-Lumadora-UI: 1" and, when
  // `request` is given, its JSON as the body. Below status 400 the answer is parsed into
  // `result` when given (a parse failure is returned). From 400 on, fails with the answer's
  // "error" text, or "server returned <code> <reason>" when it has none. Fails with
  // NotRunningError when no answer came, and with "invalid control port N" for a port outside
  // 1..65535. Never retries.
  [[nodiscard]] base::Error Do(const std::string& method, const std::string& path,
                               const nlohmann::json* request, nlohmann::json* result) const;

 private:
  int port_;
};

struct CliFolder {
  std::string id;
  std::string name;
  std::string path;
  bool exists = false;
};

// What the client reads of the control API's state answer; members it does not know are
// ignored, missing or null ones keep their zero value, ones of another type (or a number out
// of the field's range) fail the decoding with "invalid answer from the server: ...".
struct CliState {
  struct Status {
    bool running = false;
    std::string version;
    int media_port = 0;
    int64_t uptime_sec = 0;
    std::vector<std::string> lan_ips;
    int64_t cache_bytes = 0;
    bool ffmpeg = false;
    std::string flavor;
  } status;
  struct Settings {
    std::string server_name;
    int media_port = 0;
    bool start_at_login = false;
    bool password_set = false;
    bool auto_update = false;
  } settings;
  std::vector<CliFolder> folders;
};

struct LogEntry {
  uint64_t seq = 0;
  std::string ts;  // as the server wrote it
  std::string level;
  std::string msg;
};

[[nodiscard]] base::Result<CliState> DecodeState(const nlohmann::json& j);
// The "entries" member of a logs answer; null or missing gives none.
[[nodiscard]] base::Result<std::vector<LogEntry>> DecodeLogEntries(const nlohmann::json& j);

// The "freedBytes" member of the answer to clearing the cache (0 when missing).
[[nodiscard]] base::Result<int64_t> DecodeFreedBytes(const nlohmann::json& j);

// The records as the client prints them, members in the order above.
nlohmann::ordered_json ToJSON(const CliState::Settings& s);
nlohmann::ordered_json ToJSON(const std::vector<CliFolder>& folders);
nlohmann::ordered_json ToJSON(const CliState& s);
nlohmann::ordered_json ToJSON(const LogEntry& e);

// `value` indented by two blanks per level, "<", ">" and "&" escaped inside strings as in every
// JSON answer of the system, and a line feed.
std::string IndentedJSON(const nlohmann::ordered_json& value);

}  // namespace lumadora::cli
