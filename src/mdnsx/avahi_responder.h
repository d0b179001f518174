#pragma once

// The responder on Linux: a client of avahi-daemon over the system bus, driven by its own
// event thread.

#include <memory>

#include "mdnsx/responder.h"

namespace lumadora::mdnsx {

// Creates a responder that registers services through avahi-daemon.
//
// It connects lazily and survives the daemon: while no daemon answers (not installed, not
// running, no system bus) Register fails with the daemon's error ("avahi: Daemon not
// running") and nothing crashes; when the daemon comes back the client reconnects by itself
// and the next Register succeeds. Services registered while the daemon ran are registered
// again when it restarts. A name taken by another host on the network is replaced by the
// daemon's alternative ("Name #2"). The host name passed in a record is not sent: the daemon
// only publishes addresses for its own host name, so the service always points there.
//
// Thread-safe. Registrations keep the client alive, so they may outlive the responder.
std::unique_ptr<Responder> NewAvahiResponder();

}  // namespace lumadora::mdnsx
