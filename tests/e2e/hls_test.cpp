// HLS playback of the built server, from outside: ffmpeg plays the streams as a player would,
// over loopback, from videos made at test time in a shared folder; the server's playlists,
// segments and WebVTT files are checked by what the player gets out of them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "e2e/e2e.h"
#include "testutil/testutil.h"

namespace lumadora {
namespace {

using namespace std::chrono_literals;
using e2e::Binary;
using e2e::LoopbackPort;
using nlohmann::json;

constexpr const char* kShareID = "f11e0001";
// Every source runs at this frame rate, so a played stream's length is its frame count over it.
constexpr double kFrameRate = 25;
// How far a played stream's length may stray from what it should be.
constexpr double kLengthTolerance = 0.3;
// How far a WebVTT cue may stray from where it belongs; the container's own millisecond
// rounding of the video's first time stamp is well inside it.
constexpr double kCueTolerance = 0.05;
// Generous, for a busy two-core machine running sanitizer builds beside these tests.
constexpr auto kDeadline = 120s;

struct Answer {
  int status = 0;
  std::string body;
};

// `s` with everything but the unreserved characters percent-encoded, for a query value.
std::string QueryEscape(const std::string& s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// One request with curl; status 0 when curl itself failed.
Answer Send(const std::string& method, const std::string& url,
            const std::vector<std::string>& headers = {}) {
  std::vector<std::string> args = {"-s", "--max-time", "120", "-X", method, "-w", "\n%{http_code}"};
  for (const std::string& h : headers) {
    args.insert(args.end(), {"-H", h});
  }
  args.push_back(url);
  auto res = base::RunProcess(base::Context::Background(), {.path = "curl", .args = args});
  Answer a;
  const size_t nl = res.out.rfind('\n');
  if (nl != std::string::npos) {
    a.body = res.out.substr(0, nl);
    a.status = std::atoi(res.out.c_str() + nl + 1);
  }
  return a;
}

// Runs ffprobe (or ffmpeg) to the end; its standard output, or "" after a test failure.
std::string RunTool(const std::string& tool, const std::vector<std::string>& args) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kDeadline);
  auto res = base::RunProcess(ctx, {.path = tool, .args = args});
  EXPECT_TRUE(res.error.ok()) << tool << ": " << res.error.Message() << "\n" << res.err;
  return res.out;
}

json ProbeJSON(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-v", "error", "-of", "json"};
  all.insert(all.end(), args.begin(), args.end());
  return json::parse(RunTool("ffprobe", all), nullptr, false);
}

// The number of video frames of `path`.
int VideoFrames(const std::string& path) {
  json j = ProbeJSON({"-count_packets", "-select_streams", "v:0", "-show_entries",
                      "stream=nb_read_packets", path});
  if (!j.is_object() || j["streams"].empty()) {
    ADD_FAILURE() << "no video stream in " << path;
    return 0;
  }
  return std::stoi(j["streams"][0]["nb_read_packets"].get<std::string>());
}

// The file position of the last video keyframe of `path` at or before `position`: its
// presentation time less the file's start time, as a player's time line counts.
double KeyframeAtOrBefore(const std::string& path, double position) {
  json j = ProbeJSON(
      {"-select_streams", "v:0", "-show_entries", "packet=pts_time,flags:format=start_time", path});
  if (!j.is_object()) {
    ADD_FAILURE() << "ffprobe could not read " << path;
    return -1;
  }
  const double file_start = std::stod(j["format"]["start_time"].get<std::string>());
  double best = -1;
  for (const json& p : j["packets"]) {
    const double at = std::stod(p["pts_time"].get<std::string>()) - file_start;
    if (p["flags"].get<std::string>().find('K') != std::string::npos && at <= position + 1e-6 &&
        at > best) {
      best = at;
    }
  }
  return best;
}

// What a player got out of a stream.
struct Played {
  std::string trouble;  // ffmpeg's exit and complaints; empty when it played cleanly
  int video_frames = 0;
  std::string video_codec;
  std::string audio_codec;  // empty when there was no audio
  int channels = 0;
  int sample_rate = 0;
  double audio_sec = 0;

