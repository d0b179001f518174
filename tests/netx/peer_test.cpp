#include "netx/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace lumadora::netx {
namespace {

using base::UniqueFd;

// Long enough for a loaded machine; only reached when something is broken.
constexpr int kWaitMs = 30'000;

// A socket address for `ip` (IPv4 or IPv6 text) and `port`.
sockaddr_storage Addr(const std::string& ip, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr), 1) << ip;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ADD_FAILURE() << "getsockname: " << std::strerror(errno);
    return 0;
  }
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

// A TCP listener on `ip` and a free port; an IPv6 one takes IPv4 connections too unless
// `v6only`. Invalid (and a test failure) when it cannot be made.
UniqueFd Listen(const std::string& ip, bool v6only = true) {
  socklen_t len = 0;
  sockaddr_storage ss = Addr(ip, 0, len);
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return fd;
  }
  if (ss.ss_family == AF_INET6) {
    int on = v6only ? 1 : 0;
    EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)), 0);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 8) != 0) {
    ADD_FAILURE() << "listen on " << ip << ": " << std::strerror(errno);
    fd.Reset();
  }
  return fd;
}

// A TCP connection to `ip`:`port`; invalid when it cannot be made.
UniqueFd Connect(const std::string& ip, uint16_t port) {
  socklen_t len = 0;
  sockaddr_storage ss = Addr(ip, port, len);
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    fd.Reset();
  }
  return fd;
}

// The next connection on `listener`, waiting at most kWaitMs; invalid on failure.
UniqueFd Accept(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, kWaitMs) != 1) {
    ADD_FAILURE() << "no connection arrived";
    return UniqueFd();
  }
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << "accept: " << std::strerror(errno);
  return fd;
}

bool HasIPv6Loopback() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t len = 0;
  sockaddr_storage ss = Addr("::1", 0, len);
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

struct LoopbackCase {
  const char* name;
  const char* listen_ip;
  bool v6only;
  const char* connect_ip;
};

// Both ends of each connection are owned by this process: each end's lookup names our user.
void CheckOwnConnections(const std::vector<LoopbackCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd listener = Listen(c.listen_ip, c.v6only);
    ASSERT_TRUE(listener.valid());
    UniqueFd client = Connect(c.connect_ip, LocalPort(listener.get()));
    ASSERT_TRUE(client.valid()) << std::strerror(errno);
    UniqueFd server = Accept(listener.get());
    ASSERT_TRUE(server.valid());
    for (int fd : {server.get(), client.get()}) {
      auto uid = PeerUID(fd);
      ASSERT_TRUE(uid.has_value()) << uid.error().Message();
      EXPECT_EQ(*uid, ::getuid());
    }
  }
}

TEST(PeerUIDTest, OwnConnectionOverIPv4) {
  CheckOwnConnections({{"ipv4", "127.0.0.1", true, "127.0.0.1"},
                       {"another loopback address", "127.0.0.2", true, "127.0.0.2"}});
}

TEST(PeerUIDTest, OwnConnectionOverIPv6AndMappedAddresses) {
  if (!HasIPv6Loopback()) {
    GTEST_SKIP() << "no IPv6 loopback address on this machine";
  }
  CheckOwnConnections({
      {"ipv6", "::1", true, "::1"},
      // The accepted socket holds ::ffff:127.0.0.1 at both ends; the client's is plain IPv4.
      {"ipv4 client on a dual-stack listener", "::ffff:127.0.0.1", false, "127.0.0.1"},
      // The other way round: an IPv6 client socket with mapped addresses.
      {"mapped client on an ipv4 listener", "127.0.0.1", true, "::ffff:127.0.0.1"},
  });
}

// Runs `body` in a child process as the user "nobody"; the child's exit status is `body`'s
// result, or 100 when it could not become nobody.
pid_t ForkAsNobody(const passwd& nobody, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody.pw_gid) != 0 ||
        ::setuid(nobody.pw_uid) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  return pid;
}

