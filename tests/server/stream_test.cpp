/*
 * Exercises the streaming endpoint over loopback connections, checking both the HTTP answer and
 * the log line a request leaves behind. The fixture registers one shared folder and writes a film
 * with known bytes and a known modification time, so bodies, ranges and dates can be compared
 * exactly. A typical case builds a target, sends the request, then fetches its log line by
 * one-based position, so a test has to count its requests in order. The API object's counter of
 * open streams is checked alongside. Two tests call the log-field formatters directly, without a
 * server.
 */
#include "server/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "http/http_testing.h"
#include "http/http_time.h"
#include "media/engine.h"
#include "server/api_fixture.h"
#include "testutil/testutil.h"

namespace lumadora::server {
namespace {

using namespace std::chrono_literals;
using http::testing::Req;
using http::testing::RoundTrip;

// SetUp registers this id and Target uses it by default, so the two agree. The unknown-share case
// depends on it differing from ffffffff.
constexpr const char* kShareID = "0a1b2c3d";
constexpr int64_t kModUnix = 1700000000;  // the films' modification time

// Most significant byte first, as MP4 box sizes are stored. The braces build the string from a
// list of characters, so zero bytes are kept: 944 becomes 00 00 03 B0.
std::string BigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A 1,000-byte file laid out as an MP4 with its index first: ftyp, moov, then media data
// whose bytes differ from position to position, so a misplaced range shows.
std::string FastStartFilm() {
  // A box size counts its own 4-byte size field: 4 + 8 + 4 + 8 = 24 here, and 4 + 4 + 24 = 32 for
  // moov. The zero bytes need the count constructor, since a literal would end at the first one.
  std::string ftyp = BigEndian32(24) + "ftypisom" + std::string(4, '\0') + "isomiso2";
  std::string moov = BigEndian32(32) + "moov" + std::string(24, 'm');
  // The two boxes before this one take 24 + 32 = 56 bytes, so this box claims the remaining 944,
  // its own 8-byte header included.
  std::string mdat = BigEndian32(1000 - 56) + "mdat";
  std::string out = ftyp + moov + mdat;
  // Filling starts at offset 64, after the three headers. Values run from '!' (33) to 'z' (122),
  // and since 7 and 90 share no factor the pattern repeats only after 90 positions. No carriage
  // return can occur, which the multipart test needs when it searches for the next delimiter.
  for (size_t i = out.size(); i < 1000; ++i) {
    out.push_back(static_cast<char>('!' + (i * 7) % 90));
  }
  return out;
}

// Sets access and modification time to a whole second, because HTTP dates carry no fraction and
// the conditional cases need an exact match. A failed assertion here returns from this helper
// only, not from the test that called it.
void SetModTime(const std::string& path, int64_t unix) {
  struct timespec times[2] = {{unix, 0}, {unix, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

// The media API with one shared folder holding a 1,000-byte film.
class StreamTest : public testing::MediaAPIFixture {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the store updated below belongs to it.
    MediaAPIFixture::SetUp();
    ASSERT_TRUE(base::MkdirAll(share_, 0755).ok());
    ASSERT_TRUE(store_
                    ->Update([&](config::Config& c) {
                      c.folders = std::vector<config::Folder>{{kShareID, "Films", share_, ""}};
                    })
                    .ok());
    testutil::WriteText(Share("film.mp4"), film_);
    // Must follow the write, which would otherwise move the modification time to now.
    SetModTime(Share("film.mp4"), kModUnix);
  }

  std::string Share(const std::string& rel) const { return share_ + "/" + rel; }

  // The path goes into the query unescaped, so a caller has to percent-encode special characters
  // itself, as the %5C case does.
  static std::string Target(const std::string& path, const std::string& share_id = kShareID) {
    return "/lm/stream?share=" + share_id + "&path=" + path;
  }

  uint16_t Port() { return Server().Port(); }

  http::testing::Response Request(const std::string& method, const std::string& path,
                                  const std::string& extra = "") {
    // The last argument marks HEAD, whose answer may declare a length without any body following;
    // a reader waiting for those bytes would stall.
    return RoundTrip(Port(), Req(method, Target(path), extra), method == "HEAD");
  }

  // The base class is constructed before these members, so its temporary directory is ready for
  // use in this initializer.
  const std::string share_ = dir_.Join("share");
  const std::string film_ = FastStartFilm();
};

TEST_F(StreamTest, FirstTwoBytesComeAloneAndTheConnectionStaysUsable) {
  http::testing::Conn conn(Port());
  ASSERT_TRUE(conn.Send(Req("GET", Target("film.mp4"), "Range: bytes=0-1\r\n")));
  auto res = conn.Read();
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.body, film_.substr(0, 2));
  EXPECT_EQ(res.header.Get("Content-Length"), "2");
  EXPECT_EQ(res.header.Get("Content-Range"), "bytes 0-1/1000");
  // Not one byte more went out: the next answer on the same connection parses from its start.
  ASSERT_TRUE(conn.Send(Req("GET", Target("film.mp4"), "Range: bytes=998-\r\n")));
  auto next = conn.Read();
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(next.status, 206);
  EXPECT_EQ(next.body, film_.substr(998));
}

TEST_F(StreamTest, RangesAnswersAndLogNotes) {
  // The note reports the range as requested but the length as it applies to the file: 500-9999
  // keeps range_end=9999 yet has length 1000 - 500 = 500. An open end is filled in with the last
  // offset, so 2000- logs range_end=999 and length 0. The two 416 cases differ: a start past the
  // end names the size in Content-Range, while the reversed range 600-500 has no such header. A
  // list of ranges is noted as invalid although it is served as multipart.
  struct Case {
    const char* range;
    int status;
    std::string body;  // checked unless the answer is multipart or an error text
    std::string content_range;
    std::string note;
  } cases[] = {
      {"", 200, film_, "", "range=full range_length=1000"},
      {"bytes=0-", 206, film_, "bytes 0-999/1000",
       "range=bytes range_start=0 range_end=999 range_length=1000"},
      {"bytes=500-9999", 206, film_.substr(500), "bytes 500-999/1000",
       "range=bytes range_start=500 range_end=9999 range_length=500"},
      {"bytes=-100", 206, film_.substr(900), "bytes 900-999/1000",
       "range=suffix suffix_bytes=100 range_length=100"},
      {"bytes=2000-", 416, "", "bytes */1000",
       "range=bytes range_start=2000 range_end=999 range_length=0"},
      {"bytes=600-500", 416, "", "", "range=invalid"},
      {"bytes=0-1,5-9", 206, "", "", "range=invalid"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    // The full-file case sends no Range header at all, rather than an empty one.
    std::string extra = *c.range ? std::string("Range: ") + c.range + "\r\n" : "";
    auto res = Request("GET", "film.mp4", extra);
    ASSERT_TRUE(res.ok) << res.error;
    // Counts requests sent so far, which is the position of this request's log line.
    ++n;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header.Get("Accept-Ranges"), "bytes");
    // Multipart answers expect this to be empty, since each part carries its own Content-Range.
    EXPECT_EQ(res.header.Get("Content-Range"), c.content_range);
    const bool multipart = std::string_view(c.range).find(',') != std::string_view::npos;
    if (multipart) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the boundary itself is left open.
      EXPECT_EQ(res.header.Get("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
    } else if (c.status != 416) {
      EXPECT_EQ(res.header.Get("Content-Type"), "video/mp4");
      EXPECT_EQ(res.body, c.body);
    }
    std::string l = RequestLine(n);
    // The spaces on both sides make the fields match whole, so a status or number that merely
    // begins the same way does not pass.
    EXPECT_NE(l.find(" operation=stream status=" + std::to_string(c.status) + " "),
              std::string::npos)
        << l;
    EXPECT_NE(l.find(" " + c.note + " extension=mp4 "), std::string::npos) << l;
  }
}

TEST_F(StreamTest, NoteCarriesTheWholeTransfer) {
  // The 1.0 request is written by hand with no Host header, which that protocol version does not
  // require.
  struct Case {
    const char* name;
    std::string request;
    const char* protocol;
  } cases[] = {
      {"HTTP/1.1", Req("GET", Target("film.mp4")), "HTTP_1\\.1"},
      {"HTTP/1.0", "GET " + Target("film.mp4") + " HTTP/1.0\r\n\r\n", "HTTP_1\\.0"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client stays connected until the line is written: one that hangs up at once may be
    // logged as gone before the handler has returned.
    http::testing::Conn conn(Port());
    ASSERT_TRUE(conn.Send(c.request));
    auto res = conn.Read();
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.body, film_);
    std::string l = RequestLine(++n);
    // Timings and the media id vary from run to run, so only their shape is matched.
    // bytes_sent=1000 equals the film's size, so it counts the body without headers, and
    // active_streams=1 shows that a stream counts itself. The closing bracket and the end anchor
    // make protocol the last field.
    EXPECT_TRUE(RE2::PartialMatch(
        l, RE2(std::string("operation=stream status=200 result=complete bytes_sent=1000 "
                           "first_byte_ms=[0-9.]+ duration_ms=[0-9.]+ media=[0-9a-f]{16} "
                           "range=full range_length=1000 extension=mp4 "
                           "metadata_cached=false fast_start=true size_bytes=1000 "
                           "active_streams=1 protocol=") +
               c.protocol + "\\]$")))
        << l;
  }
  // Read without waiting, so the count has to be back at zero by the time the last log line can be
  // seen.
  EXPECT_EQ(api_->streams.load(), 0);
}

TEST_F(StreamTest, KindsHiddenNamesAndFailures) {
  testutil::WriteText(Share("film.srt"), "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  testutil::WriteText(Share("notes.txt"), "not media");
  // The contents are not a real JPEG, so image/jpeg has to come from the name, with the case of
  // the extension ignored.
  testutil::WriteText(Share("Photo.JPG"), "jpeg");
  testutil::WriteText(Share("movie.mkv"), "\x1a\x45\xdf\xa3 matroska");
  ASSERT_TRUE(base::MkdirAll(Share(".private"), 0755).ok());
  testutil::WriteText(Share(".private/film.mp4"), film_);
  testutil::WriteText(Share(".hidden.mp4"), film_);
  ASSERT_TRUE(base::MkdirAll(Share("clip.mp4"), 0755).ok());
  // Opening a pipe for reading normally blocks until a writer appears. Nothing writes to this one,
  // so a handler that opened it that way would hang instead of answering.
  ASSERT_EQ(::mkfifo(Share("pipe.mp4").c_str(), 0644), 0);
  testutil::WriteText(dir_.Join("outside.mp4"), film_);
  ASSERT_EQ(::symlink(dir_.Join("outside.mp4").c_str(), Share("escape.mp4").c_str()), 0);
  ASSERT_EQ(::symlink("film.mp4", Share("alias.mp4").c_str()), 0);
  // A relative link target is resolved from the link's own folder, so this leads to the hidden
  // film inside the share. The name asked for is visible and only the resolved path is hidden,
  // which is what the 404 below turns on.
  ASSERT_EQ(::symlink(".private/film.mp4", Share("peek.mp4").c_str()), 0);
  // A socket has a name on disk but cannot be opened as a file.
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = Share("sock.mp4");
  // Strictly less leaves room for the terminating zero that the copy below includes.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the file system entry.
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The encoded backslash case decodes to ..\..\film.mp4 and still gets the film at the share's
  // root: backslashes act as separators and the dot-dots cannot climb above the root. A link is
  // judged by where it leads, so alias.mp4 is served while escape.mp4 and peek.mp4 are refused,
  // with different error texts.
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string content_type;  // for 200
    std::string error;         // for 404
  } cases[] = {
      {"subtitle", Target("film.srt"), 200, "application/x-subrip", ""},
      {"image, extension in upper case", Target("Photo.JPG"), 200, "image/jpeg", ""},
      {"matroska", Target("movie.mkv"), 200, "video/x-matroska", ""},
      {"link inside the share", Target("alias.mp4"), 200, "video/mp4", ""},
      {"backslashes and dot-dot stay inside", Target("..%5C..%5Cfilm.mp4"), 200, "video/mp4", ""},
      {"text file", Target("notes.txt"), 404, "", "not found"},
      {"file in a hidden folder", Target(".private/film.mp4"), 404, "", "not found"},
      {"hidden file", Target(".hidden.mp4"), 404, "", "not found"},
      {"visible link to a hidden file", Target("peek.mp4"), 404, "", "not found"},
      {"missing", Target("gone.mp4"), 404, "", "not found"},
      {"directory with a video name", Target("clip.mp4"), 404, "", "not a file"},
      {"pipe with a video name", Target("pipe.mp4"), 404, "", "not a file"},
      {"socket with a video name", Target("sock.mp4"), 404, "", "cannot open file"},
      {"link out of the share", Target("escape.mp4"), 404, "", "path escapes share"},
      {"unknown share", Target("film.mp4", "ffffffff"), 404, "", "unknown share"},
      {"share root", Target(""), 404, "", "not found"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = RoundTrip(Port(), Req("GET", c.target));
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.header.Get("Content-Type"), c.content_type);
      EXPECT_EQ(res.header.Get("Accept-Ranges"), "bytes");
    } else {
      // The whole body is compared, including the newline after the JSON object.
      EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n");
    }
    // Refusals are logged too, but only a file that was served counts as a stream.
    std::string l = RequestLine(++n);
    EXPECT_NE(l.find(" status=" + std::to_string(c.status) + " "), std::string::npos) << l;
    // Tests both directions: a served file must carry the field with value 1, and a refusal must
    // not.
    EXPECT_EQ(l.find(" active_streams=1 ") != std::string::npos, c.status == 200) << l;
  }
  EXPECT_EQ(api_->streams.load(), 0);
}

TEST_F(StreamTest, ConditionalRequestsAndHead) {
  const auto mod = http::FormatHTTPTime(http::SysTime(std::chrono::seconds(kModUnix)));
  // One minute before the film's modification time, so the file counts as changed since then.
  const auto older = http::FormatHTTPTime(http::SysTime(std::chrono::seconds(kModUnix - 60)));
  // An empty content_length skips the header checks, as for 304 and 412. If-Range keeps the range
  // only when its date matches the file's: with the older date the client gets all 1,000 bytes and
  // status 200, with the exact date 206 and 2 bytes. HEAD expects the length GET would give and an
  // empty body, so bytes 10-19 declare 10.
  struct Case {
    const char* name;
    std::string method;
    std::string headers;
    int status;
    std::string body;
    std::string content_length;
  } cases[] = {
      {"unchanged since", "GET", "If-Modified-Since: " + mod + "\r\n", 304, "", ""},
      {"changed since", "GET", "If-Modified-Since: " + older + "\r\n", 200, film_, "1000"},
      {"changed after the precondition", "GET", "If-Unmodified-Since: " + older + "\r\n", 412, "",
       ""},
      {"unchanged precondition holds", "GET", "If-Unmodified-Since: " + mod + "\r\n", 200, film_,
       "1000"},
      {"If-Range with an older date ignores the range", "GET",
       "Range: bytes=0-1\r\nIf-Range: " + older + "\r\n", 200, film_, "1000"},
      {"If-Range with the file's date keeps it", "GET",
       "Range: bytes=0-1\r\nIf-Range: " + mod + "\r\n", 206, film_.substr(0, 2), "2"},
      {"HEAD", "HEAD", "", 200, "", "1000"},
      {"HEAD of a range", "HEAD", "Range: bytes=10-19\r\n", 206, "", "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Request(c.method, "film.mp4", c.headers);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header.Get("Accept-Ranges"), "bytes");
    if (!c.content_length.empty()) {
      EXPECT_EQ(res.header.Get("Content-Length"), c.content_length);
      EXPECT_EQ(res.header.Get("Content-Type"), "video/mp4");
      // Ties the header to the time set in SetUp, to the second.
      EXPECT_EQ(res.header.Get("Last-Modified"), mod);
    }
  }
}

// Runs curl with `args` and returns what it wrote to standard output.
std::string Curl(std::vector<std::string> args) {
  base::Command cmd;
  cmd.path = "curl";
  cmd.args = std::move(args);
  // The deadline turns a transfer that never finishes into a failure after 20 seconds instead of a
  // hung run.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  base::ProcessResult res = base::RunProcess(ctx, cmd);
  cancel();
  // Fatal assertions need a void function, so a failure is only recorded here and the output still
  // returned; the caller stops when it finds no header block in it.
  EXPECT_TRUE(res.error.ok()) << res.error.Message() << res.err;
  return res.out;
}

TEST_F(StreamTest, CurlReadsMultipartRanges) {
  const std::string url = "http://127.0.0.1:" + std::to_string(Port()) + Target("film.mp4");
  // The second list is out of order and overlapping: 990- is 990 to 999 and -3 is 997 to 999.
  // Parts are expected as requested, neither sorted nor merged.
  struct Case {
    const char* ranges;
    std::vector<std::pair<int, int>> parts;  // first and last byte of each part, in order
  } cases[] = {
      {"0-1,5-9", {{0, 1}, {5, 9}}},
      {"990-,-3,100-100", {{990, 999}, {997, 999}, {100, 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ranges);
    // Header block, blank line, then the body exactly as it came.
    std::string out = Curl({"-s", "-f", "-D", "-", "-r", c.ranges, url});
    size_t head_end = out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << out;
    std::string head = out.substr(0, head_end);
    std::string body = out.substr(head_end + 4);
    std::string boundary;
    // The boundary is chosen by the server, so it is captured here and used to build the
    // delimiters expected below.
    ASSERT_TRUE(RE2::PartialMatch(
        head, "\r\nContent-Type: multipart/byteranges; boundary=([0-9a-f]+)\r\n", &boundary))
        << head;
    EXPECT_NE(head.find("HTTP/1.1 206 Partial Content\r\n"), std::string::npos) << head;
    // The declared length has to cover the delimiters and part headers as well as the film bytes.
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size())), std::string::npos)
        << head;
    const std::string delim = "--" + boundary;
    // Each part: delimiter, its own header block, a blank line, its bytes, CRLF before the next
    // delimiter; the closing delimiter ends in "--".
    size_t pos = 0;
    for (const auto& [first, last] : c.parts) {
      SCOPED_TRACE(first);
      // At the top of each round pos stands on a delimiter. The first is at offset 0, so nothing
      // may precede it.
      ASSERT_EQ(body.compare(pos, delim.size() + 2, delim + "\r\n"), 0) << body.substr(pos, 80);
      pos += delim.size() + 2;
      size_t part_head_end = body.find("\r\n\r\n", pos);
      ASSERT_NE(part_head_end, std::string::npos);
      std::string part_head = body.substr(pos, part_head_end - pos);
      EXPECT_NE(part_head.find("Content-Type: video/mp4"), std::string::npos) << part_head;
      EXPECT_NE(part_head.find("Content-Range: bytes " + std::to_string(first) + "-" +
                               std::to_string(last) + "/1000"),
                std::string::npos)
          << part_head;
      pos = part_head_end + 4;
      size_t next = body.find("\r\n" + delim, pos);
      ASSERT_NE(next, std::string::npos);
      // Both ends are inclusive, hence the + 1: part 5-9 is 9 - 5 + 1 = 5 bytes.
      EXPECT_EQ(body.substr(pos, next - pos),
                film_.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)));
      // Skips only the CRLF, leaving pos on the next delimiter for the following round or for the
      // closing check.
      pos = next + 2;
    }
    // Comparing the entire remainder also rules out extra parts and trailing bytes.
    EXPECT_EQ(body.substr(pos), delim + "--\r\n");
  }
}

TEST_F(StreamTest, CachedMetadataIsNotedUncachedIsNot) {
  // A stand-in prober that answers by file name, so the engine caches known metadata.
  const std::string prober = testutil::WriteScript(dir_.Join("ffprobe"), R"(for last; do :; done
case "$last" in
*still.mkv) echo '{"format":{"duration":"N/A","format_name":"matroska,webm"},
  "streams":[{"index":0,"codec_type":"video","codec_name":"vp9","width":64,"height":48}]}' ;;
*) echo '{"format":{"duration":"8.0","format_name":"matroska,webm"},
  "streams":[{"index":0,"codec_type":"video","codec_name":"H.264 ","width":1920,"height":1080},
  {"index":1,"codec_type":"audio","codec_name":"aac"},
  {"index":2,"codec_type":"audio","codec_name":"ac3"}]}' ;;
