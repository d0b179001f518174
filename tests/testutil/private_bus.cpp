/*
 * Runs a dbus-daemon as a child process and polls it with throwaway connections until one starts.
 * A failed start is kept as text, so callers check Failure() before connecting.
 */
#include "testutil/private_bus.h"

namespace lumadora::testutil {

PrivateBus::PrivateBus(const std::string& socket_path)
    : ctx_(base::Context::WithCancel(base::Context::Background())) {
  address_ = "unix:path=" + (socket_path.empty() ? dir_.Join("bus") : socket_path);
  base::Command cmd;
  cmd.path = "dbus-daemon";
  cmd.args = {"--session", "--nofork", "--nopidfile", "--address=" + address_};
  auto child = base::Child::Start(ctx_.first, cmd);
  if (!child) {
    failure_ = child.error().Message();
    return;
  }
  child_.emplace(std::move(*child));
  bool up = WaitUntil([&] {
    sd_bus* bus = Connect();
    sd_bus_flush_close_unref(bus);
    return bus != nullptr;
  });
  if (!up) {
    failure_ = "the private bus did not come up";
  }
}

PrivateBus::~PrivateBus() {
  // Cancelling comes first: the daemon does not end by itself, and Wait would block.
  ctx_.second();
  if (child_) {
    child_->Wait();
  }
}

sd_bus* PrivateBus::Connect() const {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) {
    return nullptr;
  }
  // The address must be set before the connection starts; a failed step releases the half-made
  // bus.
  if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace lumadora::testutil
