/*
 * Runs the media server's life cycle: binds a port, serves on a background thread, announces the
 * server on the network and takes it all down again. A set srv_ means started, and mu_ guards it
 * together with the port, the start time and the advertisement. Methods ending in Locked expect
 * the caller to hold mu_. Starting binds first and advertises last, once the real port is known;
 * stopping ends the requests before the helpers they use.
 */
#include "server/manager.h"

#include <algorithm>

#include "base/format.h"
#include "netx/netx.h"

namespace lumadora::server {

// Tries first and then the ports after it, and reports the error of the first attempt if none can
// be bound. The cap at 65535 keeps the cast to 16 bits from wrapping. With first = 70000 the loop
// does not run at all, and EINVAL is returned instead of an empty error.
base::Result<http::Listener> ListenMedia(const std::string& host, int first) {
  base::Error first_err;
  const int last = std::min(first + kPortFallbacks, 65535);
  for (int port = first; port <= last; ++port) {
    auto l = http::Listener::Listen(host, static_cast<uint16_t>(port));
    if (l) {
      return l;
    }
    if (first_err.ok()) {
      first_err = l.error();
    }
  }
  if (first_err.ok()) {
    first_err = base::Error::Errno(EINVAL, base::Format("listen tcp :%d", first));
  }
  return base::Fail(first_err);
}

Manager::Manager(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.advertise) {
    deps_.advertise = [](const std::string& name, int port, const std::string& version, bool auth,
                         const std::string& id, const std::vector<std::string>& wol) {
      return mdnsx::Advertise(name, port, version, auth, id, wol);
    };
  }
  if (!deps_.wol_macs) {
    // Listing the interfaces costs more than the rest of a ping; hardware addresses change
    // rarely, so the list is read again at most every 30 s.
    struct Cache {
      std::mutex mu;
      std::chrono::steady_clock::time_point read;
      std::vector<std::string> macs;
      bool valid = false;
    };
    // The cache sits behind a shared pointer because the function is copied into each MediaAPI:
    // the copies then share one list and one lock. The lock is held during the read, so callers
    // arriving together wait for one reading instead of each making their own.
    deps_.wol_macs = [cache = std::make_shared<Cache>()] {
      std::lock_guard lock(cache->mu);
      auto now = std::chrono::steady_clock::now();
      if (!cache->valid || now - cache->read > std::chrono::seconds(30)) {
        cache->macs = netx::WOLMACs();
        cache->read = now;
        cache->valid = true;
      }
      return cache->macs;
    };
  }
}

Manager::~Manager() { Stop(); }

// Does nothing when already started. A failed bind returns before any member is changed, so a
// later call can try again.
base::Error Manager::Start() {
  std::lock_guard lock(mu_);
  if (srv_) {
    return {};
  }
  const config::Config cfg = deps_.cfg->Get();
  auto listener = ListenMedia(deps_.host, cfg.media_port);
  if (!listener) {
    return base::Error::Wrap(
        base::Format("ports %d-%d unavailable", cfg.media_port, cfg.media_port + kPortFallbacks),
        listener.error());
  }
  port_ = listener->Port();
  if (port_ != cfg.media_port) {
    deps_.log->Info(
        base::Format("port %d is in use; serving on %d instead", cfg.media_port, port_));
  }
  disk_ = std::make_shared<DiskWaker>();

  auto api = std::make_shared<MediaAPI>();
  api->cfg = deps_.cfg;
  api->eng = deps_.eng;
  api->log = deps_.log;
  api->tokens = deps_.tokens;
  api->keep = deps_.keep;
  api->hls = deps_.hls;
  api->disk = disk_;
  api->version = deps_.version;
  api->wol_macs = deps_.wol_macs;
  api->login_delay = deps_.login_delay;

  http::ServerOptions opts;
  opts.error_log = deps_.log->HTTPErrorLogger();
  opts.debug_log = deps_.log->DebugLogger();
  srv_ = std::make_unique<http::Server>(NewMediaHandler(api), std::move(opts));
  started_at_ = std::chrono::steady_clock::now();
  // The thread holds a plain pointer to the server, which stays valid because StopLocked joins the
  // thread before it resets srv_. It must not take mu_: StopLocked holds that lock while joining,
  // and both would wait forever.
  serving_ = std::thread([srv = srv_.get(), log = deps_.log, l = std::move(*listener)]() mutable {
    base::Error err = srv->Serve(std::move(l));
    if (!err.ok() && !http::IsServerClosed(err)) {
      log->ErrorCause("media server stopped unexpectedly", err);
    }
  });
  deps_.log->Info("media server started");
  AdvertiseLocked();
  return {};
}

