#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/unique_fd.h"
#include "http/serve_content.h"
#include "http_testing.h"
#include "testutil/testutil.h"

namespace lumadora::http {
namespace {

using std::chrono::milliseconds;
using testing::Conn;
using testing::Req;
using testing::RoundTrip;
using testing::TestServer;
using testutil::WaitUntil;

// A handler with a few behaviours chosen by path, answering which connection served it.
void BasicHandler(ResponseWriter& w, Request& r) {
  if (r.Path() == "/small") {
    (void)w.Write("small from " + r.RemoteAddr());
  } else if (r.Path() == "/big") {
    // Longer than the writer holds back, with no length: chunked on HTTP/1.1.
    std::string part(5000, 'x');
    for (int i = 0; i < 3; ++i) {
      part[0] = static_cast<char>('a' + i);
      (void)w.Write(part);
    }
  } else if (r.Path() == "/sized") {
    w.Header().Set("Content-Length", "6");
    (void)w.Write("sized!");
  } else if (r.Path() == "/echo") {
    auto body = r.ReadBody(16);
    if (!body) {
      w.WriteHeader(413);
      (void)w.Write(body.error().Message());
      return;
    }
    (void)w.Write("got:" + *body);
  } else if (r.Path() == "/ignore") {
    (void)w.Write("ignored");
  } else {
    w.WriteHeader(404);
  }
}

std::string BigBody() {
  std::string out;
  std::string part(5000, 'x');
  for (int i = 0; i < 3; ++i) {
    part[0] = static_cast<char>('a' + i);
    out += part;
  }
  return out;
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer srv(BasicHandler);
  Conn c(srv.Port());
  ASSERT_TRUE(c.Send(Req("GET", "/small")));
  auto first = c.Read();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header.Get("Content-Length"), std::to_string(first.body.size()));
  EXPECT_FALSE(first.header.Get("Date").empty());

  ASSERT_TRUE(c.Send(Req("GET", "/big")));
  auto big = c.Read();
  ASSERT_TRUE(big.ok) << big.error;
  EXPECT_TRUE(big.chunked);
  EXPECT_EQ(big.body, BigBody());

  // Two requests in one packet are both answered, in order.
  ASSERT_TRUE(c.Send(Req("GET", "/sized") + Req("GET", "/small")));
  auto sized = c.Read();
  auto again = c.Read();
  ASSERT_TRUE(sized.ok && again.ok) << sized.error << again.error;
  EXPECT_EQ(sized.body, "sized!");
  EXPECT_FALSE(sized.chunked);
  // The same connection served everything: the peer address did not change.
  EXPECT_EQ(again.body, first.body);
  EXPECT_TRUE(again.keep_alive);

