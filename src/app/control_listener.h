#pragma once

// The control port: bound on 127.0.0.1 at start-up so that one server per user holds. Until
// the control API is served on it, every request gets a clear 503.

#include <memory>

#include "base/error.h"

namespace lumadora::app {

class ControlListener {
 public:
  // Binds 127.0.0.1:port (0 picks a free port). Fails with the system's error, EADDRINUSE when
  // another program holds the port.
  [[nodiscard]] static base::Result<std::unique_ptr<ControlListener>> Listen(int port);
  ~ControlListener();

  int Port() const;

  // Serves on a background thread for the life of the process: each connection on a thread of
  // its own, every request answered with 503 and a JSON error.
  void ServeUnavailable();

  struct Impl;

 private:
  explicit ControlListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumadora::app
