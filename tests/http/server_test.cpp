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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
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
       "GET /small HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", 400},
      {"relative target", "GET small HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /small HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /small HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad Content-Length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"body over the server limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 400},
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
