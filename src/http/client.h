#pragma once

// A small HTTP/1.1 client for the loopback control API: one request on a fresh connection,
// the whole answer read, everything within one deadline. Plain HTTP only.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lumadora::http {

struct ClientRequest {
  std::string method = "GET";
  std::string host = "127.0.0.1";  // an IP address
  uint16_t port = 0;
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with a Content-Length when not empty
};

struct ClientResponse {
  int status = 0;
  std::string reason;  // the status line's reason phrase
  std::string body;
};

// The most of an answer's body Fetch reads; a longer one is an error.
inline constexpr size_t kClientBodyLimit = 64 << 20;

// Connects, sends `request`, reads the answer and closes, all before `timeout` has passed.
// Fails with the connection's error (ECONNREFUSED when nothing listens), with "deadline
// exceeded" when the time ran out at any step, or with the parser's error for an answer that
// is not HTTP or is too long. Thread-safe: each call has its own connection.
[[nodiscard]] base::Result<ClientResponse> Fetch(const ClientRequest& request,
                                                 std::chrono::milliseconds timeout);

}  // namespace lumadora::http