  ASSERT_TRUE(c.Send(Req("GET", "/small", "Connection: close\r\n")));
  auto last = c.Read();
  EXPECT_EQ(last.header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerTest, Http10ClosesUnlessKeptAliveAndEndsUnsizedBodiesByClosing) {
  TestServer srv(BasicHandler);
  {
    Conn c(srv.Port());
    ASSERT_TRUE(c.Send("GET /small HTTP/1.0\r\n\r\n"));
    auto res = c.Read();
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    Conn c(srv.Port());
    ASSERT_TRUE(c.Send("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto res = c.Read();
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.header.Get("Connection"), "keep-alive");
    ASSERT_TRUE(c.Send("GET /sized HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto second = c.Read();
    EXPECT_EQ(second.body, "sized!");
  }
  {
    // No chunking in HTTP/1.0: a body of unknown length runs to the end of the
    // connection, even when keep-alive was asked for.
    Conn c(srv.Port());
    ASSERT_TRUE(c.Send("GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto res = c.Read();
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_FALSE(res.chunked);
    EXPECT_FALSE(res.header.Has("Content-Length"));
    EXPECT_EQ(res.body, BigBody());
  }
}

TEST(ServerTest, MalformedAndOversizedRequestsGet400AndClose) {
  TestServer srv(BasicHandler);
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"garbage line", "HELLO WORLD\r\n\r\n", 400},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {"header too large",
       "GET /small HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", 431},
      {"request line too large", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       431},
      {"many small fields",
       [] {
         std::string r = "GET /small HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 5000; ++i) {
           r += "X-F: 0123456789abcdef\r\n";
         }
         return r + "\r\n";
       }(),
       431},
      {"relative target", "GET small HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /small HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /small HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad Content-Length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"body over the server limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"unsupported version", "GET /small HTTP/2.0\r\nHost: x\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.Port());
    conn.Send(c.bytes);  // the server may close before reading it all
    auto res = conn.Read();
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header.Get("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
    // The server goes on serving.
    EXPECT_EQ(RoundTrip(srv.Port(), Req("GET", "/sized")).body, "sized!");
  }
  // A client that sends half a request and leaves gets nothing and harms nothing.
  {
    Conn conn(srv.Port());
    conn.Send("GET /small HTT");
    conn.Close();
  }
  EXPECT_EQ(RoundTrip(srv.Port(), Req("GET", "/sized")).body, "sized!");
}

// Framing that one reader could take as a body and another as the next request: refused, so
// that a request hidden in a body is never served.
TEST(ServerTest, DoubtfulBodyFramingIsRefusedAndNothingInTheBodyIsServed) {
  TestServer srv(BasicHandler);
  const std::string hidden = Req("GET", "/sized");
  const std::string chunked_hidden =
      base::Format("%x\r\n", hidden.size()) + hidden + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;
    std::string body;
  };
  const Case cases[] = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", hidden},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", chunked_hidden},
      {"gzip only", "Transfer-Encoding: gzip\r\n", hidden},
      {"two coding fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       chunked_hidden},
      {"coding then length",
       "Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(chunked_hidden.size()) +
           "\r\n",
       chunked_hidden},
      {"length then coding",
       "Content-Length: " + std::to_string(chunked_hidden.size()) +
           "\r\nTransfer-Encoding: chunked\r\n",
       chunked_hidden},
      {"repeated length", "Content-Length: 0\r\nContent-Length: 0\r\n", hidden},
      {"length list", "Content-Length: 0, 0\r\n", hidden},
      {"signed length", "Content-Length: +0\r\n", hidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.Port());
    conn.Send(Req("POST", "/ignore", c.fields) + c.body);
    auto res = conn.Read();
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.header.Get("Connection"), "close");
    // Nothing more: neither the hidden request's answer nor anything else.
    EXPECT_TRUE(conn.WaitClosed());
  }
  // A chunked body on HTTP/1.0, which has no such coding, is refused as well.
  Conn old(srv.Port());
  old.Send("POST /ignore HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hidden);
  auto res = old.Read();
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(old.WaitClosed());
}

// What a chunked body brings besides its data (size lines with extensions, the trailer) is
// bounded like a header: over the bound the handler's read fails and the connection closes,
// never a panic and never a buffer that grows with what the client sends.
TEST(ServerTest, ChunkExtensionsAndTrailersAreBounded) {
  std::vector<std::string> errors;
  std::mutex mu;
  ServerOptions opts;
  opts.error_log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    errors.emplace_back(line);
  };
  TestServer srv(BasicHandler, opts);
  const std::string head = Req("POST", "/echo", "Transfer-Encoding: chunked\r\n");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"endless extension", "5;ext=" + std::string(200000, 'e'), 413,
       "malformed request body: chunk framing too long"},
      {"trailer field over 64 KiB",
       "5\r\nhello\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n", 413,
       "malformed request body: chunk framing too long"},
      {"endless trailer", "5\r\nhello\r\n0\r\nX-T: " + std::string(200000, 't'), 413,
       "malformed request body: chunk framing too long"},
      {"trailer within the bound",
       "5\r\nhello\r\n0\r\nX-T: " + std::string(30000, 't') + "\r\n\r\n", 200, "got:hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.Port());
    conn.Send(head + c.body);  // the server may stop reading before the end
    auto res = conn.Read();
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
    if (c.status != 200) {
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST(ServerTest, RequestBodiesAreReadOnDemandWithinTheRouteLimit) {
  TestServer srv(BasicHandler);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool closes;
  };
  const Case cases[] = {
      {"sized", Req("POST", "/echo", "Content-Length: 5\r\n") + "hello", 200, "got:hello", false},
      {"chunked",
       Req("POST", "/echo", "Transfer-Encoding: chunked\r\n") +
           "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       200, "got:hello world", false},
      {"sized over the limit",
       Req("POST", "/echo", "Content-Length: 20\r\n") + std::string(20, 'z'), 413,
       "http: request body too large", true},
      {"chunked over the limit",
       Req("POST", "/echo", "Transfer-Encoding: chunked\r\n") + "14\r\n" + std::string(20, 'z') +
           "\r\n0\r\n\r\n",
       413, "http: request body too large", true},
      {"malformed chunk", Req("POST", "/echo", "Transfer-Encoding: chunked\r\n") + "zz\r\n", 413,
       "malformed request body: bad chunk", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.request));
    auto res = conn.Read();
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.closes) {
      EXPECT_TRUE(conn.WaitClosed());
    } else {
      ASSERT_TRUE(conn.Send(Req("GET", "/sized")));
      EXPECT_EQ(conn.Read().body, "sized!");
    }
  }
}

TEST(ServerTest, UnreadBodiesAreSkippedOrCloseTheConnection) {
  TestServer srv(BasicHandler);
  {
    // A small body the handler ignored is read past; the next request is served.
    Conn c(srv.Port());
    ASSERT_TRUE(c.Send(Req("POST", "/ignore", "Content-Length: 10\r\n") + "0123456789" +
                       Req("GET", "/sized")));
    EXPECT_EQ(c.Read().body, "ignored");
    EXPECT_EQ(c.Read().body, "sized!");
  }
  {
    // A large one is not worth reading: the answer says the connection closes.
    Conn c(srv.Port());
    ASSERT_TRUE(c.Send(Req("POST", "/ignore", "Content-Length: 1000000\r\n") + "partial"));
    auto res = c.Read();
    EXPECT_EQ(res.body, "ignored");
    EXPECT_EQ(res.header.Get("Connection"), "close");
  }
}

TEST(ServerTest, ExpectContinueGetsAnInterimAnswerWhenTheBodyIsRead) {
  TestServer srv(BasicHandler);
  Conn c(srv.Port());
  ASSERT_TRUE(c.Send(Req("POST", "/echo", "Content-Length: 3\r\nExpect: 100-continue\r\n")));
  auto interim = c.Read();
  ASSERT_TRUE(interim.ok) << interim.error;
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(c.Send("abc"));
  auto res = c.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "got:abc");
}

TEST(ServerTest, ClientDisconnectEndsTheRequestContext) {
  std::atomic<bool> entered{false};
  std::atomic<bool> ended{false};
  TestServer srv([&](ResponseWriter&, Request& r) {
    entered = true;
    r.Context().WaitFor(std::chrono::seconds(10));
    ended = r.Context().Err().Has(base::ErrorCode::kCancelled);
  });
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    entered = ended = false;
    Conn c(srv.Port());
    ASSERT_TRUE(c.Send(Req("GET", "/wait")));
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    c.Close(reset);
    EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, milliseconds(30000)));
  }
}

