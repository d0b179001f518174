/*
 * Tests the HLS routes from the HTTP request down to the ffmpeg command line. The fixture gives
 * the stream manager a shell script as its ffmpeg; the script notes its arguments and then runs
 * either the real program or a few shell commands that act out a failure. A test starts a stream,
 * takes the id and lease from the JSON answer, and uses them to fetch files, touch the lease or
 * release it. Answers, noted arguments, log entries and the session folder on disk are then
 * compared with what is expected.
 */
#include "server/hls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "media/hls.h"
#include "media/media_test_support.h"
#include "server/share_fixture.h"
#include "testutil/testutil.h"

namespace lumadora::server {
namespace {

using http::testing::Req;
using http::testing::RoundTrip;
using media::testing::MakeMedia;
using testutil::WaitUntil;

// Made once: encoding is the slow part of these tests.
media::testing::MediaFiles* media_files = nullptr;

// Adds two media files, an engine and a stream manager to the share fixture. The API holds plain
// pointers to engine and manager, so both have to outlive the requests that use them.
class HLSTest : public testing::ShareFixture {
 protected:
  // The global takes over ownership from the smart pointer; TearDownTestSuite deletes it. Tests
  // read these files or copy them, so one set serves the whole suite.
  static void SetUpTestSuite() { media_files = media::testing::MakeMediaFiles().release(); }
  static void TearDownTestSuite() {
    delete media_files;
    media_files = nullptr;
  }

  void SetUp() override {
    // Has to come first: the lines below use the folder, share and API object that the base
    // fixture provides.
    testing::ShareFixture::SetUp();
    // The media tools' budgets are tested on simulated time elsewhere; here a busy machine
    // must not run out of them.
    media::EngineOptions opts;
    opts.probe_timeout = std::chrono::minutes(2);
    opts.seek_timeout = std::chrono::minutes(2);
    // The engine gets callbacks that drop its messages, while the manager gets those of log_. The
    // log checks in the tests below therefore do not see what the engine reports through them.
    engine_ = media::NewEngine(
        dir_.Join("cache"), [](std::string_view) {}, [](std::string_view, const base::Error&) {},
        opts);
    api_->eng = engine_.get();
    std::filesystem::copy_file(media_files->av, share_ + "/av.mp4");
    std::filesystem::copy_file(media_files->tracks, share_ + "/tracks.mkv");
    // ffmpeg itself, every run's arguments noted one a line.
    UseFFmpeg("exec " + engine_->FFmpegPath() + " \"$@\"");
  }

  void TearDown() override {
    testing::ShareFixture::TearDown();  // the server goes before the manager it calls
    hls_.reset();
  }

  // From now on streams run this shell text as ffmpeg, after noting the arguments. It sees
  // "$out" (the last argument) and "$dir" (its folder).
  void UseFFmpeg(const std::string& body) {
    calls_ = dir_.Join("ffmpeg-calls");
    // The empty loop over the arguments leaves the last one in out: for "-i a.mp4 /x/index.m3u8"
    // out is /x/index.m3u8 and dir is /x. "$*" joins the arguments with single spaces, which is
    // why tests can search for text such as "-ss 3.500 -i ".
    const std::string script = testutil::WriteScript(
        dir_.Join("ffmpeg"), "#!/bin/sh\necho \"$*\" >> " + calls_ +
                                 "\nfor out; do :; done\ndir=$(dirname \"$out\")\n" + body + "\n");
    // The old manager is destroyed before the new one opens the same cache folder. Until api_->hls
    // is set again it points at the destroyed manager, so no request may be under way during this
    // call.
    hls_.reset();
    hls_ = media::NewHLSManager(dir_.Join("cache"), script, log_->InfoCallback(),
                                log_->WarnCallback());
    api_->hls = hls_.get();
  }
  // The script creates the file on its first run, so a missing file means that ffmpeg was not run.
  // Runs are appended, also across a second UseFFmpeg, so a check that some argument is absent
  // covers every earlier start in the test.
  std::string Calls() const { return base::Exists(calls_) ? testutil::ReadText(calls_) : ""; }

