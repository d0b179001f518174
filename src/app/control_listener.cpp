#include "app/control_listener.h"

#include <thread>

#include "http/listener.h"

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

}  // namespace lumadora::app