TEST(ServerTest, WritesToAVanishedClientFailWithItsErrno) {
  std::atomic<int> err{0};
  std::atomic<bool> done{false};
  TestServer srv([&](ResponseWriter& w, Request&) {
    std::string block(size_t{64} * 1024, 'b');
    for (int i = 0; i < 100000; ++i) {
      auto n = w.Write(block);
      if (!n) {
        err = n.error().Errno();
        break;
      }
    }
    done = true;
  });
  Conn c(srv.Port());
  ASSERT_TRUE(c.Send(Req("GET", "/stream")));
  char buf[1024];
  ASSERT_GT(::recv(c.Fd(), buf, sizeof(buf), 0), 0);
  c.Close(/*reset=*/true);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << "errno " << err;
}

TEST(ServerTest, ThrowingHandlerIsLoggedAndAnswered500) {
  std::mutex mu;
  std::vector<std::string> lines;
  ServerOptions opts;
  opts.error_log = [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  };
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.Path() == "/boom") {
          w.Header().Set("X-Half", "done");
          throw std::runtime_error("boom");
        }
        (void)w.Write("fine");
      },
      opts);
  Conn c(srv.Port());
  ASSERT_TRUE(c.Send(Req("GET", "/boom")));
  auto res = c.Read();
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.status, 500);
  EXPECT_FALSE(res.header.Has("X-Half"));
  EXPECT_TRUE(c.WaitClosed());
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("http: panic serving 127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(": boom"), std::string::npos) << lines[0];
  }
  EXPECT_EQ(RoundTrip(srv.Port(), Req("GET", "/ok")).body, "fine");
}

