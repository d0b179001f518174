#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <thread>
#include <tuple>

#include "base/files.h"
#include "media/engine.h"
#include "media/engine_internal.h"
#include "media_test_support.h"
#include "trace/trace.h"

namespace lumadora::media {
namespace {

using testing::LogRecorder;
using testing::MediaFiles;
using testing::RequestContext;

// ---- with the real prober on media made for the suite ----

class ProbeMediaTest : public ::testing::Test {
 protected:
  // The files are made once because ffmpeg has to encode them; tests must not modify them.
  // Ownership passes to a raw static pointer here and ends in TearDownTestSuite.
  static void SetUpTestSuite() { media_ = testing::MakeMediaFiles().release(); }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  void SetUp() override {
    // A suite set-up that produced no files stops each test here instead of crashing it on a null
    // pointer.
    ASSERT_NE(media_, nullptr);
    engine_ = NewEngine(cache_.Path(), log_.Info(), log_.Warn());
    ASSERT_TRUE(engine_->Available());
  }
  // The recorder belongs to the fixture object, which gtest creates anew for each test, so this
  // counts only the current test's processes.
  size_t ProcessesStarted() const { return log_.InfosStartingWith("media process started").size(); }

  static MediaFiles* media_;
  testutil::TempDir cache_;
  LogRecorder log_;
  // Declared last so that it is destroyed first, while the cache directory and the recorder behind
  // its log callbacks still exist.
  std::unique_ptr<Engine> engine_;
};
MediaFiles* ProbeMediaTest::media_ = nullptr;

TEST_F(ProbeMediaTest, FillsMetadataFromTheStreams) {
  struct Case {
    const char* name;
    std::string path;
    Meta want;  // duration_sec and start_sec are compared within a tolerance
  };
  // Meta is filled by position: duration, start, container, width, height, video codec, audio
  // tracks, subtitle tracks. A track is stream index, codec, channels, language, title, default
  // flag. So {2, "aac", 2, "fra", "Commentary", true} is stream 2, stereo AAC, French, and the
  // default.
  const std::vector<Case> cases = {
      {"mp4 with video and audio", media_->av,
       Meta{6,
            0,
            "mov,mp4,m4a,3gp,3g2,mj2",
            320,
            240,
            "h264",
            {{1, "aac", 1, "und", "", true}},
            {}}},
      {"two audio tracks, the second default, and two subtitle tracks", media_->tracks,
       Meta{4.023,
            0,
            "matroska,webm",
            160,
            120,
            "h264",
            {{1, "aac", 1, "eng", "", false}, {2, "aac", 2, "fra", "Commentary", true}},
            {{3, "subrip", 0, "eng", "", false}, {4, "subrip", 0, "spa", "", false}}}},
      {"audio with a cover picture", media_->cover_audio,
       Meta{3.03, 0.025, "mp3", 64, 48, "", {{0, "mp3", 1, "", "", false}}, {}}},
      {"cover picture before the video", media_->cover_first,
       Meta{2, 0, "matroska,webm", 80, 60, "", {}, {}}},
      {"video before the cover picture", media_->video_first,
       Meta{2, 0, "matroska,webm", 160, 120, "h264", {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = engine_->Probe(RequestContext(), c.path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_NEAR(got->duration_sec, c.want.duration_sec, 0.05);
    EXPECT_NEAR(got->start_sec, c.want.start_sec, 0.01);
    // The two times depend on how the encoder pads the streams, so they are checked loosely above
    // and then overwritten with the wanted values. What remains is compared exactly, and a
    // difference in any other member fails the case.
    Meta rest = *got;
    rest.duration_sec = c.want.duration_sec;
    rest.start_sec = c.want.start_sec;
    EXPECT_EQ(rest, c.want) << EncodeMeta(*got);
  }
  // A picture alone is not video: no codec is written for it.
  auto cover = engine_->CachedMeta(media_->cover_audio);
  ASSERT_TRUE(cover.has_value());
  EXPECT_EQ(EncodeMeta(*cover).find("videoCodec"), std::string::npos);
  EXPECT_TRUE(log_.Warnings().empty());
}

TEST_F(ProbeMediaTest, ProbesEachVersionOfAFileOnce) {
  // Its own copy, so that touching it does not disturb the other tests.
  std::string file = cache_.Join("copy.mp4");
  ASSERT_TRUE(base::WriteFile(file, testutil::ReadText(media_->av), 0644).ok());
  // Nothing has probed this path yet, so a hit here would mean the key does not tell the copy from
  // other files.
  EXPECT_FALSE(engine_->CachedMeta(file).has_value());

  base::Context first = RequestContext("r1");
  auto probed = engine_->Probe(first, file);
  ASSERT_TRUE(probed.has_value()) << probed.error().Message();
  EXPECT_EQ(ProcessesStarted(), 1u);
  // FullMatch must cover the whole notes string, so an extra or missing note fails too. With
  // nothing else running, the probe sees an empty queue and only itself in a slot.
  EXPECT_TRUE(RE2::FullMatch(trace::Notes(first),
                             std::string(R"(queue_wait_ms=\d+\.\d queue_waiting=0 queue_running=1 )"
                                         R"(ffprobe-metadata=pid:\d+/success/\d+\.\dms)")))
      << trace::Notes(first);

  // The cache file holds the metadata under the file's key.
  auto key = EngineCore::CacheKey(file, "meta-v4");
  // The "meta-v4" label is part of the key. It has to equal the one the engine uses for metadata,
  // or the path built below names a file that was never written.
  ASSERT_TRUE(key.has_value());
  std::string cache_file = cache_.Join("meta/" + *key + ".json");
  EXPECT_EQ(testutil::ReadText(cache_file), EncodeMeta(*probed));
  struct stat st {};
  ASSERT_EQ(::stat(cache_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  base::Context second = RequestContext("r2");
  auto hit = engine_->Probe(second, file);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, *probed);
  // The exact comparison also shows that a hit leaves no queue notes: it is answered without
  // waiting for a process slot.
  EXPECT_EQ(trace::Notes(second), "cache_hit=metadata");
  EXPECT_EQ(ProcessesStarted(), 1u);
  auto cached = engine_->CachedMeta(file);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, *probed);

  // A new modification time is a new version: probed again.
  testing::SetModTime(file, 1'700'000'000);
  EXPECT_FALSE(engine_->CachedMeta(file).has_value());
  base::Context third = RequestContext("r3");
  ASSERT_TRUE(engine_->Probe(third, file).has_value());
  EXPECT_EQ(ProcessesStarted(), 2u);
  // The unchanged path alone must not count as a hit; the notes confirm what the process count of
  // 2 says.
  EXPECT_EQ(trace::Notes(third).find("cache_hit"), std::string::npos);
}

TEST_F(ProbeMediaTest, BrokenCacheFileIsAMiss) {
  auto key = EngineCore::CacheKey(media_->av, "meta-v4");
  ASSERT_TRUE(key.has_value());
  std::string cache_file = cache_.Join("meta/" + *key + ".json");
  // Four ways to be unusable: an empty file, JSON cut off in the middle of a key, valid JSON that
  // is not an object, and an object whose width has the wrong type. Each must read as a miss, not
  // as an error or as zeroed metadata.
  for (const char* content : {"", R"({"durationSec":6,"conta)", "null", R"({"width":"wide"})"}) {
    SCOPED_TRACE(content);
    testutil::WriteText(cache_file, content);
    EXPECT_FALSE(engine_->CachedMeta(media_->av).has_value());
  }
  // Probing replaces the broken entry.
  ASSERT_TRUE(engine_->Probe(RequestContext(), media_->av).has_value());
  EXPECT_TRUE(engine_->CachedMeta(media_->av).has_value());
}

TEST_F(ProbeMediaTest, FailedCacheWriteStillAnswers) {
  // A regular file where the metadata directory should be: writes fail, even for root.
  std::string meta = cache_.Join("meta");
  // rmdir removes only an existing, empty directory, so its success also shows that creating the
  // engine has already made "meta" and left it empty.
  ASSERT_EQ(::rmdir(meta.c_str()), 0);
  testutil::WriteText(meta, "");
  auto got = engine_->Probe(RequestContext(), media_->av);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->video_codec, "h264");
  // The caller got its answer although nothing could be stored, so a later lookup still misses.
  EXPECT_FALSE(engine_->CachedMeta(media_->av).has_value());
}

// ---- with stand-in probers ----

class ProbeFaultTest : public ::testing::Test {
 protected:
  // An empty `ffprobe` stands for a prober that is not installed. The cache directory and the log
  // are the same for every engine a test makes, so results and log entries carry over from one
  // engine to the next.
  std::unique_ptr<Engine> MakeEngine(const std::string& ffprobe) {
    EngineOptions opts;
    opts.ffmpeg = "";
    opts.ffprobe = ffprobe;
    opts.workers = 3;
    opts.probe_timeout = kProbeTimeout;
    opts.time = &time_;
    return NewEngine(dir_.Join("cache"), log_.Info(), log_.Warn(), opts);
  }
  // Runs `fn` on another thread; once the prober has started, moves time past the probe's
  // deadline when `time_out` is set. Returns what `fn` returned.
  template <typename Fn>
  auto RunProbe(Fn fn, bool time_out) {
    // Counted before the thread starts. Taken later, the count could already include this probe's
    // process, and the wait below would never see it grow.
    const size_t started_before = log_.InfosStartingWith("media process started").size();
    auto probe = std::async(std::launch::async, std::move(fn));
    if (time_out) {
      EXPECT_TRUE(testutil::WaitUntil(
          [&] { return log_.InfosStartingWith("media process started").size() > started_before; }));
      // Moved only after the process has started, so the deadline strikes a running prober and not
      // a probe that is still waiting for a slot.
      time_.Advance(kProbeTimeout);
    }
    return probe.get();
  }
  // A prober that records its arguments, one per line, and then runs `body`.
  std::string Prober(const std::string& body) {
    // The counter gives each script its own name, so making a new one leaves the scripts of
    // earlier engines alone. The argument file is shared and overwritten on every run: it holds
    // the last call only. Quoting "$@" keeps an argument with spaces on one line.
    return testutil::WriteScript(dir_.Join("ffprobe" + std::to_string(++scripts_)),
                                 "printf '%s\\n' \"$@\" > '" + args_ + "'\n" + body);
  }
  std::string Media() {
    std::string p = dir_.Join("film.mkv");
    // Written only once per test: a rewrite could change the modification time and with it the
    // cache key, turning expected hits into misses.
    if (!base::Exists(p)) {
      testutil::WriteText(p, "not really video");
    }
    return p;
  }
  std::vector<std::string> Finished() const {
    return log_.InfosStartingWith("media process finished");
  }

  // Used both as the engine's probe timeout and as the step RunProbe advances, so one step always
  // reaches the deadline.
  static constexpr std::chrono::milliseconds kProbeTimeout{300};
  testutil::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string args_ = dir_.Join("args");
  LogRecorder log_;
  int scripts_ = 0;
  // Probes time out only when a test moves this time past their deadline.
  base::SimulatedTime time_;
};

TEST_F(ProbeFaultTest, RunsTheProberWithExactArguments) {
  auto engine = MakeEngine(Prober(R"(echo '{"format":{"duration":"1.5"}}')"));
  ASSERT_TRUE(engine->Probe(RequestContext(), Media()).has_value());
  EXPECT_EQ(testutil::ReadText(args_),
            "-v\nquiet\n-print_format\njson\n-show_format\n-show_streams\n" + Media() + "\n");

  // A relative name that looks like an option stays a file name.
  testutil::WriteText(dir_.Join("-i evil.mkv"), "x");
  // The lambda limits the directory change to this one call; the previous directory is back before
  // anything else is checked.
  auto rel = [&] {
    testing::ScopedChdir cd(dir_.Path());
    return engine->Probe(RequestContext(), "-i evil.mkv");
  }();
  ASSERT_TRUE(rel.has_value()) << rel.error().Message();
  std::string args = testutil::ReadText(args_);
  // The line breaks on both sides show that the name arrived as one argument, space included, and
  // that "./" keeps its leading dash from being read as an option.
  EXPECT_NE(args.find("\n./-i evil.mkv\n"), std::string::npos) << args;
}

// Listing fields come from the cache file once and from memory afterwards; a new version of
// the file and a cleared cache are misses.
TEST_F(ProbeFaultTest, ListingFieldsAreKeptUntilTheCacheIsCleared) {
  auto engine = MakeEngine(
      Prober(R"(echo '{"format":{"duration":"42.5"},"streams":[{"index":0,"codec_type":"video",)"
             R"("codec_name":"h264","width":320,"height":240}]}')"));
  const std::string film = Media();
  auto stat_of = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
  };
  using Fields = std::tuple<double, int, int>;
  // Takes a fresh stat on each call, so a changed modification time reaches the lookup. A miss
  // becomes nullopt, which keeps it distinct from metadata whose fields are 0.
  auto fields = [&](const std::string& path) -> std::optional<Fields> {
    auto m = engine->CachedListingMeta(path, stat_of(path));
    if (!m) {
      return std::nullopt;
    }
    return Fields{m->duration_sec, m->width, m->height};
  };

  EXPECT_EQ(fields(film), std::nullopt);  // not probed yet, and the miss is not remembered
  ASSERT_TRUE(engine->Probe(RequestContext(), film).has_value());
  EXPECT_EQ(fields(film), Fields(42.5, 320, 240));

  // Served from memory: the entry of this version no longer needs its file.
  auto key = EngineCore::CacheKey(film, "meta-v4");
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(::unlink(dir_.Join("cache/meta/" + *key + ".json").c_str()), 0);
  EXPECT_EQ(fields(film), Fields(42.5, 320, 240));

  ASSERT_TRUE(engine->ClearCache().has_value());
  // The cache file was already unlinked above, so only the copy in memory could still answer; this
  // miss shows that ClearCache drops that copy too.
  EXPECT_EQ(fields(film), std::nullopt);

  ASSERT_TRUE(engine->Probe(RequestContext(), film).has_value());
  EXPECT_EQ(fields(film), Fields(42.5, 320, 240));
  testing::SetModTime(film, 1'700'000'000);
  EXPECT_EQ(fields(film), std::nullopt);
}

TEST_F(ProbeFaultTest, FillRulesOnProberAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want_json;
  };
  // The wanted text is compared exactly, so it also fixes the order of members and which are left
  // out: a zero start, empty strings and a false default are not written, while durationSec is
  // written even when 0. For example, a start of "1.400000" comes out as 1.4, and a default flag
  // of 2 leaves no "default" member.
  const std::vector<Case> cases = {
      {"unknown times read as 0",
       R"({"format":{"duration":"N/A","start_time":"","format_name":"mpegts"}})",
       R"({"durationSec":0,"container":"mpegts"})"},
      {"non-finite times read as 0", R"({"format":{"duration":"inf","start_time":"nan"}})",
       R"({"durationSec":0})"},
      {"start time and unknown members",
       R"({"format":{"duration":"12.5","start_time":"1.400000","bit_rate":"9"},"extra":[1]})",
       R"({"durationSec":12.5,"startSec":1.4})"},
      {"first real video wins; later video, data and attachments ignored",
       R"({"streams":[
          {"index":0,"codec_type":"data","codec_name":"bin_data"},
          {"index":1,"codec_type":"video","codec_name":"hevc","width":3840,"height":2160},
          {"index":2,"codec_type":"video","codec_name":"h264","width":640,"height":360},
          {"index":3,"codec_type":"attachment","codec_name":"ttf"}]})",
       R"({"durationSec":0,"width":3840,"height":2160,"videoCodec":"hevc"})"},
      {"png cover first keeps its size only",
       R"({"streams":[
          {"index":0,"codec_type":"video","codec_name":"png","width":600,"height":600},
          {"index":1,"codec_type":"video","codec_name":"hevc","width":3840,"height":2160}]})",
       R"({"durationSec":0,"width":600,"height":600})"},
      {"video of unknown size does not stop the search",
       R"({"streams":[
          {"index":0,"codec_type":"video","codec_name":"h264"},
          {"index":1,"codec_type":"video","codec_name":"vp9","width":1280,"height":720}]})",
       R"({"durationSec":0,"width":1280,"height":720,"videoCodec":"vp9"})"},
      {"tracks: default only when the flag is 1, no channels for subtitles",
       R"({"streams":[
          {"index":1,"codec_type":"audio","codec_name":"eac3","channels":6,
           "disposition":{"default":1},"tags":{"language":"ger","title":"5.1"}},
          {"index":2,"codec_type":"audio","codec_name":"aac","channels":2,
           "disposition":{"default":2}},
          {"index":5,"codec_type":"subtitle","codec_name":"hdmv_pgs_subtitle","channels":2,
           "disposition":{"default":1,"forced":1},"tags":{"language":"eng"}}]})",
       R"({"durationSec":0,"audioTracks":[)"
       R"({"index":1,"codec":"eac3","channels":6,"language":"ger","title":"5.1","default":true},)"
       R"({"index":2,"codec":"aac","channels":2}],)"
       R"("subtitleTracks":[{"index":5,"codec":"hdmv_pgs_subtitle","language":"eng",)"
       R"("default":true}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteText(dir_.Join("answer.json"), c.answer);
    auto engine = MakeEngine(Prober("cat '" + dir_.Join("answer.json") + "'"));
    auto got = engine->Probe(RequestContext(), Media());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(EncodeMeta(*got), c.want_json);
    // What the cache holds is what was answered.
    auto cached = engine->CachedMeta(Media());
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, *got);
    // The next case probes the same unchanged file through the same cache directory. Without
    // clearing, it would be answered with this case's metadata and its own prober would never run.
    ASSERT_TRUE(engine->ClearCache().has_value());
  }
}