  double VideoSec() const { return video_frames / kFrameRate; }
};

struct Cue {
  double start = 0;
  double end = 0;
  std::string text;
};

// "mm:ss.mmm" or "hh:mm:ss.mmm" in seconds.
double VTTTime(const std::string& t) {
  double total = 0;
  size_t from = 0;
  for (;;) {
    const size_t colon = t.find(':', from);
    total = total * 60 + std::stod(t.substr(from, colon - from));
    if (colon == std::string::npos) {
      return total;
    }
    from = colon + 1;
  }
}

// The cues of a WebVTT file, each with its first text line.
std::vector<Cue> ParseVTT(const std::string& vtt) {
  std::vector<Cue> cues;
  size_t pos = 0;
  while (pos < vtt.size()) {
    size_t eol = vtt.find('\n', pos);
    if (eol == std::string::npos) {
      eol = vtt.size();
    }
    const std::string line = vtt.substr(pos, eol - pos);
    pos = eol + 1;
    const size_t arrow = line.find(" --> ");
    if (arrow == std::string::npos) {
      continue;
    }
    Cue c;
    c.start = VTTTime(line.substr(0, arrow));
    // Cue settings may follow the end time.
    c.end = VTTTime(line.substr(arrow + 5, line.find(' ', arrow + 5) - (arrow + 5)));
    eol = vtt.find('\n', pos);
    c.text = vtt.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    cues.push_back(c);
  }
  return cues;
}

// The first line of `text` that holds `part`; "" when none does.
std::string LineWith(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos) {
    return "";
  }
  const size_t begin = text.rfind('\n', at);
  const size_t from = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(from, text.find('\n', at) - from);
}

// The subtitle cues of every text track made below, on the file's time line; one cue spans
// the keyframe the aligned start lands on.
const std::vector<Cue>& SourceCues() {
  static const std::vector<Cue> kCues = {
      {1.0, 2.0, "one"}, {2.5, 3.5, "straddle"}, {5.0, 6.0, "two"}, {9.0, 10.5, "three"}};
  return kCues;
}

std::string SRTTime(double t) {
  const int ms = static_cast<int>(std::lround(t * 1000));
  char buf[32];
  std::snprintf(buf, sizeof buf, "00:%02d:%02d,%03d", ms / 60000, ms / 1000 % 60, ms % 1000);
  return buf;
}

// The cues above as SRT, each text led by `label` so that the tracks can be told apart.
std::string SRT(const std::string& label) {
  std::string out;
  int n = 0;
  for (const Cue& c : SourceCues()) {
    out += std::to_string(++n) + "\n" + SRTTime(c.start) + " --> " + SRTTime(c.end) + "\n" + label +
           " " + c.text + "\n\n";
  }
  return out;
}

class HLSE2ETest : public ::testing::Test {
 protected:
  // One server for the suite, over one shared folder whose videos are made on first need.
  struct Suite {
    testutil::TempDir tmp;
    std::string share;
    std::string config;
    std::string cache;
    std::string log_path;
    base::UniqueFd log_fd;
    int media_port = 0;
    int control_port = 0;
    std::optional<base::Child> server;
    std::set<std::string> made;
    int plays = 0;
  };