// "ip:port" of a socket's local (or, with `peer`, remote) IPv4 address.
std::string SocketAddress(int fd, bool peer) {
  sockaddr_in in{};
  socklen_t len = sizeof(in);
  auto* sa = reinterpret_cast<sockaddr*>(&in);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) {
    return "failed: " + std::string(std::strerror(errno));
  }
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in.sin_addr, ip, sizeof(ip));
  return std::string(ip) + ":" + std::to_string(ntohs(in.sin_port));
}

// A connection to 127.0.0.1:`port` from the loopback address `source` ("127.0.0.2"), so that
// the server sees another client.
base::UniqueFd ConnectFrom(const char* source, uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  return fd;
}

// The admission hook is asked once per connection, at accept and before the client sent a
// byte; a refused connection is closed unanswered without its handler running, and the key the
// hook answers is what the per-client cap counts.
TEST(ServerTest, AdmissionHookDecidesAtAcceptAndKeysTheCaps) {
  enum class Verdict { kAdmit, kRefuse, kThrow };
  struct Case {
    const char* name;
    Verdict verdict;
    bool logged;
  };
  const Case cases[] = {
      {"admitted", Verdict::kAdmit, false},
      {"refused", Verdict::kRefuse, false},
      {"hook throws", Verdict::kThrow, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    int calls = 0;
    std::string hook_remote;
    std::string hook_peer;
    std::vector<std::string> lines;
    std::atomic<int> handled{0};
    ServerOptions opts;
    opts.error_log = [&](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    };
    opts.admit = [&](int fd, const std::string& remote) -> std::optional<std::string> {
      {
        std::lock_guard<std::mutex> lock(mu);
        ++calls;
        hook_remote = remote;
        hook_peer = SocketAddress(fd, /*peer=*/true);
      }
      if (c.verdict == Verdict::kThrow) {
        throw std::runtime_error("nope");
      }
      if (c.verdict == Verdict::kRefuse) {
        return std::nullopt;
      }
      return std::string();
    };
    TestServer srv(
        [&](ResponseWriter& w, Request&) {
          ++handled;
          (void)w.Write("ran");
        },
        opts);
    Conn conn(srv.Port());
    const std::string client = SocketAddress(conn.Fd(), /*peer=*/false);
    // Asked before the client sent anything.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mu);
      return calls == 1;
    }));
    if (c.verdict == Verdict::kAdmit) {
      ASSERT_TRUE(conn.Send(Req("GET", "/") + Req("GET", "/")));
      EXPECT_EQ(conn.Read().body, "ran");
      EXPECT_EQ(conn.Read().body, "ran");
      EXPECT_EQ(handled.load(), 2);
    } else {
      EXPECT_TRUE(conn.WaitClosed());
      EXPECT_EQ(handled.load(), 0);
      EXPECT_EQ(srv.Server().ConnectionCount(), 0u);
    }
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(hook_remote, client);
    EXPECT_EQ(hook_peer, client);
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "http: admission of " + client + " failed, refused it: nope");
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

