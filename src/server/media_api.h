#pragma once

// The media API's request pipeline: the record its handlers share, the stages every routed
// request passes (observe, sign-in, share), the JSON answer helpers and the log-note helpers.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "logbuf/logbuf.h"
#include "power/keeper.h"
#include "server/attempts.h"
#include "server/disk_waker.h"
#include "server/tokens.h"

namespace lumadora::media {
class Engine;
class HLSManager;
}  // namespace lumadora::media

namespace lumadora::server {

// Shared by every media handler of one run of the media server.
struct MediaAPI {
  config::Store* cfg = nullptr;
  media::Engine* eng = nullptr;  // may be absent
  std::shared_ptr<logbuf::Logger> log;
  TokenStore* tokens = nullptr;
  power::Keeper* keep = nullptr;     // may be absent
  media::HLSManager* hls = nullptr;  // may be absent
  std::shared_ptr<DiskWaker> disk;
  std::string version;
  std::atomic<int64_t> streams{0};  // direct streams in progress

  // The Wake-on-LAN addresses ping reports; the machine's own unless a test replaces it.
  std::function<std::vector<std::string>()> wol_macs;
  // Spent before answering a wrong password; one second unless a test replaces it.
  std::function<void(const base::Context&)> login_delay;
  // Sign-in and PIN unlock compare secrets through this gate: one bcrypt comparison per
  // processor at most, so that guessing over many connections cannot take every processor
  // from streaming and ping. Tests may set a smaller limit.
  std::shared_ptr<CountingGate> bcrypt_gate = std::make_shared<CountingGate>(DefaultBcryptSlots());
  // The comparison behind the gate; BcryptMatches unless a test replaces it.
  std::function<bool(const std::string& hash, std::string_view secret)> bcrypt_matches;

  // The last ping answer and what it was made from. Clients ping often; the answer is made
  // again only when the settings or the Wake-on-LAN list have changed.
  struct PingAnswer {
    std::shared_ptr<const config::Config> cfg;
    std::vector<std::string> wol;
    std::string body;
  };
  std::mutex ping_mu;
  std::shared_ptr<const PingAnswer> last_ping;  // under pingMu
};

// The router with every route and its stages.
http::Handler NewMediaHandler(std::shared_ptr<MediaAPI> api);

// {"error": message}
void WriteErr(http::ResponseWriter& w, int status, const std::string& message);
// {"code": code, "error": message}
void WriteControlError(http::ResponseWriter& w, int status, const std::string& code,
                       const std::string& message);

// Adds "media=<opaque label of path>" and, when extra is not empty, extra as a further note.
void NoteMedia(const http::Request& r, const std::string& path, const std::string& extra = "");

// A whole number of a query parameter that fits an int; nothing otherwise.
std::optional<int> ParseQueryInt(std::string_view s);
// A decimal number of a query parameter (a leading "+" allowed); nothing when it is not one,
// or not finite (no position or time is).
std::optional<double> ParseQueryNumber(std::string_view s);

// A value safe to put in a log note: trimmed, lower-cased, characters other than a-z, 0-9,
// ",", "_", "-" and "+" replaced by "_", at most 96 characters; "unknown" when empty.
std::string SafeLogToken(std::string_view text);

// How the answer was delivered: "client_cancelled", "client_disconnected", "failed" or
// "complete".
std::string ResponseResult(const base::Context& ctx, const base::Error& write_err);

// The shared folder the share stage attached to the request, or an all-empty record.
config::Folder RequestShare(const http::Request& r);

// Sets "Cache-Control" to value unless the request's folder has a PIN (its "no-store" stays).
void SetShareCacheControl(http::ResponseWriter& w, const http::Request& r,
                          const std::string& value);

// True when one path contains the other, letter case ignored, also after resolving symbolic
// links.
bool SharePathsOverlap(const std::string& a, const std::string& b);

// The response writer of the observing stage: records the status, the body bytes, the time to
// the first body byte and the first write error, and forwards everything (the zero-copy file
// path included) to the wrapped writer.
class StatusWriter final : public http::ResponseWriter {
 public:
  using Clock = std::chrono::steady_clock;
  StatusWriter(http::ResponseWriter& w, Clock::time_point started) : w_(w), started_(started) {}

  http::HeaderMap& Header() override { return w_.Header(); }
  void WriteHeader(int code) override;
  [[nodiscard]] base::Result<size_t> Write(std::string_view data) override;
  [[nodiscard]] base::Result<uint64_t> SendFile(int fd, uint64_t offset, uint64_t length) override;
  [[nodiscard]] base::Error Flush() override;
  bool HeaderSent() const override { return w_.HeaderSent(); }
  int Status() const override { return status_; }
  uint64_t Written() const override { return static_cast<uint64_t>(bytes_sent_); }

  int64_t BytesSent() const { return bytes_sent_; }
  Clock::duration WriteStarted() const { return write_started_; }
  const base::Error& WriteErr() const { return write_err_; }

 private:
  void MarkResponseStart();
  void CaptureWriteError(const base::Error& err);

  http::ResponseWriter& w_;
  Clock::time_point started_;
  int status_ = 0;
  int64_t bytes_sent_ = 0;
  Clock::duration write_started_{0};
  base::Error write_err_;
};

// The stages, exposed so tests can run a handler through them.
http::Handler Observe(std::shared_ptr<MediaAPI> api, std::string operation, http::Handler next);
http::Handler Auth(std::shared_ptr<MediaAPI> api, http::Handler next);
http::Handler ShareAccess(std::shared_ptr<MediaAPI> api, http::Handler next);

// The handlers of sign-in and shares.
void HandlePing(MediaAPI& api, http::ResponseWriter& w, http::Request& r);
void HandleLogin(MediaAPI& api, http::ResponseWriter& w, http::Request& r);
void HandleShares(MediaAPI& api, http::ResponseWriter& w, http::Request& r);
void HandleUnlockShare(MediaAPI& api, http::ResponseWriter& w, http::Request& r);

// The configured folder with that ID, or an all-empty record.
config::Folder ShareFolder(const MediaAPI& api, const std::string& id);

// Compares a secret with a bcrypt hash through the API's gate, waiting in line for a place.
// Nothing when the request's Context ended while it waited (the client left).
std::optional<bool> MatchSecret(MediaAPI& api, const base::Context& ctx, const std::string& hash,
                                std::string_view secret);

// The address that sign-in attempts are counted under: the request's remote address without
// its port ("192.0.2.7:51234" gives "192.0.2.7", "[::1]:80" gives "::1"), an IPv4-mapped IPv6
// address folded to its IPv4 form, so that one client counts once whichever way it came.
std::string ClientAddress(std::string_view remote_addr);

}  // namespace lumadora::server
