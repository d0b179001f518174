// Peer ownership on Linux, through NETLINK_SOCK_DIAG: an exact lookup (SOCK_DIAG_BY_FAMILY
// without NLM_F_DUMP) of the peer's TCP socket by its four-tuple. The exact lookup needs no
// privilege and costs one hash lookup in the kernel, where a dump would walk every socket.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/unique_fd.h"
#include "netx/peer.h"

namespace lumadora::netx {

namespace {

// How long the kernel may take to answer, over every read of the reply together.
constexpr std::chrono::milliseconds kAnswerTime{2000};
// The reply to an exact lookup is one message of a few hundred bytes; a larger buffer still
// takes a multi-part reply in few reads.
constexpr size_t kReplyBuffer = size_t{16} * 1024;

// One end of the connection as the diagnostics want it: the family the lookup is made in, the
// address in network order (IPv4 in the first word) and the port in network order.
struct Endpoint {
  int family = AF_UNSPEC;
  uint32_t addr[4] = {};
  uint16_t port = 0;
};

// Reads a socket address. An IPv4-mapped IPv6 address becomes its IPv4 address: the kernel
// keeps such connections in its IPv4 table whichever family each end's socket has.
Endpoint ToEndpoint(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    e.family = AF_INET;
    std::memcpy(&e.addr[0], &in.sin_addr, sizeof(in.sin_addr));
    e.port = in.sin_port;
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    e.port = in6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(&e.addr[0], in6.sin6_addr.s6_addr + 12, sizeof(uint32_t));
    } else {
      e.family = AF_INET6;
      std::memcpy(e.addr, in6.sin6_addr.s6_addr, sizeof(e.addr));
    }
  }
  return e;
}

base::Error NotInetTcp(int err = 0) {
  if (err != 0) {
    return base::Error::Wrap("not an inet TCP socket", base::Error::Errno(err));
  }
  return base::Error::New("not an inet TCP socket");
}

// The local and peer ends of `fd`, after checking that it is a TCP socket over IP.
base::Error ReadEnds(int fd, Endpoint& local, Endpoint& peer) {
  int protocol = 0;
  socklen_t plen = sizeof(protocol);
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &plen) != 0) {
    int err = errno;
    if (err == ENOTSOCK || err == EBADF) {
      return NotInetTcp(err);
    }
    return base::Error::Errno(err, "getsockopt");
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Error::Errno(errno, "getsockname");
  }
  if ((ss.ss_family != AF_INET && ss.ss_family != AF_INET6) || protocol != IPPROTO_TCP) {
    return NotInetTcp();
  }
  local = ToEndpoint(ss);
  ss = {};
  len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Error::Errno(errno, "getpeername");
  }
  peer = ToEndpoint(ss);
  if (local.family != peer.family) {
    // A connected socket's ends are both mapped or neither; anything else is not a
    // connection the kernel could hold.
    return base::Error::New("peer lookup: mismatched address families");
  }
  return {};
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Waits for the netlink socket to be readable until `deadline`.
base::Error WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Error::Errno(ETIMEDOUT, "sock_diag receive");
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::Error::Errno(errno, "sock_diag poll");
    }
    if (n > 0) {
      return {};
    }
  }
}

// What one reply message says about the lookup.
enum class Verdict { kMore, kDone };

// Reads one message of the reply. Sets `uid` and `found` on the wanted socket, `err` on an
// error message.
Verdict ReadMessage(const nlmsghdr* h, const Endpoint& local, const Endpoint& peer, uid_t& uid,
                    bool& found, base::Error& err) {
  if (h->nlmsg_type == NLMSG_DONE) {
    return Verdict::kDone;
  }
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
      err = base::Error::New("sock_diag: short error message");
      return Verdict::kDone;
    }
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    if (e->error == -ENOENT) {
      err = base::Error::New("peer socket not found");
    } else if (e->error != 0) {
      err = base::Error::Errno(-e->error, "sock_diag");
    }
    return Verdict::kDone;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return (h->nlmsg_flags & NLM_F_MULTI) != 0 ? Verdict::kMore : Verdict::kDone;
  }
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // The exact lookup also falls back to a listener on the address asked for; only the
  // connection itself answers the question.
  if (m->id.idiag_sport == peer.port && m->id.idiag_dport == local.port) {
    if (m->idiag_inode == 0) {
      // A socket no open file holds (closed and lingering, or waiting in a listener's queue)
      // is reported as owned by root, or by whoever made it once: neither may pass for its
      // owner.
      err = base::Error::New("peer socket has no owner");
    } else {
      uid = m->idiag_uid;
      found = true;
    }
  }
  return (h->nlmsg_flags & NLM_F_MULTI) != 0 ? Verdict::kMore : Verdict::kDone;
}

}  // namespace

base::Result<uid_t> PeerUID(int connected_fd) {
  Endpoint local;
  Endpoint peer;
  LM_TRY(ReadEnds(connected_fd, local, peer));

  base::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) {
    return base::Fail(base::Error::Errno(errno, "sock_diag socket"));
  }

  // The socket we look for is the peer's: its source is our peer, its destination is us.
  DiagRequest req{};
  req.header.nlmsg_len = sizeof(req);
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST;
  req.header.nlmsg_seq = 1;
  req.body.sdiag_family = static_cast<uint8_t>(peer.family);
  req.body.sdiag_protocol = IPPROTO_TCP;
  req.body.idiag_states = ~0u;
  req.body.id.idiag_sport = peer.port;
  req.body.id.idiag_dport = local.port;
  std::memcpy(req.body.id.idiag_src, peer.addr, sizeof(peer.addr));
  std::memcpy(req.body.id.idiag_dst, local.addr, sizeof(local.addr));
  req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.get(), &req, sizeof(req), 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    return base::Fail(base::Error::Errno(errno, "sock_diag send"));
  }

  const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
  // Aligned for the message headers read out of it.
  alignas(nlmsghdr) char buf[kReplyBuffer];
  uid_t uid = 0;
  bool found = false;
  base::Error err;
  for (;;) {
    LM_TRY(WaitReadable(nl.get(), deadline));
    ssize_t n = ::recv(nl.get(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n < 0) {
      return base::Fail(base::Error::Errno(errno, "sock_diag receive"));
    }
    if (n == 0) {
      return base::Fail(base::Error::New("sock_diag: empty reply"));
    }
    Verdict verdict = Verdict::kMore;
    const auto size = static_cast<size_t>(n);
    for (size_t off = 0; off + sizeof(nlmsghdr) <= size;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - off) {
        break;  // cut short: the rest of this datagram is unreadable
      }
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != req.header.nlmsg_seq) {
        continue;  // not an answer to our request
      }
      verdict = ReadMessage(h, local, peer, uid, found, err);
      if (verdict == Verdict::kDone) {
        break;
      }
    }
    if (verdict == Verdict::kDone) {
      break;
    }
  }
  if (!err.ok()) {
    return base::Fail(err);
  }
  if (!found) {
    return base::Fail(base::Error::New("peer socket not found"));
  }
  return uid;
}

}  // namespace lumadora::netx