// Refused connections take no place: however many a refused peer opens, the others are served;
// and connections the hook puts under one key share that key's cap, whatever their addresses.
TEST(ServerTest, RefusedConnectionsTakeNoPlaceAndKeysShareACap) {
  ServerOptions opts;
  opts.max_connections = 8;
  opts.max_connections_per_client = 2;
  opts.admit = [](int fd, const std::string&) -> std::optional<std::string> {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      return std::nullopt;
    }
    // 127.0.0.9 is refused; every other address counts as one client.
    if (ntohl(local.sin_addr.s_addr) == 0x7f000009) {
      return std::nullopt;
    }
    return std::string("everyone");
  };
  TestServer srv(BasicHandler, opts);
  auto connect_from = [&](const char* source) { return ConnectFrom(source, srv.Port()); };
  std::vector<base::UniqueFd> refused;
  for (int i = 0; i < 20; ++i) {
    refused.push_back(connect_from("127.0.0.9"));
  }
  // Each refused connection is closed at once, unanswered.
  for (const base::UniqueFd& fd : refused) {
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char b;
    EXPECT_EQ(::recv(fd.get(), &b, 1, 0), 0);
  }
  std::vector<std::unique_ptr<Conn>> served;
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    base::UniqueFd fd = connect_from(source);
    served.push_back(std::make_unique<Conn>(std::move(fd)));
    ASSERT_TRUE(served.back()->Send(Req("GET", "/sized")));
    EXPECT_EQ(served.back()->Read().body, "sized!");
  }
  // A third address under the same key is over that key's cap.
  Conn third(connect_from("127.0.0.3"));
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_EQ(srv.Server().ConnectionCount(), 2u);
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndLetsActiveRequestsFinish) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      entered = true;
      WaitUntil([&] { return release.load(); }, milliseconds(10000));
    }
    (void)w.Write("finished");
  });
  Conn idle(srv.Port());
  ASSERT_TRUE(idle.Send(Req("GET", "/quick")));
  ASSERT_TRUE(idle.Read().ok);
  Conn active(srv.Port());
  ASSERT_TRUE(active.Send(Req("GET", "/slow")));
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));

  base::Error shutdown_err = base::Error::New("not returned");
  std::atomic<bool> returned{false};
  std::thread t([&] {
    shutdown_err =
        srv.Server().Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    returned = true;
  });
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(IsServerClosed(srv.WaitServeReturned()));
  EXPECT_FALSE(returned.load());

  release = true;
  auto res = active.Read();
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.body, "finished");
  EXPECT_EQ(res.header.Get("Connection"), "close");
  t.join();
  EXPECT_TRUE(shutdown_err.ok()) << shutdown_err.Message();
  EXPECT_EQ(srv.Server().ConnectionCount(), 0u);
}

// What a media server stop does with a download in progress: a bounded graceful
// shutdown, then Close, which must cut the file transfer at once.
TEST(ServerTest, CloseCutsALongFileSendAfterShutdownTimesOut) {
  testutil::TempDir dir;
  std::string path = dir.Join("big.bin");
  {
    base::UniqueFd f(::open(path.c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(::ftruncate(f.get(), int64_t{512} << 20), 0);  // sparse: no disk used
  }
  std::atomic<bool> done{false};
  std::atomic<int> err{0};
  std::atomic<bool> ctx_ended{false};
  std::string message;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    base::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    base::Error e = ServeContent(w, r, "big.bin", SysTime{}, f.get(), int64_t{512} << 20);
    message = e.Message();
    err = e.Errno();
    ctx_ended = r.Context().Done();
    done = true;
  });
  Conn c(srv.Port());
  ASSERT_TRUE(c.Send(Req("GET", "/big.bin")));
  char buf[4096];
  ASSERT_GT(::recv(c.Fd(), buf, sizeof(buf), 0), 0);  // the transfer is under way
  // The client reads no more: the server's send blocks on a full socket.

  auto start = std::chrono::steady_clock::now();
  base::Error shut = srv.Server().Shutdown(start + milliseconds(500));
  EXPECT_TRUE(shut.Has(base::ErrorCode::kDeadline)) << shut.Message();
  EXPECT_FALSE(done.load());
  // The client never reads again, so only Close can end the send.
  srv.Server().Close();
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, milliseconds(30000)));
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << message;
  EXPECT_TRUE(ctx_ended.load());
  EXPECT_TRUE(WaitUntil([&] { return srv.Server().ConnectionCount() == 0; }));
}

TEST(ListenerTest, PortZeroAndAddressInUse) {
  auto first = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_NE(first->Port(), 0);
  EXPECT_EQ(first->Addr(), "127.0.0.1:" + std::to_string(first->Port()));
  auto second = Listener::Listen("127.0.0.1", first->Port());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Errno(), EADDRINUSE);
  EXPECT_EQ(second.error().Message().rfind(
                "listen tcp 127.0.0.1:" + std::to_string(first->Port()) + ": bind: ", 0),
            0u)
      << second.error().Message();
}

TEST(ServerTest, IdleTimeoutClosesAWaitingConnection) {
  ServerOptions opts;
  opts.idle_timeout = milliseconds(50);
  TestServer srv(BasicHandler, opts);
  Conn c(srv.Port());
  ASSERT_TRUE(c.Send(Req("GET", "/sized")));
  EXPECT_EQ(c.Read().body, "sized!");
  EXPECT_TRUE(c.WaitClosed(milliseconds(3000)));
}

