#pragma once

// The DNS-SD responder seam: what the advertisement asks of the platform's mDNS responder.
// The real one talks to avahi-daemon (avahi_responder.h); tests use FakeResponder.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumadora::mdnsx {

// One service registration as handed to the responder.
struct ServiceRecord {
  std::string instance;  // the instance name shown to users
  std::string type;      // "_lumadora._tcp"
  std::string domain;    // "local."
  // The host name without the domain; the responder adds the domain. Empty: the responder's
  // own host name.
  std::string host;
  int port = 0;
  std::vector<std::string> txt;  // TXT strings, in order
};

// A live registration. Withdrawing it removes the service from the network.
class Registration {
 public:
  virtual ~Registration() = default;
  // Withdraws the service. Idempotent. Thread-safe.
  virtual void Withdraw() = 0;
};

// Registers services with the platform's responder.
class Responder {
 public:
  virtual ~Responder() = default;
  // Registers `record` on all suitable interfaces. Fails when the responder cannot take it (no
  // daemon, invalid values); the error is the responder's own. The registration stays on the
  // network until withdrawn or destroyed. Thread-safe. Registrations keep what they need
  // alive, so they may outlive the responder.
  [[nodiscard]] virtual base::Result<std::unique_ptr<Registration>> Register(
      const ServiceRecord& record) = 0;
};

}  // namespace lumadora::mdnsx
