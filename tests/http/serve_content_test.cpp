/*
 * Checks how a file is served: ranges, conditional headers, multipart answers and empty files, and
 * the range parser on its own. The fixture writes 1,000 bytes to a temporary file and serves them
 * from a real server, keeping a copy in memory to compare bodies with. Requests come from the raw
 * test client and also from curl, so that a mistake shared by server and test reader can still
 * show. The empty-file and parser tests need no server and work with a recorder or a plain string.
 */
#include "http/serve_content.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "http/recorder.h"
#include "http_testing.h"
#include "testutil/testutil.h"

namespace lumadora::http {
namespace {

using testing::Req;
using testing::RoundTrip;
using testing::TestServer;

constexpr const char* kModified = "Tue, 02 Jan 2024 03:04:05 GMT";

// A 1,000-byte file whose bytes all differ from their neighbours, served by a real
// server with a fixed modification time.
class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neighbouring bytes differ by 7 modulo 251, so a range shifted by one byte cannot pass. The
    // pattern repeats after 251 bytes, and a CR (13) is followed by 20, never by LF, which keeps
    // CRLF out of the data.
    for (int i = 0; i < 1000; ++i) {
      data_.push_back(static_cast<char>((i * 7) % 251));
    }
    path_ = dir_.Join("film.mp4");
    testutil::WriteText(path_, data_);
    auto t = ParseHTTPTime(kModified);
    ASSERT_TRUE(t.has_value());
    // Sub-second parts are not part of Last-Modified and must not spoil comparisons.
    modtime_ = *t + std::chrono::milliseconds(400);
    server_ = std::make_unique<TestServer>([this](ResponseWriter& w, Request& r) {
      base::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      w.Header().Set("Content-Type", "video/mp4");
      (void)ServeContent(w, r, "film.mp4", modtime_, fd.get(), 1000);
    });
  }

  // `end` is exclusive, unlike the last position in a Range header: "bytes=10-19" corresponds to
  // DataRange(10, 20).
  std::string DataRange(size_t start, size_t end) const { return data_.substr(start, end - start); }

  testutil::TempDir dir_;
  std::string path_;
  std::string data_;
  SysTime modtime_;
  // Declared last so that it is destroyed first: the handler reads the members above from the
  // server's side, which has to be stopped before they go.
  std::unique_ptr<TestServer> server_;
};