  static void SetUpTestSuite() {
    suite_ = new Suite;
    Suite& s = *suite_;
    s.share = s.tmp.Path() + "/share";
    s.config = s.tmp.Path() + "/config";
    s.cache = s.tmp.Path() + "/cache";
    ASSERT_TRUE(base::MkdirAll(s.share, 0755).ok());
    ASSERT_TRUE(base::MkdirAll(s.config, 0755).ok());
    LoopbackPort media;
    media.Release();
    LoopbackPort control;
    control.Release();
    s.media_port = media.port;
    s.control_port = control.port;
    json folder = {{"id", kShareID}, {"name", "Films"}, {"path", s.share}};
    json cfg = {{"mediaPort", s.media_port}, {"folders", json::array({folder})}};
    testutil::WriteText(s.config + "/config.json", cfg.dump());
    // The server's standard error goes to a file that outlives each copy of the server, so
    // that everything it ever logged can be read back.
    s.log_path = s.tmp.Path() + "/server.err";
    s.log_fd = base::UniqueFd(::open(s.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    ASSERT_TRUE(s.log_fd.valid());
    StartServer();
  }

  static void TearDownTestSuite() {
    if (suite_ != nullptr && suite_->server) {
      StopServer(SIGTERM);
    }
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(Binary().empty()) << "LUMADORA_BINARY is not set";
    ASSERT_TRUE(suite_ != nullptr && suite_->server.has_value()) << "the server did not start";
  }

  static void StartServer() {
    Suite& s = *suite_;
    base::Command cmd = e2e::ServerCommand(
        {"--foreground", "--control-port", std::to_string(s.control_port)}, s.config, s.cache);
    cmd.stdout_fd = s.log_fd.get();
    cmd.stderr_fd = s.log_fd.get();
    auto child = base::Child::Start(base::Context::Background(), cmd);
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    s.server.emplace(std::move(*child));
    ASSERT_TRUE(testutil::WaitUntil([] { return Send("GET", MediaURL("/lm/ping")).status == 200; },
                                    kDeadline))
        << ServerLog();
  }

  static void StopServer(int sig) {
    suite_->server->Signal(sig);
    (void)suite_->server->Wait();
    suite_->server.reset();
  }

  static std::string MediaURL(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(suite_->media_port) + path;
  }

  static std::string ServerLog() {
    auto text = base::ReadFile(suite_->log_path);
    return text ? *text : "";
  }

  static std::string SharePath(const std::string& rel) { return suite_->share + "/" + rel; }

  // Makes the named sources in the shared folder unless they are there already.
  static void Need(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      if (suite_->made.count(name) == 0) {
        ASSERT_NO_FATAL_FAILURE(MakeSource(name));
        suite_->made.insert(name);
      }
    }
  }

  static void Encode(const std::string& out, std::vector<std::string> args) {
    std::vector<std::string> all = {"-v", "error", "-nostdin", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(SharePath(out));
    auto res = base::RunProcess(base::Context::Background(), {.path = "ffmpeg", .args = all});
    ASSERT_TRUE(res.error.ok()) << out << ": " << res.err;
  }

  // Small sources, quick to make: 320x240 at 25 frames/s.
  static void MakeSource(const std::string& name) {
    const std::vector<std::string> h264 = {"-c:v",     "libx264", "-preset",       "ultrafast",
                                           "-pix_fmt", "yuv420p", "-sc_threshold", "0"};
    auto video = [](int sec) {
      return std::vector<std::string>{
          "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=" + std::to_string(sec)};
    };
    auto tone = [](int sec, int rate, int hz) {
      return std::vector<std::string>{"-f", "lavfi", "-i",
                                      "sine=frequency=" + std::to_string(hz) +
                                          ":sample_rate=" + std::to_string(rate) +
                                          ":duration=" + std::to_string(sec)};
    };
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
      std::vector<std::string> all;
      for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
      }
      return all;
    };
    if (name == "clip.mp4") {
      // H.264 and AAC, 10 s, a keyframe every second: copied as it is.
      Encode(name, join({video(10),
                         tone(10, 48000, 440),
                         h264,
                         {"-g", "25", "-c:a", "aac", "-b:a", "64k", "-shortest"}}));
    } else if (name == "movie.mkv") {
      // H.264, 12 s, a keyframe every 3 s; two AC-3 tracks told apart by their layout and
      // rate, the second one default; two SRT tracks inside and one beside it.
      const std::string a = suite_->tmp.Path() + "/alpha.srt";
      const std::string b = suite_->tmp.Path() + "/beta.srt";
      testutil::WriteText(a, SRT("alpha"));
      testutil::WriteText(b, SRT("beta"));
      Encode(name, join({video(12),
                         tone(12, 48000, 440),
                         tone(12, 44100, 660),
                         {"-i", a, "-i", b, "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map",
                          "3:s", "-map", "4:s"},
                         h264,
                         {"-g", "75", "-c:a", "ac3", "-b:a", "96k"},
                         {"-ac:a:0", "1", "-ac:a:1", "2"},
                         {"-disposition:a:0", "0", "-disposition:a:1", "default"},
                         {"-c:s", "srt", "-metadata:s:s:0", "language=eng"},
                         {"-metadata:s:s:1", "language=fra"}}));
      testutil::WriteText(SharePath("movie.en.srt"), SRT("side"));
    } else if (name == "old.mpg") {
      // MPEG-2 video and MPEG audio, 8 s: both re-encoded.
      Encode(name,
             join({video(8),
                   tone(8, 48000, 440),
                   {"-c:v", "mpeg2video", "-g", "25", "-q:v", "5", "-c:a", "mp2", "-shortest"}}));
    } else if (name == "cam.m2ts") {
      // H.264 and AAC in a transport stream, 10 s, a keyframe every 2 s.
      Encode(name, join({video(10),
                         tone(10, 48000, 440),
                         h264,
                         {"-g", "50", "-keyint_min", "50", "-c:a", "aac", "-b:a", "64k",
                          "-shortest", "-f", "mpegts"}}));
    } else if (name == "jp.mp4") {
      // A subtitle file in Shift_JIS beside it: HIRAGANA LETTER A, then "Japanese" in kanji.
      Encode(name, join({video(4), h264, {"-g", "25"}}));
      testutil::WriteText(SharePath("jp.srt"),
                          "1\r\n00:00:01,000 --> 00:00:02,000\r\n\x82\xa0 \x93\xfa\x96\x7b\x8c\xea"
                          "\r\n\r\n");
    } else {
      FAIL() << "no recipe for " << name;
    }
  }

