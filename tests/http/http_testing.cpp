/*
 * Runs a real HTTP server on its own thread and talks to it over plain sockets, so that tests see
 * exact bytes and how a connection ends. A request built by Req goes out through Conn::Send, and
 * Conn::Read feeds the answer to Beast's parser through TestStream. Conn::Read and TestStream
 * share one string of surplus bytes, which lets several responses follow each other on one
 * connection. The server's thread must be joined before its error is read or the server is
 * destroyed.
 */
#include "http_testing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// g++ 12 with sanitizers reports a false "may be used uninitialized" inside Beast's
// parser; the headers are otherwise warning-clean.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

namespace lumadora::http::testing {

namespace bhttp = boost::beast::http;

namespace {

// Reads from a socket for Beast, with a time limit per read so that a test fails
// instead of hanging.
class TestStream {
 public:
  TestStream(int fd, std::string* pending) : fd_(fd), pending_(pending) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer first(*boost::asio::buffer_sequence_begin(buffers));
    // Surplus from an earlier read goes first, or responses would be parsed out of order. A short
    // read is fine: with 10 bytes pending and room for 4, 4 are handed over and 6 stay.
    if (!pending_->empty()) {
      size_t n = std::min(first.size(), pending_->size());
      std::memcpy(first.data(), pending_->data(), n);
      pending_->erase(0, n);
      return n;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      ec = boost::asio::error::timed_out;
      return 0;
    }
    ssize_t n = ::recv(fd_, first.data(), first.size(), 0);
    if (n < 0) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    if (n == 0) {
      // Beast looks for exactly this code at the end of the stream: it can complete a body that
      // has no declared length, while other errors fail the response.
      ec = boost::asio::error::eof;
      return 0;
    }
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
  std::string* pending_;
};

}  // namespace

TestServer::TestServer(Handler handler, ServerOptions options)
    : server_(std::make_unique<http::Server>(std::move(handler), std::move(options))) {
  auto l = Listener::Listen("127.0.0.1", 0);
  if (!l) {
    ADD_FAILURE() << "listen: " << l.error().Message();
    return;
  }
  // The port must be copied before the next statement moves the listener into the thread.
  port_ = l->Port();
  thread_ = std::thread(
      [this, l = std::move(*l)]() mutable { serve_err_ = server_->Serve(std::move(l)); });
}

base::Error TestServer::WaitServeReturned() {
  if (!joined_ && thread_.joinable()) {
    // Joining is what makes serve_err_ readable, since the server's thread writes it without a
    // lock. This blocks until Serve returns, so the test has to stop the server first.
    thread_.join();
    joined_ = true;
  }
  return serve_err_;
}

TestServer::~TestServer() {
  // Close comes first so that Serve returns and the join can finish. The server is freed last
  // because the thread uses it through this object.
  server_->Close();
  if (thread_.joinable()) {
    thread_.join();
  }
  server_.reset();
}

Conn::Conn(uint16_t port) {
  fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    fd_.Reset();
  }
}

bool Conn::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would kill
    // the whole test program.
    ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

Response Conn::Read(bool head) {
  Response out;
  TestStream stream(fd_.get(), &pending_);
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  // The answer to HEAD may announce a Content-Length with no body behind it, which the parser
  // would otherwise wait for.
  parser.skip(head);
  boost::system::error_code ec;
  bhttp::read(stream, buf, parser, ec);
  // Bytes read past this response belong to the next one.
  auto rest = buf.data();
  // They go in front because TestStream may have left still later bytes in pending_.
  pending_.insert(0, static_cast<const char*>(rest.data()), rest.size());
  if (ec) {
    out.error = ec.message();
    return out;
  }
  auto& msg = parser.get();
  out.ok = true;
  out.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) {
    out.header.Add(std::string_view(f.name_string()), std::string(f.value()));
  }
  out.body = msg.body();
  out.chunked = parser.chunked();
  out.keep_alive = msg.keep_alive();
  return out;
}

bool Conn::WaitClosed(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) {
    return false;
  }
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      return true;
    }
    if (n > 0) {
      return false;  // more data instead of the end
    }
  }
}

void Conn::Close(bool reset) {
  if (reset) {
    // Lingering for zero seconds makes close drop unsent data and send a reset in place of the
    // normal end.
    linger l{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }
  fd_.Reset();
}

Response RoundTrip(uint16_t port, const std::string& request, bool head) {
  Conn c(port);
  if (!c.Send(request)) {
    Response r;
    r.error = "send failed";
    return r;
  }
  return c.Read(head);
}

std::string Req(const std::string& method, const std::string& target, const std::string& extra) {
  return method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

SocketPair::SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0) << std::strerror(errno);
  ours = base::UniqueFd(fds[0]);
  peer = base::UniqueFd(fds[1]);
}

}  // namespace lumadora::http::testing
