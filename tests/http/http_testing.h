#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"
#include "http/header_map.h"
#include "http/server.h"

namespace lumadora::http::testing {

// A Server on 127.0.0.1 and a free port, serving on a thread of its own until the
// object goes away (then closed and joined).
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {});
  ~TestServer();

  uint16_t Port() const { return port_; }
  http::Server& Server() { return *server_; }
  // The error Serve returned; valid once it returned (after Shutdown or Close).
  base::Error WaitServeReturned();

 private:
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  base::Error serve_err_;
  bool joined_ = false;
};

// A connected pair of local stream sockets, for testing a unit that owns one end of a
// connection: `ours` goes to the unit, `peer` plays the client. Failure ends the test.
struct SocketPair {
  SocketPair();
  base::UniqueFd ours;
  base::UniqueFd peer;
};

// One parsed response.
struct Response {
  bool ok = false;    // false when no complete response could be read
  std::string error;  // why not
  int status = 0;
  HeaderMap header;
  std::string body;
  bool chunked = false;
  bool keep_alive = false;
};

// A raw client connection, for byte-exact requests and for watching the connection.
class Conn {
 public:
  // Connects to 127.0.0.1:`port`; failure ends the test.
  explicit Conn(uint16_t port);
  // Takes over a socket already connected.
  explicit Conn(base::UniqueFd connected) : fd_(std::move(connected)) {}

  bool ok() const { return fd_.valid(); }
  int Fd() const { return fd_.get(); }
  // Sends all of `bytes`; false on failure.
  bool Send(const std::string& bytes);
  // Reads one response; `head`: the request was HEAD, so no body follows.
  Response Read(bool head = false);
  // True when the server closes the connection (EOF or reset) within `timeout` and
  // sends nothing more before that.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // Closes the connection (a reset when `reset`).
  void Close(bool reset = false);

 private:
  base::UniqueFd fd_;
  std::string pending_;  // bytes read past the last response
};

// Sends one request on a fresh connection and reads the answer.
Response RoundTrip(uint16_t port, const std::string& request, bool head = false);

// "METHOD target HTTP/1.1" with a Host header and `extra` header lines ("A: b\r\n").
std::string Req(const std::string& method, const std::string& target,
                const std::string& extra = "");

}  // namespace lumadora::http::testing
