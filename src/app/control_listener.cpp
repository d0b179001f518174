#include "app/control_listener.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "http/json.h"
#include "http/listener.h"
#include "http/server.h"

namespace lumadora::app {

void WaitBeforeRebind() { std::this_thread::sleep_for(kRelaunchBindWait); }

base::Result<http::Listener> ListenControl(int port, bool relaunch,
                                           const std::function<void()>& wait) {
  auto listen = [port] { return http::Listener::Listen("127.0.0.1", static_cast<uint16_t>(port)); };
  base::Result<http::Listener> listener = listen();
  for (int retry = 0; !listener && relaunch && retry < kRelaunchBindRetries; ++retry) {
    wait();
    listener = listen();
  }
  return listener;
}

struct ControlListener::Impl {
  std::optional<http::Listener> listener;
};

ControlListener::ControlListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlListener::~ControlListener() = default;

base::Result<std::unique_ptr<ControlListener>> ControlListener::Listen(int port) {
  LM_ASSIGN_OR_RETURN(http::Listener l,
                      http::Listener::Listen("127.0.0.1", static_cast<uint16_t>(port)));
  auto impl = std::make_unique<Impl>();
  impl->listener.emplace(std::move(l));
  return std::unique_ptr<ControlListener>(new ControlListener(std::move(impl)));
}

int ControlListener::Port() const { return impl_->listener ? impl_->listener->Port() : 0; }

void ControlListener::ServeUnavailable(std::function<void(std::string_view)> error_log) {
  if (!impl_->listener) {
    return;
  }
  http::ServerOptions opts;
  opts.error_log = std::move(error_log);
  // The settings page keeps its connections for long polls; a local client that stays
  // silent costs nothing worth cutting.
  opts.idle_timeout = std::chrono::milliseconds(0);
  // The server lives, like the control port, until the process ends.
  auto* srv = new http::Server(
      [](http::ResponseWriter& w, http::Request&) {
        w.Header().Set("Cache-Control", "no-store");
        http::WriteJSON(
            w, 503,
            nlohmann::json{{"error", "the settings API is not available in this build yet"}});
      },
      std::move(opts));
  std::thread([srv, l = std::move(*impl_->listener)]() mutable {
    (void)srv->Serve(std::move(l));
  }).detach();
  impl_->listener.reset();
}

}  // namespace lumadora::app
