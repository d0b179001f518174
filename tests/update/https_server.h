#pragma once

// A small HTTPS server on a free loopback port for the update tests, with a certificate
// authority of its own made at test time, so the client's certificate checks run for real.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumadora::update::testing {

// A certificate authority and a server certificate for 127.0.0.1 and localhost, signed by it,
// as PEM files in `dir`.
struct TestCA {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
// Makes one with the openssl program; fails the calling test (and answers empty paths) when
// that does not work.
TestCA MakeTestCA(const std::string& dir);

// What the server answers for a path.
struct Route {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Send the headers (announcing the whole body) and the first `stall_after` bytes, then
  // nothing more until the server stops.
  bool stall = false;
  size_t stall_after = 0;
  // Send nothing at all until the server stops.
  bool silent = false;
};

class HTTPSServer {
 public:
  // Listens on 127.0.0.1 at a free port with the CA's server certificate.
  explicit HTTPSServer(const TestCA& ca);
  // Stops accepting, releases stalled answers and waits for every connection.
  ~HTTPSServer();
  HTTPSServer(const HTTPSServer&) = delete;
  HTTPSServer& operator=(const HTTPSServer&) = delete;

  bool ok() const { return port_ != 0; }
  int Port() const { return port_; }
  // "https://127.0.0.1:PORT" + path.
  std::string URL(const std::string& path) const;
  // "127.0.0.1:PORT".
  std::string Host() const;

  // Answers `path` with `route` from now on; unknown paths get 404.
  void Set(const std::string& path, Route route);
  // The paths requested so far, in order.
  std::vector<std::string> Requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace lumadora::update::testing