void Manager::Stop() {
  std::lock_guard lock(mu_);
  StopLocked();
}

void Manager::StopLocked() {
  if (!srv_) {
    return;
  }
  // Requests get until the deadline to finish; if the graceful shutdown fails, the server is
  // closed outright so that the join below can return.
  base::Error err = srv_->Shutdown(std::chrono::steady_clock::now() + kGracefulStop);
  if (!err.ok()) {
    srv_->Close();
  }
  if (serving_.joinable()) {
    serving_.join();
  }
  // Ending the streams first also wakes a file request still waiting for a subtitle
  // conversion, so the connection threads end promptly; ending them again afterwards catches
  // a stream that a start request still in progress registered meanwhile.
  if (deps_.stop_sessions) {
    deps_.stop_sessions();
  }
  srv_.reset();  // waits for the connection threads, which end once their requests do
  port_ = 0;
  if (deps_.stop_sessions) {
    deps_.stop_sessions();
  }
  // These helpers are handed to the request handlers, so they are stopped after the connection
  // threads have ended.
  if (deps_.keep) {
    deps_.keep->Stop();
  }
  if (disk_) {
    disk_->Stop();
    disk_.reset();
  }
  if (mdns_) {
    mdns_->Shutdown();
    mdns_.reset();
  }
  deps_.log->Info("media server stopped");
}

// A stopped server stays stopped, and that counts as success. The inner block releases mu_ before
// Start, which takes it again. If another caller starts the server in between, the final Start
// finds it running and returns success.
base::Error Manager::Restart() {
  {
    std::lock_guard lock(mu_);
    if (!srv_) {
      return {};
    }
    StopLocked();
  }
  return Start();
}

Manager::StatusInfo Manager::Status() {
  std::lock_guard lock(mu_);
  if (!srv_) {
    return {};
  }
  return {true, std::chrono::steady_clock::now() - started_at_};
}

bool Manager::Running() {
  std::lock_guard lock(mu_);
  return srv_ != nullptr;
}

int Manager::Port() {
  std::lock_guard lock(mu_);
  return port_;
}

// Announces again with the current settings. When stopped there is nothing to do, since Start
// reads the configuration afresh.
void Manager::Readvertise() {
  std::lock_guard lock(mu_);
  if (srv_) {
    AdvertiseLocked();
  }
}

// The token store is the one handed to the request handlers, so clearing it takes effect without a
// restart.
void Manager::InvalidateTokens() { deps_.tokens->Clear(); }

// The old advertisement is withdrawn before the new one is made. It carries port_, the port really
// bound, which can differ from the configured one, and only whether a password is set, not its
// hash. A failure is logged and leaves the server running unannounced.
void Manager::AdvertiseLocked() {
  if (mdns_) {
    mdns_->Shutdown();
    mdns_.reset();
  }
  const config::Config cfg = deps_.cfg->Get();
  auto adv = deps_.advertise(cfg.server_name, port_, deps_.version, !cfg.password_hash.empty(),
                             cfg.server_id, deps_.wol_macs());
  if (!adv) {
    deps_.log->WarnCause("bonjour advertisement failed", adv.error());
    return;
  }
  mdns_ = std::move(*adv);
  deps_.log->Info("bonjour advertisement started");
}

}  // namespace lumadora::server
