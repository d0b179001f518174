/*
 * Runs Fetch over real loopback sockets, against a server that echoes the request and against
 * ports that refuse or stay silent. The first test compares status, reason and body with what the
 * echo handler builds, so one string check covers the method, target, header and body that crossed
 * the wire. The second expects failures and tells them apart by the timeout code and the errno
 * carried in the error.
 */
#include "http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/unique_fd.h"
#include "http/http_testing.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace lumadora::http {
namespace {

using std::chrono::milliseconds;

// Echoes what the client sent: method, target, one header and the body.
void Echo(ResponseWriter& w, Request& r) {
  auto body = r.ReadBody(1 << 20);
  // The separators are written even when a part is empty, so a request without the header shows
  // two spaces in a row, as in "PATCH /api/settings  {"a":1}". A body that could not be read shows
  // as "?".
  const std::string text = r.Method() + " " + r.Target() + " " + r.Header().Get("X-Lumadora-UI") +
                           " " + (body ? *body : std::string("?"));
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(r.Target() == "/missing" ? 404 : 200);
  (void)w.Write(text);
}

TEST(Fetch, SendsTheRequestAndReadsTheAnswer) {
  testing::TestServer srv(Echo);
  struct Case {
    const char* name;
    ClientRequest req;
    int status;
    std::string reason;
    std::string body;
  } cases[] = {
      {"get with a header",
       {"GET", "127.0.0.1", srv.Port(), "/api/state", {{"X-Lumadora-UI", "1"}}, ""},
       200,
       "OK",
       "GET /api/state 1 "},
      {"patch with a body",
       {"PATCH", "127.0.0.1", srv.Port(), "/api/settings", {}, R"({"a":1})"},
       200,
       "OK",
       R"(PATCH /api/settings  {"a":1})"},
      {"error status",
       {"DELETE", "127.0.0.1", srv.Port(), "/missing", {}, ""},
       404,
       "Not Found",
       "DELETE /missing  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Fetch(c.req, milliseconds(10000));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->reason, c.reason);
    EXPECT_EQ(res->body, c.body);
  }
}

// A loopback listener that accepts nothing: connections complete in the kernel and then hear
// nothing, as with a program that holds a port and never answers.
struct SilentListener {
  SilentListener() {
    fd = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, so bind picks a free one and getsockname reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  base::UniqueFd fd;
  uint16_t port = 0;
};

TEST(Fetch, FailsOnRefusedSilentAndBadAddresses) {
  // Must outlive the loop below: its open socket keeps the port listening.
  SilentListener silent;
  // A port that was free a moment ago: its listener is gone, so connecting is refused.
  uint16_t closed_port = 0;
  {
    SilentListener gone;
    closed_port = gone.port;
  }
  // "localhost" fails without a timeout and with errno 0 although its port is listening, so the
  // host has to be a numeric address.
  struct Case {
    const char* name;
    ClientRequest req;
    bool timed_out;
    int errnum;
  } cases[] = {
      {"refused", {"GET", "127.0.0.1", closed_port, "/", {}, ""}, false, ECONNREFUSED},
      {"never answers", {"GET", "127.0.0.1", silent.port, "/", {}, ""}, true, 0},
      {"not an address", {"GET", "localhost", silent.port, "/", {}, ""}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The silent case waits out this whole limit, so it is kept short.
    auto res = Fetch(c.req, milliseconds(300));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Has(base::ErrorCode::kNetworkTimeout), c.timed_out)
        << res.error().Message();
    EXPECT_EQ(res.error().Errno(), c.errnum) << res.error().Message();
  }
}

}  // namespace
}  // namespace lumadora::http