TEST_F(ServeContentTest, RangesAndConditions) {
  struct Case {
    const char* name;
    const char* method;
    std::string headers;
    int status;
    std::string body;  // for HEAD: the body a GET would get
    const char* content_range;
  };
  const Case cases[] = {
      {"no range", "GET", "", 200, DataRange(0, 1000), ""},
      {"open from zero", "GET", "Range: bytes=0-\r\n", 206, DataRange(0, 1000), "bytes 0-999/1000"},
      {"end past the file", "GET", "Range: bytes=500-9999\r\n", 206, DataRange(500, 1000),
       "bytes 500-999/1000"},
      {"closed range", "GET", "Range: bytes=10-19\r\n", 206, DataRange(10, 20), "bytes 10-19/1000"},
      {"suffix", "GET", "Range: bytes=-100\r\n", 206, DataRange(900, 1000), "bytes 900-999/1000"},
      {"suffix longer than the file", "GET", "Range: bytes=-5000\r\n", 206, DataRange(0, 1000),
       "bytes 0-999/1000"},
      {"starts past the end", "GET", "Range: bytes=2000-\r\n", 416,
       "invalid range: failed to overlap\n", "bytes */1000"},
      {"first above last", "GET", "Range: bytes=600-500\r\n", 416, "invalid range\n", ""},
      {"another unit", "GET", "Range: items=0-1\r\n", 416, "invalid range\n", ""},
      {"not a number", "GET", "Range: bytes=abc-\r\n", 416, "invalid range\n", ""},
      {"empty suffix", "GET", "Range: bytes=-0\r\n", 416, "invalid range: failed to overlap\n",
       "bytes */1000"},
      {"signed positions", "GET", "Range: bytes=+5-+9\r\n", 416, "invalid range\n", ""},
      {"end past what 64 bits hold", "GET", "Range: bytes=10-99999999999999999999999\r\n", 206,
       DataRange(10, 1000), "bytes 10-999/1000"},
      {"ranges adding up past the size are ignored", "GET", "Range: bytes=0-999,0-999\r\n", 200,
       DataRange(0, 1000), ""},
      {"If-Range with the file's date", "GET",
       std::string("Range: bytes=0-9\r\nIf-Range: ") + kModified + "\r\n", 206, DataRange(0, 10),
       "bytes 0-9/1000"},
      {"If-Range with an older date", "GET",
       "Range: bytes=0-9\r\nIf-Range: Mon, 01 Jan 2024 00:00:00 GMT\r\n", 200, DataRange(0, 1000),
       ""},
      {"If-Range with an entity tag we do not have", "GET",
       "Range: bytes=0-9\r\nIf-Range: \"abc\"\r\n", 200, DataRange(0, 1000), ""},
      {"If-Modified-Since the same second", "GET",
       std::string("If-Modified-Since: ") + kModified + "\r\n", 304, "", ""},
      {"If-Modified-Since earlier", "GET", "If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n",
       200, DataRange(0, 1000), ""},
      {"If-Modified-Since unparsable", "GET", "If-Modified-Since: yesterday\r\n", 200,
       DataRange(0, 1000), ""},
      {"If-Unmodified-Since earlier", "GET",
       "If-Unmodified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n", 412, "", ""},
      {"If-Unmodified-Since the same second", "GET",
       std::string("If-Unmodified-Since: ") + kModified + "\r\n", 200, DataRange(0, 1000), ""},
      {"HEAD whole", "HEAD", "", 200, DataRange(0, 1000), ""},
      {"HEAD range", "HEAD", "Range: bytes=-100\r\n", 206, DataRange(900, 1000),
       "bytes 900-999/1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool head = std::string(c.method) == "HEAD";
    auto res = RoundTrip(server_->Port(), Req(c.method, "/film.mp4", c.headers), head);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header.Get("Last-Modified"), kModified);
    EXPECT_EQ(res.header.Get("Content-Range"), c.content_range);
    if (head) {
      EXPECT_EQ(res.body, "");
    } else {
      EXPECT_EQ(res.body, c.body);
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res.header.Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(res.header.Get("Content-Type"), "video/mp4");
      // For HEAD the table's body serves only as a length: HEAD with "bytes=-100" must announce
      // 100 though nothing is sent.
      EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(c.body.size()));
    }
    // The handler set a Content-Type before ServeContent ran, so a 304 requires it to be taken out
    // again.
    if (c.status == 304) {
      EXPECT_FALSE(res.header.Has("Content-Type"));
      EXPECT_FALSE(res.header.Has("Content-Length"));
    }
  }
}