esac)");
  media::EngineOptions opts;
  opts.ffmpeg = "";
  opts.ffprobe = prober;
  opts.workers = 3;
  auto engine = media::NewEngine(
      dir_.Join("cache"), [](std::string_view) {}, [](std::string_view, const base::Error&) {},
      opts);
  // The API borrows this pointer while the local variable keeps ownership.
  api_->eng = engine.get();
  for (const char* name : {"probed.mkv", "still.mkv", "fresh.mkv"}) {
    testutil::WriteText(Share(name), film_);
  }
  // Probing fills the cache for these two; fresh.mkv is left out on purpose.
  for (const char* name : {"probed.mkv", "still.mkv"}) {
    auto meta = engine->Probe(base::Context::Background(), Share(name));
    ASSERT_TRUE(meta.has_value()) << meta.error().Message();
  }
  // The bit rate is derived from size and duration: 1000 bytes * 8 / 8.0 s = 1000. With no usable
  // duration both are 0. The codec name "H.264 " is logged as h_264, the first audio stream is the
  // one named, and a film without audio gives none. An uncached file leaves out the metadata
  // fields but still has fast_start.
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"probed.mkv",
       "extension=mkv metadata_cached=true container=matroska,webm duration_sec=8.000 "
       "width=1920 height=1080 video_codec=h_264 audio_codec=aac bitrate_bps=1000 "
       "fast_start=true"},
      {"still.mkv",
       "extension=mkv metadata_cached=true container=matroska,webm duration_sec=0.000 width=64 "
       "height=48 video_codec=vp9 audio_codec=none bitrate_bps=0 fast_start=true"},
      {"fresh.mkv", "extension=mkv metadata_cached=false fast_start=true"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Request("GET", c.name);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, 200);
    std::string l = RequestLine(++n);
    EXPECT_NE(l.find(" range=full range_length=1000 " + c.want + " size_bytes=1000 "),
              std::string::npos)
        << l;
  }
  // Streaming never probes: the file nobody asked metadata for is still not cached.
  EXPECT_FALSE(engine->CachedMeta(Share("fresh.mkv")).has_value());
  // Cleared before the engine is destroyed at the end of this scope, since api_ belongs to the
  // fixture and outlives it.
  api_->eng = nullptr;
}

