/*
 * Checks which route the router picks for a request and what it answers itself: 404, 405, a
 * redirect to the cleaned path, or a fallback. The fixture registers a set of routes whose shared
 * handler writes back the pattern and wildcard values, so a response body proves which route ran.
 * Some tests go through a real server and socket; others call ServeHTTP with a recorder, which
 * also shows its return value.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/recorder.h"
#include "http_testing.h"

namespace lumadora::http {
namespace {

using testing::Req;
using testing::RoundTrip;
using testing::TestServer;

// The media API's route shapes; each handler answers which route ran and what its
// wildcards matched.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pattern :
         {"GET /lm/ping", "POST /lm/login", "POST /lm/shares/{id}/unlock", "GET /lm/hls/start",
          "POST /lm/hls/{id}/touch", "DELETE /lm/hls/{id}", "GET /lm/hls/{id}/{file}"}) {
      ASSERT_TRUE(router_
                      .Handle(pattern,
                              [](ResponseWriter& w, Request& r) {
                                std::string body = r.Pattern();
                                for (const char* name : {"id", "file"}) {
                                  // A route without this wildcard gives an empty value, which is
                                  // left out: DELETE on "/lm/hls/abc" adds just " id=abc".
                                  if (!r.PathValue(name).empty()) {
                                    body += std::string(" ") + name + "=" + r.PathValue(name);
                                  }
                                }
                                (void)w.Write(body);
                              })
                      .ok());
    }
  }

  Router router_;
};

TEST_F(RouterTest, DispatchTable) {
  // srv is local, so its thread is stopped and joined before the fixture's router_ goes away.
  TestServer srv(router_.AsHandler());
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body;      // exact body
    const char* allow;     // expected "Allow", or null
    const char* location;  // expected "Location", or null
  };
  // Segments are split before they are unescaped, which keeps a%2Fb one value. The literal
  // /lm/hls/start exists only for GET, so DELETE falls to the wildcard with id=start. /lm/login is
  // known only for POST and gives 405 with that method in Allow, whereas /lm/ping/ matches no
  // route under any method and gives 404. A redirect carries a small page for GET and an empty
  // body for POST.
  const Case cases[] = {
      {"exact", "GET", "/lm/ping", 200, "GET /lm/ping", nullptr, nullptr},
      {"query does not matter", "GET", "/lm/ping?x=1", 200, "GET /lm/ping", nullptr, nullptr},
      {"one wildcard", "POST", "/lm/shares/s1/unlock", 200, "POST /lm/shares/{id}/unlock id=s1",
       nullptr, nullptr},
      {"two wildcards", "GET", "/lm/hls/abc/seg_001.m4s", 200,
       "GET /lm/hls/{id}/{file} id=abc file=seg_001.m4s", nullptr, nullptr},
      {"escaped slash stays in one segment", "GET", "/lm/hls/a%2Fb/x", 200,
       "GET /lm/hls/{id}/{file} id=a/b file=x", nullptr, nullptr},
      {"literal beats wildcard", "GET", "/lm/hls/start", 200, "GET /lm/hls/start", nullptr,
       nullptr},
      {"wildcard takes what the literal route refuses", "DELETE", "/lm/hls/start", 200,
       "DELETE /lm/hls/{id} id=start", nullptr, nullptr},
      {"unknown path", "GET", "/lm/nothing", 404, "404 page not found\n", nullptr, nullptr},
      {"no prefix matching", "GET", "/lm/ping/more", 404, "404 page not found\n", nullptr, nullptr},
      {"trailing slash is another path", "GET", "/lm/ping/", 404, "404 page not found\n", nullptr,
       nullptr},
      {"wrong method", "GET", "/lm/login", 405, "Method Not Allowed\n", "POST", nullptr},
      {"GET route allows HEAD", "POST", "/lm/ping", 405, "Method Not Allowed\n", "GET, HEAD",
       nullptr},
      {"wildcard route with wrong method", "GET", "/lm/hls/abc", 405, "Method Not Allowed\n",
       "DELETE", nullptr},
      {"double slash redirects", "GET", "/lm//ping", 301,
       "<a href=\"/lm/ping\">Moved Permanently</a>.\n\n", nullptr, "/lm/ping"},
      {"dot-dot redirects with query", "GET", "/lm/x/../ping?a=1", 301,
       "<a href=\"/lm/ping?a=1\">Moved Permanently</a>.\n\n", nullptr, "/lm/ping?a=1"},
      {"unclean path of another method redirects without body", "POST", "/lm/./login", 301, "",
       nullptr, "/lm/login"},
      // A Location of "/\\host" is read by browsers as "//host", another site: such paths
      // are not found rather than redirected.
      {"cleaned to a leading backslash", "GET", "/./\\evil.example", 404, "404 page not found\n",
       nullptr, nullptr},
      {"doubled slash before a backslash", "GET", "//\\evil.example/x", 404, "404 page not found\n",
       nullptr, nullptr},
      {"dot-dot onto a backslash", "GET", "/lm/../\\evil.example?a=1", 404, "404 page not found\n",
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One request per connection, and redirects are not followed, so a 301 shows up as such.
    auto res = RoundTrip(srv.Port(), Req(c.method, c.target));
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Get returns an empty string for an absent header, so a null in the table means that the
    // header must be absent or empty.
    EXPECT_EQ(res.header.Get("Allow"), c.allow ? c.allow : "");
    EXPECT_EQ(res.header.Get("Location"), c.location ? c.location : "");
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(res.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(RouterTest, HeadAnswersGetRoutesWithoutBody) {
  TestServer srv(router_.AsHandler());
  auto get = RoundTrip(srv.Port(), Req("GET", "/lm/hls/x/y"));
  // The head flag must match the method, or the client would wait for a body that never comes.
  auto head = RoundTrip(srv.Port(), Req("HEAD", "/lm/hls/x/y"), /*head=*/true);
  ASSERT_TRUE(get.ok && head.ok) << get.error << head.error;
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD has to report the same length as GET, although it sends none of the body.
  EXPECT_EQ(head.header.Get("Content-Length"), get.header.Get("Content-Length"));
  EXPECT_EQ(get.body, "GET /lm/hls/{id}/{file} id=x file=y");
  // HEAD on a POST-only path is not allowed.
  auto head_post = RoundTrip(srv.Port(), Req("HEAD", "/lm/login"), true);
  EXPECT_EQ(head_post.status, 405);
}

