#include "pgs_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "media_test_support.h"
#include "testutil/testutil.h"

namespace lumadora::media::testing {
namespace {

// ffprobe's JSON answer about subtitle track 0 of `file`, or null after failing the test.
nlohmann::json ProbeSubtitles(const std::string& file, const std::vector<std::string>& what) {
  base::Command cmd;
  cmd.path = "ffprobe";
  cmd.args = {"-v", "error", "-select_streams", "s:0"};
  cmd.args.insert(cmd.args.end(), what.begin(), what.end());
  cmd.args.insert(cmd.args.end(), {"-of", "json", file});
  auto res = base::RunProcess(base::Context::Background(), cmd);
  if (!res.error.ok()) {
    ADD_FAILURE() << res.error.Message() << ": " << res.err;
    return nullptr;
  }
  auto doc = nlohmann::json::parse(res.out, nullptr, false);
  if (doc.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << res.out;
    return nullptr;
  }
  return doc;
}

double Time(const nlohmann::json& entry, const char* key) {
  return std::stod(entry.at(key).get<std::string>());
}

// One display set as it should come out of a file: a picture (a cue) or a clearing set.
struct Expected {
  double at;
  const PgsCue* cue;
};

std::vector<Expected> ExpectedSets(const std::vector<PgsCue>& cues) {
  std::vector<Expected> sets;
  for (size_t i = 0; i < cues.size(); ++i) {
    sets.push_back({cues[i].start, &cues[i]});
    if (i + 1 == cues.size() || cues[i + 1].start != cues[i].end) {
      sets.push_back({cues[i].end, nullptr});
    }
  }
  return sets;
}

// Checks the packets and decoded subtitles of `file` against `cues`.
void CheckTrack(const std::string& file, const std::vector<PgsCue>& cues, PgsDurations durations) {
  const auto sets = ExpectedSets(cues);
  const auto streams = ProbeSubtitles(file, {"-show_entries", "stream=codec_name"});
  ASSERT_TRUE(streams.contains("streams")) << streams.dump();
  ASSERT_EQ(streams["streams"].size(), 1u) << streams.dump();
  EXPECT_EQ(streams["streams"][0].value("codec_name", ""), "hdmv_pgs_subtitle");

  const auto packets = ProbeSubtitles(
      file, {"-show_packets", "-show_entries", "packet=pts_time,duration_time,size"});
  ASSERT_TRUE(packets.contains("packets")) << packets.dump();
  // One packet per display set: every segment of a set travels together.
  ASSERT_EQ(packets["packets"].size(), sets.size()) << packets.dump(2);
  int smallest_picture = 1 << 30;
  int largest_clearing = 0;
  for (size_t k = 0; k < sets.size(); ++k) {
    SCOPED_TRACE("packet " + std::to_string(k));
    const auto& p = packets["packets"][k];
    EXPECT_NEAR(Time(p, "pts_time"), sets[k].at, 1e-6);
    // ffprobe writes sizes as strings.
    const int size = std::stoi(p.value("size", "0"));
    if (sets[k].cue != nullptr && durations == PgsDurations::kPictures) {
      ASSERT_TRUE(p.contains("duration_time")) << p.dump();
      EXPECT_NEAR(Time(p, "duration_time"), sets[k].cue->end - sets[k].cue->start, 1e-6);
    } else {
      EXPECT_FALSE(p.contains("duration_time")) << p.dump();
    }
    if (sets[k].cue != nullptr) {
      smallest_picture = std::min(smallest_picture, size);
    } else {
      largest_clearing = std::max(largest_clearing, size);
    }
  }
  if (largest_clearing > 0) {
    EXPECT_LT(largest_clearing, smallest_picture) << packets.dump(2);
  }

  // A picture decodes to one rectangle; a clearing set to none.
  const auto frames =
      ProbeSubtitles(file, {"-show_frames", "-show_entries", "subtitle=pts_time,num_rects"});
  ASSERT_TRUE(frames.contains("frames")) << frames.dump();
  ASSERT_EQ(frames["frames"].size(), sets.size()) << frames.dump(2);
  for (size_t k = 0; k < sets.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    const auto& f = frames["frames"][k];
    EXPECT_NEAR(Time(f, "pts_time"), sets[k].at, 1e-6);
    EXPECT_EQ(f.value("num_rects", -1), sets[k].cue != nullptr ? 1 : 0);
  }
}

// Renders the subtitles of `file` 0.1 s after `at` and checks that exactly the pixels of `shown`
// (none when null) are opaque white and every other pixel is fully transparent.
void CheckRendered(const std::string& file, const std::string& png, int width, int height,
                   double at, const PgsCue* shown) {
  ASSERT_NO_FATAL_FAILURE(RenderSubtitleFrame(file, width, height, at, png));
  const RgbaImage img = DecodePicture(png);
  ASSERT_EQ(img.pix_fmt, "rgba");
  ASSERT_EQ(img.width, width);
  ASSERT_EQ(img.height, height);
  int wrong = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool inside = shown != nullptr && x >= shown->x && x < shown->x + shown->width &&
                          y >= shown->y && y < shown->y + shown->height;
      const std::string_view want =
          inside ? std::string_view("\xff\xff\xff\xff", 4) : std::string_view("\0\0\0\0", 4);
      if (img.At(x, y) != want && ++wrong <= 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") alpha " << int{img.Alpha(x, y)}
                      << (inside ? " inside" : " outside") << " the cue";
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Cues wide enough for each of the run codes: a long run, a short run, and pixels coded one
// by one.
const std::vector<PgsCue> kCues = {
    {0.5, 1.5, 40, 30, 100, 50},
    {2.0, 3.0, 200, 150, 40, 60},
    {3.5, 4.25, 300, 10, 2, 40},
};

class PgsWriterTest : public ::testing::Test {
 protected:
  struct Files {
    testutil::TempDir dir;
    std::string plain;
    std::string timed;
  };

  static void SetUpTestSuite() {
    files_ = std::make_unique<Files>();
    files_->plain = files_->dir.Join("plain.mkv");
    files_->timed = files_->dir.Join("timed.mkv");
    const PgsMovie movie{kWidth, kHeight, 5, kCues};
    MakePgsMatroska(files_->plain, movie, PgsDurations::kNone);
    MakePgsMatroska(files_->timed, movie, PgsDurations::kPictures);
  }
  static void TearDownTestSuite() { files_.reset(); }

  static std::unique_ptr<Files> files_;
};

std::unique_ptr<PgsWriterTest::Files> PgsWriterTest::files_;

TEST_F(PgsWriterTest, PacketsAndDecodedSubtitles) {
  struct Case {
    const char* name;
    const std::string& file;
    PgsDurations durations;
  };
  const Case cases[] = {{"without durations", files_->plain, PgsDurations::kNone},
                        {"with picture durations", files_->timed, PgsDurations::kPictures}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckTrack(c.file, kCues, c.durations);
  }
}

TEST_F(PgsWriterTest, RendersEachCueAndClearsBetween) {
  for (const std::string* file : {&files_->plain, &files_->timed}) {
    SCOPED_TRACE(*file);
    for (size_t i = 0; i < kCues.size(); ++i) {
      SCOPED_TRACE("cue " + std::to_string(i));
      CheckRendered(*file, files_->dir.Join("cue.png"), kWidth, kHeight, kCues[i].start, &kCues[i]);
    }
    // Between the end of the first cue and the start of the second nothing shows.
    SCOPED_TRACE("gap");
    CheckRendered(*file, files_->dir.Join("gap.png"), kWidth, kHeight, 1.7, nullptr);
  }
}

TEST(PgsWriterBackToBackTest, NextPictureReplacesWithoutClearing) {
  testutil::TempDir dir;
  const std::vector<PgsCue> cues = {{0.5, 1.5, 10, 10, 50, 20}, {1.5, 2.5, 100, 100, 70, 30}};
  const std::string file = dir.Join("back-to-back.mkv");
  ASSERT_NO_FATAL_FAILURE(
      MakePgsMatroska(file, {kWidth, kHeight, 3, cues}, PgsDurations::kPictures));
  CheckTrack(file, cues, PgsDurations::kPictures);
  CheckRendered(file, dir.Join("second.png"), kWidth, kHeight, 1.5, &cues[1]);
}

}  // namespace
}  // namespace lumadora::media::testing
