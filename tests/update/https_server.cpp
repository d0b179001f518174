/*
 * Makes a throwaway certificate authority with openssl and serves fixed answers over TLS. One
 * thread accepts connections and gives each its own thread, which handshakes, reads a single
 * request, copies the route for its path and answers in full, in part or not at all. Routes, the
 * request log, the open sockets and the thread list are shared under one mutex. Stopping sets a
 * flag under that mutex, wakes whatever is blocked, and joins the accepting thread before the
 * connection threads.
 */
#include "update/https_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"

namespace lumadora::update::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;

namespace {

// Runs in `dir`, so the plain file names in the arguments refer to files there. It uses EXPECT
// because GoogleTest's ASSERT macros need a function that returns void; the result tells the
// caller to stop.
bool RunOpenSSL(const std::string& dir, std::vector<std::string> args) {
  base::Command cmd{"openssl", std::move(args)};
  cmd.dir = dir;
  base::ProcessResult r = base::RunProcess(base::Context::Background(), cmd);
  EXPECT_TRUE(r.error.ok()) << "openssl: " << r.error.Message() << "\n" << r.err;
  return r.error.ok();
}

}  // namespace

// The steps run in order and the first failure skips the rest, since later ones read what earlier
// ones wrote: the extension file, the self-signed authority, the server's key and request, and
// last the request signed by the authority.
TestCA MakeTestCA(const std::string& dir) {
  // -nodes writes the keys without a passphrase, so the server can load its key without a prompt.
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  if (!base::WriteFile(dir + "/server.ext",
                       "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                       "basicConstraints=CA:FALSE\n"
                       "extendedKeyUsage=serverAuth\n",
                       0644)
           .ok() ||
      !RunOpenSSL(
          dir, with({"req", "-x509"}, with(ec_key, {"-keyout", "ca.key", "-out", "ca.pem", "-days",
                                                    "2", "-subj", "/CN=Update Test CA", "-addext",
                                                    "basicConstraints=critical,CA:TRUE", "-addext",
                                                    "keyUsage=critical,keyCertSign"}))) ||
      !RunOpenSSL(dir, with({"req"}, with(ec_key, {"-keyout", "server.key", "-out", "server.csr",
                                                   "-subj", "/CN=127.0.0.1"}))) ||
      !RunOpenSSL(
          dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"})) {
    return {};
  }
  return TestCA{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
}

struct HTTPSServer::Impl {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  Tcp::acceptor acceptor{ioc};
  std::thread accepter;

  std::mutex mu;
  std::condition_variable released;
  bool stopping = false;                 // under mu
  std::map<std::string, Route> routes;   // under mu
  std::vector<std::string> requests;     // under mu
  std::set<int> open;                    // connection sockets, under mu
  std::vector<std::thread> connections;  // under mu

  void Accept() {
    for (;;) {
      Tcp::socket socket(ioc);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // The lock covers both the test of `stopping` and the entry in `open`. A connection is
      // therefore either registered before the destructor walks the set, or dropped here.
      std::lock_guard lock(mu);
      if (stopping) {
        return;
      }
      if (ec) {
        continue;
      }
      // The handle has to be read before the socket is moved into the thread.
      open.insert(socket.native_handle());
      connections.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(Tcp::socket socket) {
    const int fd = socket.native_handle();
    beast::ssl_stream<Tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    Answer(stream, ec);
    std::lock_guard lock(mu);
    // Runs while the stream still owns the socket. Once the stream closes it, the system may reuse
    // the number, and the destructor must not shut down a stranger's socket.
    open.erase(fd);
  }

  void Answer(beast::ssl_stream<Tcp::socket>& stream, boost::system::error_code& ec) {
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
      return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) {
      return;
    }
    Route route;
    {
      std::lock_guard lock(mu);
      const std::string target(req.target());
      requests.push_back(target);
      auto it = routes.find(target);
      if (it != routes.end()) {
        // Copies the route so that the answer is written without the lock and a later Set cannot
        // change it midway.
        route = it->second;
      } else {
        route.status = 404;
        route.body = "not found\n";
      }
    }
    if (route.silent) {
      std::unique_lock lock(mu);
      // The predicate also covers a stop that came before this wait, when the notification has
      // already passed.
      released.wait(lock, [this] { return stopping; });
      return;
    }
    if (route.stall) {
      // Written by hand because the length must announce the whole body while only a part follows.
      // With a body of 1048576 bytes and `stall_after` 100, the header says 1048576 and 100 bytes
      // are sent. substr limits a larger `stall_after` to the body's size.
      std::string head = "HTTP/1.1 " + std::to_string(route.status) +
                         " OK\r\nContent-Length: " + std::to_string(route.body.size()) + "\r\n";
      for (const auto& [name, value] : route.headers) {
        head += name + ": " + value + "\r\n";
      }
      head += "\r\n" + route.body.substr(0, route.stall_after);
      asio::write(stream, asio::buffer(head), ec);
      std::unique_lock lock(mu);
      released.wait(lock, [this] { return stopping; });
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(route.status), 11};
    for (const auto& [name, value] : route.headers) {
      res.set(name, value);
    }
    res.set(http::field::connection, "close");
    res.body() = route.body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    res.prepare_payload();
    http::write(stream, res, ec);
    stream.shutdown(ec);
  }
};

// Each step runs only if the ones before it succeeded. On any failure port_ stays 0, which is how
// ok() reports it, and no thread is started.
HTTPSServer::HTTPSServer(const TestCA& ca) : impl_(std::make_unique<Impl>()) {
  if (ca.cert_file.empty()) {
    return;
  }
  boost::system::error_code ec;
  impl_->tls.use_certificate_chain_file(ca.cert_file, ec);
  if (!ec) {
    impl_->tls.use_private_key_file(ca.key_file, asio::ssl::context::pem, ec);
  }
  if (!ec) {
    impl_->acceptor.open(Tcp::v4(), ec);
  }
  if (!ec) {
    // Port 0 lets the system choose a free port; the chosen one is read back after listening.
    impl_->acceptor.bind(Tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  }
  if (!ec) {
    impl_->acceptor.listen(64, ec);
  }
  if (ec) {
    ADD_FAILURE() << "test HTTPS server: " << ec.message();
    return;
  }
  port_ = impl_->acceptor.local_endpoint().port();
  // Started last, when port_ is final, so port_ can be read without the lock. Clients that connect
  // earlier wait in the listen queue.
  impl_->accepter = std::thread([this] { impl_->Accept(); });
}

HTTPSServer::~HTTPSServer() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Wakes reads that wait for a client that never speaks.
    for (int fd : impl_->open) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  impl_->released.notify_all();
  // Not joinable when the constructor gave up early; there is no accept to end then.
  if (impl_->accepter.joinable()) {
    // A connection of our own ends the blocked accept; it sees `stopping` and returns.
    boost::system::error_code ec;
    Tcp::socket poke(impl_->ioc);
    poke.connect(
        Tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port_)),
        ec);
    impl_->accepter.join();
  }
  {
    // Taken only after the accepting thread has ended, as that is the one that adds to the list.
    std::lock_guard lock(impl_->mu);
    connections = std::move(impl_->connections);
  }
  for (auto& t : connections) {
    // Joined without the lock, because each connection thread needs it to leave `open` and would
    // otherwise never finish.
    t.join();
  }
}

std::string HTTPSServer::URL(const std::string& path) const { return "https://" + Host() + path; }

std::string HTTPSServer::Host() const { return "127.0.0.1:" + std::to_string(port_); }

void HTTPSServer::Set(const std::string& path, Route route) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(route);
}

std::vector<std::string> HTTPSServer::Requests() {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace lumadora::update::testing