  // GET /lm/hls/start for `rel` with the extra query `extra` ("&start=4..."); the answer's
  // JSON, or null after a test failure.
  static json Start(const std::string& rel, const std::string& extra = "") {
    Answer a = Send("GET", MediaURL(std::string("/lm/hls/start?share=") + kShareID +
                                    "&path=" + QueryEscape(rel) + extra));
    EXPECT_EQ(a.status, 200) << a.body << "\n" << ServerLog();
    json j = json::parse(a.body, nullptr, false);
    if (a.status != 200 || !j.is_object()) {
      ADD_FAILURE() << "no session for " << rel << extra;
      return nullptr;
    }
    return j;
  }

  static Answer File(const std::string& id, const std::string& name) {
    return Send("GET", MediaURL("/lm/hls/" + id + "/" + name));
  }

  // Plays the stream at `path` (a playlist's path on the media port) from its first segment
  // to its end, as a player would, following a playlist that is still growing: every frame
  // is decoded, and a copy of what arrived is measured.
  static Played Play(const std::string& path) {
    const std::string copy =
        suite_->tmp.Path() + "/played-" + std::to_string(++suite_->plays) + ".mp4";
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kDeadline);
    std::vector<std::string> args = {"-v", "error", "-nostdin",    "-live_start_index",
                                     "0",  "-i",    MediaURL(path)};
    // A copy to measure, and every frame decoded on the way.
    args.insert(args.end(), {"-map", "0:v", "-map", "0:a?", "-c", "copy", "-y", copy});
    args.insert(args.end(), {"-map", "0:v", "-map", "0:a?", "-f", "null", "-"});
    auto res = base::RunProcess(ctx, {.path = "ffmpeg", .args = args});
    Played p;
    if (!res.error.ok() || !res.err.empty()) {
      p.trouble = res.error.Message() + ": " + res.err;
    }
    json j = ProbeJSON({"-count_packets", "-show_entries",
                        "stream=codec_type,codec_name,channels,sample_rate,nb_read_packets,"
                        "duration",
                        copy});
    if (!j.is_object()) {
      p.trouble += " (nothing playable arrived)";
      return p;
    }
    for (const json& s : j["streams"]) {
      if (s["codec_type"] == "video") {
        p.video_codec = s.value("codec_name", "");
        p.video_frames = std::stoi(s.value("nb_read_packets", "0"));
      } else if (s["codec_type"] == "audio") {
        p.audio_codec = s.value("codec_name", "");
        p.channels = s.value("channels", 0);
        p.sample_rate = std::stoi(s.value("sample_rate", "0"));
        p.audio_sec = std::stod(s.value("duration", "0"));
      }
    }
    return p;
  }

  static Suite* suite_;
};

