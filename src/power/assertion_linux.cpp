// The sleep-prevention lock on Linux: a systemd-logind inhibitor lock. logind hands out a
// descriptor; the lock lasts until every copy of it is closed.
//
// One system-bus connection serves the whole process: opened on first use, kept across calls,
// and replaced only after it broke, the peer closed it, or the bus address changed. Every step
// that waits on the bus (connecting, authenticating, the Hello exchange, the call) runs under
// one deadline, so a bus that accepts the socket and then stays silent fails the attempt within
// seconds instead of the bus library's own 25 s call and 90 s handshake time-outs.

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/bus_handshake.h"
#include "base/format.h"
#include "base/unique_fd.h"
#include "power/assertion.h"

namespace lumadora::power {

namespace {

using Clock = std::chrono::steady_clock;

// Connecting, including the handshake and Hello, may take this long; the call after it at most
// kCallTimeout. Together they bound one attempt.
constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr auto kCallTimeout = std::chrono::seconds(2);

constexpr const char* kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";

// The held inhibitor descriptor, invalid when none is held. Its own mutex, never held across a
// bus operation, so that releasing and asking never wait for the bus.
std::mutex g_lock_mu;
base::UniqueFd g_lock;

// The process's system-bus connection. sd-bus connections are not thread-safe: every use is
// under g_bus_mu.
struct Bus {
  sd_bus* bus = nullptr;
  std::string address;  // what it was opened with

  ~Bus() { Drop(); }
  void Drop() {
    bus = sd_bus_close_unref(bus);
    address.clear();
  }
};
std::mutex g_bus_mu;
Bus g_bus;

uint64_t Usec(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::string SystemBusAddress() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return env != nullptr && *env != '\0' ? env : kDefaultSystemBus;
}

// Opens a connection to `address` and drives it until it is ready or `deadline` passes.
// Returns 0 with *out set, or a negative errno.
int Connect(const std::string& address, Clock::time_point deadline, sd_bus** out) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) {
    return r;
  }
  r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) {
    r = sd_bus_set_bus_client(bus, 1);
  }
  if (r >= 0) {
    r = sd_bus_negotiate_fds(bus, 1);  // the lock arrives as a descriptor
  }
  if (r >= 0) {
    r = sd_bus_start(bus);
  }
  if (r >= 0) {
    r = base::FinishBusHandshake(bus, deadline);
  }
  if (r < 0) {
    sd_bus_close_unref(bus);
    return r;
  }
  *out = bus;
  return 0;
}

// The process's connection, ready for a call; reopened when the last one broke, was closed by
// the peer, or the address changed. Under g_bus_mu.
int ReadyBusLocked(Clock::time_point deadline, sd_bus** out) {
  std::string address = SystemBusAddress();
  if (g_bus.bus != nullptr && g_bus.address == address) {
    // Dispatch what arrived since the last call (a disconnect among it); messages left unread
    // would pile up on a connection that is only ever used for calls.
    int r = 0;
    while ((r = sd_bus_process(g_bus.bus, nullptr)) > 0) {
    }
    if (r == 0 && sd_bus_is_ready(g_bus.bus) > 0) {
      *out = g_bus.bus;
      return 0;
    }
  }
  g_bus.Drop();
  int r = Connect(address, deadline, &g_bus.bus);
  if (r < 0) {
    return r;
  }
  g_bus.address = address;
  *out = g_bus.bus;
  return 0;
}

// Asks logind for the lock over `bus`; 0 with *fd set to a descriptor of our own, or a negative
// errno with `detail` set to the bus error's text when there is one.
int Inhibit(sd_bus* bus, uint64_t timeout_usec, base::UniqueFd* fd, std::string* detail) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1",
                                         "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "Inhibit");
  if (r >= 0) {
    r = sd_bus_message_append(call, "ssss", "idle:sleep", "Lumadora Server", "serving media",
                              "block");
  }
  if (r >= 0) {
    r = sd_bus_call(bus, call, timeout_usec, &err, &reply);
    if (r < 0 && sd_bus_error_is_set(&err)) {
      *detail = base::Format("%s: %s", err.name, err.message != nullptr ? err.message : "");
    }
  }
  if (r >= 0) {
    int got = -1;
    r = sd_bus_message_read(reply, "h", &got);
    if (r >= 0) {
      // The descriptor belongs to the reply message; keep a copy of our own.
      int own = ::fcntl(got, F_DUPFD_CLOEXEC, 3);
      if (own < 0) {
        r = -errno;
        *detail = "dup inhibitor descriptor";
      } else {
        fd->Reset(own);
      }
    } else {
      *detail = "read inhibitor descriptor";
    }
  }
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return r < 0 ? r : 0;
}

// 0 on success or when already held, otherwise a negative errno, with `detail` saying which
// step failed or what the bus answered.
int LmAcquire(std::string* detail) {
  if (AssertionHeld()) {
    return 0;
  }
  std::lock_guard bus_lock(g_bus_mu);
  if (AssertionHeld()) {  // taken by a caller we waited for
    return 0;
  }
  sd_bus* bus = nullptr;
  int r = ReadyBusLocked(Clock::now() + kConnectTimeout, &bus);
  if (r < 0) {
    *detail = "connect to system bus";
    return r;
  }
  base::UniqueFd fd;
  r = Inhibit(bus, Usec(kCallTimeout), &fd, detail);
  if (r == -ETIMEDOUT || sd_bus_is_ready(bus) <= 0) {
    // A reply that comes after we gave up would carry a lock nobody knows of, queued on the
    // connection; closing it closes that too. A broken connection is of no further use.
    g_bus.Drop();
  }
  if (r < 0) {
    return r;
  }
  std::lock_guard lock(g_lock_mu);
  g_lock = std::move(fd);
  return 0;
}

}  // namespace

base::Error AssertionAcquire() {
  std::string detail;
  int r = LmAcquire(&detail);
  if (r == 0) {
    return {};
  }
  base::Error cause = base::Error::Errno(-r);
  if (!detail.empty()) {
    cause = base::Error::Wrap(detail, cause);
  }
  return base::Error::Wrap("logind Inhibit", cause);
}

void AssertionRelease() {
  base::UniqueFd fd;
  {
    std::lock_guard lock(g_lock_mu);
    fd = std::move(g_lock);
  }
}

bool AssertionHeld() {
  std::lock_guard lock(g_lock_mu);
  return g_lock.valid();
}

}  // namespace lumadora::power