// A header must arrive whole within its time, however steadily its bytes trickle in: a
// client that keeps every connection half-sent cannot hold threads for ever.
TEST(ServerTest, HeaderTimeLimitHoldsAgainstATrickle) {
  ServerOptions opts;
  opts.header_timeout = milliseconds(500);
  TestServer srv(BasicHandler, opts);
  Conn c(srv.Port());
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "GET /small HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    ASSERT_TRUE(c.Send(head));
    // One byte every 50 ms: each read makes progress, only the total is too slow.
    for (int i = 0; i < 400 && !stop.load(); ++i) {
      if (!c.Send("a")) {
        return;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  const bool closed = WaitUntil([&] {
    pollfd p{c.Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  });
  stop = true;
  trickle.join();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(c.WaitClosed());  // closed, with no answer before
}

// A new connection that sends nothing is closed once the header's time has passed, even where
// kept-alive connections may idle for ever (the settings API's long polls): such a connection
// has idled longer than that when the silent one is gone. The time is short enough for a test
// and long enough for the kept connection to send its first request right after connecting.
TEST(ServerTest, SilentNewConnectionsEndAtTheHeaderTimeLimit) {
  ServerOptions opts;
  opts.header_timeout = milliseconds(2000);
  opts.idle_timeout = milliseconds(0);
  TestServer srv(BasicHandler, opts);
  Conn kept(srv.Port());
  ASSERT_TRUE(kept.Send(Req("GET", "/sized")));
  EXPECT_EQ(kept.Read().body, "sized!");
  Conn silent(srv.Port());
  EXPECT_TRUE(silent.WaitClosed(milliseconds(30000)));
  ASSERT_TRUE(kept.Send(Req("GET", "/sized")));
  EXPECT_EQ(kept.Read().body, "sized!");
}

// A body that stops arriving, and an answer the client stops taking, end once no byte moved
// for the progress time; the handler sees the failure and the connection goes.
TEST(ServerTest, ProgressTimeLimitEndsStalledBodiesAndAnswers) {
  testutil::TempDir dir;
  const std::string big = dir.Join("big");
  {
    base::UniqueFd f(::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(::ftruncate(f.get(), off_t{1} << 30), 0);  // sparse: costs no disk
  }
  std::mutex mu;
  std::string failure;
  auto handler = [&](ResponseWriter& w, Request& r) {
    std::string err;
    if (r.Path() == "/write") {
      const std::string block(size_t{256} * 1024, 'w');
      for (int i = 0; i < 4096 && err.empty(); ++i) {
        auto n = w.Write(block);
        if (!n) {
          err = n.error().Message();
        }
      }
    } else if (r.Path() == "/file") {
      base::UniqueFd f(::open(big.c_str(), O_RDONLY | O_CLOEXEC));
      w.Header().Set("Content-Length", std::to_string(off_t{1} << 30));
      auto n = w.SendFile(f.get(), 0, uint64_t{1} << 30);
      if (!n) {
        err = n.error().Message();
      }
    } else {
      auto body = r.ReadBody(1024);
      if (!body) {
        err = body.error().Message();
        w.WriteHeader(400);
      }
    }
    std::lock_guard lock(mu);
    failure = err.empty() ? "no failure" : err;
  };
  ServerOptions opts;
  opts.progress_timeout = milliseconds(300);
  TestServer srv(handler, opts);
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"body stops", Req("POST", "/body", "Content-Length: 10\r\n") + "abc"},
      {"client takes no written bytes", Req("GET", "/write")},
      {"client takes no file bytes", Req("GET", "/file")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      failure.clear();
    }
    Conn conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.request));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mu);
      return !failure.empty();
    }));
    std::lock_guard lock(mu);
    EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
  }
}

