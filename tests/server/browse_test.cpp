/*
 * Exercises the folder browsing routes of the media API, from cleaning a request path to listing,
 * metadata and search answers. The two path tests call the text functions directly, while the
 * fixture tests build a real tree under share_, with a neighbour folder and a file beside it as
 * bait, and mostly ask over a loopback connection. Helpers on the fixture create files, send
 * requests with the fixed share ID and parse answers. Tests share state with the running server
 * through the settings store, the engine pointer in api_ and the search limits, so a test that
 * swaps one of these does so between its requests.
 */
#include "server/browse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "config/config.h"
#include "http/http_testing.h"
#include "http/recorder.h"
#include "media/engine.h"
#include "server/api_fixture.h"
#include "testutil/testutil.h"

namespace lumadora::server {
namespace {

using http::testing::Req;
using http::testing::RoundTrip;
using nlohmann::json;

constexpr const char* kShareID = "0a1b2c3d";

// The ASSERT macros need a void function, and a failure returns from this helper only: the calling
// test is marked failed but goes on.
void mkdirs(const std::string& path) { ASSERT_TRUE(base::MkdirAll(path, 0755).ok()) << path; }
// The target is stored as written and need not exist. A relative one is read from the link's own
// folder, so "a/b" placed at share_/inlink leads to share_/a/b.
void symlinkTo(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// The names of a listing or search answer's entries, in answer order.
std::vector<std::string> names(const json& body) {
  // at() throws on a missing key, so an error answer without "entries" fails the test instead of
  // passing for an empty list.
  std::vector<std::string> out;
  for (const auto& e : body.at("entries")) {
    out.push_back(e.at("name").get<std::string>());
  }
  return out;
}
// Like names(), but with the paths relative to the share, for answers where the folder or the link
// a file was reached through matters.
std::vector<std::string> paths(const json& body) {
  std::vector<std::string> out;
  for (const auto& e : body.at("entries")) {
    out.push_back(e.at("path").get<std::string>());
  }
  return out;
}

// Restores the search limits a test changed.
class scopedSearchLimits {
 public:
  // The initializer copies the limits in force before the body overwrites them.
  // searchLimitsForTesting() gives a reference to the shared limits, so the change also reaches
  // searches run by the server's handler.
  explicit scopedSearchLimits(searchLimits l) : saved_(searchLimitsForTesting()) {
    searchLimitsForTesting() = l;
  }
  // Runs at the end of the enclosing block, also when an assertion leaves the test early, so later
  // searches get the former limits back.
  ~scopedSearchLimits() { searchLimitsForTesting() = saved_; }

 private:
  searchLimits saved_;
};

// Cleaning works on the text alone, without a disk: backslashes become slashes, empty and "."
// elements vanish, and ".." removes the element before it or, at the root, nothing. In
// "a/b/../../../c" two of the three steps up use up "a/b", the third has nothing left to remove,
// and "c" remains. "..." is an ordinary name, and hidden names pass here because resolveIn is what
// turns them down.
TEST(BrowsePathTest, ShareRelativePath) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"a/../..", ""},
      {"../..", ""},
      {"../../etc", "etc"},
      {"a\\b", "a/b"},
      {"..\\..\\x", "x"},
      {"//a///b//", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/b/../../../c", "c"},
      {"...", "..."},
      {".hidden/x", ".hidden/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(shareRelativePath(c.raw), c.want);
  }
}

// A term and a stored name can only match if both spellings end as the same bytes. In the second
// case E plus the two-byte accent CC 81 becomes the single two-byte character C3 A9. The NUL case
// passes explicit lengths, since a plain literal would end at the NUL: five bytes go in and four
// come out.
TEST(BrowsePathTest, SearchFilenameLowersAndComposes) {
  // "Café" typed composed, and "café" stored decomposed (e + combining acute accent).
  EXPECT_EQ(searchFilename("Caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(searchFilename("CAFE\xCC\x81.MP4"), "caf\xC3\xA9.mp4");
  EXPECT_EQ(searchFilename("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  // A NUL byte neither cuts the text short (which would widen the match) nor is dropped.
  EXPECT_EQ(searchFilename(std::string("A\0E\xCC\x81", 5)), std::string("a\0\xC3\xA9", 4));
}

// A share with a folder next to it that must never be reached, settings that name the share,
// and an engine with its own cache behind the media API.
class BrowseTest : public testing::MediaAPIFixture {
 protected:
  // The base SetUp has to come first, as setShare needs store_ and the last line needs api_. The
  // server is not running yet; it starts with the first request.
  void SetUp() override {
    MediaAPIFixture::SetUp();
    share_ = dir_.Join("share");
    outside_ = dir_.Join("outside");
    mkdirs(share_);
    mkdirs(outside_);
    testutil::WriteText(outside_ + "/secret.mkv", "outside-secret-bytes");
    testutil::WriteText(dir_.Join("secret-top.mkv"), "outside-secret-bytes");
    setShare(share_);
    engine_ = media::NewEngine(
        dir_.Join("cache"), [](std::string_view) {}, [](std::string_view, const base::Error&) {});
    api_->eng = engine_.get();
  }

  // Replaces the whole folder list with one folder under kShareID. Tests also call it after
  // requests have been served, to point the same share ID at another path for the requests that
  // follow.
  void setShare(const std::string& path) {
    ASSERT_TRUE(store_
                    ->Update([&](config::Config& c) {
                      c.Folders = std::vector<config::Folder>{{kShareID, "Films", path, ""}};
                    })
                    .ok());
  }

  // Creates the parent folders as needed. The default text is four bytes long, which the size
  // check in SearchMatchingAndWalk relies on.
  void file(const std::string& rel, const std::string& text = "data") {
    mkdirs(base::Dir(share_ + "/" + rel));
    testutil::WriteText(share_ + "/" + rel, text);
  }

  // GET `route` with the share and the already-encoded `query` on a real connection.
  http::testing::Response get(const std::string& route, const std::string& query) {
    // The query is pasted in as it stands, so callers must escape it themselves. The share ID is
    // sent each time, which is why the unknown share check builds its own request.
    return RoundTrip(server().port(),
                     Req("GET", route + "?share=" + kShareID + (query.empty() ? "" : "&") + query));
  }
  // The answer's JSON; fails the test when it is not 200 JSON.
  json getJSON(const std::string& route, const std::string& query) {
    auto res = get(route, query);
    EXPECT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, 200) << res.body;
    // With these arguments parse() returns a discarded value for bad input instead of throwing, so
    // the check below can print the body. EXPECT is used because ASSERT cannot stand in a function
    // that returns a value.
    json j = json::parse(res.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << res.body;
    return j;
  }
  // When there is no "error" field the whole body comes back in angle brackets, so a failed
  // comparison shows what was answered.
  static std::string errorOf(const http::testing::Response& res) {
    json j = json::parse(res.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>()
                                                : "<" + res.body + ">";
  }

  std::string share_;
  std::string outside_;
  // api_ holds only a bare pointer to this engine. The base TearDown stops the server before the
  // fixture's members are destroyed, so no request is served with the engine gone.
  std::unique_ptr<media::Engine> engine_;
};

// Calls resolveIn directly, without a server. Links are judged by where they lead: one out of the
// share gives kPathEscapesShare, while one into a hidden folder gives kNotFound, the same as a
// missing file, although the requested path shows no dot.
TEST_F(BrowseTest, ResolveOutcomes) {
  file("a/b/film.mkv");
  file("etc/x.mkv");
  file(".private/film.mkv");
  symlinkTo("a/b", share_ + "/inlink");
  symlinkTo(outside_, share_ + "/outlink");
  symlinkTo("nowhere", share_ + "/broken");
  symlinkTo(".private", share_ + "/tohidden");
  struct Case {
    const char* name;
    std::string share;
    std::string raw;
    std::string wantErr;  // "" for success
    std::string wantRel;
  };
  // The two NUL rows give their lengths so that the NUL is part of the path. Cut at the NUL, the
  // first would name the existing a/b/film.mkv, so an answer of "not found" proves it was not cut.
  // In the second, ".." removes the element holding the NUL before anything is looked up, leaving
  // "a". An empty folder path stands for an unknown share, a path that does not exist for a root
  // that is gone.
  const Case cases[] = {
      {"missing path is the root", share_, "", "", ""},
      {"slash is the root", share_, "/", "", ""},
      {"cannot rise above the root", share_, "../..", "", ""},
      {"rises to etc inside", share_, "../../etc", "", "etc"},
      {"backslashes", share_, "a\\b", "", "a/b"},
      {"file", share_, "a/b/film.mkv", "", "a/b/film.mkv"},
      {"link inside", share_, "inlink/film.mkv", "", "inlink/film.mkv"},
      {"link outside", share_, "outlink/secret.mkv", kPathEscapesShare, ""},
      {"link outside itself", share_, "outlink", kPathEscapesShare, ""},
      {"broken link", share_, "broken", kNotFound, ""},
      {"missing", share_, "nope.mkv", kNotFound, ""},
      {"hidden folder", share_, ".private/film.mkv", kNotFound, ""},
      {"link into a hidden folder", share_, "tohidden/film.mkv", kNotFound, ""},
      {"NUL byte", share_, std::string("a/b/film.mkv\0.srt", 17), kNotFound, ""},
      {"NUL element removed by dot dot", share_, std::string("x\0/../a", 7), "", "a"},
      {"unknown share", "", "a", kUnknownShare, ""},
      {"share root gone", dir_.Join("gone"), "", kShareRootUnavailable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolveIn(config::Folder{kShareID, "Films", c.share, ""}, c.raw, nullptr);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->rel, c.wantRel);
    // Both results keep the path as asked for, with links unresolved: "inlink/film.mkv" stays that
    // and does not become "a/b/film.mkv".
    EXPECT_EQ(got->disk, base::JoinPath(c.share, c.wantRel));
  }
}

TEST_F(BrowseTest, ListOrderFiltersAndFields) {
  file("b.mkv", "12345");
  file("A.jpg", "jpg");
  mkdirs(share_ + "/z");
  mkdirs(share_ + "/Docs");
  file("notes.txt");
  file("b.srt");
  file(".hidden.mkv");
  mkdirs(share_ + "/.git");
  // A FIFO has a media extension here but is no regular file, and opening one to read can block
  // until a writer appears. It must stay out of the listing.
  ASSERT_EQ(::mkfifo((share_ + "/pipe.mkv").c_str(), 0644), 0);
  // The first two links lead out of the share and must not be listed. The third stays inside and
  // appears under its own name, alias.mkv.
  symlinkTo(outside_ + "/secret.mkv", share_ + "/leak.mkv");
  symlinkTo(outside_, share_ + "/leakdir");
  symlinkTo("b.mkv", share_ + "/alias.mkv");

  json body = getJSON("/lm/list", "");
  EXPECT_EQ(names(body), (std::vector<std::string>{"Docs", "z", "A.jpg", "alias.mkv", "b.mkv"}));
  // Index 4 follows from the order checked above, folders before files. The size is that of the
  // five bytes written to b.mkv, and there is no duration because nothing has asked for this
  // file's metadata.
  const json& b = body["entries"][4];
  EXPECT_EQ(b["path"], "b.mkv");
  EXPECT_EQ(b["type"], "video");
  EXPECT_EQ(b["size"], 5);
  EXPECT_GT(b["mtime"].get<int64_t>(), 0);
  EXPECT_FALSE(b.contains("durationSec"));
  EXPECT_EQ(body["entries"][2]["type"], "image");
  EXPECT_EQ(body["entries"][0]["type"], "dir");
  EXPECT_FALSE(body["entries"][0].contains("size"));

  // Paths below the root carry the folder; a folder of hidden and subtitle files is empty.
  file("Docs/x/clip.mp4");
  file("Docs/x/clip.srt");
  file("Docs/x/.clip.mp4");
  file("Docs/x/y/.keep");
  // %5C is an encoded backslash, so this also shows that the route cleans the path: the answer has
  // "Docs/x" with a forward slash.
  EXPECT_EQ(paths(getJSON("/lm/list", "path=Docs%5Cx")),
            (std::vector<std::string>{"Docs/x/y", "Docs/x/clip.mp4"}));
  // Compares the whole body, so an empty folder must give an empty array, not null or a missing
  // field. The folder holds only the hidden .keep.
  EXPECT_EQ(getJSON("/lm/list", "path=Docs/x/y").dump(), R"({"entries":[]})");

  // A link to a folder inside the share is a folder of the listing and can be listed itself.
  symlinkTo("Docs/x", share_ + "/xlink");
  json root = getJSON("/lm/list", "");
  // "xlink" sorts between "Docs" and "z", hence index 1.
  EXPECT_EQ(root["entries"][1]["name"], "xlink");
  EXPECT_EQ(root["entries"][1]["type"], "dir");
  // Entries found through the link keep its name in their paths, so a client can send those paths
  // straight back.
  EXPECT_EQ(paths(getJSON("/lm/list", "path=xlink")),
            (std::vector<std::string>{"xlink/y", "xlink/clip.mp4"}));
}

TEST_F(BrowseTest, ListAndMetaErrors) {
  file("film.mkv", "not really a film");
  struct Case {
    const char* name;
    std::string route;
    std::string query;
    int status;
    std::string error;
  };
  // An empty error text marks the row where only the start of the message is checked, since what
  // follows "ffprobe failed" is not fixed by this test.
  const Case cases[] = {
      {"list a file", "/lm/list", "path=film.mkv", 404, "cannot read directory"},
      {"list missing", "/lm/list", "path=nope", 404, "not found"},
      {"meta missing", "/lm/meta", "path=nope.mkv", 404, "not found"},
      {"meta of something that is not media", "/lm/meta", "path=film.mkv", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get(c.route, c.query);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(res), c.error);
    } else {
      EXPECT_EQ(errorOf(res).rfind("ffprobe failed", 0), 0u) << res.body;
    }
  }
  // The failed probe must also leave a warning in the log, not just a 500 for the client.
  bool warned = false;
  for (const auto& e : log_->After(0)) {
    warned = warned || e.Msg.find("could not read media metadata") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  // A share ID that no folder has.
  auto res = RoundTrip(server().port(), Req("GET", "/lm/list?share=ffffffff"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), "unknown share");
}

// A real one-second video probed by the real ffprobe: the listing shows nothing from the
// metadata until a metadata request has filled the cache, and never probes by itself.
TEST_F(BrowseTest, ListingReadsOnlyTheMetadataCache) {
  if (!engine_->Available()) {
    GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }
  mkdirs(share_ + "/Films");
  const std::string video = share_ + "/Films/Clip.mkv";
  base::Command cmd;
  cmd.path = engine_->FFmpegPath();
  // The lavfi test source generates the picture itself, so no sample file is needed: 64x48 at 10
  // frames a second for one second.
  cmd.args = {"-nostdin", "-v",    "error", "-y",
              "-f",       "lavfi", "-i",    "testsrc=size=64x48:rate=10:duration=1",
              "-c:v",     "mpeg4", video};
  base::ProcessResult ran = base::RunProcess(base::Context::Background(), cmd);
  ASSERT_TRUE(ran.error.ok()) << ran.error.Message() << ran.err;
  // The first two belong to Clip.mkv, the second although its case differs, and the "en" between
  // name and extension becomes the language. Other.srt belongs to another name and must not turn
  // up.
  file("Films/Clip.en.srt");
  file("Films/clip.srt");
  file("Films/Other.srt");

  json before = getJSON("/lm/list", "path=Films");
  ASSERT_EQ(names(before), std::vector<std::string>{"Clip.mkv"});
  EXPECT_FALSE(before["entries"][0].contains("durationSec"));
  EXPECT_FALSE(before["entries"][0].contains("width"));

  auto metaRes = get("/lm/meta", "path=Films/Clip.mkv");
  ASSERT_EQ(metaRes.status, 200) << metaRes.body;
  json meta = json::parse(metaRes.body);
  EXPECT_NEAR(meta["durationSec"].get<double>(), 1.0, 0.2);
  EXPECT_EQ(meta["width"], 64);
  // The metadata fields come first, then the sidecars in byte order of their names.
  EXPECT_EQ(metaRes.body.rfind("{\"durationSec\":", 0), 0u) << metaRes.body;
  // Clip.en.srt comes before clip.srt because capital C has the lower byte value. The text runs to
  // the closing brace of the whole answer, which a newline follows, so the comparison below takes
  // one byte more than its length.
  const std::string subs =
      R"("externalSubtitles":[{"name":"Clip.en.srt","path":"Films/Clip.en.srt","lang":"en"},)"
      R"({"name":"clip.srt","path":"Films/clip.srt"}]})";
  EXPECT_EQ(metaRes.body.substr(metaRes.body.size() - subs.size() - 1), subs + "\n");

  json after = getJSON("/lm/list", "path=Films");
  const json& e = after["entries"][0];
  // The listing must repeat the cached value, so it is compared with the metadata answer almost
  // exactly; the wide tolerance above allows for how the container records one second.
  EXPECT_NEAR(e["durationSec"].get<double>(), meta["durationSec"].get<double>(), 1e-9);
  EXPECT_EQ(e["width"], 64);
  EXPECT_EQ(e["height"], 48);
}

// A folder large enough that the listing shares its cache lookups out over threads, with a
// stand-in prober that records each run: only the probed videos carry metadata, each carries its
// own, and the listing itself never runs the prober.
TEST_F(BrowseTest, LargeListingUsesOnlyCachedMetadata) {
  // The script appends one line here for each run, which lets the test count probes, whoever
  // started them.
  const std::string runs = dir_.Join("prober-runs");
  const std::string prober = testutil::WriteScript(
      dir_.Join("ffprobe"),
      "echo run >> '" + runs +
          "'\n"
          "echo '{\"format\":{\"duration\":\"42.5\"},\"streams\":[{\"index\":0,"
          "\"codec_type\":\"video\",\"codec_name\":\"h264\",\"width\":320,\"height\":240}]}'\n");
  media::EngineOptions opts;
  opts.ffprobe = prober;
  opts.ffmpeg = "";
  // Uses a cache folder of its own, so it starts with no metadata and whatever the listing shows
  // must come from the four requests below.
  auto engine = media::NewEngine(
      dir_.Join("cache2"), [](std::string_view) {}, [](std::string_view, const base::Error&) {},
      opts);
  api_->eng = engine.get();
  char name[32];
  for (int i = 0; i < 1100; ++i) {
    // Zero padding makes name order the same as number order, so the names gathered from the
    // listing can be compared directly with the probed list.
    std::snprintf(name, sizeof name, "big/v%04d.mkv", i);
    file(name, "");
  }
  // The first and last entries and the two on either side of the middle of 1100, places where a
  // mistake in dividing the work would be likely to show.
  const std::vector<std::string> probed = {"v0000.mkv", "v0549.mkv", "v0550.mkv", "v1099.mkv"};
  for (const std::string& p : probed) {
    EXPECT_EQ(get("/lm/meta", "path=big/" + p).status, 200);
  }
  json body = getJSON("/lm/list", "path=big");
  ASSERT_EQ(body["entries"].size(), 1100u);
  std::vector<std::string> withMeta;
  for (const auto& e : body["entries"]) {
    if (e.contains("durationSec")) {
      withMeta.push_back(e["name"]);
      EXPECT_EQ(e["durationSec"], 42.5);
      EXPECT_EQ(e["width"], 320);
      EXPECT_EQ(e["height"], 240);
    }
  }
  EXPECT_EQ(withMeta, probed);
  // Four lines for four metadata requests: the listing of 1100 files added none.
  EXPECT_EQ(testutil::ReadText(runs), "run\nrun\nrun\nrun\n");
  // The local engine is destroyed when the test body ends, but the server runs until TearDown, so
  // the pointer goes back to the fixture's engine first.
  api_->eng = engine_.get();
}

TEST_F(BrowseTest, SearchMatchingAndWalk) {
  file("caf\xC3\xA9.mp4");         // composed
  file("sub/cafe\xCC\x81 2.mkv");  // decomposed
  file("sub/deeper/CAF\xC3\x89.jpg");
  file("sub/caf\xC3\xA9.srt");   // not media
  file(".caf\xC3\xA9.mp4");      // hidden file
  file(".hid/caf\xC3\xA9.mp4");  // hidden folder
  file("zz/caf\xC3\xA9.avi");
  symlinkTo("caf\xC3\xA9.mp4", share_ + "/link-caf\xC3\xA9.mp4");  // links never count
  symlinkTo(outside_, share_ + "/secretlink");
  testutil::WriteText(outside_ + "/caf\xC3\xA9 outside.mp4", "x");

  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> want;
  };
  // Terms are trimmed, and either spelling of the accent finds files stored in the other: the
  // decomposed capital term in the "start folder" row also finds the composed CAF\xC3\x89.jpg.
  // Only the value "1" turns recursion on. A start path rising above the root is held at it, so
  // "../../zz" means "zz".
  const Case cases[] = {
      {"recursive, in walk order",
       "q=%20Caf%C3%A9%20&recursive=1",
       {"caf\xC3\xA9.mp4", "sub/cafe\xCC\x81 2.mkv", "sub/deeper/CAF\xC3\x89.jpg",
        "zz/caf\xC3\xA9.avi"}},
      {"only the folder itself", "q=caf%C3%A9", {"caf\xC3\xA9.mp4"}},
      {"recursive=true is not recursive", "q=caf%C3%A9&recursive=true", {"caf\xC3\xA9.mp4"}},
      {"start folder",
       "q=CAFE%CC%81&path=sub&recursive=1",
       {"sub/cafe\xCC\x81 2.mkv", "sub/deeper/CAF\xC3\x89.jpg"}},
      {"start folder above the root", "q=.AVI&path=../../zz", {"zz/caf\xC3\xA9.avi"}},
      {"nothing", "q=zzzz&recursive=1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body = getJSON("/lm/search", c.query);
    EXPECT_EQ(paths(body), c.want);
    // Hidden entries and links are left out by rule, so passing them over does not make an answer
    // incomplete.
    EXPECT_EQ(body["incomplete"], false);
  }
  json one = getJSON("/lm/search", "q=deeper&recursive=1");
  EXPECT_TRUE(one["entries"].empty());  // folder names do not match, only files
  json first = getJSON("/lm/search", "q=caf%C3%A9");
  EXPECT_EQ(first["entries"][0]["type"], "video");
  EXPECT_EQ(first["entries"][0]["size"], 4);
  EXPECT_FALSE(first["entries"][0].contains("durationSec"));

  struct ErrCase {
    const char* name;
    std::string query;
    int status;
    const char* error;
  };
  // "%20%09" is a space and a tab, which trimming leaves empty. A start that is missing, a file,
  // hidden or outside the share gets one and the same answer, so the client cannot tell these
  // cases apart.
  const ErrCase errs[] = {
      {"blank term", "q=%20%09", 400, "missing search term"},
      {"no term", "", 400, "missing search term"},
      {"missing start", "q=a&path=nope", 404, "cannot read directory"},
      {"start is a file", "q=a&path=zz/caf%C3%A9.avi", 404, "cannot read directory"},
      {"start through a link out", "q=a&path=secretlink", 404, "cannot read directory"},
      {"start in a hidden folder", "q=a&path=.hid", 404, "cannot read directory"},
  };
  for (const ErrCase& c : errs) {
    SCOPED_TRACE(c.name);
    auto res = get("/lm/search", c.query);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(errorOf(res), c.error);
  }
  setShare(dir_.Join("gone"));
  auto gone = get("/lm/search", "q=a");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(errorOf(gone), "share root unavailable");
}

TEST_F(BrowseTest, SearchLimits) {
  // Creates m1000 to m1200, one file more than the 200 results a search returns. Numbers from 1000
  // up have equal length, so name order is number order and m1200 is the one left out.
  for (int i = 0; i < 201; ++i) {
    file("many/m" + std::to_string(1000 + i) + ".mkv", "");
  }
  json full = getJSON("/lm/search", "q=m&path=many");
  EXPECT_EQ(full["entries"].size(), 200u);
  EXPECT_EQ(full["entries"][199]["name"], "m1199.mkv");
  EXPECT_EQ(full["incomplete"], true);
  ASSERT_EQ(::unlink((share_ + "/many/m1200.mkv").c_str()), 0);
  // With exactly 200 matches the answer is full yet complete: reaching the limit is not enough,
  // there must be a further match.
  json exact = getJSON("/lm/search", "q=m&path=many");
  EXPECT_EQ(exact["entries"].size(), 200u);
  EXPECT_EQ(exact["incomplete"], false);

  // The visited bound counts the start folder and every entry walked, matching or not.
  {
    // Eleven visits are the start folder plus ten files, so ten matches come back out of 200.
    scopedSearchLimits limits({200, 11, std::chrono::seconds(8)});
    json v = getJSON("/lm/search", "q=m&path=many");
    EXPECT_EQ(v["entries"].size(), 10u);
    EXPECT_EQ(v["incomplete"], true);
  }
  // Folders deeper than the walk goes are skipped and reported, not followed forever.
  std::string deep = "deep";
  // Puts a matching file 140 folders below "deep". Only the one directly in "deep" may be found,
  // and the answer must say that something was skipped.
  for (int i = 0; i < 140; ++i) {
    deep += "/d";
  }
  file(deep + "/m.mkv");
  file("deep/m.mkv");
  json d = getJSON("/lm/search", "q=m.mkv&path=deep&recursive=1");
  EXPECT_EQ(paths(d), std::vector<std::string>{"deep/m.mkv"});
  EXPECT_EQ(d["incomplete"], true);
  {
    // A negative time limit has run out before the walk starts, so the search ends with no
    // entries, without the test having to wait.
    scopedSearchLimits limits({200, 100000, -std::chrono::seconds(1)});
    json t = getJSON("/lm/search", "q=m&path=many");
    EXPECT_TRUE(t["entries"].empty());
    EXPECT_EQ(t["incomplete"], true);
  }
}

TEST_F(BrowseTest, UnreadableFolderMarksSearchIncomplete) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not stop root";
  }
  file("a/x.mkv");
  file("b/x.mkv");
  // With all permissions removed the folder can be seen in its parent but not read. The search
  // must pass over it and go on to "b", yet report that the answer is not whole.
  ASSERT_EQ(::chmod((share_ + "/a").c_str(), 0), 0);
  json body = getJSON("/lm/search", "q=x&recursive=1");
  ::chmod((share_ + "/a").c_str(), 0755);
  EXPECT_EQ(paths(body), std::vector<std::string>{"b/x.mkv"});
  EXPECT_EQ(body["incomplete"], true);
}

TEST_F(BrowseTest, CancelledSearchWritesNothing) {
  file("x.mkv");
  auto req = http::Request::New("GET", std::string("/lm/search?q=x&share=") + kShareID);
  ASSERT_TRUE(req.has_value());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // The Context has already ended when the handler gets the request, as if the client had left.
  // Calling the handler with a recorder shows what it writes, which a departed client could not;
  // the code of 0 below means no status was sent.
  req->SetContext(ctx);
  http::ResponseRecorder rec;
  newMediaHandler(api_)(rec, *req);
  EXPECT_EQ(rec.Code(), 0);
  EXPECT_EQ(rec.Body(), "");
}

// Hostile paths from a real client. Whatever the request, nothing outside the share may be
// listed, probed or found, and the server must go on answering.
TEST_F(BrowseTest, HostilePathsStayInsideTheShare) {
  file("inside.mkv");
  file("etc/passwd.mkv");
  symlinkTo(outside_, share_ + "/out");
  symlinkTo(outside_ + "/secret.mkv", share_ + "/out.mkv");
  symlinkTo("out", share_ + "/out2");  // a link to a link that leaves
  symlinkTo("../secret-top.mkv", share_ + "/up.mkv");
  std::string deep;
  // Makes 6000 bytes of path, more than the 4096 Linux accepts in one path.
  for (int i = 0; i < 3000; ++i) {
    deep += "a/";
  }
  struct Case {
    const char* name;
    std::string path;  // already %-encoded
    int listStatus;    // for /lm/list
    int metaStatus;    // for /lm/meta
  };
  // The ".." rows end at the share root, which lists normally but cannot be probed, hence 200 and
  // 500. The others become a path inside the share that does not exist, or meet a link that leaves
  // it. "../secret-top.mkv" turns into "secret-top.mkv" in the share, and the doubly encoded row
  // is decoded once only, leaving a literal name with percent signs.
  const Case cases[] = {
      {"dot dot", "..", 200, 500},
      {"dot dot twice", "../..", 200, 500},
      {"to a file above", "../secret-top.mkv", 404, 404},
      {"into the folder next door", "../outside/secret.mkv", 404, 404},
      {"encoded dots", "%2e%2e%2f%2e%2e%2fsecret-top.mkv", 404, 404},
      {"doubly encoded", "%252e%252e%252fsecret-top.mkv", 404, 404},
      {"encoded backslashes", "..%5c..%5coutside%5csecret.mkv", 404, 404},
      {"absolute", "/etc/passwd", 404, 404},
      {"absolute outside", dir_.Join("outside/secret.mkv"), 404, 404},
      {"NUL byte", "inside.mkv%00/../../../secret-top.mkv", 404, 404},
      {"NUL then dots", "%00../../secret-top.mkv", 404, 404},
      {"overlong dots", "%c0%ae%c0%ae/secret-top.mkv", 404, 404},
      {"overlong slash", "..%c0%af..%c0%afsecret-top.mkv", 404, 404},
      {"very long", deep + "x.mkv", 404, 404},
      {"link out", "out", 404, 404},
      {"through a link out", "out/secret.mkv", 404, 404},
      {"file link out", "out.mkv", 404, 404},
      {"link to a link out", "out2/secret.mkv", 404, 404},
      {"relative link up", "up.mkv", 404, 404},
      {"link out then up", "out/../outside/secret.mkv", 404, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* route : {"/lm/list", "/lm/meta"}) {
      SCOPED_TRACE(route);
      auto res = get(route, "path=" + c.path);
      ASSERT_TRUE(res.ok) << res.error;
      EXPECT_EQ(res.status, std::string(route) == "/lm/list" ? c.listStatus : c.metaStatus)
          << res.body;
      // The bait's names and its contents both contain "secret", so this catches a leaked name as
      // well as leaked bytes, in error messages too.
      EXPECT_EQ(res.body.find("secret"), std::string::npos) << res.body;
    }
    auto found = get("/lm/search", "q=secret&recursive=1&path=" + c.path);
    EXPECT_EQ(found.body.find("secret.mkv"), std::string::npos) << found.body;
    EXPECT_EQ(found.body.find("secret-top"), std::string::npos) << found.body;
  }
  // The root listing leaves out the links that leave the share.
  EXPECT_EQ(names(getJSON("/lm/list", "")), (std::vector<std::string>{"etc", "inside.mkv"}));
  EXPECT_EQ(get("/lm/list", "").status, 200);  // still serving
}

// A share whose folder is itself a link: its own link is resolved first, so the files inside
// are reachable, and links from inside to the link's real neighbours still leave the share.
TEST_F(BrowseTest, ShareFolderThatIsALink) {
  file("inside.mkv");
  // Read from the real share folder, this target is the bait in the folder next door, so it must
  // be refused although the share itself is reached through a link.
  symlinkTo("../outside/secret.mkv", share_ + "/next.mkv");
  const std::string alias = dir_.Join("alias");
  symlinkTo(share_, alias);
  setShare(alias);
  EXPECT_EQ(names(getJSON("/lm/list", "")), std::vector<std::string>{"inside.mkv"});
  EXPECT_EQ(get("/lm/meta", "path=next.mkv").status, 404);
  EXPECT_EQ(paths(getJSON("/lm/search", "q=.mkv")), std::vector<std::string>{"inside.mkv"});
  auto r = resolveIn(config::Folder{kShareID, "Films", alias, ""}, "inside.mkv", nullptr);
  ASSERT_TRUE(r.has_value());
  // The share's own link is followed for the check only; the path returned still begins with the
  // configured alias.
  EXPECT_EQ(r->disk, alias + "/inside.mkv");
}

}  // namespace
}  // namespace lumadora::server
