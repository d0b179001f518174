#pragma once

// The control port: bound on 127.0.0.1 at start-up so that one server per user holds. Until
// the control API is served on it, every request gets a clear 503.

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace lumadora::app {

class ControlListener {
 public:
  // Binds 127.0.0.1:port (0 picks a free port). Fails with the system's error, EADDRINUSE when
  // another program holds the port.
  [[nodiscard]] static base::Result<std::unique_ptr<ControlListener>> Listen(int port);
  ~ControlListener();

  int Port() const;

  // Serves on a background thread for the life of the process, every request answered with
  // 503 and a JSON error; the server's internal errors go to error_log.
  void ServeUnavailable(std::function<void(std::string_view)> error_log);

  struct Impl;

 private:
  explicit ControlListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumadora::app
