#pragma once

// The HTTPS client of the self-update: one GET, its body handed to the caller piece by piece.
// Proxy settings come from the environment (https_proxy, no_proxy), as every other program's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumadora::update {

struct FetchOptions {
  std::string url;
  // Certificate authorities trusted for the server, as a PEM file; empty means the system's.
  std::string ca_file;
  // The whole request, connection to last byte; zero means no limit.
  std::chrono::milliseconds total{0};
  // Name lookup and TCP connection; then the TLS handshake; then the wait from the request
  // sent to the answer's headers. Zero means no limit of our own for that phase.
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds handshake{0};
  std::chrono::milliseconds headers{0};
  // A transfer slower than low_speed_bytes per second for low_speed_time ends with a time-out
  // error; zero bytes means no such limit.
  int64_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // The body is read only when the status is 200, and at most max_body bytes of it (-1: all);
  // stopping at max_body is no error. `body` receives it in order; an error it returns ends
  // the transfer and is returned from Get.
  int64_t max_body = -1;
  std::function<base::Error(std::string_view chunk)> body;
  // Told the bytes of the body received so far and the announced length (-1 when unknown),
  // about once a second and at the end.
  std::function<void(int64_t received, int64_t total)> progress;
};

// GETs `options.url` and answers the status. Fails with the transport's error (name lookup,
// connection, certificate, a time-out, with codes the log's error kinds understand) or the
// body consumer's error. A host under the reserved ".invalid" domain is answered at once as a
// name that does not resolve, without asking any resolver. Thread-safe.
[[nodiscard]] base::Result<int> Get(const FetchOptions& options);

}  // namespace lumadora::update
