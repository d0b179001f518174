/*
 * Drives the thumbnail and bitmap-subtitle routes of the server with real HTTP round trips against
 * media files generated for each test. The fixture puts a small film in the share and connects a
 * media engine that caches in the test's temporary directory; a test then sends its requests and
 * checks the status, headers, decoded picture and logged request line. RequestLine is asked for 1,
 * 2, 3 in the order the requests were sent, so a request inserted earlier in a test shifts the
 * numbers after it. The same order makes the cache checks work: the first request fills the cache
 * and the repeat finds it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/process.h"
#include "media/media_test_support.h"
#include "media/pgs_writer.h"
#include "server/share_fixture.h"
#include "testutil/testutil.h"

namespace lumadora::server {
namespace {

using http::testing::Req;
using http::testing::RoundTrip;

using media::testing::MakeMedia;

// The picture in an answer's body.
media::testing::RgbaImage Picture(const testutil::TempDir& dir, const std::string& bytes) {
  // Each call reuses this one name, so the file holds only the latest answer; the decoded image is
  // returned by value and stays usable.
  const std::string path = dir.Join("answer.img");
  testutil::WriteText(path, bytes);
  return media::testing::DecodePicture(path);
}

// Gives the size as one text such as "320x240", so a failed comparison shows both sides at once.
std::string PictureSize(const testutil::TempDir& dir, const std::string& bytes) {
  auto img = Picture(dir, bytes);
  return std::to_string(img.width) + "x" + std::to_string(img.height);
}

class ThumbsTest : public testing::ShareFixture {
 protected:
  // The base fixture goes first because share_, dir_ and api_ are used right after it.
  void SetUp() override {
    testing::ShareFixture::SetUp();
    // Three seconds of film leave room for the requests at t=1, and the 4:3 shape is what the
    // expected sizes are worked out from.
    MakeMedia({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=3", "-c:v", "libx264",
               "-preset", "ultrafast", "-pix_fmt", "yuv420p", share_ + "/film.mp4"});
    // 1000000000 seconds after the epoch is Sun, 09 Sep 2001 01:46:40 GMT, the Last-Modified value
    // the thumbnail test expects. A fixed time also keeps the answer the same on every run.
    media::testing::SetModTime(share_ + "/film.mp4", 1000000000);
    // The tools' budgets are tested on simulated time elsewhere; here a busy machine must not
    // run out of them.
    media::EngineOptions opts;
    opts.thumb_timeout = std::chrono::minutes(2);
    opts.subtitle_timeout = std::chrono::minutes(2);
    engine_ = media::NewEngine(
        dir_.Join("cache"), [](std::string_view) {}, [](std::string_view, const base::Error&) {},
        opts);
    // api_ gets a bare pointer while engine_ keeps ownership, so engine_ has to live as long as
    // requests are served.
    api_->eng = engine_.get();
  }

  // The query is appended as it stands, so callers pass it already escaped. Every header line in
  // extra must end in CRLF, since it goes straight into the request.
  http::testing::Response Get(const std::string& route, const std::string& query,
                              const std::string& extra = "") {
    return RoundTrip(Server().Port(),
                     Req("GET", route + "?share=" + kShareID + "&" + query, extra));
  }
};

TEST_F(ThumbsTest, ThumbnailOfAVideo) {
  auto res = Get("/lm/thumb", "path=film.mp4");
  ASSERT_TRUE(res.ok) << res.error;
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(res.header.Get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(res.body.size()));
  // The default width is 480 but the film is only 320 wide, and the picture is not enlarged.
  EXPECT_EQ(PictureSize(dir_, res.body), "320x240");
  const std::string line = RequestLine(1);
  EXPECT_NE(line.find("operation=thumbnail"), std::string::npos) << line;
  // With neither t nor w in the query, the log shows the defaults: position -1.000 and width 480.
  EXPECT_NE(line.find("position_sec=-1.000 width=480"), std::string::npos) << line;

  // Asked 200 wide: noted as asked, made 160 wide.
  auto narrow = Get("/lm/thumb", "path=film.mp4&w=200&t=1");
  ASSERT_EQ(narrow.status, 200) << narrow.body;
  // At 160 wide the 4:3 film comes out 120 high.
  EXPECT_EQ(PictureSize(dir_, narrow.body), "160x120");
  EXPECT_NE(RequestLine(2).find("position_sec=1.000 width=200"), std::string::npos);

  // The same again comes from the cache, and a client holding it gets 304 however long it
  // kept it: a hit moves the cached file's time, never the time the answer carries.
  EXPECT_EQ(narrow.header.Get("Last-Modified"), "Sun, 09 Sep 2001 01:46:40 GMT");
  auto cached = Get("/lm/thumb", "path=film.mp4&w=200&t=1",
                    "If-Modified-Since: " + narrow.header.Get("Last-Modified") + "\r\n");
  EXPECT_EQ(cached.status, 304);
  EXPECT_NE(RequestLine(3).find("cache_hit=thumbnail"), std::string::npos) << RequestLine(3);
  // This request carries no date condition, so a body is sent. Both ends of a byte range count, so
  // 0-3 is four bytes, the same as substr(0, 4).
  auto range = Get("/lm/thumb", "path=film.mp4&w=200&t=1", "Range: bytes=0-3\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, narrow.body.substr(0, 4));
}

TEST_F(ThumbsTest, RefusedThumbnails) {
  File("notes.txt");
  File("film.srt");
  // The name ends like a video's, so the request gets past the check for media names and is
  // refused for being a directory.
  Mkdirs(share_ + "/folder.mp4");
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // A path that climbs out of the share gets the same 404 and text as a file that does not exist.
  const std::vector<Case> cases = {
      {"path=notes.txt", 400, "not a media file"}, {"path=film.srt", 400, "not a media file"},
      {"path=missing.mp4", 404, "not found"},      {"path=../secret-top.mkv", 404, "not found"},
      {"path=folder.mp4", 404, "not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Get("/lm/thumb", c.query);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(ErrorOf(res), c.error);
  }
}

// The id and path stay those of the open share, so the film is still found and only the PIN hash
// differs. The grant is issued directly, without entering a PIN, so the hash need not belong to a
// known one. It must come from this same folder record, because a grant stops working when the
// hash changes.
TEST_F(ThumbsTest, PINShareThumbnailsAreNeverStored) {
  config::Folder locked{kShareID, "Films", share_, "$2b$10$abcdefghijklmnopqrstuu"};
  ASSERT_TRUE(
      store_->Update([&](config::Config& c) { c.folders = std::vector<config::Folder>{locked}; })
          .ok());
  const std::string grant = tokens_.IssueSharePINGrant(locked);
  auto res = Get("/lm/thumb", "path=film.mp4&w=160&shareToken=" + grant);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
}

TEST_F(ThumbsTest, FailedThumbnailIsLoggedAndAnswered) {
  // A file that merely looks like a video.
  File("broken.mp4", "not a video at all");
  auto res = Get("/lm/thumb", "path=broken.mp4&t=1");
  EXPECT_EQ(res.status, 500);
  // rfind with position 0 tests only the beginning of the text, so the exit code that follows may
  // be any number.
  EXPECT_EQ(ErrorOf(res).rfind("ffmpeg: exit status ", 0), 0u) << ErrorOf(res);
  EXPECT_EQ(ErrorOf(res).find(share_), std::string::npos) << "no path of the machine";
  // The log is polled, not read once, so the test does not depend on the line being there the
  // moment the answer arrives.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    for (const auto& e : log_->After(0)) {
      if (e.msg.rfind("could not produce a thumbnail [cause=", 0) == 0) {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(ThumbsTest, RefusedSubtitleRequests) {
  testutil::WriteText(dir_.Join("cue.srt"), "1\n00:00:00,500 --> 00:00:01,500\nHello\n");
  // The file has one video stream and one text subtitle, so neither track 0 nor track 1 can be a
  // bitmap track, however tracks are counted.
  MakeMedia({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-i",
             dir_.Join("cue.srt"), "-map", "0:v", "-map", "1:s", "-c:v", "libx264", "-preset",
             "ultrafast", "-c:s", "srt", share_ + "/texts.mkv"});
  // The colour source has no end of its own; the limit of one frame stops it. The result is a
  // media file that is not a video.
  MakeMedia(
      {"-f", "lavfi", "-i", "color=c=red:size=64x48", "-frames:v", "1", share_ + "/photo.png"});
  struct Case {
    std::string route;
    std::string query;
    std::string share;
    int status;
    std::string error;
  };
  // A missing file or share is a 400 on these routes, where the thumbnail route answers 404 for a
  // missing file. The frame cases carry a valid cue, so the refusal can only come from the track
  // or the file.
  const std::vector<Case> cases = {
      {"/lm/subtitle/index", "path=texts.mkv", kShareID, 400, "invalid subtitle track"},
      {"/lm/subtitle/index", "path=texts.mkv&track=-1", kShareID, 400, "invalid subtitle track"},
      {"/lm/subtitle/index", "path=texts.mkv&track=x", kShareID, 400, "invalid subtitle track"},
      {"/lm/subtitle/index", "path=texts.mkv&track=0", kShareID, 400,
       "not a bitmap subtitle track"},
      {"/lm/subtitle/index", "path=texts.mkv&track=1", kShareID, 400,
       "not a bitmap subtitle track"},
      {"/lm/subtitle/index", "path=photo.png&track=0", kShareID, 400, "not a video file"},
      {"/lm/subtitle/index", "path=texts.mkv&track=0", "ffffffff", 400, "unknown share"},
      {"/lm/subtitle/index", "path=none.mkv&track=0", kShareID, 400, "not found"},
      {"/lm/subtitle/frame", "path=texts.mkv&track=0&cue=0", kShareID, 400,
       "not a bitmap subtitle track"},
      {"/lm/subtitle/frame", "path=photo.png&track=0&cue=0", kShareID, 400, "not a video file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + "?" + c.query + " in " + c.share);
    // Get always sends kShareID, so the request is put together here to let a case name another
    // share.
    auto res =
        RoundTrip(Server().Port(), Req("GET", c.route + "?share=" + c.share + "&" + c.query));
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(ErrorOf(res), c.error);
  }
}

TEST_F(ThumbsTest, SubtitleCuesAndTheirPictures) {
  media::testing::PgsMovie movie;
  movie.duration = 4;
  // Each cue is start, end, x, y, width, height. The second covers x 60 to 180 and y 150 to 190,
  // so (120, 170) lies inside it; (90, 55) lies only in the first, which covers x 40 to 140 and y
  // 30 to 80.
  movie.cues = {{0.5, 1.5, 40, 30, 100, 50}, {2.0, 3.0, 60, 150, 120, 40}};
  media::testing::MakePgsMatroska(share_ + "/disc.mkv", movie, media::testing::PgsDurations::kNone);

  auto index = Get("/lm/subtitle/index", "path=disc.mkv&track=0");
  ASSERT_EQ(index.status, 200) << index.body;
  EXPECT_EQ(index.header.Get("Cache-Control"), "private, max-age=86400");
  // The body is compared as text, so key order, the form "2.0" and the closing newline all count.
  EXPECT_EQ(index.body, R"({"width":320,"height":240,"cues":[{"id":0,"start":0.5,"end":1.5},)"
                        R"({"id":1,"start":2.0,"end":3.0}]})"
                        "\n");
  EXPECT_NE(RequestLine(1).find("operation=subtitle-index"), std::string::npos);
  EXPECT_NE(RequestLine(1).find("track=0"), std::string::npos) << RequestLine(1);

  auto frame = Get("/lm/subtitle/frame", "path=disc.mkv&track=0&cue=1");
  ASSERT_EQ(frame.status, 200) << frame.body;
  EXPECT_EQ(frame.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(frame.header.Get("Cache-Control"), "private, max-age=86400");
  auto img = Picture(dir_, frame.body);
  EXPECT_EQ(img.pix_fmt, "rgba");
  // The picture is the whole 320x240 canvas, not a crop to the cue's 120x40 rectangle.
  ASSERT_EQ(PictureSize(dir_, frame.body), "320x240");
  EXPECT_EQ(img.Alpha(120, 170), 255) << "the second cue's rectangle";
  EXPECT_EQ(img.Alpha(90, 55), 0) << "the first cue is gone";
  const std::string line = RequestLine(2);
  EXPECT_NE(line.find("track=0 cue=1"), std::string::npos) << line;
  EXPECT_NE(line.find("cache_hit=subtitle-index"), std::string::npos) << line;

  auto again = Get("/lm/subtitle/frame", "path=disc.mkv&track=0&cue=1",
                   "If-Modified-Since: " + frame.header.Get("Last-Modified") + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_NE(RequestLine(3).find("cache_hit=subtitle-frame"), std::string::npos);

  // The cues are numbered 0 and 1, so 2 is a well-formed number past the end and gives 500. The
  // values below fail before any lookup and give 400; the empty one leaves the cue out altogether.
  auto beyond = Get("/lm/subtitle/frame", "path=disc.mkv&track=0&cue=2");
  EXPECT_EQ(beyond.status, 500);
  EXPECT_EQ(ErrorOf(beyond), "subtitle cue out of range");
  for (const char* cue : {"cue=-1", "cue=x", ""}) {
    auto bad = Get("/lm/subtitle/frame", std::string("path=disc.mkv&track=0&") + cue);
    EXPECT_EQ(bad.status, 400) << cue;
    EXPECT_EQ(ErrorOf(bad), "invalid subtitle cue") << cue;
  }
}

}  // namespace
}  // namespace lumadora::server