HLSE2ETest::Suite* HLSE2ETest::suite_ = nullptr;

TEST_F(HLSE2ETest, CopiedStreamPlaysWhileRunningAndOnceFinished) {
  ASSERT_NO_FATAL_FAILURE(Need({"clip.mp4"}));
  const double source_sec = VideoFrames(SharePath("clip.mp4")) / kFrameRate;
  json reply = Start("clip.mp4");
  ASSERT_TRUE(reply.is_object());
  const std::string id = reply["id"];
  EXPECT_EQ(reply["playlist"], "/lm/hls/" + id + "/index.m3u8");
  EXPECT_EQ(reply["timeBase"], 0.0);
  EXPECT_FALSE(reply.contains("subtitles"));
  EXPECT_FALSE(reply.contains("externalSubtitles"));
  EXPECT_FALSE(reply.contains("keyframeAligned"));

  // At once, while ffmpeg may still be writing segments; then again once the playlist says
  // the stream is complete.
  Played live = Play(reply["playlist"].get<std::string>());
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return File(id, "index.m3u8").body.find("#EXT-X-ENDLIST") != std::string::npos; },
      kDeadline));
  Played finished = Play(reply["playlist"].get<std::string>());
  for (const Played* p : {&live, &finished}) {
    SCOPED_TRACE(p == &live ? "while running" : "finished");
    EXPECT_EQ(p->trouble, "");
    EXPECT_EQ(p->video_codec, "h264");
    EXPECT_EQ(p->audio_codec, "aac");
    EXPECT_NEAR(p->VideoSec(), source_sec, kLengthTolerance);
    EXPECT_NEAR(p->audio_sec, source_sec, kLengthTolerance);
  }
}

TEST_F(HLSE2ETest, SubtitleTracksCountFromTheTimeBase) {
  ASSERT_NO_FATAL_FAILURE(Need({"movie.mkv"}));
  const std::string movie = SharePath("movie.mkv");
  const int source_frames = VideoFrames(movie);
  struct Case {
    const char* name;
    std::string query;
    double base;  // the time base the answer must name
  } cases[] = {
      {"from the start", "", 0},
      // Keyframes lie every 3 s: the stream starts on the one at 3 s, and the cue that began
      // before it (2.5 s to 3.5 s) is dropped with the earlier ones.
      {"aligned to the keyframe before 4 s", "&start=4&align=keyframe",
       KeyframeAtOrBefore(movie, 4)},
  };
  ASSERT_GT(cases[1].base, 2.9);
  ASSERT_LT(cases[1].base, 3.1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json reply = Start("movie.mkv", c.query);
    ASSERT_TRUE(reply.is_object());
    const std::string id = reply["id"];
    EXPECT_EQ(reply["playlist"], "/lm/hls/" + id + "/master.m3u8");
    EXPECT_EQ(reply["subtitles"], json({0, 1}));
    EXPECT_EQ(reply["externalSubtitles"], json({"movie.en.srt"}));
    EXPECT_NEAR(reply["timeBase"].get<double>(), c.base, 0.002);
    if (c.base > 0) {
      EXPECT_EQ(reply["keyframeAligned"], true);
    } else {
      EXPECT_FALSE(reply.contains("keyframeAligned"));
    }

    // Three subtitle renditions, the tracks inside the file first, then the video.
    const std::string master = File(id, "master.m3u8").body;
    size_t renditions = 0;
    for (size_t at = master.find("#EXT-X-MEDIA:TYPE=SUBTITLES"); at != std::string::npos;
         at = master.find("#EXT-X-MEDIA:TYPE=SUBTITLES", at + 1)) {
      ++renditions;
    }
    EXPECT_EQ(renditions, 3u) << master;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(master.find("URI=\"sub" + std::to_string(i) + ".m3u8\""), std::string::npos)
          << master;
    }
    EXPECT_NE(master.find("\nindex.m3u8\n"), std::string::npos) << master;

    // The WebVTT of each track holds the cues that begin at or after the time base, moved by
    // it.
    const char* labels[] = {"alpha", "beta", "side"};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(labels[i]);
      Answer playlist = File(id, "sub" + std::to_string(i) + ".m3u8");
      EXPECT_EQ(playlist.status, 200);
      EXPECT_NE(playlist.body.find("\nsub" + std::to_string(i) + ".vtt\n"), std::string::npos)
          << playlist.body;
      Answer vtt = File(id, "sub" + std::to_string(i) + ".vtt");
      ASSERT_EQ(vtt.status, 200) << vtt.body;
      EXPECT_EQ(vtt.body.rfind("WEBVTT", 0), 0u) << vtt.body;
      std::vector<Cue> want;
      for (const Cue& cue : SourceCues()) {
        if (cue.start >= c.base) {
          want.push_back({cue.start - c.base, cue.end - c.base, labels[i] + (" " + cue.text)});
        }
      }
      std::vector<Cue> got = ParseVTT(vtt.body);
      ASSERT_EQ(got.size(), want.size()) << vtt.body;
      for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].text, want[k].text) << vtt.body;
        EXPECT_NEAR(got[k].start, want[k].start, kCueTolerance) << vtt.body;
        EXPECT_NEAR(got[k].end, want[k].end, kCueTolerance) << vtt.body;
      }
    }

    // The video the cues go with starts at the time base too.
    Played p = Play(reply["playlist"].get<std::string>());
    EXPECT_EQ(p.trouble, "");
    EXPECT_NEAR(p.VideoSec(), source_frames / kFrameRate - c.base, kLengthTolerance);
  }
}