  http::testing::Response Get(const std::string& route, const std::string& query = "",
                              const std::string& extra = "") {
    return RoundTrip(Server().Port(),
                     Req("GET", route + (query.empty() ? "" : "?" + query), extra));
  }
  http::testing::Response Start(const std::string& query) {
    return Get("/lm/hls/start", std::string("share=") + kShareID + "&" + query);
  }
  nlohmann::json StartJSON(const std::string& query) {
    auto res = Start(query);
    EXPECT_EQ(res.status, 200) << res.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value, which the
    // is_object check reports along with the body.
    nlohmann::json j = nlohmann::json::parse(res.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << res.body;
    return j;
  }
  http::testing::Response Fetch(const nlohmann::json& started, const std::string& name,
                                const std::string& extra = "") {
    return Get("/lm/hls/" + started.value("id", std::string()) + "/" + name, "", extra);
  }
  std::string SessionDir(const nlohmann::json& started) const {
    return base::JoinPath(dir_.Join("cache/hls"), started.value("id", std::string()));
  }
  // A json object iterates in sorted key order, not in the order of the answer's text, so expected
  // lists must be alphabetical.
  static std::vector<std::string> Keys(const nlohmann::json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) {
      keys.push_back(it.key());
    }
    return keys;
  }
  // Waits until the stream has written everything (its playlist ends).
  void AwaitFinished(const nlohmann::json& started) {
    // Reads the playlist from disk, so waiting sends no requests to the session. ASSERT in a
    // helper leaves just the helper: after a timeout the calling test still goes on.
    const std::string index = base::JoinPath(SessionDir(started), "index.m3u8");
    ASSERT_TRUE(WaitUntil(
        [&] {
          return base::Exists(index) &&
                 testutil::ReadText(index).find("#EXT-X-ENDLIST") != std::string::npos;
        },
        std::chrono::minutes(2)));
  }

