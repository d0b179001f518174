/*
 * Opens a listening TCP socket for a host and port, and writes socket addresses as text. Listen
 * resolves the host to candidate addresses and hands them to BindOne one by one; the first that
 * binds and listens becomes the Listener, and the rest are not tried. The address and port it
 * reports are read back from the socket, not taken from the arguments.
 */
#include "http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "base/format.h"

namespace lumadora::http {

namespace {

// One freeaddrinfo call on the head releases the whole list, so the loop in Listen walks it with
// plain pointers.
struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

base::Result<base::UniqueFd> BindOne(const sockaddr* addr, socklen_t len, int family,
                                     bool dual_stack) {
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return base::Fail(base::Error::Errno(errno, "socket"));
  }
  int one = 1;
  // Lets a restarted server bind while old connections linger in TIME_WAIT.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (family == AF_INET6) {
    // Must be set before bind. With 0 the IPv6 wildcard socket also takes IPv4 connections; with 1
    // the socket serves IPv6 alone.
    int v6only = dual_stack ? 0 : 1;
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
  }
  if (::bind(fd.get(), addr, len) != 0) {
    return base::Fail(base::Error::Errno(errno, "bind"));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return base::Fail(base::Error::Errno(errno, "listen"));
  }
  return fd;
}

}  // namespace

std::string SockaddrString(const void* sa) {
  // The family decides which structure is read, so sa must point to the full structure of that
  // family.
  const auto* addr = static_cast<const sockaddr*>(sa);
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = static_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return base::Format("%s:%d", buf, ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    return base::Format("[%s]:%d", buf, ntohs(in6->sin6_port));
  }
  return {};
}

base::Result<Listener> Listener::Listen(std::string_view host_in, uint16_t port) {
  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The brackets were stripped for the resolver and return here only for the message: "::1" with
  // port 80 shows as "[::1]:80".
  std::string shown = host.find(':') != std::string::npos ? base::Format("[%s]:%d", host, port)
                                                          : base::Format("%s:%d", host, port);
  std::string op = "listen tcp " + shown;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  std::string service = std::to_string(port);
  bool any = host.empty();
  if (any) {
    hints.ai_family = AF_INET6;
  }
  int rc = ::getaddrinfo(any ? nullptr : host.c_str(), service.c_str(), &hints, &raw);
  if (rc != 0 && any) {
    // No IPv6 on this machine: every IPv4 interface then.
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, service.c_str(), &hints, &raw);
  }
  if (rc != 0) {
    return base::Fail(base::Error::New(base::Format("%s: %s", op, gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);

  base::Error last;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = BindOne(ai->ai_addr, ai->ai_addrlen, ai->ai_family, any);
    if (!fd) {
      // Despite its name, last keeps the first failure; those of later addresses do not replace
      // it.
      if (last.ok()) {
        last = fd.error();
      }
      continue;
    }
    // With port 0 the kernel chooses, so the real port has to be asked of the bound socket.
    // sockaddr_storage has room for either family.
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      return base::Fail(base::Error::Wrap(op, base::Error::Errno(errno, "getsockname")));
    }
    Listener l;
    l.fd_ = std::move(*fd);
    l.addr_ = SockaddrString(&bound);
    l.port_ = bound.ss_family == AF_INET
                  ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                  : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return l;
  }
  // Nothing bound and nothing failed: the resolver's list was empty.
  if (last.ok()) {
    last = base::Error::New("no address");
  }
  return base::Fail(base::Error::Wrap(op, last));
}

}  // namespace lumadora::http
