#pragma once

// Connecting to a D-Bus bus with sd-bus under a deadline of our own.

#include <systemd/sd-bus.h>

#include <chrono>

namespace lumadora::base {

// Drives `bus`, a connection sd_bus_start has begun, until its handshake is done or `deadline`
// passes. sd_bus_start only opens the socket and queues the handshake, which would otherwise
// finish inside the first call, bounded only by the library's own long time-out. Returns 0 when
// the connection is ready, else a negative errno (-ETIMEDOUT at the deadline, -ECONNRESET when
// the peer closed it); the caller still owns `bus` either way.
int FinishBusHandshake(sd_bus* bus, std::chrono::steady_clock::time_point deadline);

}  // namespace lumadora::base