  // Owned here and lent to api_->hls.
  std::unique_ptr<media::HLSManager> hls_;
  std::string calls_;
};

// clip.mkv exists and has a video name but no video content, which is enough to reach the
// parameter checks. The last case needs a file that can be probed: tracks count from 0, so audio=1
// asks av.mp4 for a second track.
TEST_F(HLSTest, StartRefusals) {
  File("notes.txt");
  File("clip.mkv", "not a video");
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // A path that leads out of the share gets the same answer as a missing file. Option values are
  // case-sensitive: Keyframe and AAC are refused.
  const Case cases[] = {
      {"path=missing.mkv", 404, "not found"},
      {"path=../secret-top.mkv", 404, "not found"},
      {"path=notes.txt", 400, "not a video file"},
      {"path=clip.mkv&audio=-1", 400, "audio must be a non-negative integer"},
      {"path=clip.mkv&audio=one", 400, "audio must be a non-negative integer"},
      {"path=clip.mkv&audio=1.5", 400, "audio must be a non-negative integer"},
      {"path=clip.mkv&start=-0.5", 400, "start must be a non-negative number"},
      {"path=clip.mkv&start=soon", 400, "start must be a non-negative number"},
      {"path=clip.mkv&start=NaN", 400, "start must be a non-negative number"},
      {"path=clip.mkv&start=inf", 400, "start must be a non-negative number"},
      // The checks run in a fixed order.
      {"path=clip.mkv&audio=x&start=-1&align=no", 400, "audio must be a non-negative integer"},
      {"path=clip.mkv&start=-1&align=no", 400, "start must be a non-negative number"},
      {"path=clip.mkv&align=Keyframe", 400, "align must be keyframe"},
      {"path=clip.mkv&align=keyframe&compat=appletv", 400, "compat must be apple-tv"},
      {"path=clip.mkv&compat=apple-tv&audioFormat=AAC", 400, "audioFormat must be aac"},
      {"path=clip.mkv&videoFormat=hevc", 400, "videoFormat must be h264"},
      {"path=av.mp4&audio=1", 400, "audio track does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Start(c.query);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(ErrorOf(res), c.error);
  }
  // The script is given to the manager alone, so probing av.mp4 leaves no line here. A refused
  // start must neither run ffmpeg for a stream nor leave a session behind.
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(hls_->Sessions(), 0U);
}

TEST_F(HLSTest, StartAnswersAndKeyframeAlignment) {
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> keys;
    double time_base;
    // Empty when alignment was not asked for; the answer then has no keyframeAligned key at all,
    // which the comparison of keys checks.
    std::optional<bool> aligned;
  };
  // Keyframes every 2 s.
  const Case cases[] = {
      {"from the start", "path=av.mp4", {"id", "lease", "playlist", "timeBase"}, 0, std::nullopt},
      {"from the start, aligned",
       "path=av.mp4&align=keyframe&start=0",
       {"id", "keyframeAligned", "lease", "playlist", "timeBase"},
       0,
       false},
      {"aligned to the keyframe before",
       "path=av.mp4&align=keyframe&start=3.5",
       {"id", "keyframeAligned", "lease", "playlist", "timeBase"},
       2,
       true},
      {"not aligned",
       "path=av.mp4&start=3.5",
       {"id", "lease", "playlist", "timeBase"},
       3.5,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json j = StartJSON(c.query);
    EXPECT_EQ(Keys(j), c.keys);
    const std::string id = j.value("id", std::string());
    EXPECT_EQ(id.size(), 32U);
    EXPECT_EQ(j.value("lease", std::string()).size(), 32U);
    EXPECT_EQ(j.value("playlist", std::string()), "/lm/hls/" + id + "/index.m3u8");
    // The defaults here and below are chosen to fail: a missing timeBase reads as -1, and a
    // missing keyframeAligned as the opposite of the expected value. With keyframes at 0, 2 and 4
    // s, an aligned start at 3.5 gives 2; at 0 there is nothing to move, so the answer is false.
    EXPECT_NEAR(j.value("timeBase", -1.0), c.time_base, 0.05);
    if (c.aligned) {
      EXPECT_EQ(j.value("keyframeAligned", !*c.aligned), *c.aligned);
    }
    // Fetched without waiting: the playlist has to be there once the start has been answered.
    auto playlist = Fetch(j, "index.m3u8");
    EXPECT_EQ(playlist.status, 200);
    EXPECT_NE(playlist.body.find("#EXTM3U"), std::string::npos);
  }
  // The unaligned start seeks the input; the aligned one starts at the keyframe.
  EXPECT_NE(Calls().find("-ss 3.500 -i "), std::string::npos) << Calls();
  EXPECT_NE(Calls().find("-ss 2.000 -i "), std::string::npos) << Calls();
  // Even the aligned start of an MP4 is a plain input seek, unlike the transport stream form
  // tested below.
  EXPECT_EQ(Calls().find("-copyts"), std::string::npos) << Calls();
}

// Without audio tracks no stream is chosen: ffmpeg takes what there is.
TEST_F(HLSTest, AVideoWithoutAudioIsStartedWithoutASelection) {
  // Two seconds of a test picture, with no audio input at all.
  MakeMedia({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v", "libx264",
             "-preset", "ultrafast", "-pix_fmt", "yuv420p", share_ + "/silent.mp4"});
  nlohmann::json j = StartJSON("path=silent.mp4");
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "lease", "playlist", "timeBase"}));
  // Has to be checked before the next start, whose -map would be noted in the same file.
  EXPECT_EQ(Calls().find("-map"), std::string::npos) << Calls();
  // An asked-for track of a file without any is passed on as asked; ffmpeg finds no such
  // stream and the start fails with its answer.
  auto asked = Start("path=silent.mp4&audio=2");
  // On av.mp4, which has audio, a track number out of range is refused with 400 before ffmpeg
  // runs. Here the request gets as far as ffmpeg, so its failure comes back as 502.
  EXPECT_EQ(asked.status, 502);
  EXPECT_EQ(ErrorOf(asked).rfind("remux failed: ", 0), 0U) << ErrorOf(asked);
  EXPECT_NE(Calls().find("-map 0:v:0 -map 0:a:2 "), std::string::npos) << Calls();
}

