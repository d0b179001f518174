/*
 * Pumps the connection until it is ready, sleeping only when nothing is left to process, so the
 * deadline is checked just before each sleep.
 */
#include "base/bus_handshake.h"

#include <cerrno>
#include <cstdint>

namespace lumadora::base {

int FinishBusHandshake(sd_bus* bus, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int r = sd_bus_is_ready(bus);
    if (r != 0) {
      return r < 0 ? r : 0;
    }
    r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      return r;
    }
    // Something was processed, so readiness is tested again before any sleep.
    if (r > 0) {
      continue;
    }
    if (sd_bus_is_open(bus) <= 0) {
      return -ECONNRESET;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return -ETIMEDOUT;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    r = sd_bus_wait(bus, static_cast<uint64_t>(left.count()));
    if (r < 0) {
      return r;
    }
  }
}

}  // namespace lumadora::base