TEST_F(ServeContentTest, SeveralRangesComeBackAsMultipart) {
  struct Case {
    const char* range;
    std::vector<std::pair<size_t, size_t>> parts;  // [start, end)
  };
  // Parts keep the order asked for and are neither sorted nor merged: in the second row 995-999
  // lies inside 990-999 and is still sent, and byte 0 comes last. They add up to 16 bytes, well
  // under the file's size, so the set is not ignored.
  const Case cases[] = {{"bytes=0-1,5-9", {{0, 2}, {5, 10}}},
                        {"bytes=990-, -5 ,0-0", {{990, 1000}, {995, 1000}, {0, 1}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = RoundTrip(server_->Port(),
                         Req("GET", "/film.mp4", std::string("Range: ") + c.range + "\r\n"));
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, 206);
    EXPECT_FALSE(res.header.Has("Content-Range"));
    EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(res.body.size()));
    std::string ctype = res.header.Get("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(ctype.rfind(prefix, 0), 0u) << ctype;
    std::string boundary = ctype.substr(prefix.size());
    ASSERT_FALSE(boundary.empty());

    // Walk the parts: "--B" CRLF headers CRLF CRLF payload CRLF ... "--B--".
    std::string_view body = res.body;
    const std::string delim = "--" + boundary;
    ASSERT_EQ(body.substr(0, delim.size()), delim);
    body.remove_prefix(delim.size());
    size_t n = 0;
    // After a delimiter, CRLF starts another part and "--" ends the body, which also ends the
    // loop.
    while (body.substr(0, 2) == "\r\n") {
      body.remove_prefix(2);
      size_t header_end = body.find("\r\n\r\n");
      ASSERT_NE(header_end, std::string_view::npos);
      std::string headers(body.substr(0, header_end));
      body.remove_prefix(header_end + 4);
      // The CRLF before a delimiter belongs to the delimiter, not to the payload. The search
      // cannot stop inside a payload, as the file holds no CRLF.
      size_t next = body.find("\r\n" + delim);
      ASSERT_NE(next, std::string_view::npos);
      std::string payload(body.substr(0, next));
      body.remove_prefix(next + 2 + delim.size());
      // Checked before indexing, so a surplus part fails the test instead of reading past the
      // table; missing parts are caught by the count after the loop.
      ASSERT_LT(n, c.parts.size());
      auto [start, end] = c.parts[n];
      EXPECT_NE(headers.find("Content-Type: video/mp4"), std::string::npos) << headers;
      // Content-Range names the last byte, hence end - 1: {5, 10} reads "bytes 5-9/1000".
      EXPECT_NE(headers.find("Content-Range: bytes " + std::to_string(start) + "-" +
                             std::to_string(end - 1) + "/1000"),
                std::string::npos)
          << headers;
      EXPECT_EQ(payload, DataRange(start, end));
      ++n;
    }
    EXPECT_EQ(n, c.parts.size());
    EXPECT_EQ(body, "--\r\n");
  }
}

// A client other than our own test reader: curl's range, HEAD and HTTP/1.0 requests.
TEST_F(ServeContentTest, CurlFetchesRanges) {
  std::string url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/film.mp4";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // exact output, or a line the output must contain for -I
  };
  // With -f curl exits with an error on a status of 400 or more, so an error page is not compared
  // as content. The argument in third place selects the check below, so -I has to stay there.
  const Case cases[] = {
      {"range", {"-s", "-f", "-r", "500-599", url}, DataRange(500, 600)},
      {"whole over HTTP/1.0", {"-s", "-f", "--http1.0", url}, DataRange(0, 1000)},
      {"HEAD", {"-s", "-f", "-I", url}, "Accept-Ranges: bytes\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Command cmd;
    cmd.path = "curl";
    cmd.args = c.args;
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    base::ProcessResult res = base::RunProcess(ctx, cmd);
    cancel();
    ASSERT_TRUE(res.error.ok()) << res.error.Message() << res.err;
    if (c.args[2] == "-I") {
      // -I prints the whole header block, whose other lines may vary, so only two lines are looked
      // for.
      EXPECT_NE(res.out.find(c.want), std::string::npos) << res.out;
      EXPECT_NE(res.out.find("Content-Length: 1000\r\n"), std::string::npos) << res.out;
    } else {
      EXPECT_EQ(res.out, c.want);
    }
  }
}

TEST(ServeContentEmptyFileTest, RangeOnEmptyFileIsIgnored) {
  testutil::TempDir dir;
  testutil::WriteText(dir.Join("empty"), "");
  base::UniqueFd fd(::open(dir.Join("empty").c_str(), O_RDONLY | O_CLOEXEC));
  // No range of an empty file has a byte to describe, suffixes included.
  for (const char* range : {"bytes=0-", "bytes=-5", "bytes=-0"}) {
    SCOPED_TRACE(range);
    auto req = Request::New("GET", "/empty");
    ASSERT_TRUE(req.has_value());
    req->MutableHeader().Set("Range", range);
    ResponseRecorder rec;
    // The size of 0 decides the outcome: the same "bytes=-0" that gives 416 for the 1,000-byte
    // file must give a plain 200 here.
    EXPECT_TRUE(ServeContent(rec, *req, "empty", SysTime{}, fd.get(), 0).ok());
    EXPECT_EQ(rec.Code(), 200);
    EXPECT_EQ(rec.SentHeader().Get("Content-Length"), "0");
    EXPECT_FALSE(rec.SentHeader().Has("Content-Range"));
    // The zero time gives no Last-Modified.
    EXPECT_FALSE(rec.SentHeader().Has("Last-Modified"));
  }
}

TEST(ParseRangeTest, Table) {
  struct Case {
    const char* header;
    std::vector<ByteRange> want;
    const char* error;  // null when it parses
  };
  // ByteRange is written as start and length, not start and end: "3-4" becomes {3, 2}. Blanks
  // around an item and empty items are skipped. Ranges past the end are dropped as long as a
  // usable one remains; if none does, the whole header fails. 9223372036854775808 is 2^63, one
  // more than a signed 64-bit integer holds. An empty header parses to no ranges, which is not an
  // error.
  const Case cases[] = {
      {"", {}, nullptr},
      {"bytes=0-0", {{0, 1}}, nullptr},
      {"bytes= 1-2 , ,3-4", {{1, 2}, {3, 2}}, nullptr},
      {"bytes=1-2,2000-", {{1, 2}}, nullptr},
      {"bytes=2000-,3000-", {}, "invalid range: failed to overlap"},
      // A suffix of no bytes is unsatisfiable: alone it fails, beside others it is dropped.
      {"bytes=-0", {}, "invalid range: failed to overlap"},
      {"bytes=-0,0-0", {{0, 1}}, nullptr},
      // Positions are digits only: no sign, no blanks inside a range.
      {"bytes=+5-10", {}, "invalid range"},
      {"bytes=5-+9", {}, "invalid range"},
      {"bytes=-+5", {}, "invalid range"},
      {"bytes=1 -2", {}, "invalid range"},
      {"bytes=1- 2", {}, "invalid range"},
      // Past 64 bits: a last position or suffix means the end, a first one lies past it.
      {"bytes=0-99999999999999999999999", {{0, 1000}}, nullptr},
      {"bytes=-99999999999999999999999", {{0, 1000}}, nullptr},
      {"bytes=99999999999999999999999-", {}, "invalid range: failed to overlap"},
      {"bytes=9223372036854775808-", {}, "invalid range: failed to overlap"},
      // A range past the end is still checked for being well formed.
      {"bytes=2000-1000", {}, "invalid range"},
      {"bytes=2000-x", {}, "invalid range"},
      {"bytes=5", {}, "invalid range"},
      {"bytes=-", {}, "invalid range"},
      {"bytes=--5", {}, "invalid range"},
      {"bytes=-5-", {}, "invalid range"},
      {"Bytes=0-1", {}, "invalid range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = ParseRange(c.header, 1000);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      // Only the no-overlap failure is told apart, by its code; the log still names its type.
      const bool no_overlap = std::string_view(c.error) == "invalid range: failed to overlap";
      // Comparing with a bool checks both directions: a malformed header must not carry the
      // no-overlap code, since the two kinds of 416 differ in their Content-Range.
      EXPECT_EQ(got.error().Has(base::ErrorCode::kRangeNoOverlap), no_overlap);
      EXPECT_EQ(got.error().TypeName() == "http.RangeNoOverlap", no_overlap);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace lumadora::http
