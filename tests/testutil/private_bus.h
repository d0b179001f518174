#pragma once

// A dbus-daemon of a test's own on a socket in a temporary directory, standing in for the
// system or session bus (the bus library honours $DBUS_SYSTEM_BUS_ADDRESS and
// $DBUS_SESSION_BUS_ADDRESS); stopped when the object goes.

#include <systemd/sd-bus.h>

#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/process.h"
#include "testutil/testutil.h"

namespace lumadora::testutil {

class PrivateBus {
 public:
  // Listens on `socket_path`, or in a directory of its own when that is empty; waits until the
  // bus accepts a connection.
  explicit PrivateBus(const std::string& socket_path = "");
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Why the bus is not up ("" when it is).
  const std::string& Failure() const { return failure_; }
  const std::string& Address() const { return address_; }

  // A started client connection to the bus, or null. The caller owns it.
  sd_bus* Connect() const;

 private:
  TempDir dir_;
  std::pair<base::Context, base::Context::CancelFunc> ctx_;
  std::optional<base::Child> child_;
  std::string address_;
  std::string failure_;
};

}  // namespace lumadora::testutil
