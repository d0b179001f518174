/*
 * Tests how picture subtitle tracks become a list of timed cues and how single cues become
 * transparent images, at three levels. The first tests feed packet lists and JSON texts to the
 * pure functions. The next run the engine with the real tools on generated Matroska files, whose
 * cue times and places are known from kCues. The last replace ffprobe and ffmpeg by shell scripts
 * to force failures, time-outs and cancellation. Since the engine's results do not tell whether a
 * tool ran, the tests count the operations recorded by the LogRecorder to see what came from the
 * cache.
 */
#include "media/bitmap_subtitles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "media/engine.h"
#include "media/engine_internal.h"
#include "media_test_support.h"
#include "pgs_writer.h"
#include "trace/trace.h"

namespace lumadora::media {
namespace {

using testing::LogRecorder;
using testing::MakeMedia;
using testing::PgsCue;
using testing::PgsDurations;
using testing::PgsMovie;
using testing::RequestContext;

// ---- the index rules ----

TEST(BitmapCuesTest, FromPackets) {
  const std::vector<double> nan_free_pictures = {0.5, 2.0, 9.0};
  // A packet holds presentation time, duration and size as the prober's text, so unreadable values
  // can be written as they come. `pictures` lists the times at which the decoder found a picture;
  // nullopt means the decoder was not asked, and then only packets with a usable duration become
  // cues.
  struct Case {
    const char* name;
    std::vector<SubtitlePacket> packets;
    std::optional<std::vector<double>> pictures;
    double start_sec;
    double duration_sec;
    std::vector<BitmapSubtitleCue> want;
  };
  // Ids count the cues kept, in packet order, and not the packets. The end is the start plus the
  // duration, after the start has been moved and held at 0: with a time line from 10 s, a packet
  // at 9.5 lasting 1.0 becomes 0 to 1, not 0 to 0.5. A last picture without a duration ends at the
  // earlier of start + 10 s and the video's end, so 2.0 in a 4 s video ends at 4.0, and 9.0 in a
  // 30 s video at 19.0. A length of 0 sets no limit.
  const std::vector<Case> cases = {
      {"packets with durations, end packets of 2 bytes left out",
       {{"0.5", "1.0", "367"}, {"1.5", "", "2"}, {"2.0", "0.75", "300"}, {"3.0", "", "1"}},
       std::nullopt,
       0,
       10,
       {{0, 0.5, 1.5}, {1, 2.0, 2.75}}},
      {"a picture with no duration is no cue when nobody says it is a picture",
       {{"0.5", "1.0", "367"}, {"2.0", "", "300"}},
       std::nullopt,
       0,
       10,
       {{0, 0.5, 1.5}}},
      {"the time line's start moves the cues; a cue before it starts at 0",
       {{"10.5", "1.0", "367"}, {"9.5", "1.0", "367"}},
       std::nullopt,
       10,
       20,
       {{0, 0.5, 1.5}, {1, 0, 1}}},
      {"without durations a picture lasts until the next packet; clearing packets are no cues",
       {{"0.500000", "", "367"},
        {"1.500000", "", "30"},
        {"2.000000", "", "367"},
        {"3.000000", "", "30"}},
       std::vector<double>{0.5, 2.0},
       0,
       5,
       {{0, 0.5, 1.5}, {1, 2.0, 3.0}}},
      {"a picture replaced by the next one ends where it starts",
       {{"0.5", "", "367"}, {"2.0", "", "367"}, {"2.5", "", "30"}},
       std::vector<double>{0.5, 2.0},
       0,
       5,
       {{0, 0.5, 2.0}, {1, 2.0, 2.5}}},
      {"the last picture ends with the video, at most 10 s later",
       {{"0.5", "", "367"}, {"2.0", "", "367"}},
       std::vector<double>{0.5, 2.0},
       0,
       4,
       {{0, 0.5, 2.0}, {1, 2.0, 4.0}}},
      {"... and after 10 s when the video is longer or its length unknown",
       {{"1.0", "", "367"}},
       std::vector<double>{1.0},
       0,
       0,
       {{0, 1.0, 11.0}}},
      {"the video's end counts on the file's time line",
       {{"10.5", "", "367"}},
       std::vector<double>{10.5},
       10,
       3,
       {{0, 0.5, 3.0}}},
      {"durations kept where present beside packets without one",
       {{"0.5", "0.25", "367"}, {"2.0", "", "367"}, {"9.0", "", "367"}},
       nan_free_pictures,
       0,
       30,
       {{0, 0.5, 0.75}, {1, 2.0, 9.0}, {2, 9.0, 19.0}}},
      {"unreadable times, sizes and durations",
       {{"N/A", "1.0", "367"},
        {"nan", "1.0", "367"},
        {"1.0", "nan", "367"},
        {"1.0", "1", "x"},
        {"1.0", "-1", "367"},
        {"inf", "1.0", "367"},
        {"4.0", "inf", "367"},
        {"5", "1", "3"}},
       std::nullopt,
       0,
       10,
       {{0, 5, 6}}},
      {"two packets at one time give no empty cue",
       {{"1.0", "", "367"}, {"1.0", "", "367"}, {"2.0", "", "30"}},
       std::vector<double>{1.0},
       0,
       10,
       {{0, 1.0, 2.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CuesFromPackets(c.packets, c.pictures, c.start_sec, c.duration_sec);
    // Fatal, because the loop indexes `want` by the size of `got`.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.want[i].id);
      EXPECT_NEAR(got[i].start, c.want[i].start, 1e-9) << i;
      EXPECT_NEAR(got[i].end, c.want[i].end, 1e-9) << i;
    }
  }
}

// One packet above 2 bytes without a usable duration is enough to require the decoder. Zero and
// "N/A" count as no duration, just like an empty text. The 30-byte packet could be a picture or a
// clearing of the screen, which its size does not tell.
TEST(BitmapCuesTest, WhenTheDecoderMustBeAsked) {
  EXPECT_FALSE(PacketsLackDurations({}));
  EXPECT_FALSE(PacketsLackDurations({{"0.5", "1.0", "367"}, {"1.5", "0.1", "2"}}));
  EXPECT_FALSE(PacketsLackDurations({{"0.5", "1.0", "367"}, {"1.5", "", "2"}}))
      << "a packet of 2 bytes is never a cue";
  EXPECT_TRUE(PacketsLackDurations({{"0.5", "1.0", "367"}, {"1.5", "", "30"}}));
  EXPECT_TRUE(PacketsLackDurations({{"0.5", "0.000000", "367"}}));
  EXPECT_TRUE(PacketsLackDurations({{"0.5", "N/A", "367"}}));
}

TEST(BitmapCuesTest, ProberAnswersAndTheCachedForm) {
  // The second packet has no duration_time; it must come out as an empty text, not as an error,
  // because that absence is what leads to the decoder pass.
  auto packets = DecodeSubtitlePackets(
      R"({"packets":[{"pts_time":"0.5","duration_time":"1.0","size":"367"},{"pts_time":"1.5","size":"30"}]})");
  ASSERT_TRUE(packets.has_value()) << packets.error().Message();
  ASSERT_EQ(packets->size(), 2u);
  EXPECT_EQ((*packets)[1].duration_time, "");
  EXPECT_EQ((*packets)[1].size, "30");
  // An answer without a packet list is a valid answer with no packets, but a size given as a JSON
  // number instead of a string is refused.
  EXPECT_TRUE(DecodeSubtitlePackets("{}").has_value());
  EXPECT_FALSE(DecodeSubtitlePackets(R"({"packets":[{"size":30}]})").has_value());
  EXPECT_FALSE(DecodeSubtitlePackets("not json").has_value());

  // Of three frames only the first counts: the second has no rectangles and so clears the screen,
  // and the third has no time to match a packet with.
  auto pictures = DecodePictureTimes(
      R"({"frames":[{"pts_time":"0.5","num_rects":1},{"pts_time":"1.5","num_rects":0},{"num_rects":2}]})");
  ASSERT_TRUE(pictures.has_value());
  EXPECT_EQ(*pictures, std::vector<double>{0.5});

  // The encoded text is compared character by character because it is the cached form. Whole
  // seconds keep a decimal (3 is written 3.0), and an index without cues is written as null, which
  // must decode to an empty list again.
  BitmapSubtitleIndex index{320, 240, {{0, 0.5, 1.5}, {1, 2.25, 3}}};
  const std::string text = EncodeBitmapSubtitleIndex(index);
  EXPECT_EQ(text, R"({"width":320,"height":240,"cues":[{"id":0,"start":0.5,"end":1.5},)"
                  R"({"id":1,"start":2.25,"end":3.0}]})");
  // The fallback given to value_or differs from the expected index, so a failed decode cannot pass
  // as equal. The same holds for the empty index below.
  EXPECT_EQ(DecodeBitmapSubtitleIndex(text).value_or(BitmapSubtitleIndex{}), index);
  BitmapSubtitleIndex empty{64, 48, {}};
  EXPECT_EQ(EncodeBitmapSubtitleIndex(empty), R"({"width":64,"height":48,"cues":null})");
  EXPECT_EQ(DecodeBitmapSubtitleIndex(EncodeBitmapSubtitleIndex(empty)).value_or(index), empty);
  // A text cut off in the middle must be refused as a whole rather than give the cues read so far.
  EXPECT_FALSE(
      DecodeBitmapSubtitleIndex(R"({"width":64,"height":48,"cues":[{"id":0,)").has_value());
}

// ---- with the real tools on files that carry a picture subtitle track ----

struct PgsFiles {
  // The directory belongs to the struct, so the files exist just as long as it does.
  testutil::TempDir dir;
  std::string timed;    // picture packets carry their durations
  std::string untimed;  // no packet carries a duration, as most files
  std::string shifted;  // the untimed file with its time line starting at 10 s
  std::string texts;    // a text subtitle track only
};

// Start and end in seconds, then place and size within the 320x240 picture. The gaps between cues
// matter: in the untimed file a cue ends at its clearing packet (1.5), and taking the next picture
// (2.0) as its end would fail the tests.
const std::vector<PgsCue> kCues = {
    {0.5, 1.5, 40, 30, 100, 50}, {2.0, 3.0, 60, 150, 120, 40}, {3.5, 4.25, 10, 10, 30, 20}};

// The media files are made once for the suite because they are only read. Engine, cache directory
// and log are new for each test, so run counts start at zero and no test finds another's cached
// results.
class BitmapSubtitleMediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new PgsFiles;
    files_->timed = files_->dir.Join("timed.mkv");
    files_->untimed = files_->dir.Join("untimed.mkv");
    files_->shifted = files_->dir.Join("shifted.mkv");
    files_->texts = files_->dir.Join("texts.mkv");
    PgsMovie movie;
    movie.cues = kCues;
    testing::MakePgsMatroska(files_->timed, movie, PgsDurations::kPictures);
    testing::MakePgsMatroska(files_->untimed, movie, PgsDurations::kNone);
    // Copies the streams without encoding them again and moves every timestamp by 10 s, so the
    // shifted file must give the same cues as the untimed one once the start is subtracted.
    MakeMedia({"-i", files_->untimed, "-map", "0", "-c", "copy", "-output_ts_offset", "10",
               files_->shifted});
    testutil::WriteText(files_->dir.Join("a.srt"), "1\n00:00:00,500 --> 00:00:01,500\nHi\n");
    MakeMedia({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-i",
               files_->dir.Join("a.srt"), "-map", "0:v", "-map", "1:s", "-c:v", "libx264",
               "-preset", "ultrafast", "-c:s", "srt", files_->texts});
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  void SetUp() override {
    // The budgets are tested on simulated time below; a busy machine must not run out of them.
    EngineOptions opts;
    opts.subtitle_timeout = std::chrono::minutes(2);
    engine_ = NewEngine(cache_.Path(), log_.Info(), log_.Warn(), opts);
    ASSERT_TRUE(engine_->Available());
  }

  size_t Runs(const std::string& operation) const { return log_.Started(operation); }

  // The ASSERT on the cue count leaves only this helper, not the calling test; it keeps the loop
  // from reading past the end of index.cues.
  static void ExpectCues(const BitmapSubtitleIndex& index) {
    EXPECT_EQ(index.width, 320);
    EXPECT_EQ(index.height, 240);
    ASSERT_EQ(index.cues.size(), kCues.size());
    for (size_t i = 0; i < kCues.size(); ++i) {
      EXPECT_EQ(index.cues[i].id, static_cast<int>(i));
      EXPECT_NEAR(index.cues[i].start, kCues[i].start, 1e-6) << i;
      EXPECT_NEAR(index.cues[i].end, kCues[i].end, 1e-6) << i;
    }
  }

  static PgsFiles* files_;
  // The cache directory and the log are declared before the engine, so they are destroyed after it
  // and outlive its use of them.
  testutil::TempDir cache_;
  LogRecorder log_;
  std::unique_ptr<Engine> engine_;
};
PgsFiles* BitmapSubtitleMediaTest::files_ = nullptr;

TEST_F(BitmapSubtitleMediaTest, IndexOfFilesWithAndWithoutDurations) {
  // Decoder passes so far. The clearing packets of these files are larger than 2 bytes and
  // carry no duration, so only the decoder can tell them from pictures, in either file.
  struct Case {
    const char* name;
    std::string path;
    // A running total, since one log serves all three cases: each file adds one pass, giving 1, 2
    // and 3.
    size_t picture_passes;
  };
  const std::vector<Case> cases = {
      {"durations on the picture packets", files_->timed, 1},
      {"no durations at all", files_->untimed, 2},
      {"no durations, time line from 10 s", files_->shifted, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = engine_->BitmapSubtitleCues(RequestContext(), c.path, 0);
    ASSERT_TRUE(index.has_value()) << index.error().Message();
    ExpectCues(*index);
    EXPECT_EQ(Runs("ffprobe-subtitle-pictures"), c.picture_passes);
  }
  auto shifted = engine_->Probe(RequestContext(), files_->shifted);
  ASSERT_TRUE(shifted.has_value());
  EXPECT_NEAR(shifted->start_sec, 10, 0.05) << "the file must start late for this case to count";

  // Asked again: from the cache, nothing run.
  const size_t runs = Runs("ffprobe-subtitle-index");
  // The context is kept in a variable because the cache hit is noted on it and read back below.
  auto ctx = RequestContext();
  auto again = engine_->BitmapSubtitleCues(ctx, files_->untimed, 0);
  ASSERT_TRUE(again.has_value());
  ExpectCues(*again);
  EXPECT_EQ(Runs("ffprobe-subtitle-index"), runs);
  EXPECT_NE(trace::Notes(ctx).find("cache_hit=subtitle-index"), std::string::npos);
}

TEST_F(BitmapSubtitleMediaTest, CuesRenderAsTransparentPictures) {
  for (const std::string& video : {files_->untimed, files_->shifted}) {
    SCOPED_TRACE(video);
    // Cue 0 is the first picture and cue 2 lies after two clearings, so a renderer that always
    // gave the first picture would fail on the alpha checks.
    for (int cue : {0, 2}) {
      auto png = engine_->BitmapSubtitleFrame(RequestContext(), video, 0, cue);
      ASSERT_TRUE(png.has_value()) << png.error().Message();
      testing::RgbaImage img = testing::DecodePicture(*png);
      EXPECT_EQ(img.pix_fmt, "rgba");
      ASSERT_EQ(img.width, 320);
      ASSERT_EQ(img.height, 240);
      const PgsCue& c = kCues[cue];
      // Each image covers the whole video frame, with the cue at its own place. Cue 0 at 40,30
      // with size 100x50 is opaque at its centre 90,55 and at its corners 40,30 and 139,79, and
      // transparent at 145,85, just outside.
      EXPECT_EQ(img.Alpha(c.x + c.width / 2, c.y + c.height / 2), 255) << "cue " << cue;
      EXPECT_EQ(img.Alpha(c.x, c.y), 255);
      EXPECT_EQ(img.Alpha(c.x + c.width - 1, c.y + c.height - 1), 255);
      EXPECT_EQ(img.Alpha(c.x + c.width + 5, c.y + c.height + 5), 0);
      EXPECT_EQ(img.Alpha(319, 239), 0);
    }
  }
  // The same cue was rendered in the loop above, so asking again must start no ffmpeg run and note
  // a cache hit.
  const size_t renders = Runs("ffmpeg-subtitle-frame");
  auto ctx = RequestContext();
  auto again = engine_->BitmapSubtitleFrame(ctx, files_->untimed, 0, 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Runs("ffmpeg-subtitle-frame"), renders);
  EXPECT_NE(trace::Notes(ctx).find("cache_hit=subtitle-frame"), std::string::npos);

  // Only finished pictures and indexes are left in the cache, and the cache total counts them.
  for (const auto& e : std::filesystem::directory_iterator(cache_.Join("subtitle"))) {
    const std::string ext = e.path().extension().string();
    EXPECT_TRUE(ext == ".png" || ext == ".json") << e.path();
    EXPECT_EQ(e.path().filename().string().find('-'), std::string::npos) << e.path();
  }
  // The engine's own total must agree with the size found for the cache directory, or a limit
  // based on it would drift.
  EXPECT_EQ(engine_->CacheBytes(), CacheSize(cache_.Path()));
}

TEST_F(BitmapSubtitleMediaTest, RefusedTracksAndCues) {
  struct Case {
    std::string path;
    int track;
    int cue;
    std::string error;
  };
  // The track number counts subtitle tracks, not streams: track 1 of the timed file is refused
  // although its only subtitle track is 0. Cue 3 is the first past the end, as kCues holds ids 0
  // to 2.
  const std::vector<Case> cases = {
      {files_->texts, 0, 0, "not a bitmap subtitle track"},
      {files_->timed, 1, 0, "not a bitmap subtitle track"},
      {files_->timed, -1, 0, "not a bitmap subtitle track"},
      {files_->timed, 0, 3, "subtitle cue out of range"},
      {files_->timed, 0, -1, "subtitle cue out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " track " + std::to_string(c.track) + " cue " + std::to_string(c.cue));
    auto got = engine_->BitmapSubtitleFrame(RequestContext(), c.path, c.track, c.cue);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Every refusal must come before the renderer is started.
  EXPECT_EQ(Runs("ffmpeg-subtitle-frame"), 0u);
}

// ---- with stand-in tools ----

// The prober's metadata answer for a 320x240 video with one picture subtitle track; `video`
// replaces the video stream's members.
std::string MetadataAnswer(const std::string& video = R"("width":320,"height":240)") {
  // `video` is pasted in after a comma and before the closing brace, so it must be a list of
  // members without a comma at either end. The subtitle track is stream 1 here but is asked for as
  // track 0.
  return R"({"format":{"duration":"5.0","format_name":"matroska,webm"},"streams":[)"
         R"({"index":0,"codec_type":"video","codec_name":"h264",)" +
         video + R"(},{"index":1,"codec_type":"subtitle","codec_name":"hdmv_pgs_subtitle"}]})";
}

class BitmapSubtitleStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    video_ = dir_.Join("v.mkv");
    // The content is of no importance: the scripts answer without reading the file.
    testutil::WriteText(video_, "stand-in");
  }

  // An engine whose prober answers the metadata `meta` and runs `packets` (shell) for the
  // packet pass, and whose ffmpeg runs `ffmpeg`.
  void UseTools(const std::string& meta, const std::string& packets, const std::string& ffmpeg,
                base::TimeSource* time = nullptr) {
    testutil::WriteText(dir_.Join("meta.json"), meta);
    EngineOptions opts;
    // Looks for -show_packets anywhere in the arguments; any other call gets the metadata. A
    // decoder pass would therefore be answered with metadata too, so the packets given here must
    // have durations or be 2 bytes or smaller. `packets` is inserted as shell code before ";;" and
    // must be a complete command.
    opts.ffprobe = testutil::WriteScript(
        dir_.Join("ffprobe"), "case \"$*\" in *-show_packets*) " + packets + " ;; *) cat '" +
                                  dir_.Join("meta.json") + "' ;; esac\n");
    opts.ffmpeg = testutil::WriteScript(dir_.Join("ffmpeg"), ffmpeg);
    opts.time = time;
    // The cache directory stays the same when a test calls this again, so results kept by an
    // earlier engine can be found by the next one.
    engine_ = NewEngine(cache_.Path(), log_.Info(), log_.Warn(), opts);
  }

  bool Started(const std::string& operation) const { return log_.Started(operation) > 0; }

  testutil::TempDir dir_;
  testutil::TempDir cache_;
  std::string video_;
  LogRecorder log_;
  std::unique_ptr<Engine> engine_;
};

// Its duration makes the decoder pass unnecessary, and it yields cue 0 from 1.0 to 2.0, which lets
// a request for that cue get as far as the renderer.
constexpr const char* kOnePacket =
    R"(echo '{"packets":[{"pts_time":"1.0","duration_time":"1.0","size":"300"}]}')";

TEST_F(BitmapSubtitleStandInTest, Failures) {
  struct Case {
    const char* name;
    std::string meta;
    std::string packets;
    std::string ffmpeg;
    // Chooses the call: true renders cue 0, false only asks for the index. An empty `error`
    // accepts whatever message comes, as long as the call fails.
    bool frame;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"prober fails", MetadataAnswer(), "exit 2", "exit 0", false,
       "subtitle index failed: exit status 2"},
      {"prober talks nonsense", MetadataAnswer(), "echo nonsense", "exit 0", false, ""},
      {"no picture size", MetadataAnswer(R"("width":0)"), kOnePacket, "exit 0", false,
       "video dimensions unavailable"},
      {"renderer fails", MetadataAnswer(), kOnePacket, "echo 'bad filter' >&2; exit 1", true,
       "subtitle frame failed: exit status 1 (bad filter\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseTools(c.meta, c.packets, c.ffmpeg);
    // The error is copied because the result holding it is gone at the end of the statement.
    base::Error err = c.frame ? engine_->BitmapSubtitleFrame(RequestContext(), video_, 0, 0).error()
                              : engine_->BitmapSubtitleCues(RequestContext(), video_, 0).error();
    ASSERT_FALSE(err.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(err.Message(), c.error);
    }
    // Nothing of a failure is cached, nor left behind.
    std::error_code ec;
    // With an error code the iterator does not throw when the directory was never created; it is
    // then at its end and the loop does nothing.
    for (const auto& e : std::filesystem::directory_iterator(cache_.Join("subtitle"), ec)) {
      EXPECT_EQ(e.path().extension(), ".json") << e.path() << " (only a good index is kept)";
      // Only the renderer case gets a good index before it fails, so only there may a .json file
      // remain.
      EXPECT_TRUE(c.frame) << e.path();
    }
    // All cases use the same video path and cache directory, so an index kept from one could
    // answer the next without running its script.
    ASSERT_TRUE(engine_->ClearCache().has_value());
  }
}

// The only packet has 2 bytes and gives no cue. The second round must take that empty index from
// the cache as a real answer; treating it as a miss would raise the count to 2.
TEST_F(BitmapSubtitleStandInTest, IndexWithoutCuesIsCachedToo) {
  UseTools(MetadataAnswer(),
           R"(echo '{"packets":[{"pts_time":"1.0","duration_time":"1.0","size":"2"}]}')", "exit 0");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto index = engine_->BitmapSubtitleCues(RequestContext(), video_, 0);
    ASSERT_TRUE(index.has_value()) << index.error().Message();
    EXPECT_EQ(EncodeBitmapSubtitleIndex(*index), R"({"width":320,"height":240,"cues":null})");
  }
  EXPECT_EQ(log_.Started("ffprobe-subtitle-index"), 1u);
}

TEST_F(BitmapSubtitleStandInTest, TimeOuts) {
  base::SimulatedTime time;
  // exec replaces the shell by sleep, so ending the tool's process ends the sleep itself and
  // leaves no child running.
  UseTools(MetadataAnswer(), "exec sleep 60", "exec sleep 60", &time);
  // The call blocks until its budget runs out on simulated time, which only this thread advances,
  // so it has to run on another one.
  auto index = std::async(std::launch::async,
                          [&] { return engine_->BitmapSubtitleCues(RequestContext(), video_, 0); });
  // The clock may move only after the tool has started; moved earlier, the 9 s could pass before
  // the budget began to count.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Started("ffprobe-subtitle-index"); }));
  time.Advance(std::chrono::seconds(9));
  auto got = index.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "subtitle index timed out");

  // The timed-out index was not kept, so the new prober script is really asked and supplies the
  // cue to render.
  UseTools(MetadataAnswer(), kOnePacket, "exec sleep 60", &time);
  auto [ctx, cancel] = base::Context::WithCancel(RequestContext());
  // The lambda holds its own copy of the context, which the cancel function still reaches.
  auto frame = std::async(std::launch::async,
                          [&, c = ctx] { return engine_->BitmapSubtitleFrame(c, video_, 0, 0); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return Started("ffmpeg-subtitle-frame"); }));
  cancel();  // a client that leaves ends the rendering too
  auto rendered = frame.get();
  ASSERT_FALSE(rendered.has_value());
  // The message is the same as for a spent budget, though the clock was not moved; only the
  // kCancelled code tells the two apart.
  EXPECT_EQ(rendered.error().Message(), "subtitle frame timed out");
  EXPECT_TRUE(rendered.error().Has(base::ErrorCode::kCancelled));
}

// Building an engine without tools succeeds; the lack is reported by the request itself, naming
// the prober, which an index needs first.
TEST_F(BitmapSubtitleStandInTest, WithoutTools) {
  EngineOptions opts;
  opts.ffprobe = "";
  opts.ffmpeg = "";
  engine_ = NewEngine(cache_.Path(), log_.Info(), log_.Warn(), opts);
  auto got = engine_->BitmapSubtitleCues(RequestContext(), video_, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), kFFprobeMissing);
}

}  // namespace
}  // namespace lumadora::media