TEST_F(HLSE2ETest, PlaysTheDefaultAudioTrackUnlessAskedForAnother) {
  ASSERT_NO_FATAL_FAILURE(Need({"movie.mkv"}));
  const double source_sec = VideoFrames(SharePath("movie.mkv")) / kFrameRate;
  struct Case {
    const char* name;
    const char* query;
    int channels;
    int sample_rate;
  } cases[] = {
      {"no choice: the default, second track", "", 2, 44100},
      {"the first track", "&audio=0", 1, 48000},
      {"the second track", "&audio=1", 2, 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json reply = Start("movie.mkv", c.query);
    ASSERT_TRUE(reply.is_object());
    Played p = Play(reply["playlist"].get<std::string>());
    EXPECT_EQ(p.trouble, "");
    EXPECT_EQ(p.video_codec, "h264");
    EXPECT_EQ(p.audio_codec, "ac3");  // copied
    EXPECT_EQ(p.channels, c.channels);
    EXPECT_EQ(p.sample_rate, c.sample_rate);
    EXPECT_NEAR(p.VideoSec(), source_sec, kLengthTolerance);
    EXPECT_NEAR(p.audio_sec, source_sec, kLengthTolerance);
  }
  Answer missing = Send(
      "GET", MediaURL(std::string("/lm/hls/start?share=") + kShareID + "&path=movie.mkv&audio=2"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("audio track does not exist"), std::string::npos) << missing.body;
}

TEST_F(HLSE2ETest, MPEG2VideoIsReencodedToH264) {
  ASSERT_NO_FATAL_FAILURE(Need({"old.mpg"}));
  const double source_sec = VideoFrames(SharePath("old.mpg")) / kFrameRate;
  json reply = Start("old.mpg");
  ASSERT_TRUE(reply.is_object());
  Played p = Play(reply["playlist"].get<std::string>());
  EXPECT_EQ(p.trouble, "");
  EXPECT_EQ(p.video_codec, "h264");
  EXPECT_EQ(p.audio_codec, "aac");
  EXPECT_NEAR(p.VideoSec(), source_sec, kLengthTolerance);
  EXPECT_NEAR(p.audio_sec, source_sec, kLengthTolerance);
}

TEST_F(HLSE2ETest, TransportStreamStartsOnTheKeyframeBeforeTheStartUnasked) {
  ASSERT_NO_FATAL_FAILURE(Need({"cam.m2ts"}));
  const std::string cam = SharePath("cam.m2ts");
  const double source_sec = VideoFrames(cam) / kFrameRate;
  // Keyframes lie every 2 s: 5 s lands between two of them.
  const double keyframe = KeyframeAtOrBefore(cam, 5);
  ASSERT_GT(keyframe, 3);
  ASSERT_LT(keyframe, 5);
  json reply = Start("cam.m2ts", "&start=5");
  ASSERT_TRUE(reply.is_object());
  EXPECT_NEAR(reply["timeBase"].get<double>(), keyframe, 0.002);
  EXPECT_FALSE(reply.contains("keyframeAligned"));
  Played p = Play(reply["playlist"].get<std::string>());
  EXPECT_EQ(p.trouble, "");
  EXPECT_EQ(p.video_codec, "h264");
  EXPECT_EQ(p.audio_codec, "aac");
  EXPECT_NEAR(p.VideoSec(), source_sec - keyframe, kLengthTolerance);
  EXPECT_NEAR(p.audio_sec, source_sec - keyframe, kLengthTolerance);
}

TEST_F(HLSE2ETest, ShiftJISSubtitleFileBecomesUTF8) {
  ASSERT_NO_FATAL_FAILURE(Need({"jp.mp4"}));
  json reply = Start("jp.mp4");
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["externalSubtitles"], json({"jp.srt"}));
  Answer vtt = File(reply["id"].get<std::string>(), "sub0.vtt");
  ASSERT_EQ(vtt.status, 200);
  std::vector<Cue> cues = ParseVTT(vtt.body);
  ASSERT_EQ(cues.size(), 1u) << vtt.body;
  EXPECT_EQ(cues[0].text, "\xe3\x81\x82 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e");
  EXPECT_NEAR(cues[0].start, 1, kCueTolerance);
  EXPECT_NEAR(cues[0].end, 2, kCueTolerance);
}

TEST_F(HLSE2ETest, TheLastLeaseGivenBackEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Need({"clip.mp4"}));
  json first = Start("clip.mp4", "&start=2");
  json second = Start("clip.mp4", "&start=2");
  ASSERT_TRUE(first.is_object() && second.is_object());
  const std::string id = first["id"];
  ASSERT_EQ(second["id"], id);  // the same stream is shared
  ASSERT_NE(second["lease"], first["lease"]);
  const std::string dir = suite_->cache + "/hls/" + id;
  EXPECT_TRUE(base::IsDir(dir));
  auto lease_url = [&](const std::string& what, const json& lease) {
    return MediaURL("/lm/hls/" + id + what + "?lease=" + lease.get<std::string>());
  };

  EXPECT_EQ(Send("POST", lease_url("/touch", first["lease"])).status, 204);
  EXPECT_EQ(Send("DELETE", lease_url("", first["lease"])).status, 204);
  // The other lease still holds the session; the one given back is gone.
  EXPECT_EQ(File(id, "index.m3u8").status, 200);
  EXPECT_EQ(Send("POST", lease_url("/touch", first["lease"])).status, 404);
  EXPECT_EQ(Send("DELETE", lease_url("", first["lease"])).status, 404);

  EXPECT_EQ(Send("DELETE", lease_url("", second["lease"])).status, 204);
  for (const char* name : {"index.m3u8", "init.mp4", "seg00000.m4s"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(File(id, name).status, 404);
  }
  EXPECT_EQ(Send("POST", lease_url("/touch", second["lease"])).status, 404);
  EXPECT_TRUE(testutil::WaitUntil([&] { return !base::Exists(dir); }, kDeadline));
}

TEST_F(HLSE2ETest, SessionsDoNotOutliveTheServer) {
  ASSERT_NO_FATAL_FAILURE(Need({"clip.mp4", "old.mpg"}));
  const std::string root = suite_->cache + "/hls";
  auto empty_dir = [&] {
    std::error_code ec;
    return base::IsDir(root) && std::filesystem::is_empty(root, ec) && !ec;
  };
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"stopped", SIGTERM}, {"killed", SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two sessions held by their leases, one of them perhaps still re-encoding.
    for (const char* rel : {"clip.mp4", "old.mpg"}) {
      json reply = Start(rel);
      ASSERT_TRUE(reply.is_object());
      ASSERT_TRUE(base::IsDir(root + "/" + reply["id"].get<std::string>()));
    }
    StopServer(c.signal);
    if (c.signal == SIGKILL) {
      // Nothing tidied up: what the next start finds is a crash's leftovers.
      EXPECT_FALSE(empty_dir());
    }
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_TRUE(testutil::WaitUntil(empty_dir, kDeadline));
  }
}