TEST_F(HLSTest, TransportStreamsStartOnAKeyframeUnasked) {
  // Copied without encoding, so the keyframes stay 2 s apart and a start at 3.5 has to fall back
  // to 2.
  MakeMedia({"-i", media_files->av, "-c", "copy", "-f", "mpegts", share_ + "/av.m2ts"});
  nlohmann::json j = StartJSON("path=av.m2ts&start=3.5");
  // The start was moved to a keyframe, but since the query did not ask for that, keyframeAligned
  // is left out; timeBase alone tells the client.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "lease", "playlist", "timeBase"}));
  EXPECT_NEAR(j.value("timeBase", -1.0), 2, 0.05);
  // The keyframe-copy form: an early coarse seek, the file's own time stamps, the cut.
  EXPECT_NE(Calls().find("-copyts"), std::string::npos) << Calls();
  // The closing dash of the search text is the minus sign of the value: the offset must be
  // negative, to shift the kept time stamps back.
  EXPECT_NE(Calls().find("-output_ts_offset -"), std::string::npos) << Calls();
  bool labelled = false;
  for (const auto& e : log_->After(0)) {
    labelled = labelled || e.msg.find("audio_mode=copy-kf") != std::string::npos;
  }
  EXPECT_TRUE(labelled);
  AwaitFinished(j);
  EXPECT_EQ(Fetch(j, "index.m3u8").status, 200);
}