TEST_F(ProbeFaultTest, Failures) {
  struct Case {
    const char* name;
    std::string prober;  // script body; empty: no prober installed
    bool missing_file;
    std::string want_error;  // exact text, or a prefix ending in "..."
    bool want_timeout_warning;
    std::string want_result;  // of the finished log line; empty: no process ran
  };
  // "exec" lets sleep take over the script's process, so the kill ends the sleep itself and leaves
  // no child behind. Unparsable answers are logged as "success" because that line reports how the
  // process ended, not whether its output could be used.
  const std::vector<Case> cases = {
      {"prober missing", "", false, "ffprobe not found; install ffmpeg", false, ""},
      {"media file missing", "exit 0", true, "stat ...", false, ""},
      {"prober exits 1", "echo 'film.mkv: Invalid data' >&2; exit 1", false,
       "ffprobe failed: exit status 1", false, "failed"},
      {"prober hangs past its deadline", "exec sleep 30", false, "ffprobe failed: signal: killed",
       true, "cancelled"},
      {"garbage answer", "echo 'this is not json'", false, "[json.exception.parse_error...", false,
       "success"},
      {"empty answer", "exit 0", false, "[json.exception.parse_error...", false, "success"},
      {"answer of the wrong shape", R"(echo '{"streams":{"index":0}}')", false,
       "json: cannot decode streams as array", false, "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder gathers entries across all cases, so each case is judged by what it adds to
    // these counts.
    size_t warnings_before = log_.Warnings().size();
    size_t finished_before = Finished().size();
    auto engine = MakeEngine(c.prober.empty() ? "" : Prober(c.prober));
    std::string path = c.missing_file ? dir_.Join("gone.mkv") : Media();
    auto got =
        RunProbe([&] { return engine->Probe(RequestContext(), path); }, c.want_timeout_warning);
    ASSERT_FALSE(got.has_value());
    const std::string msg = got.error().Message();
    if (c.want_error.ends_with("...")) {
      // Drops the three dots and looks for the rest at position 0 only: "stat ..." accepts any
      // message that begins with "stat ".
      EXPECT_EQ(msg.rfind(c.want_error.substr(0, c.want_error.size() - 3), 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.want_error);
    }
    auto warnings = log_.Warnings();
    if (c.want_timeout_warning) {
      ASSERT_EQ(warnings.size(), warnings_before + 1);
      EXPECT_EQ(warnings.back().msg, "metadata probe timed out");
      EXPECT_TRUE(warnings.back().cause.Has(base::ErrorCode::kDeadline));
    } else {
      EXPECT_EQ(warnings.size(), warnings_before);
    }
    auto finished = Finished();
    if (c.want_result.empty()) {
      EXPECT_EQ(finished.size(), finished_before);
    } else {
      ASSERT_EQ(finished.size(), finished_before + 1);
      EXPECT_NE(finished.back().find("result=" + c.want_result), std::string::npos)
          << finished.back();
    }
    // A failure must not be remembered. It also keeps the cases independent, since they share one
    // cache directory and most of them one media file.
    EXPECT_FALSE(engine->CachedMeta(path).has_value());
    // The process slot has to be given back on every failure path, or repeated failures would use
    // up the engine's capacity.
    EXPECT_EQ(engine->Running(), 0);
  }
}

TEST_F(ProbeFaultTest, CallerThatLeavesKillsTheProbeWithoutATimeoutWarning) {
  auto engine = MakeEngine(Prober("exec sleep 30"));
  base::Context req = RequestContext();
  auto [ctx, cancel] = base::Context::WithCancel(req);
  std::thread client([&, cancel = cancel] {
    // Cancelling before the process runs would test leaving the queue instead, so the client waits
    // for the start to be logged.
    testutil::WaitUntil([&] { return !log_.InfosStartingWith("media process started").empty(); });
    cancel();
  });
  auto got = engine->Probe(ctx, Media());
  client.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "ffprobe failed: signal: killed");
  // The error text and the logged result are the same as for a probe that ran into its deadline;
  // the absent warning is what tells the two apart.
  EXPECT_TRUE(log_.Warnings().empty());
  ASSERT_EQ(Finished().size(), 1u);
  EXPECT_NE(Finished()[0].find("result=cancelled"), std::string::npos);
  EXPECT_EQ(engine->Running(), 0);
}

TEST_F(ProbeFaultTest, CallerThatLeavesWhileQueuedRunsNothing) {
  auto engine = MakeEngine(Prober("exit 1"));
  // Declared after the engine, so the leases are released before the engine they came from is
  // destroyed.
  std::vector<SlotLease> held;
  // Takes every slot, which forces the probe below to queue.
  for (int i = 0; i < engine->Capacity(); ++i) {
    held.push_back(std::move(*Core(*engine).Acquire(RequestContext(), "thumbnail")));
  }
  auto [ctx, cancel] =
      base::Context::WithTimeout(RequestContext(), std::chrono::milliseconds(50), time_);
  auto probe = std::async(std::launch::async, [&, c = ctx] { return engine->Probe(c, Media()); });
  // Time may move only once the probe is in the queue; otherwise its context could expire before
  // it ever asked for a slot.
  ASSERT_TRUE(testutil::WaitUntil([&] { return engine->Waiting() == 1; }));
  time_.Advance(std::chrono::milliseconds(50));
  auto got = probe.get();
  // Called only after the result is in, so the error checked below comes from the deadline and not
  // from this cancellation.
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Has(base::ErrorCode::kDeadline)) << got.error().Message();
  // No entry at all means no prober was started; the script would have exited with 1 and left its
  // start and finish in the log.
  EXPECT_TRUE(log_.Infos().empty());
  EXPECT_EQ(engine->Waiting(), 0);
  // The held leases still account for every slot: the caller that gave up neither took one nor
  // released one that was not its own.
  EXPECT_EQ(engine->Running(), engine->Capacity());
}

}  // namespace
}  // namespace lumadora::media
