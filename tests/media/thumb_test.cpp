/*
 * Checks how Engine turns a request for a thumbnail into a cached JPEG: rounding the width,
 * choosing the position, running ffmpeg and reusing what is stored. The width and position rules
 * are tested as plain static calls with no engine. One fixture then runs the real ffmpeg on small
 * clips made once for its suite, and another swaps in shell scripts, so that failures, waiting and
 * deadlines can be staged exactly. Both fixtures give a test its own cache directory, engine and
 * LogRecorder; runs counted from that log tell a generated result from a reused one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "media/engine.h"
#include "media/engine_internal.h"
#include "media_test_support.h"
#include "trace/trace.h"

namespace lumadora::media {
namespace {

using testing::LogRecorder;
using testing::MakeMedia;
using testing::RequestContext;

// A width goes to the nearest step, and a tie goes to the smaller one: 200 lies midway between 160
// and 240 and gives 160, while 201 gives 240. Zero and negative widths get 480, and anything above
// the largest step gets 1920.
TEST(ThumbRulesTest, WidthSteps) {
  const std::vector<std::pair<int, int>> cases = {
      {0, 480},   {-5, 480},  {1, 160},   {200, 160}, {201, 240},   {280, 240},   {281, 320},
      {400, 384}, {480, 480}, {600, 480}, {601, 720}, {1500, 1080}, {1501, 1920}, {5000, 1920}};
  for (const auto& [requested, want] : cases) {
    EXPECT_EQ(Engine::SnapThumbWidth(requested), want) << "requested " << requested;
  }
}

// A negative position asks for the default, a tenth of the duration. With a known duration the
// result is held to half a second before the end, then to 0: for 0.3 s the limit would be -0.2, so
// the answer is 0.
TEST(ThumbRulesTest, Positions) {
  struct Case {
    double requested, duration, want;
  };
  const std::vector<Case> cases = {
      {-1, 3600, 180},               // a tenth, capped at three minutes
      {-1, 60, 6},     {-1, 0, 10},  // unknown duration
      {30, 5, 4.5},    {4.7, 5, 4.5}, {4.5, 5, 4.5},
      {2, 5, 2},       {-1, 0.3, 0},  // never before the start
      {12.5, 0, 12.5},                // nothing to hold it to
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(Engine::ThumbPosition(c.requested, c.duration), c.want)
        << "requested " << c.requested << " of " << c.duration;
  }
}

// The names in `dir`, none when it is missing.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overload a directory that cannot be opened yields an end iterator instead
  // of throwing, so the loop body is skipped. The order of entries is unspecified.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// The width and height of a picture.
std::pair<int, int> PictureSize(const std::string& path) {
  auto img = testing::DecodePicture(path);
  return {img.width, img.height};
}

// ---- with the real ffmpeg on media made for the suite ----

struct ThumbMedia {
  testutil::TempDir dir;
  std::string video;       // 320x240, 6 s, a keyframe every 2 s
  std::string single_key;  // 160x120, 6 s, one keyframe at the start
  std::string photo;       // 300x200 PNG
};

class ThumbMediaTest : public ::testing::Test {
 protected:
  // Encoding is slow, so the media are made once and shared; tests must treat them as read-only.
  static void SetUpTestSuite() {
    media_ = new ThumbMedia;
    media_->video = media_->dir.Join("video.mp4");
    media_->single_key = media_->dir.Join("single key.mp4");
    media_->photo = media_->dir.Join("photo.png");
    // At 25 frames a second, -g 50 puts keyframes at 0, 2 and 4 s, which the keyframe test relies
    // on.
    MakeMedia({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=6", "-c:v", "libx264",
               "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p", media_->video});
    // The clip has 60 frames, so a keyframe interval of 1000 is never reached, and -sc_threshold 0
    // stops the encoder from adding keyframes at scene changes.
    MakeMedia({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=6", "-c:v", "libx264",
               "-preset", "ultrafast", "-g", "1000", "-keyint_min", "1000", "-sc_threshold", "0",
               "-pix_fmt", "yuv420p", media_->single_key});
    MakeMedia({"-f", "lavfi", "-i", "color=c=red:size=300x200", "-frames:v", "1", media_->photo});
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  void SetUp() override { MakeEngine({}); }

  // The budget is tested on simulated time below; a busy machine must not run out of it.
  void MakeEngine(EngineOptions opts) {
    // This overrides any thumb_timeout the caller put in opts. Calling MakeEngine again replaces
    // the engine but keeps cache_ and log_, so run counts and warnings carry over.
    opts.thumb_timeout = std::chrono::minutes(2);
    engine_ = NewEngine(cache_.Path(), log_.Info(), log_.Warn(), std::move(opts));
    ASSERT_FALSE(engine_->FFmpegPath().empty());
  }

  size_t ThumbRuns() const { return log_.Started("ffmpeg-thumbnail"); }

  // Builds the path from the engine's own CacheKey, so a test pins the variant string and not the
  // key's form. If there is no key, the failure is recorded and the returned path is not a usable
  // one.
  std::string ExpectedCacheFile(const std::string& path, const std::string& variant) {
    auto key = EngineCore::CacheKey(path, variant);
    EXPECT_TRUE(key.has_value());
    return cache_.Join(std::string("thumb/") + key.value_or("") + ".jpg");
  }

  // Files of the thumbnail directory other than finished thumbnails.
  std::vector<std::string> LeftOvers() const {
    std::vector<std::string> out;
    for (const auto& name : Names(cache_.Join("thumb"))) {
      // The length test must come first: for a shorter name size() - 4 would wrap around and
      // substr would throw. The search for .tmp also catches temporary names that end in .jpg.
      if (name.size() < 4 || name.substr(name.size() - 4) != ".jpg" ||
          name.find(".tmp") != std::string::npos) {
        out.push_back(name);
      }
    }
    return out;
  }

  static ThumbMedia* media_;
  testutil::TempDir cache_;
  LogRecorder log_;
  // Declared last so that it is destroyed first, while the cache directory and the log it was
  // given still exist.
  std::unique_ptr<Engine> engine_;
};
ThumbMedia* ThumbMediaTest::media_ = nullptr;

TEST_F(ThumbMediaTest, FramesAndPicturesAtTheirWidthAndPosition) {
  struct Case {
    const char* name;
    std::string path;
    FileKind kind;
    int width;
    double position;
    std::string variant;  // the position and width the result is keyed by
    int want_width;
    int want_height;
  };
  // The variant holds the snapped width and the settled position, not the requested ones: width
  // 200 at -1 in a 6 s video becomes 0.6 and 160. The key keeps 1080 even when the picture stays
  // at the source's 320, and height follows the aspect ratio, so 300x200 at width 240 is 160 high.
  const std::vector<Case> cases = {
      {"a tenth of the duration", media_->video, kKindVideo, 200, -1, "thumb|0.6|160", 160, 120},
      {"never wider than the source", media_->video, kKindVideo, 1080, 2, "thumb|2.0|1080", 320,
       240},
      {"past the end comes back to half a second before it", media_->video, kKindVideo, 480, 30,
       "thumb|5.5|480", 320, 240},
      {"a picture is keyed at 0 whatever the position", media_->photo, kKindImage, 240, 42,
       "thumb|0.0|240", 240, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = RequestContext();
    auto got = engine_->Thumb(ctx, c.path, c.kind, c.width, c.position);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, ExpectedCacheFile(c.path, c.variant));
    EXPECT_EQ(PictureSize(*got), std::make_pair(c.want_width, c.want_height));
    // The cases differ in variant or source, so none may be answered from an entry that an earlier
    // one stored.
    EXPECT_EQ(trace::Notes(ctx).find("cache_hit=thumbnail"), std::string::npos);
  }
  EXPECT_EQ(LeftOvers(), std::vector<std::string>{});
  EXPECT_TRUE(log_.Warnings().empty());
}

TEST_F(ThumbMediaTest, CacheHitIsTouchedNotedAndRunsNothing) {
  auto first = engine_->Thumb(RequestContext(), media_->video, kKindVideo, 320, 1);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The engine's running total must agree with the size measured on disk once a file has been
  // added.
  EXPECT_EQ(engine_->CacheBytes(), CacheSize(cache_.Path()));
  // Dating the file far back makes the touch visible at once; a fresh file could be touched within
  // the same second and show no change in tv_sec.
  testing::SetModTime(*first, 1000000000);
  const size_t runs = ThumbRuns();

  auto ctx = RequestContext();
  auto again = engine_->Thumb(ctx, media_->video, kKindVideo, 320, 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(ThumbRuns(), runs);
  EXPECT_NE(trace::Notes(ctx).find("cache_hit=thumbnail"), std::string::npos);
  ASSERT_EQ(::stat(again->c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000000000) << "a hit marks the entry recently used";
}

TEST_F(ThumbMediaTest, FullDecodeOnlyWhenKeyframesGiveNothing) {
  // Only the first frame is a keyframe: decoding keyframes from 3 s on finds none.
  auto got = engine_->Thumb(RequestContext(), media_->single_key, kKindVideo, 160, 3);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The first run decodes keyframes alone and finds nothing after 3 s; the second decodes every
  // frame.
  EXPECT_EQ(ThumbRuns(), 2u);
  EXPECT_EQ(PictureSize(*got), std::make_pair(160, 120));

  // Where a keyframe follows the position, one run is enough.
  ASSERT_TRUE(engine_->Thumb(RequestContext(), media_->video, kKindVideo, 160, 1).has_value());
  // The count is cumulative: two runs from above plus one here, since the keyframe at 2 s serves
  // the request for 1 s.
  EXPECT_EQ(ThumbRuns(), 3u);
}

TEST_F(ThumbMediaTest, NoFrameAnywhereCachesNothing) {
  // A prober that fails leaves the duration unknown: the position is then 10 s, past the end
  // of this 6 s video, and neither attempt finds a frame.
  EngineOptions opts;
  // Taken from the engine that SetUp made, before MakeEngine replaces it, so the real ffmpeg is
  // paired with a failing prober.
  opts.ffmpeg = engine_->FFmpegPath();
  opts.ffprobe = testutil::WriteScript(cache_.Join("ffprobe"), "exit 1");
  MakeEngine(opts);
  auto got = engine_->Thumb(RequestContext("r7"), media_->video, kKindVideo, 480, -1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "ffmpeg produced no thumbnail frame");
  EXPECT_EQ(ThumbRuns(), 2u);
  auto warns = log_.Warnings();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].msg, "ffmpeg produced no thumbnail frame [request=r7 position_sec=10.000]");
  // Finding no frame is not a process failure, so the warning has no underlying error to carry.
  EXPECT_TRUE(warns[0].cause.ok());
  EXPECT_EQ(Names(cache_.Join("thumb")), std::vector<std::string>{});
}

// ---- with stand-in tools ----

class ThumbStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source has to exist, but its content does not matter because the scripts never decode
    // it.
    testutil::WriteText(dir_.Join("v.mp4"), "not really a video");
    video_ = dir_.Join("v.mp4");
  }

  // An engine whose ffmpeg is the shell script `body`; its last argument is the output file.
  void UseFFmpeg(const std::string& body, EngineOptions opts = {}) {
    // Any tool paths in opts are overwritten; its other settings are kept. The prober fails, so
    // the duration is unknown and the position of 2 s used below is not clamped. Unlike MakeEngine
    // this leaves thumb_timeout alone, which the deadline test needs.
    opts.ffmpeg = testutil::WriteScript(dir_.Join("ffmpeg"), body);
    opts.ffprobe = testutil::WriteScript(dir_.Join("ffprobe"), "exit 1");
    engine_ = NewEngine(cache_.Path(), log_.Info(), log_.Warn(), std::move(opts));
  }

  size_t Runs() const { return log_.Started("ffmpeg-thumbnail"); }

  std::vector<std::string> ThumbFiles() const { return Names(cache_.Join("thumb")); }

  testutil::TempDir dir_;
  testutil::TempDir cache_;
  std::string video_;
  LogRecorder log_;
  std::unique_ptr<Engine> engine_;
};

// Writes a stand-in JPEG once the gate file exists.
constexpr const char* kGatedWriter =
    "for a; do out=\"$a\"; done\n"
    "while [ ! -e \"$GATE\" ]; do sleep 0.02; done\n"
    "printf 'jpeg' > \"$out\"\n";

TEST_F(ThumbStandInTest, FailureStopsAtOnceWithASummaryWithoutPaths) {
  // The script creates its output before failing, so there is a file to clean up, and it prints
  // both that path and its own, one under cache_ and one under dir_, so there are paths to strip
  // from the message.
  UseFFmpeg(
      "for a; do out=\"$a\"; done\n"
      ": > \"$out\"\n"
      "echo \"$out: could not decode $0 frame\" >&2\n"
      "exit 1\n");
  auto got = engine_->Thumb(RequestContext("r3"), video_, kKindVideo, 480, 2);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(Runs(), 1u) << "an ffmpeg that failed is not asked again";
  const std::string msg = got.error().Message();
  // rfind with position 0 can match at the start and nowhere else, so this is a prefix test.
  EXPECT_EQ(msg.rfind("ffmpeg: exit status 1: ", 0), 0u) << msg;
  EXPECT_EQ(got.error().ProcessExitCode().value_or(0), 1);
  EXPECT_EQ(msg.find(cache_.Path()), std::string::npos) << msg;
  EXPECT_EQ(msg.find(dir_.Path()), std::string::npos) << msg;
  // Stripping the paths must not lose the useful part of what ffmpeg printed.
  EXPECT_NE(msg.find("could not decode"), std::string::npos) << msg;
  auto warns = log_.Warnings();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].msg.rfind("thumbnail generation failed [request=r3] [ffmpeg=\"", 0), 0u)
      << warns[0].msg;
  EXPECT_EQ(warns[0].msg.find(cache_.Path()), std::string::npos) << warns[0].msg;
  EXPECT_EQ(ThumbFiles(), std::vector<std::string>{}) << "the temporary file is removed";
}

TEST_F(ThumbStandInTest, FailureWithoutOutputHasNoSummary) {
  // Nothing is printed, so the error stops after the exit status and the warning has no ffmpeg
  // field, unlike in the test above.
  UseFFmpeg("exit 3");
  auto got = engine_->Thumb(RequestContext("r4"), video_, kKindVideo, 480, 2);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "ffmpeg: exit status 3");
  auto warns = log_.Warnings();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].msg, "thumbnail generation failed [request=r4]");
}

TEST_F(ThumbStandInTest, OneRunForSimultaneousRequests) {
  ::setenv("GATE", dir_.Join("gate").c_str(), 1);
  // The script reads GATE from the environment it inherits, so the variable must be set before the
  // first run starts.
  UseFFmpeg(kGatedWriter);
  auto first = std::async(std::launch::async, [&] {
    return engine_->Thumb(RequestContext("a"), video_, kKindVideo, 480, 2);
  });
  // Waiting for the started run makes sure the first request owns it before the second arrives.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Runs() == 1; }));
  auto second_ctx = RequestContext("b");
  auto second = std::async(std::launch::async,
                           [&] { return engine_->Thumb(second_ctx, video_, kKindVideo, 480, 2); });
  // The gate opens once the second request is waiting on the first. Opened earlier, the run could
  // finish too soon and the second would be an ordinary cache hit, leaving the sharing untested.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Core(*engine_).InflightWaiting() == 1; }));
  testutil::WriteText(dir_.Join("gate"), "");
  auto a = first.get();
  auto b = second.get();
  ::unsetenv("GATE");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(Runs(), 1u);
  // A request that waited for another's run is noted as a cache hit, just like one that found the
  // file.
  EXPECT_NE(trace::Notes(second_ctx).find("cache_hit=thumbnail"), std::string::npos);
  EXPECT_EQ(base::ReadFile(*a).value_or(""), "jpeg");
}

TEST_F(ThumbStandInTest, ClientThatLeftStillGetsItCached) {
  ::setenv("GATE", dir_.Join("gate").c_str(), 1);
  UseFFmpeg(kGatedWriter);
  auto [ctx, cancel] = base::Context::WithCancel(RequestContext("gone"));
  // The init-capture copies ctx because C++17 does not let a lambda capture a structured binding
  // directly.
  auto run = std::async(std::launch::async,
                        [&, c = ctx] { return engine_->Thumb(c, video_, kKindVideo, 480, 2); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return Runs() == 1; }));
  // The script is still held at the gate here, so the cancellation surely falls in the middle of
  // the run. It must neither stop ffmpeg nor fail the call.
  cancel();
  testutil::WriteText(dir_.Join("gate"), "");
  auto got = run.get();
  ::unsetenv("GATE");
  ASSERT_TRUE(got.has_value()) << got.error().Message();

  auto later = RequestContext("later");
  auto again = engine_->Thumb(later, video_, kKindVideo, 480, 2);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(Runs(), 1u);
  EXPECT_NE(trace::Notes(later).find("cache_hit=thumbnail"), std::string::npos);
}

TEST_F(ThumbStandInTest, DeadlineEndsTheRun) {
  base::SimulatedTime time;
  EngineOptions opts;
  opts.time = &time;
  // With exec the sleep takes over the shell's process, so ending that process leaves no child
  // behind.
  UseFFmpeg("exec sleep 60", opts);
  auto run = std::async(std::launch::async, [&] {
    return engine_->Thumb(RequestContext("r5"), video_, kKindVideo, 480, 2);
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return Runs() == 1; }));
  // No thumb_timeout was given, so 31 simulated seconds must exceed the default budget. The clock
  // moves after the run has started, so it is a live process that gets ended.
  time.Advance(std::chrono::seconds(31));
  auto got = run.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "ffmpeg: context deadline exceeded");
  EXPECT_TRUE(got.error().Has(base::ErrorCode::kDeadline));
  // A timeout counts as a failure, so the full decode is not tried afterwards.
  EXPECT_EQ(Runs(), 1u);
  EXPECT_EQ(ThumbFiles(), std::vector<std::string>{});
}

TEST_F(ThumbStandInTest, WithoutFFmpeg) {
  EngineOptions opts;
  opts.ffmpeg = "";
  opts.ffprobe = "";
  // Built directly because UseFFmpeg would put scripts in place of both tool paths.
  engine_ = NewEngine(cache_.Path(), log_.Info(), log_.Warn(), opts);
  auto got = engine_->Thumb(RequestContext(), video_, kKindVideo, 480, 2);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), kFFmpegMissing);
  auto warns = log_.Warnings();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].msg, "could not generate a thumbnail: ffmpeg not found");
  // The caller gets a fixed message, while the log keeps the error code as the cause.
  EXPECT_TRUE(warns[0].cause.Has(base::ErrorCode::kExecNotFound));
}

TEST_F(ThumbStandInTest, UnreadableSourceOrCacheFails) {
  UseFFmpeg("exit 0");
  auto missing = engine_->Thumb(RequestContext(), dir_.Join("gone.mp4"), kKindVideo, 480, 2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  // A file where the thumbnail directory belongs cannot be made a directory, even by root.
  std::filesystem::remove_all(cache_.Join("thumb"));
  testutil::WriteText(cache_.Join("thumb"), "");
  auto blocked = engine_->Thumb(RequestContext("r6"), video_, kKindVideo, 480, 2);
  ASSERT_FALSE(blocked.has_value());
  auto warns = log_.Warnings();
  // The log covers both requests, so one warning, tagged r6, also shows that the missing source
  // was reported to the caller without being logged.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].msg, "could not prepare the thumbnail cache [request=r6]");
  // Both failures come before ffmpeg would be started.
  EXPECT_EQ(Runs(), 0u);
}

}  // namespace
}  // namespace lumadora::media