TEST_F(HLSTest, AudioChoiceAndSubtitleTracks) {
  // tracks.mkv: two audio tracks (the second default) and two SRT tracks.
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\nBeside\n";
  // The part between the video's base name and .srt becomes the language, here en, as the master
  // playlist shows further down.
  File("tracks.en.srt", srt);
  File("tracks.sub", "not convertible");
  File(".tracks.srt", srt);  // hidden: never offered
  nlohmann::json j = StartJSON("path=tracks.mkv");
  // Tracks inside the file are listed by index, files beside it by name. The sub<N> names number
  // both in one row: 0 and 1 are inside, so the sidecar is sub2.
  EXPECT_EQ(j.value("subtitles", nlohmann::json()), nlohmann::json({0, 1}));
  EXPECT_EQ(j.value("externalSubtitles", nlohmann::json()), nlohmann::json({"tracks.en.srt"}));
  // With subtitles to offer, the client is sent to the master playlist instead of index.m3u8.
  EXPECT_EQ(j.value("playlist", std::string()),
            "/lm/hls/" + j.value("id", std::string()) + "/master.m3u8");
  // No audio was asked for, so the default track is taken, the second one, which ffmpeg counts as
  // 0:a:1.
  EXPECT_NE(Calls().find("-map 0:v:0 -map 0:a:1 "), std::string::npos) << Calls();

  auto master = Fetch(j, "master.m3u8");
  EXPECT_EQ(master.status, 200);
  EXPECT_EQ(master.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  for (const char* uri : {"URI=\"sub0.m3u8\"", "URI=\"sub1.m3u8\"", "URI=\"sub2.m3u8\""}) {
    EXPECT_NE(master.body.find(uri), std::string::npos) << master.body;
  }
  EXPECT_NE(master.body.find("NAME=\"tracks.en.srt\",DEFAULT=NO,AUTOSELECT=NO,LANGUAGE=\"en\""),
            std::string::npos)
      << master.body;
  auto side = Fetch(j, "sub2.vtt");
  EXPECT_EQ(side.status, 200);
  EXPECT_EQ(side.header.Get("Content-Type"), "text/vtt");
  // The SRT times come out in WebVTT form: 00:00:01,000 becomes 00:01.000, with a dot and without
  // the zero hours.
  EXPECT_NE(side.body.find("00:01.000 --> 00:02.000\nBeside"), std::string::npos) << side.body;
  auto inside = Fetch(j, "sub1.vtt");
  EXPECT_EQ(inside.status, 200);
  EXPECT_NE(inside.body.find("World"), std::string::npos) << inside.body;
  // The sidecar is given to ffmpeg where it lies inside the share.
  EXPECT_NE(Calls().find("-i " + RealShare() + "/tracks.en.srt"), std::string::npos) << Calls();

  // Another audio track means another stream, so this start must not join the running session.
  nlohmann::json first = StartJSON("path=tracks.mkv&audio=0");
  EXPECT_NE(first.value("id", std::string()), j.value("id", std::string()));
  EXPECT_NE(Calls().find("-map 0:v:0 -map 0:a:0 "), std::string::npos) << Calls();
}

TEST_F(HLSTest, FilesAreServedByNameWithTheirTypes) {
  nlohmann::json j = StartJSON("path=av.mp4");
  // Once the playlist has ended, the init file and the segments it lists are complete, so none of
  // the fetches below can come too early.
  AwaitFinished(j);
  auto index = Fetch(j, "index.m3u8");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  // The playlist grows while the stream runs, so a cached copy would hide new segments. Segments
  // of a folder without a PIN carry no Cache-Control header.
  EXPECT_EQ(index.header.Get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(index.header.Get("Pragma"), "no-cache");
  EXPECT_EQ(index.header.Get("Expires"), "0");
  auto init = Fetch(j, "init.mp4");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.header.Get("Content-Type"), "video/mp4");
  auto seg = Fetch(j, "seg00000.m4s");
  EXPECT_EQ(seg.status, 200);
  EXPECT_EQ(seg.header.Get("Content-Type"), "video/iso.segment");
  EXPECT_EQ(seg.header.Get("Cache-Control"), "");
  // Both ends of a byte range count, so 0-9 is ten bytes.
  auto part = Fetch(j, "seg00000.m4s", "Range: bytes=0-9\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, seg.body.substr(0, 10));
  // Beyond the last segment: the file serving's own answer.
  EXPECT_EQ(Fetch(j, "seg99999.m4s").status, 404);

  const std::string id = j.value("id", std::string());
  // Near misses of valid names: four digits instead of five, a temporary file, an escaped slash,
  // escaped dots, a subtitle without its number, and the touch route asked with GET. They all get
  // the same answer as an unknown session.
  for (const std::string& name :
       {std::string("seg0000.m4s"), std::string("index.m3u8.tmp"), std::string("..%2Findex.m3u8"),
        std::string("%2e%2e"), std::string("sub.vtt"), std::string("touch")}) {
    SCOPED_TRACE(name);
    auto res = Get("/lm/hls/" + id + "/" + name);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(ErrorOf(res), "unknown session or file");
  }
  auto unknown = Get("/lm/hls/0123456789abcdef0123456789abcdef/index.m3u8");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(ErrorOf(unknown), "unknown session or file");
}

// Two equal starts share one session but get a lease each; a different start time makes a separate
// session. The session lives until its last lease is released.
TEST_F(HLSTest, LeasesKeepAndEndASession) {
  nlohmann::json a = StartJSON("path=av.mp4");
  nlohmann::json b = StartJSON("path=av.mp4");
  nlohmann::json other = StartJSON("path=av.mp4&start=1");
  const std::string id = a.value("id", std::string());
  // The steps below make sense only if a and b share a session, so the test stops here otherwise.
  ASSERT_EQ(b.value("id", std::string()), id);
  auto touch = [&](const std::string& sid, const std::string& lease) {
    return RoundTrip(Server().Port(), Req("POST", "/lm/hls/" + sid + "/touch?lease=" + lease));
  };
  auto release = [&](const std::string& sid, const std::string& lease) {
    return RoundTrip(Server().Port(), Req("DELETE", "/lm/hls/" + sid + "?lease=" + lease));
  };
  EXPECT_EQ(touch(id, a.value("lease", std::string())).status, 204);
  // This lease is valid, but for another session: lease and id have to belong together.
  auto foreign = touch(id, other.value("lease", std::string()));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(ErrorOf(foreign), "unknown HLS session or lease");
  EXPECT_EQ(touch(id, "").status, 404);

  EXPECT_EQ(release(id, a.value("lease", std::string())).status, 204);
  // b still holds the session, so the files stay available. Releasing a's lease a second time then
  // fails, because it is already gone.
  EXPECT_EQ(Fetch(a, "index.m3u8").status, 200);
  EXPECT_EQ(release(id, a.value("lease", std::string())).status, 404);
  EXPECT_EQ(release(id, b.value("lease", std::string())).status, 204);
  EXPECT_EQ(Fetch(a, "index.m3u8").status, 404);
  // Checked without waiting: the folder must be gone by the time the last release is answered.
  EXPECT_FALSE(base::Exists(SessionDir(a)));
  EXPECT_EQ(touch(id, b.value("lease", std::string())).status, 404);
  EXPECT_EQ(Fetch(other, "index.m3u8").status, 200);
}

TEST_F(HLSTest, APINChangeCutsTheStreamOff) {
  // Same id and path as the fixture's share, now with a PIN hash. The grant issued below is made
  // from this very folder entry.
  config::Folder locked{kShareID, "Films", share_, "$2b$10$abcdefghijklmnopqrstuu"};
  ASSERT_TRUE(
      store_->Update([&](config::Config& c) { c.folders = std::vector<config::Folder>{locked}; })
          .ok());
  nlohmann::json j = StartJSON("path=av.mp4&shareToken=" + tokens_.IssueSharePINGrant(locked));
  const std::string lease = j.value("lease", std::string());
  // With the segment surely written, the 404 after the PIN change can only come from the changed
  // folder.
  AwaitFinished(j);
  // The fetch carries no share token; the session id in the path is enough as long as the folder's
  // PIN is unchanged. Behind a PIN even segments are marked no-store, so a cache does not keep
  // them.
  auto seg = Fetch(j, "seg00000.m4s");
  EXPECT_EQ(seg.status, 200);
  EXPECT_EQ(seg.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(seg.header.Get("Content-Type"), "video/iso.segment");

  ASSERT_TRUE(store_
                  ->Update([&](config::Config& c) {
                    (*c.folders)[0].pin_hash = "$2b$10$zyxwvutsrqponmlkjihgff";
                  })
                  .ok());
  // The same request as before, with the session not released. Its lease cannot be touched any
  // more either.
  auto cut = Fetch(j, "seg00000.m4s");
  EXPECT_EQ(cut.status, 404);
  EXPECT_EQ(cut.header.Get("Cache-Control"), "no-store");
  auto touch = RoundTrip(Server().Port(), Req("POST", "/lm/hls/" + j.value("id", std::string()) +
                                                          "/touch?lease=" + lease));
  EXPECT_EQ(touch.status, 404);
  // Release does not look at the folder.
  auto release =
      RoundTrip(Server().Port(),
                Req("DELETE", "/lm/hls/" + j.value("id", std::string()) + "?lease=" + lease));
  EXPECT_EQ(release.status, 204);
}

TEST_F(HLSTest, AnUnsharedFolderCutsTheStreamOff) {
  nlohmann::json j = StartJSON("path=av.mp4");
  // Shows that the stream was being served, so the 404 below comes from removing the folder.
  ASSERT_EQ(Fetch(j, "index.m3u8").status, 200);
  ASSERT_TRUE(store_->Update([&](config::Config& c) { c.folders->clear(); }).ok());
  EXPECT_EQ(Fetch(j, "index.m3u8").status, 404);
}

TEST_F(HLSTest, AStreamThatFailsMidwayKeepsItsSegments) {
  const std::string gate = dir_.Join("gate");
  // The playlist lets the start succeed while the script waits for the gate file. Without the gate
  // the script could exit before the start is answered, and the start itself might fail.
  UseFFmpeg(
      "echo '#EXTM3U' > \"$out\"; echo segment > \"$dir/seg00000.m4s\"; "
      "while [ ! -e " +
      gate + " ]; do sleep 0.01; done; exit 1");
  nlohmann::json j = StartJSON("path=av.mp4");
  testutil::WriteText(gate, "");
  // The manager notices the exit some time after the gate opens, so the playlist is polled until
  // it turns to 410. Segments already written are still served, which lets a player finish what it
  // has listed.
  ASSERT_TRUE(WaitUntil([&] { return Fetch(j, "index.m3u8").status == 410; }));
  EXPECT_EQ(ErrorOf(Fetch(j, "index.m3u8")), "HLS stream ended before completion");
  auto seg = Fetch(j, "seg00000.m4s");
  EXPECT_EQ(seg.status, 200);
  EXPECT_EQ(seg.body, "segment\n");
}

TEST_F(HLSTest, AFailedStartIsAnsweredWithTheManagersError) {
  // Exits without writing a playlist, so the failure belongs to the start and is answered with 502
  // and the exit status.
  UseFFmpeg("exit 1");
  auto res = Start("path=av.mp4");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(ErrorOf(res), "remux failed: exit status 1");
  // The log entry may arrive after the answer, so it is waited for. rfind from position 0 matches
  // at the start of the message only.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& e : log_->After(0)) {
      if (e.msg.rfind("HLS remux failed [cause=", 0) == 0) {
        return true;
      }
    }
    return false;
  }));
}