// Everything `fd` gives until its end, waiting at most kWaitMs for each piece.
std::string ReadAll(int fd) {
  std::string out;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, kWaitMs) == 1) {
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(PeerUIDTest, ConnectionFromAnotherUserNamesThatUser) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "switching to nobody needs root";
  }
  const passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr) << "no user nobody";
  const passwd nobody = *pw;
  ASSERT_NE(nobody.pw_uid, ::getuid());

  UniqueFd listener = Listen("127.0.0.1");
  ASSERT_TRUE(listener.valid());
  const uint16_t port = LocalPort(listener.get());
  int report_pipe[2];
  ASSERT_EQ(::pipe2(report_pipe, O_CLOEXEC), 0);
  UniqueFd report_read(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);

  // The child connects and, once we accepted (we send a byte then), looks up its own peer
  // (our socket, owned by root) without any privilege. It reports the uid it found and holds
  // the connection until we close our end.
  pid_t child = ForkAsNobody(nobody, [&]() -> int {
    report_read.Reset();
    UniqueFd conn = Connect("127.0.0.1", port);
    char byte;
    if (!conn || ::read(conn.get(), &byte, 1) != 1) {
      return 101;
    }
    auto uid = PeerUID(conn.get());
    std::string report = uid ? std::to_string(*uid) : "error: " + uid.error().Message();
    if (::write(report_write.get(), report.data(), report.size()) !=
        static_cast<ssize_t>(report.size())) {
      return 102;
    }
    report_write.Reset();
    while (::read(conn.get(), &byte, 1) > 0) {
    }
    return 0;
  });
  ASSERT_GT(child, 0) << std::strerror(errno);
  report_write.Reset();

  UniqueFd server = Accept(listener.get());
  auto uid = PeerUID(server.get());
  EXPECT_EQ(::write(server.get(), "a", 1), 1);
  std::string report = ReadAll(report_read.get());
  server.Reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(uid.has_value()) << uid.error().Message();
  EXPECT_EQ(*uid, nobody.pw_uid);
  EXPECT_EQ(report, "0") << "the unprivileged lookup of the server's socket";
}

TEST(PeerUIDTest, DescriptorsThatAreNoTCPConnectionFail) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_fds[0]);
  UniqueFd pipe_write(pipe_fds[1]);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd unix_a(pair[0]);
  UniqueFd unix_b(pair[1]);
  // A connected UDP socket has a peer address, but no TCP socket answers for it.
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  socklen_t len = 0;
  sockaddr_storage to = Addr("127.0.0.1", 9, len);
  ASSERT_EQ(::connect(udp.get(), reinterpret_cast<sockaddr*>(&to), len), 0);
  UniqueFd listener = Listen("127.0.0.1");
  ASSERT_TRUE(listener.valid());

  struct Case {
    const char* name;
    int fd;
    std::string message;
    int errnum;
  };
  const Case cases[] = {
      {"pipe", pipe_read.get(), "not an inet TCP socket", ENOTSOCK},
      {"unix socket", unix_a.get(), "not an inet TCP socket", 0},
      {"udp socket", udp.get(), "not an inet TCP socket", 0},
      {"unconnected tcp socket", listener.get(), "getpeername", ENOTCONN},
      {"closed descriptor", 1 << 20, "not an inet TCP socket", EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uid = PeerUID(c.fd);
    ASSERT_FALSE(uid.has_value());
    EXPECT_NE(uid.error().Message().find(c.message), std::string::npos) << uid.error().Message();
    EXPECT_EQ(uid.error().Errno(), c.errnum);
  }
}

// A peer socket that no open file holds reads as owned by root in the kernel's answer.
TEST(PeerUIDTest, PeerSocketWithoutAnOwnerFails) {
  UniqueFd listener = Listen("127.0.0.1");
  ASSERT_TRUE(listener.valid());
  {
    SCOPED_TRACE("peer closed its socket");
    UniqueFd client = Connect("127.0.0.1", LocalPort(listener.get()));
    ASSERT_TRUE(client.valid());
    UniqueFd server = Accept(listener.get());
    ASSERT_TRUE(server.valid());
    client.Reset();
    auto uid = PeerUID(server.get());
    ASSERT_FALSE(uid.has_value()) << "uid " << *uid;
    EXPECT_EQ(uid.error().Message(), "peer socket has no owner");
  }
  {
    SCOPED_TRACE("peer not accepted yet");
    UniqueFd client = Connect("127.0.0.1", LocalPort(listener.get()));
    ASSERT_TRUE(client.valid());
    auto uid = PeerUID(client.get());
    ASSERT_FALSE(uid.has_value()) << "uid " << *uid;
    EXPECT_EQ(uid.error().Message(), "peer socket has no owner");
    // Once accepted, the same lookup names the owner.
    UniqueFd server = Accept(listener.get());
    ASSERT_TRUE(server.valid());
    uid = PeerUID(client.get());
    ASSERT_TRUE(uid.has_value()) << uid.error().Message();
    EXPECT_EQ(*uid, ::getuid());
  }
}

// A connection whose far end is on no socket of this machine. Made in repair mode, which sets
// a socket's addresses without a handshake (root only), so no packet leaves the machine.
TEST(PeerUIDTest, PeerSocketThatDoesNotExistFails) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.valid());
  int on = 1;
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_REPAIR, &on, sizeof(on)) != 0) {
    GTEST_SKIP() << "no TCP repair mode here: " << std::strerror(errno);
  }
  socklen_t len = 0;
  sockaddr_storage local = Addr("127.0.0.1", 0, len);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), len), 0) << std::strerror(errno);
  sockaddr_storage far = Addr("127.0.0.2", 9, len);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&far), len), 0) << std::strerror(errno);
  auto uid = PeerUID(fd.get());
  ASSERT_FALSE(uid.has_value()) << "uid " << *uid;
  EXPECT_EQ(uid.error().Message(), "peer socket not found");
}

}  // namespace
}  // namespace lumadora::netx