TEST_F(HLSE2ETest, LogNamesNeitherTheSourceNorTheSession) {
  ASSERT_NO_FATAL_FAILURE(Need({"movie.mkv"}));
  // Words found nowhere else in the log, whatever way a name might be written into it.
  const std::string rel = "Quokka Album/Zebrafish Holiday.mkv";
  ASSERT_TRUE(base::MkdirAll(SharePath("Quokka Album"), 0755).ok());
  std::filesystem::copy_file(SharePath("movie.mkv"), SharePath(rel),
                             std::filesystem::copy_options::overwrite_existing);
  testutil::WriteText(SharePath("Quokka Album/Zebrafish Holiday.en.srt"), SRT("side"));

  // A whole session: the start, every kind of file, a touch and the release.
  json reply = Start(rel, "&start=4&align=keyframe");
  ASSERT_TRUE(reply.is_object());
  const std::string id = reply["id"];
  const std::string lease = reply["lease"];
  for (const char* name : {"master.m3u8", "index.m3u8", "init.mp4", "seg00000.m4s", "sub0.m3u8",
                           "sub0.vtt", "sub2.vtt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(File(id, name).status, 200);
  }
  EXPECT_EQ(File(id, "nonsense.txt").status, 404);
  EXPECT_EQ(Send("POST", MediaURL("/lm/hls/" + id + "/touch?lease=" + lease)).status, 204);
  EXPECT_EQ(Send("DELETE", MediaURL("/lm/hls/" + id + "?lease=" + lease)).status, 204);
  EXPECT_EQ(File(id, "index.m3u8").status, 404);

  const std::string control =
      "http://127.0.0.1:" + std::to_string(suite_->control_port) + "/api/logs";
  std::string logs;
  std::string err;
  // Both logs have caught up once the release's request line is in them.
  auto released = [](const std::string& text) {
    return text.find("operation=hls-release status=204") != std::string::npos;
  };
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        Answer a = Send("GET", control, {"X-Lumadora-UI: 1"});
        json j = json::parse(a.body, nullptr, false);
        if (a.status != 200 || !j.is_object() || !j["entries"].is_array()) {
          return false;
        }
        // One entry a line, every field of it.
        logs.clear();
        for (const json& e : j["entries"]) {
          logs += e.dump() + "\n";
        }
        err = ServerLog();
        return released(logs) && released(err);
      },
      kDeadline))
      << logs;
  for (const std::string* text : {&logs, &err}) {
    SCOPED_TRACE(text == &logs ? "GET /api/logs" : "standard error");
    // The session's own lines are there, so their absence of names means something.
    for (const char* op : {"operation=hls-start", "operation=hls-remux", "operation=hls-subtitle",
                           "operation=hls-file", "operation=hls-touch"}) {
      EXPECT_NE(text->find(op), std::string::npos) << op;
    }
    for (const std::string& secret :
         {SharePath(rel), std::string("Zebrafish"), std::string("Quokka"),
          suite_->cache + "/hls/" + id, id, id.substr(0, 16), id.substr(16), lease}) {
      EXPECT_EQ(LineWith(*text, secret), "") << "names " << secret;
    }
  }
}

}  // namespace
}  // namespace lumadora