// ServeHTTP returns true only when a route's handler ran. The router's own answers, the redirect
// among them, return false, so a caller can tell the two apart without relying on the status.
TEST_F(RouterTest, ToldWhetherARouteRan) {
  struct Case {
    const char* method;
    const char* target;
    bool routed;
    int code;
  };
  const Case cases[] = {{"GET", "/lm/ping", true, 200},
                        {"HEAD", "/lm/ping", true, 200},
                        {"GET", "/lm/none", false, 404},
                        {"GET", "/lm/login", false, 405},
                        {"GET", "/lm/../lm/ping", false, 301}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto req = Request::New(c.method, c.target);
    ASSERT_TRUE(req.has_value());
    ResponseRecorder rec;
    EXPECT_EQ(router_.ServeHTTP(rec, *req), c.routed);
    EXPECT_EQ(rec.Code(), c.code);
  }
}

// A fallback takes what would be 404 and 405; routes and the redirect of unclean paths stay.
TEST_F(RouterTest, FallbackTakesUnroutedRequests) {
  router_.SetFallback([](ResponseWriter& w, Request& r) {
    // No route or router answer in this test uses 299, so it can only come from the fallback.
    w.WriteHeader(299);
    (void)w.Write("fallback " + r.Method() + " " + r.Path());
  });
  struct Case {
    const char* method;
    const char* target;
    int code;
    const char* body;
  } cases[] = {{"GET", "/lm/none", 299, "fallback GET /lm/none"},
               {"GET", "/lm/login", 299, "fallback GET /lm/login"},
               {"GET", "/lm/ping", 200, "GET /lm/ping"},
               {"GET", "/lm/../lm/ping", 301, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto req = Request::New(c.method, c.target);
    ASSERT_TRUE(req.has_value());
    ResponseRecorder rec;
    router_.ServeHTTP(rec, *req);
    EXPECT_EQ(rec.Code(), c.code);
    // A null body marks the redirect row, where only the status is compared.
    if (c.body != nullptr) {
      EXPECT_EQ(rec.Body(), c.body);
    }
  }
}

// Browsers drop tabs and line feeds inside a URL, so "/\t/host" is "//host" to them; such
// bytes cannot come through the server's parser but can reach the router from any caller.
TEST_F(RouterTest, NeverRedirectsToAnotherSite) {
  // The cleaning step is what would produce the other site: "/./\t/evil.example" loses its "."
  // segment and becomes "/\t/evil.example", which a browser reads as "//evil.example". The answer
  // must be a plain 404 with no Location header at all.
  for (const char* target : {"/./\t/evil.example", "/./\r\n/evil.example", "/.//\t\\evil.example",
                             "/x/../\t\t/evil.example"}) {
    SCOPED_TRACE(target);
    auto req = Request::New("GET", target);
    ASSERT_TRUE(req.has_value());
    ResponseRecorder rec;
    EXPECT_FALSE(router_.ServeHTTP(rec, *req));
    EXPECT_EQ(rec.Code(), 404);
    EXPECT_EQ(rec.Body(), "404 page not found\n");
    EXPECT_FALSE(rec.SentHeader().Has("Location"));
  }
}

TEST(RouterPatternTest, RejectsMalformedAndDuplicatePatterns) {
  Router r;
  auto noop = [](ResponseWriter&, Request&) {};
  // Stays registered for the whole test; the row "/a/{other}" conflicts with it because wildcard
  // names do not make two patterns differ.
  ASSERT_TRUE(r.Handle("GET /a/{id}", noop).ok());
  struct Case {
    const char* pattern;
    const char* why;
  };
  // A wildcard has to fill its whole segment, so x{id} fails, and its name must not be empty or
  // begin with a digit, so {} and {1x} fail.
  const Case cases[] = {
      {"GET a/b", "path must begin with"},  {"GET /a/{id", "whole segment"},
      {"GET /a/x{id}", "whole segment"},    {"GET /a/{}", "bad wildcard name"},
      {"GET /a/{1x}", "bad wildcard name"}, {"GET /{id}/{id}", "used twice"},
      {"GET /a/{other}", "conflicts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    base::Error err = r.Handle(c.pattern, noop);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Message().find(c.why), std::string::npos) << err.Message();
  }
  // The same path with another method is a different route.
  EXPECT_TRUE(r.Handle("POST /a/{id}", noop).ok());
}

}  // namespace
}  // namespace lumadora::http
