// The sleep-prevention lock on Linux: a systemd-logind inhibitor lock. logind hands out a
// descriptor; the lock lasts until every copy of it is closed.

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <mutex>

#include "base/format.h"
#include "base/unique_fd.h"
#include "power/assertion.h"

namespace lumadora::power {

namespace {

// Bounded so that a bus that accepts the call but never answers cannot hold the keeper's lock
// for the bus library's default of 25 s.
constexpr uint64_t kCallTimeoutUsec = 2'000'000;

std::mutex g_mu;
base::UniqueFd g_lock;  // the held inhibitor descriptor; invalid when none is held

// The process-wide state behind lm_acquire/lm_release: 0 on success or when already held,
// otherwise a negative errno, with `detail` set to the bus error's text when there is one.
int LmAcquire(std::string* detail) {
  std::lock_guard lock(g_mu);
  if (g_lock.valid()) {
    return 0;
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    *detail = "connect to system bus";
    return r;
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1",
                                     "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "Inhibit");
  if (r >= 0) {
    r = sd_bus_message_append(call, "ssss", "idle:sleep", "Lumadora Server", "serving media",
                              "block");
  }
  if (r >= 0) {
    r = sd_bus_call(bus, call, kCallTimeoutUsec, &err, &reply);
    if (r < 0 && sd_bus_error_is_set(&err)) {
      *detail = base::Format("%s: %s", err.name, err.message != nullptr ? err.message : "");
    }
  }
  if (r >= 0) {
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    if (r >= 0) {
      // The descriptor belongs to the reply message; keep a copy of our own.
      int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (own < 0) {
        r = -errno;
        *detail = "dup inhibitor descriptor";
      } else {
        g_lock.Reset(own);
      }
    } else {
      *detail = "read inhibitor descriptor";
    }
  }
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return r < 0 ? r : 0;
}

void LmRelease() {
  std::lock_guard lock(g_mu);
  g_lock.Reset();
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

void AssertionRelease() { LmRelease(); }

bool AssertionHeld() {
  std::lock_guard lock(g_mu);
  return g_lock.valid();
}

}  // namespace lumadora::power
