#pragma once

// The media server manager: binds the media port (falling back over the next nine ports),
// serves the media API on it, advertises it on the LAN, and stops all of it again together
// with what only lives while media is served (streaming sessions, the sleep hold, the disk
// waker).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "http/listener.h"
#include "http/server.h"
#include "logbuf/logbuf.h"
#include "mdnsx/mdnsx.h"
#include "media/hls.h"
#include "power/keeper.h"
#include "server/disk_waker.h"
#include "server/media_api.h"
#include "server/tokens.h"

namespace lumadora::server {

// How long Stop lets active requests finish before it cuts their connections.
inline constexpr std::chrono::milliseconds kGracefulStop{500};
inline constexpr int kPortFallbacks = 9;

// Binds the first free port of first..first+9 (never beyond 65535) on `host` ("" for every
// interface). When none binds, returns the first attempt's error.
[[nodiscard]] base::Result<http::Listener> ListenMedia(const std::string& host, int first);

class Manager {
 public:
  // What the manager reaches outside itself; tests replace the parts they need to control.
  struct Deps {
    config::Store* cfg = nullptr;
    media::Engine* eng = nullptr;  // may be absent
    std::shared_ptr<logbuf::Logger> log;
    TokenStore* tokens = nullptr;
    power::Keeper* keep = nullptr;  // may be absent
    std::string version;
    // The address the media API binds: every interface ("") unless a test or a developer asks
    // for one address (such as "127.0.0.1").
    std::string host;
    media::HLSManager* hls = nullptr;  // may be absent
    // Ends every HLS session; called whenever the media server stops.
    std::function<void()> stop_sessions;
    // Registers the LAN advertisement; the system responder unless replaced.
    std::function<base::Result<mdnsx::Advertiser>(
        const std::string& name, int port, const std::string& version, bool auth,
        const std::string& id, const std::vector<std::string>& wol)>
        advertise;
    // The Wake-on-LAN addresses for the advertisement and ping; the machine's own unless
    // replaced.
    std::function<std::vector<std::string>()> wol_macs;
    // Lets tests shorten the login delay.
    std::function<void(const base::Context&)> login_delay;
  };

  explicit Manager(Deps deps);
  ~Manager();  // stops serving
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts serving unless already running. Fails with "ports %d-%d unavailable: <cause>" when
  // no port of the range binds; the manager then stays stopped.
  [[nodiscard]] base::Error Start();
  // Stops serving if running: active requests get 0.5 s, then their connections are cut.
  // Never fails.
  void Stop();
  // Stop then Start when running; nothing when stopped.
  [[nodiscard]] base::Error Restart();

  struct StatusInfo {
    bool running = false;
    std::chrono::steady_clock::duration uptime{0};
  };
  StatusInfo Status();
  bool Running();
  // The bound port; 0 when stopped.
  int Port();
  // Renews the LAN advertisement (name, password flag) when running.
  void Readvertise();
  // Signs every client out and locks every PIN folder again.
  void InvalidateTokens();

 private:
  void StopLocked();
  void AdvertiseLocked();

  Deps deps_;
  std::mutex mu_;
  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
  std::shared_ptr<DiskWaker> disk_;
  int port_ = 0;
  std::chrono::steady_clock::time_point started_at_;
  std::optional<mdnsx::Advertiser> mdns_;
};

}  // namespace lumadora::server
