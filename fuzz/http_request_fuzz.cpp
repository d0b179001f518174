// The whole request path of the HTTP layer over raw bytes: one server, made once, serves each
// input as the bytes a client sent on a connection of its own (one end of a socket pair), up to
// the client's end of input, while the answer is read until the server closes.
//
// Checked, beside the sanitizers: the server never hangs on a connection whose client has
// finished sending (the fuzzer's time-out catches that), no handler panic is logged, and every
// answer begins with a status line.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"
#include "fuzz/fuzz_support.h"
#include "http/router.h"
#include "http/serve_content.h"
#include "http/server.h"

namespace base = lumadora::base;
namespace http = lumadora::http;

namespace {

constexpr int64_t kFileSize = 1000;

http::Router* NewRouter() {
  auto* r = new http::Router();
  auto text = [](std::string body) {
    return [body](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write(body);
    };
  };
  FUZZ_CHECK(r->Handle("GET /small", text("small")).ok());
  FUZZ_CHECK(r->Handle("GET /sized", [](http::ResponseWriter& w, http::Request&) {
                w.Header().Set("Content-Length", "6");
                (void)w.Write("sized!");
              }).ok());
  // Longer than the writer's buffer and of unknown length: chunked, or ended by closing.
  FUZZ_CHECK(r->Handle("GET /big", [](http::ResponseWriter& w, http::Request&) {
                const std::string piece(1000, 'b');
                for (int i = 0; i < 20; ++i) {
                  if (!w.Write(piece)) {
                    return;
                  }
                }
              }).ok());
  FUZZ_CHECK(r->Handle("POST /echo", [](http::ResponseWriter& w, http::Request& req) {
                auto body = req.ReadBody(1024);
                if (!body) {
                  w.WriteHeader(413);
                  (void)w.Write(body.error().Message());
                  return;
                }
                (void)w.Write("got:" + std::to_string(body->size()));
              }).ok());
  // Leaves its body unread: the server must skip or refuse it before the next request.
  FUZZ_CHECK(r->Handle("POST /ignore", text("ignored")).ok());
  FUZZ_CHECK(r->Handle("/items/{id}", [](http::ResponseWriter& w, http::Request& req) {
                (void)w.Write(req.PathValue("id") + "?" + req.Query().Encode());
              }).ok());
  FUZZ_CHECK(r->Handle("GET /file", [](http::ResponseWriter& w, http::Request& req) {
                static const base::UniqueFd kFile =
                    lumadora::fuzz::MemFile(lumadora::fuzz::Letters(kFileSize));
                w.Header().Set("ETag", "\"v1\"");
                (void)http::ServeContent(w, req, "file",
                                         http::SysTime(std::chrono::seconds(1704164645)),
                                         kFile.get(), kFileSize);
              }).ok());
  return r;
}

http::Server& TestServer() {
  static http::Server* server = [] {
    static const http::Router* router = NewRouter();
    http::ServerOptions opts;
    opts.max_header_bytes = 8 * 1024;
    opts.max_body_bytes = uint64_t{64} * 1024;
    opts.error_log = [](std::string_view line) {
      // The handlers above never throw.
      FUZZ_CHECK_TEXT(line.find("panic") == std::string_view::npos, "", line);
    };
    return new http::Server(router->AsHandler(), opts);
  }();
  return *server;
}

// Sends `input` on `fd` (then ends the sending side) while reading the answer until the other
// side closes; both at once, so that neither side waits for the other to read.
std::string Exchange(int fd, std::string_view input) {
  FUZZ_CHECK(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
  std::string answer;
  bool sending = true;
  if (input.empty()) {
    FUZZ_CHECK(::shutdown(fd, SHUT_WR) == 0);
    sending = false;
  }
  char buf[16384];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      FUZZ_CHECK(errno == EINTR);
      continue;
    }
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
      }
      // The server may close before it has read everything; what it did not read is moot.
      if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        (void)::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return answer;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  http::Server& server = TestServer();
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  base::UniqueFd client(fds[0]);
  base::UniqueFd conn(fds[1]);
  std::thread serving(
      [&server, &conn] { server.ServeConnection(std::move(conn), "127.0.0.1:40000"); });
  const std::string answer = Exchange(client.get(), input);
  serving.join();
  FUZZ_CHECK_TEXT(answer.empty() || answer.rfind("HTTP/1.", 0) == 0, input, answer);
  return 0;
}