// Each client may hold only so many connections, and all clients together only so many; a
// connection over either cap is closed at once and counted in a debug line, while other
// clients are still served.
TEST(ServerTest, ConnectionCapsPerClientAndOverall) {
  std::mutex mu;
  std::vector<std::string> debug;
  ServerOptions opts;
  opts.max_connections = 4;
  opts.max_connections_per_client = 2;
  opts.debug_log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    debug.emplace_back(line);
  };
  TestServer srv(BasicHandler, opts);
  auto connect_from = [&](const char* source) { return ConnectFrom(source, srv.Port()); };
  // Whether a connection from `source` is served (kept open for later) or closed unanswered.
  std::vector<base::UniqueFd> held;
  auto served = [&](const char* source) {
    base::UniqueFd fd = connect_from(source);
    const std::string req = Req("GET", "/sized");
    if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) < 0) {
      return false;
    }
    char buf[4096];
    std::string got;
    for (;;) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) {
        return false;
      }
      ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
      if (n <= 0) {
        return false;
      }
      got.append(buf, static_cast<size_t>(n));
      if (got.find("sized!") != std::string::npos) {
        held.push_back(std::move(fd));
        return true;
      }
    }
  };
  EXPECT_TRUE(served("127.0.0.1"));
  EXPECT_TRUE(served("127.0.0.1"));
  EXPECT_FALSE(served("127.0.0.1"));  // over the per-client cap
  EXPECT_TRUE(served("127.0.0.2"));   // another client is not starved
  EXPECT_TRUE(served("127.0.0.2"));
  EXPECT_FALSE(served("127.0.0.3"));  // over the overall cap
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(debug.empty());
    EXPECT_NE(debug.front().find("over the limit of 2 per client and 4 overall"), std::string::npos)
        << debug.front();
  }
  // A connection that ends makes room again.
  held.erase(held.begin());
  ASSERT_TRUE(WaitUntil([&] { return srv.Server().ConnectionCount() == 3; }));
  EXPECT_TRUE(served("127.0.0.1"));
}

