/*
 * Binds the control port and, where the start allows it, gets the current holder to release it
 * first. ListenControl tries once; on failure it goes through the probe, signal and wait in
 * TakeoverSteps before trying again. IsLumadoraControl is the default probe.
 */
#include "app/control_listener.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "http/client.h"
#include "http/listener.h"

namespace lumadora::app {

void WaitBeforeRebind() { std::this_thread::sleep_for(kRelaunchBindWait); }

bool IsLumadoraControl(int port, std::chrono::milliseconds timeout) {
  http::ClientRequest req;
  req.port = static_cast<uint16_t>(port);
  req.target = "/api/state";
  req.headers = {{"X-Lumadora-UI", "1"}};
  auto res = http::Fetch(req, timeout);
  if (!res || res->status != 200) {
    return false;
  }
  auto doc = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    return false;
  }
  auto status = doc.find("status");
  if (status == doc.end() || !status->is_object()) {
    return false;
  }
  // Any non-empty version text passes, so a copy of a different version is still recognised.
  auto version = status->find("version");
  return version != status->end() && version->is_string() &&
         !version->get_ref<const std::string&>().empty();
}

base::Result<ControlListener> ListenControl(int port, bool tray, bool relaunch,
                                            const TakeoverSteps& steps) {
  auto listen = [port] { return http::Listener::Listen("127.0.0.1", static_cast<uint16_t>(port)); };
  base::Result<http::Listener> listener = listen();
  if (listener) {
    return ControlListener{std::move(*listener), false};
  }
  bool took_over = false;
  // The probe runs before the signal, so nothing is signalled unless the port's holder has
  // answered as this server.
  if (tray && !relaunch && steps.probe(port)) {
    took_over = steps.signal_recorded().has_value();
  }
  if (relaunch || took_over) {
    // With the default wait this adds at most 10 × 300 ms = 3 s, and ends at the first successful
    // bind.
    for (int retry = 0; !listener && retry < kRelaunchBindRetries; ++retry) {
      steps.wait();
      listener = listen();
    }
  }
  if (!listener) {
    return base::Fail(listener.error());
  }
  return ControlListener{std::move(*listener), took_over};
}

}  // namespace lumadora::app