// The stat record is filled by hand and the paths are only names, so the expected text has no
// fast_start field. The second path has a dot in its folder name too, yet only the file's own
// extension counts, in lower case.
TEST(StreamMediaFields, NameWithoutExtensionAndNoEngine) {
  MediaAPI api;
  struct stat st {};
  st.st_size = 10;
  EXPECT_EQ(StreamMediaFields(api, "/films/README", st), "extension=none metadata_cached=false");
  EXPECT_EQ(StreamMediaFields(api, "/films.d/Film.M2TS", st),
            "extension=m2ts metadata_cached=false");
}

// Whatever is not a single well-formed range collapses to range=invalid, so the header's raw text
// does not reach the log. A suffix longer than the file is logged as asked but its length is
// clipped, 5000 to 1000. An empty file has last offset 0 - 1 = -1 and length 0. The largest 64-bit
// value is still accepted, and one more is invalid. The unit must be lower-case bytes, and a
// leading plus sign is tolerated.
TEST(SanitizedRangeFields, Table) {
  struct Case {
    const char* header;
    int64_t size;
    const char* want;
  } cases[] = {
      {"bytes=0-0", 1000, "range=bytes range_start=0 range_end=0 range_length=1"},
      {"bytes=999-", 1000, "range=bytes range_start=999 range_end=999 range_length=1"},
      {"bytes=+5-10", 1000, "range=bytes range_start=5 range_end=10 range_length=6"},
      {"bytes=-5000", 1000, "range=suffix suffix_bytes=5000 range_length=1000"},
      {"bytes=0-", 0, "range=bytes range_start=0 range_end=-1 range_length=0"},
      {"", 0, "range=full range_length=0"},
      {"bytes=9223372036854775806-9223372036854775807", 1000,
       "range=bytes range_start=9223372036854775806 range_end=9223372036854775807 "
       "range_length=0"},
      {"bytes=-0", 1000, "range=invalid"},
      {"bytes=--5", 1000, "range=invalid"},
      {"bytes=-5-", 1000, "range=invalid"},
      {"bytes=-", 1000, "range=invalid"},
      {"bytes=5", 1000, "range=invalid"},
      {"bytes=-1-5", 1000, "range=invalid"},
      {"bytes= 0-1", 1000, "range=invalid"},
      {"bytes=0-1,", 1000, "range=invalid"},
      {"Bytes=0-1", 1000, "range=invalid"},
      {"items=0-1", 1000, "range=invalid"},
      {"bytes=9223372036854775808-", 1000, "range=invalid"},
      {"bytes=0x10-", 1000, "range=invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(SanitizedRangeFields(c.header, c.size), c.want);
  }
}

// A transfer that stalls because its client stops reading, beside a second one; then the
// stalled client goes away.
TEST_F(StreamTest, ConcurrentStreamsHoldTheKeeperUntilTheClientLeaves) {
  constexpr auto kTTL = 100ms;
  // Installs a keeper driven by the fixture's own clock, so idle time passes only when the test
  // advances it.
  UseKeeper(kTTL);
  {
    // Far more than the socket buffers take, and sparse, so it costs no disk.
    base::UniqueFd big(::open(Share("big.mkv").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(big.valid());
    // 512 * 1,048,576 = 536,870,912 bytes, the size_bytes expected in the log line at the end.
    ASSERT_EQ(::ftruncate(big.get(), int64_t{512} << 20), 0);
  }
  http::testing::Conn stalled(Port());
  ASSERT_TRUE(stalled.Send(Req("GET", Target("big.mkv"))));
  // The second request has to start after this stream is counted, or its line would not show two.
  ASSERT_TRUE(testutil::WaitUntil([&] { return api_->streams.load() == 1; }));
  // The first body bytes have arrived, so the transfer that the reset cuts below has sent some.
  std::string got;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    char buf[4096];
    // Does not block: with nothing to read yet it returns a negative value and the poll tries
    // again. Once the condition holds nothing more is read, which is what stalls the transfer.
    ssize_t n = ::recv(stalled.Fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
    size_t end = got.find("\r\n\r\n");
    return end != std::string::npos && got.size() > end + 4;
  }));

  auto second = Request("GET", "film.mp4", "Range: bytes=0-1\r\n");
  EXPECT_EQ(second.status, 206);
  std::string l = RequestLine(1);
  EXPECT_NE(l.find(" active_streams=2 "), std::string::npos) << l;
  EXPECT_TRUE(testutil::WaitUntil([&] { return api_->streams.load() == 1; }));

  // Well past the keeper's idle time, the open stream still keeps the machine awake.
  keeper_time_.Advance(3 * kTTL);
  // Without the stream's hold, three idle periods would have been enough for a release.
  EXPECT_EQ(released_.load(), 0);
  EXPECT_GE(acquired_.load(), 1);

  // A reset makes the server's pending write fail instead of leaving it waiting for buffer space.
  stalled.Close(/*reset=*/true);
  std::string gone = RequestLine(2);
  // Either result is accepted for a client that went away; a non-zero first digit shows that some
  // of the body was sent.
  EXPECT_TRUE(RE2::PartialMatch(
      gone, RE2("operation=stream status=200 result=(client_disconnected|client_cancelled) "
                "bytes_sent=[1-9]")))
      << gone;
  EXPECT_NE(gone.find(" size_bytes=536870912 active_streams=1 "), std::string::npos) << gone;
  EXPECT_EQ(api_->streams.load(), 0);
  // The hold ends as the handler returns; from then on the hold time runs out.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    // Advances on each poll, because one step taken before the hold has ended would not count
    // towards the idle time.
    keeper_time_.Advance(kTTL);
    return released_.load() == 1;
  }));
}

}  // namespace
}  // namespace lumadora::server
