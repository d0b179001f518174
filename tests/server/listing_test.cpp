#include "server/listing.h"

#include <fcntl.h>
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
#include "base/unique_fd.h"
#include "http/http_testing.h"
#include "media/engine.h"
#include "server/share_fixture.h"
#include "server/share_path.h"
#include "testutil/testutil.h"

namespace lumadora::server {
namespace {

using http::testing::Req;
using http::testing::RoundTrip;
using nlohmann::json;

// A share with the media API and a real engine served over it.
class ListingTest : public testing::ShareFixture {};

TEST_F(ListingTest, ListOrderFiltersAndFields) {
  File("b.mkv", "12345");
  File("A.jpg", "jpg");
  Mkdirs(share_ + "/z");
  Mkdirs(share_ + "/Docs");
  File("notes.txt");
  File("b.srt");
  File(".hidden.mkv");
  Mkdirs(share_ + "/.git");
  ASSERT_EQ(::mkfifo((share_ + "/pipe.mkv").c_str(), 0644), 0);
  SymlinkTo(outside_ + "/secret.mkv", share_ + "/leak.mkv");
  SymlinkTo(outside_, share_ + "/leakdir");
  SymlinkTo("b.mkv", share_ + "/alias.mkv");

  json body = GetJSON("/lm/list", "");
  EXPECT_EQ(Names(body), (std::vector<std::string>{"Docs", "z", "A.jpg", "alias.mkv", "b.mkv"}));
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
  File("Docs/x/clip.mp4");
  File("Docs/x/clip.srt");
  File("Docs/x/.clip.mp4");
  File("Docs/x/y/.keep");
  EXPECT_EQ(Paths(GetJSON("/lm/list", "path=Docs%5Cx")),
            (std::vector<std::string>{"Docs/x/y", "Docs/x/clip.mp4"}));
  EXPECT_EQ(GetJSON("/lm/list", "path=Docs/x/y").dump(), R"({"entries":[]})");

  // A link to a folder inside the share is a folder of the listing and can be listed itself.
  SymlinkTo("Docs/x", share_ + "/xlink");
  json root = GetJSON("/lm/list", "");
  EXPECT_EQ(root["entries"][1]["name"], "xlink");
  EXPECT_EQ(root["entries"][1]["type"], "dir");
  EXPECT_EQ(Paths(GetJSON("/lm/list", "path=xlink")),
            (std::vector<std::string>{"xlink/y", "xlink/clip.mp4"}));
}

TEST_F(ListingTest, ListAndMetaErrors) {
  File("film.mkv", "not really a film");
  struct Case {
    const char* name;
    std::string route;
    std::string query;
    int status;
    std::string error;
  };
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
      EXPECT_EQ(ErrorOf(res), c.error);
    } else {
      EXPECT_EQ(ErrorOf(res).rfind("ffprobe failed", 0), 0u) << res.body;
    }
  }
  bool warned = false;
  for (const auto& e : log_->After(0)) {
    warned = warned || e.msg.find("could not read media metadata") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  // A share ID that no folder has.
  auto res = RoundTrip(Server().Port(), Req("GET", "/lm/list?share=ffffffff"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(ErrorOf(res), "unknown share");
}

// A real one-second video probed by the real ffprobe: the listing shows nothing from the
// metadata until a metadata request has filled the cache, and never probes by itself.
TEST_F(ListingTest, ListingReadsOnlyTheMetadataCache) {
  if (!engine_->Available()) {
    GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }
  Mkdirs(share_ + "/Films");
  const std::string video = share_ + "/Films/Clip.mkv";
  base::Command cmd;
  cmd.path = engine_->FFmpegPath();
  cmd.args = {"-nostdin", "-v",    "error", "-y",
              "-f",       "lavfi", "-i",    "testsrc=size=64x48:rate=10:duration=1",
              "-c:v",     "mpeg4", video};
  base::ProcessResult ran = base::RunProcess(base::Context::Background(), cmd);
  ASSERT_TRUE(ran.error.ok()) << ran.error.Message() << ran.err;
  File("Films/Clip.en.srt");
  File("Films/clip.srt");
  File("Films/Other.srt");

  json before = GetJSON("/lm/list", "path=Films");
  ASSERT_EQ(Names(before), std::vector<std::string>{"Clip.mkv"});
  EXPECT_FALSE(before["entries"][0].contains("durationSec"));
  EXPECT_FALSE(before["entries"][0].contains("width"));

  auto meta_res = get("/lm/meta", "path=Films/Clip.mkv");
  ASSERT_EQ(meta_res.status, 200) << meta_res.body;
  json meta = json::parse(meta_res.body);
  EXPECT_NEAR(meta["durationSec"].get<double>(), 1.0, 0.2);
  EXPECT_EQ(meta["width"], 64);
  // The metadata fields come first, then the sidecars in byte order of their names.
  EXPECT_EQ(meta_res.body.rfind("{\"durationSec\":", 0), 0u) << meta_res.body;
  const std::string subs =
      R"("externalSubtitles":[{"name":"Clip.en.srt","path":"Films/Clip.en.srt","lang":"en"},)"
      R"({"name":"clip.srt","path":"Films/clip.srt"}]})";
  EXPECT_EQ(meta_res.body.substr(meta_res.body.size() - subs.size() - 1), subs + "\n");

  json after = GetJSON("/lm/list", "path=Films");
  const json& e = after["entries"][0];
  EXPECT_NEAR(e["durationSec"].get<double>(), meta["durationSec"].get<double>(), 1e-9);
  EXPECT_EQ(e["width"], 64);
  EXPECT_EQ(e["height"], 48);
}

// A folder large enough that the listing shares its cache lookups out over threads, with a
// stand-in prober that records each run: only the probed videos carry metadata, each carries its
// own, and the listing itself never runs the prober.
TEST_F(ListingTest, LargeListingUsesOnlyCachedMetadata) {
  UseRecordingProber(
      "{\"format\":{\"duration\":\"42.5\"},\"streams\":[{\"index\":0,"
      "\"codec_type\":\"video\",\"codec_name\":\"h264\",\"width\":320,\"height\":240}]}");
  char name[32];
  for (int i = 0; i < 1100; ++i) {
    std::snprintf(name, sizeof name, "big/v%04d.mkv", i);
    File(name, "");
  }
  const std::vector<std::string> probed = {"v0000.mkv", "v0549.mkv", "v0550.mkv", "v1099.mkv"};
  for (const std::string& p : probed) {
    EXPECT_EQ(get("/lm/meta", "path=big/" + p).status, 200);
  }
  json body = GetJSON("/lm/list", "path=big");
  ASSERT_EQ(body["entries"].size(), 1100u);
  std::vector<std::string> with_meta;
  for (const auto& e : body["entries"]) {
    if (e.contains("durationSec")) {
      with_meta.push_back(e["name"]);
      EXPECT_EQ(e["durationSec"], 42.5);
      EXPECT_EQ(e["width"], 320);
      EXPECT_EQ(e["height"], 240);
    }
  }
  EXPECT_EQ(with_meta, probed);
  std::string want_runs;
  for (const std::string& p : probed) {
    want_runs += RealShare() + "/big/" + p + "\n";
  }
  EXPECT_EQ(ProberRuns(), want_runs);
}

// What the prober is given: the place the opened file resolves to, never the client's name, and
// only for a regular file. A name reached through a link shares the cache entry of its target.
TEST_F(ListingTest, MetaGivesTheProberOnlyTheResolvedRegularFile) {
  UseRecordingProber(R"({"format":{"duration":"3.0"},"streams":[]})");
  File("film.mkv");
  File("sub/other.mkv");
  File("sub/other.srt");
  File("beside.srt");
  SymlinkTo("film.mkv", share_ + "/alias.mkv");
  SymlinkTo("sub/other.mkv", share_ + "/beside.mkv");
  ASSERT_EQ(::mkfifo((share_ + "/pipe.mkv").c_str(), 0644), 0);
  Mkdirs(share_ + "/folder.mkv");
  const std::string real =
      OpenedPath(base::UniqueFd(::open(share_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)).get());
  ASSERT_FALSE(real.empty());

  struct Case {
    const char* name;
    const char* path;
    int status;
    std::string error;       // for a failure
    std::string runs_after;  // what the prober was given so far
    const char* subtitle;    // the sidecar offered, if any
  };
  const std::string film = real + "/film.mkv\n";
  const std::string other = real + "/sub/other.mkv\n";
  const Case cases[] = {
      {"file", "film.mkv", 200, "", film, nullptr},
      {"link to a probed file hits its cache entry", "alias.mkv", 200, "", film, nullptr},
      {"link to another folder, sidecars from beside the name", "beside.mkv", 200, "", film + other,
       "beside.srt"},
      {"pipe named like a video", "pipe.mkv", 500, "not a file", film + other, nullptr},
      {"folder named like a video", "folder.mkv", 500, "not a file", film + other, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get("/lm/meta", std::string("path=") + c.path);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) {
      EXPECT_EQ(ErrorOf(res), c.error);
    } else {
      json body = json::parse(res.body);
      EXPECT_EQ(body["durationSec"], 3.0);
      EXPECT_EQ(body.contains("externalSubtitles"), c.subtitle != nullptr) << res.body;
      if (c.subtitle != nullptr) {
        EXPECT_EQ(body["externalSubtitles"][0]["path"], c.subtitle);
      }
    }
    EXPECT_EQ(ProberRuns(), c.runs_after);
  }
  // The listing finds the metadata under the same resolved names.
  json list = GetJSON("/lm/list", "");
  for (const auto& e : list["entries"]) {
    if (e["type"] == "video") {
      SCOPED_TRACE(e["name"].get<std::string>());
      EXPECT_EQ(e.value("durationSec", 0.0), 3.0);
    }
  }
}

}  // namespace
}  // namespace lumadora::server
