#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace lumadora::http {

// A bound, listening TCP socket. Owns its descriptor; movable, not copyable.
class Listener {
 public:
  // Binds `host`:`port` and listens. `host` is an IP address ("127.0.0.1", "::1") or a
  // name to resolve ("localhost"); "" means every interface (IPv6 and IPv4 where the
  // system allows). `port` 0 picks a free port; Port() tells which. Fails as
  // "listen tcp <host:port>: bind: <reason>" with the OS error kept (errno
  // EADDRINUSE when the port is taken), or with the resolver's error.
  [[nodiscard]] static base::Result<Listener> Listen(std::string_view host, uint16_t port);

  Listener(Listener&&) = default;
  Listener& operator=(Listener&&) = default;

  int Fd() const { return fd_.get(); }
  uint16_t Port() const { return port_; }
  // The bound address as "ip:port" ("[::1]:port" for IPv6).
  const std::string& Addr() const { return addr_; }
  // Closes the socket; later connection attempts are refused.
  void Close() { fd_.Reset(); }

 private:
  Listener() = default;

  base::UniqueFd fd_;
  uint16_t port_ = 0;
  std::string addr_;
};

// "ip:port" of a socket address ("[ip]:port" for IPv6); "" for other families.
std::string SockaddrString(const void* sockaddr);

}  // namespace lumadora::http