// A file the prober cannot read still plays as well as ffmpeg can: no facts, copy decisions,
// and the files beside it are still offered; an asked-for alignment falls back to the plain
// seek with a warning.
TEST_F(HLSTest, AFailedProbeStillStarts) {
  // Writes just enough for the start to be answered and then stays running. exec puts sleep in the
  // shell's own process, so ending that process leaves no sleep behind.
  UseFFmpeg(std::string("echo '#EXTM3U' > \"$out\"; exec sleep 600"));
  File("odd.mkv", "not a video");
  File("odd.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  nlohmann::json j = StartJSON("path=odd.mkv&start=5&align=keyframe");
  EXPECT_EQ(j.value("keyframeAligned", true), false);
  // No keyframe was found, so the base is exactly the requested 5 s; hence the much tighter
  // tolerance than in the aligned cases.
  EXPECT_NEAR(j.value("timeBase", -1.0), 5, 1e-9);
  EXPECT_EQ(j.value("externalSubtitles", nlohmann::json()), nlohmann::json({"odd.srt"}));
  // Tracks inside the file are unknown without a probe, so the key is missing rather than an empty
  // list.
  EXPECT_FALSE(j.contains("subtitles"));
  // No audio facts: ffmpeg picks the streams.
  EXPECT_EQ(Calls().find("-map 0:v:0"), std::string::npos) << Calls();
  EXPECT_NE(Calls().find("-c:v copy -c:a copy"), std::string::npos) << Calls();
  bool warned = false;
  for (const auto& e : log_->After(0)) {
    warned = warned || e.msg.rfind("HLS keyframe lookup failed; using legacy seek [cause=", 0) == 0;
  }
  EXPECT_TRUE(warned);
}

// Nothing a session writes to the log names the file, the share, the session directory or the
// session id.
TEST_F(HLSTest, ASessionsLogLinesNameNothing) {
  File("tracks.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nBeside\n");
  // Takes the session through alignment, a subtitle, a segment, touch and release, so that the log
  // holds lines from each part of its life.
  nlohmann::json j = StartJSON("path=tracks.mkv&start=1&align=keyframe");
  const std::string id = j.value("id", std::string());
  EXPECT_EQ(Fetch(j, "sub2.vtt").status, 200);
  AwaitFinished(j);
  EXPECT_EQ(Fetch(j, "seg00000.m4s").status, 200);
  (void)RoundTrip(Server().Port(),
                  Req("POST", "/lm/hls/" + id + "/touch?lease=" + j.value("lease", std::string())));
  (void)RoundTrip(Server().Port(),
                  Req("DELETE", "/lm/hls/" + id + "?lease=" + j.value("lease", std::string())));
  // Waits for the last ffmpeg to end, so that lines logged on its way out are checked as well.
  ASSERT_TRUE(WaitUntil([&] { return hls_->Running() == 0; }));
  const auto entries = log_->After(0);
  // Guards against a loop over an empty or nearly empty log, which would pass without proving
  // anything.
  ASSERT_GT(entries.size(), 5U);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.msg);
    EXPECT_EQ(e.msg.find(share_), std::string::npos);
    // The share's path can be written in two ways, as configured and as resolved, and neither may
    // appear. The text tracks below covers both the video and its sidecar, and the cache path
    // covers the session folder inside it.
    EXPECT_EQ(e.msg.find(RealShare()), std::string::npos);
    EXPECT_EQ(e.msg.find("tracks"), std::string::npos);
    EXPECT_EQ(e.msg.find(dir_.Join("cache")), std::string::npos);
    EXPECT_EQ(e.msg.find(id), std::string::npos);
  }
}

}  // namespace
}  // namespace lumadora::server