// A connection that gets no thread is closed and logged; the server goes on.
TEST(ServerTest, AConnectionWithoutAThreadIsClosedAndTheServerGoesOn) {
  std::atomic<int> refusals{2};
  std::mutex mu;
  std::vector<std::string> errors;
  ServerOptions opts;
  opts.start_thread = [&](std::function<void()> run) {
    if (refusals.fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread");
    }
    std::thread(std::move(run)).detach();
  };
  opts.error_log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    errors.emplace_back(line);
  };
  TestServer srv(BasicHandler, opts);
  for (int i = 0; i < 2; ++i) {
    Conn refused(srv.Port());
    refused.Send(Req("GET", "/sized"));
    EXPECT_TRUE(refused.WaitClosed());
  }
  EXPECT_EQ(RoundTrip(srv.Port(), Req("GET", "/sized")).body, "sized!");
  EXPECT_TRUE(WaitUntil([&] { return srv.Server().ConnectionCount() == 0; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(errors.size(), 1U);  // once a minute at most
  EXPECT_NE(errors[0].find("no thread for a connection from 127.0.0.1"), std::string::npos)
      << errors[0];
}

// Runs in a forked child, whose descriptor limit it can lower without harming the test
// program: serves until accepting has failed for want of descriptors a few times, frees
// descriptors and checks that a waiting client is then served. Each line the server logs
// goes to `log_fd`. Returns 0, or which step failed.
int ServeWhileOutOfDescriptors(int log_fd) {
  std::atomic<int> logged{0};
  ServerOptions opts;
  opts.error_log = [&](std::string_view line) {
    std::string text = std::string(line) + "\n";
    (void)!::write(log_fd, text.data(), text.size());
    ++logged;
  };
  Server server([](ResponseWriter& w, Request&) { (void)w.Write("served"); }, opts);
  auto listener = Listener::Listen("127.0.0.1", 0);
  if (!listener) {
    return 10;
  }
  const uint16_t port = listener->Port();
  std::thread serving([&] { (void)server.Serve(std::move(*listener)); });
  struct Stop {
    Server& server;
    std::thread& serving;
    ~Stop() {
      server.Close();
      serving.join();
    }
  } stop{server, serving};

  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit before{};
  if (!client.valid() || ::getrlimit(RLIMIT_NOFILE, &before) != 0) {
    return 11;
  }
  // Every descriptor below the lowest free one is taken, so a limit there leaves none.
  const int lowest_free = ::fcntl(client.get(), F_DUPFD_CLOEXEC, 0);
  if (lowest_free < 0) {
    return 12;
  }
  ::close(lowest_free);
  rlimit starved = before;
  starved.rlim_cur = static_cast<rlim_t>(lowest_free);
  if (::setrlimit(RLIMIT_NOFILE, &starved) != 0) {
    return 13;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The handshake completes in the kernel; only taking the connection needs a descriptor.
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return 14;
  }
  if (!WaitUntil([&] { return logged.load() >= 3; }, milliseconds(20000))) {
    return 15;
  }
  if (::setrlimit(RLIMIT_NOFILE, &before) != 0) {
    return 16;
  }
  const std::string request = Req("GET", "/");
  if (::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return 17;
  }
  std::string answer;
  while (answer.find("served") == std::string::npos) {
    pollfd p{client.get(), POLLIN, 0};
    char buf[1024];
    if (::poll(&p, 1, 20000) <= 0) {
      return 18;
    }
    ssize_t n = ::recv(client.get(), buf, sizeof(buf), 0);
    if (n <= 0) {
      return 19;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  return 0;
}

TEST(ServerTest, AcceptFailuresAreLoggedWithTheirCauseAndRetriedAfterGrowingPauses) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build also checks dynamic types, and that check opens a pipe: with no
  // descriptor left it reports a false type error and ends the child.
  GTEST_SKIP() << "needs a build without the undefined-behaviour sanitizer";
#endif
  int log_pipe[2];
  ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(log_pipe[0]);
    ::_exit(ServeWhileOutOfDescriptors(log_pipe[1]));
  }
  ::close(log_pipe[1]);
  base::UniqueFd log_fd(log_pipe[0]);
  // The child's own waits are bounded; the pipe ends when it exits.
  std::string log;
  for (;;) {
    pollfd p{log_fd.get(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 60000), 0) << "the child neither logged nor ended: " << log;
    char buf[4096];
    ssize_t n = ::read(log_fd.get(), buf, sizeof(buf));
    if (n <= 0) {
      break;
    }
    log.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed in the child; its log:\n" << log;

  std::vector<std::string> lines;
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    lines.push_back(log.substr(start, end - start));
    start = end == std::string::npos ? log.size() : end + 1;
  }
  ASSERT_GE(lines.size(), 3u) << log;
  // 5 ms, doubling up to a second: a short pause at first, no spinning while it lasts.
  int64_t pause = 5;
  for (const std::string& line : lines) {
    EXPECT_EQ(line, "http: Accept error: accept: Too many open files; retrying in " +
                        std::to_string(pause) + "ms");
    pause = std::min<int64_t>(pause * 2, 1000);
  }
}

TEST(ServerTest, ServeConnectionServesASocketPairOnTheCallingThread) {
  Server server(BasicHandler);
  testing::SocketPair pair;
  std::thread serving([&] { server.ServeConnection(std::move(pair.ours), "pair"); });
  const std::string two = Req("GET", "/small") + Req("GET", "/sized", "Connection: close\r\n");
  ASSERT_EQ(::send(pair.peer.get(), two.data(), two.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(two.size()));
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(pair.peer.get(), buf, sizeof(buf), 0);
    if (n <= 0) {
      break;
    }
    all.append(buf, static_cast<size_t>(n));
  }
  serving.join();
  EXPECT_NE(all.find("small from pair"), std::string::npos) << all;
  EXPECT_NE(all.find("sized!"), std::string::npos) << all;
  EXPECT_EQ(server.ConnectionCount(), 0U);
  // Once closed, a connection handed over is closed unserved.
  server.Close();
  testing::SocketPair late;
  server.ServeConnection(std::move(late.ours), "late");
  EXPECT_EQ(::recv(late.peer.get(), buf, sizeof(buf), 0), 0);
}

TEST(ServerTest, ServeAfterCloseReturnsAtOnce) {
  Server s(BasicHandler);
  s.Close();
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  base::Error err = s.Serve(std::move(*l));
  EXPECT_EQ(err.Message(), "http: Server closed");
  EXPECT_TRUE(IsServerClosed(err));
  // Told by its code, through wrapping, and not by its text.
  EXPECT_TRUE(IsServerClosed(base::Error::Wrap("serving", err)));
  EXPECT_FALSE(IsServerClosed(base::Error::New("http: Server closed")));
}

}  // namespace
}  // namespace lumadora::http
