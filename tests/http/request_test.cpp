/*
 * Checks how a request is built from its target, how its headers and body are read, and how HTTP
 * dates are parsed and printed. No server is involved: Request::New returns either a request or an
 * error, and the tests add headers or a body reader themselves before reading them back.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include "http/http_time.h"

namespace lumadora::http {
namespace {

TEST(RequestTest, TargetsAndQueries) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* raw_path;
    const char* host;
    std::vector<std::pair<const char*, const char*>> query;  // key, first value
  };
  // A plus means a space only in the query: the value a+b%2Fc.mkv gives "a b/c.mkv", yet the path
  // /c+d keeps its plus. Pairs with a bad escape or a semicolon read as empty, and an absolute
  // target without a path gets "/".
  const Case cases[] = {
      {"/lm/list?share=s1&path=a+b%2Fc.mkv",
       true,
       "/lm/list",
       "/lm/list",
       "",
       {{"share", "s1"}, {"path", "a b/c.mkv"}}},
      {"/lm/a%20b/c+d", true, "/lm/a b/c+d", "/lm/a%20b/c+d", "", {}},
      {"/x?k=1&k=2&flag&=v&bad=%zz&semi=1;2",
       true,
       "/x",
       "/x",
       "",
       {{"k", "1"}, {"flag", ""}, {"", "v"}, {"bad", ""}, {"semi", ""}}},
      {"http://example.com:9777/lm/ping?x=1",
       true,
       "/lm/ping",
       "/lm/ping",
       "example.com:9777",
       {{"x", "1"}}},
      {"http://example.com", true, "/", "/", "example.com", {}},
      {"lm/ping", false, "", "", "", {}},
      {"*", false, "", "", "", {}},
      {"/bad%2", false, "", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Request::New("GET", c.target);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), "invalid request target");
      continue;
    }
    EXPECT_EQ(r->Path(), c.path);
    EXPECT_EQ(r->RawPath(), c.raw_path);
    EXPECT_EQ(r->Host(), c.host);
    for (const auto& [key, value] : c.query) {
      EXPECT_EQ(r->Query().Get(key), value) << key;
    }
  }
  // Get returns an empty string for a missing key as well as for an empty value, so only Has shows
  // that the pair with the bad escape was dropped.
  auto multi = Request::New("GET", "/x?k=1&k=2&bad=%zz");
  ASSERT_TRUE(multi.has_value());
  EXPECT_EQ(multi->Query().All("k"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(multi->Query().Has("bad"));
}

TEST(RequestTest, HeadersIgnoreCase) {
  auto r = Request::New("GET", "/");
  ASSERT_TRUE(r.has_value());
  r->MutableHeader().Add("x-lumadora-share-token", "t1");
  r->MutableHeader().Add("X-LUMADORA-SHARE-TOKEN", "t2");
  EXPECT_EQ(r->Header().Get("X-Lumadora-Share-Token"), "t1");
  EXPECT_EQ(r->Header().Values("x-lumadora-share-token").size(), 2u);
  // Names are stored in one canonical form, whatever spelling was added first.
  EXPECT_EQ(r->Header().begin()->first, "X-Lumadora-Share-Token");
}

TEST(RequestTest, BodyIsReadOnceWithinTheLimit) {
  auto r = Request::New("POST", "/lm/login");
  ASSERT_TRUE(r.has_value());
  int reads = 0;
  // The 16 is the length of the body text. The first ReadBody passes its limit of 64 on to the
  // reader; the second finds 16 bytes above its limit of 4 and fails without calling the reader
  // again.
  r->SetBody(
      [&](uint64_t limit) -> base::Result<std::string> {
        ++reads;
        EXPECT_EQ(limit, 64u);
        return std::string("{\"password\":\"x\"}");
      },
      16);
  auto first = r->ReadBody(64);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "{\"password\":\"x\"}");
  // A later, smaller limit still applies to what was read.
  auto second = r->ReadBody(4);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "http: request body too large");
  EXPECT_EQ(reads, 1);
}

TEST(HTTPTimeTest, ParsesTheThreeFormsAndFormatsOne) {
  const SysTime want = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},  {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},       {"Sun, 06 Nov 1994 08:49:37 UTC", false},
      {"Sun, 31 Feb 1994 08:49:37 GMT", false}, {"Sun, 06 Nov 1994 24:49:37 GMT", false},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false},  {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseHTTPTime(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*t, want);
    }
  }
  // Milliseconds are cut off, not rounded: 37.999 seconds print as 37.
  EXPECT_EQ(FormatHTTPTime(want + std::chrono::milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");

  // Dates the clock cannot count keep their order against every time it can.
  const SysTime far_future = *ParseHTTPTime("Fri, 31 Dec 9999 23:59:59 GMT");
  const SysTime far_past = *ParseHTTPTime("Sat, 01 Jan 0000 00:00:00 GMT");
  // At nanosecond resolution a signed 64-bit count ends near 9.22e18, so 9e9 seconds (9e18 ns)
  // still fit while the year 9999 does not. Parsing has to clamp such dates, since a wrapped value
  // could sort on the wrong side.
  const SysTime late = std::chrono::system_clock::from_time_t(9'000'000'000);    // in 2255
  const SysTime early = std::chrono::system_clock::from_time_t(-9'000'000'000);  // in 1684
  EXPECT_GT(far_future, late);
  EXPECT_LT(far_past, early);
}

}  // namespace
}  // namespace lumadora::http
