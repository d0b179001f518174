#include "media/worker_ops.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "media/engine_internal.h"
#include "media/meta.h"
#include "media_corpus.h"
#include "media_test_support.h"

namespace lumadora::media {
namespace {

using testing::MediaCorpus;

// What one run of ffprobe or ffmpeg left.
struct ToolRun {
  bool ok = false;
  std::string out;
  std::string err;
};

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = program;
  cmd.args = args;
  auto res = base::RunProcess(base::Context::Background(), cmd);
  return {res.error.ok(), std::move(res.out), std::move(res.err)};
}

// Error output with the addresses of the libraries' log contexts taken out, which differ from
// one process to the next, and without the final line break.
std::string Normalized(std::string text) {
  static const RE2 kAddress(R"(@ 0x[0-9a-f]+\])");
  RE2::GlobalReplace(&text, kAddress, "@ ADDR]");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string Name(const std::string& path) { return base::BaseName(path); }

// The prober's packet list for `interval`, parsed as the engine parses it (times it leaves out
// read as empty); nothing when it exits with an error, whose text is then in `err`.
std::optional<std::vector<VideoPacket>> FFprobePackets(const std::string& path,
                                                       const std::string& interval,
                                                       std::string* err) {
  ToolRun run =
      RunTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-read_intervals", interval,
                          "-show_packets", "-show_entries", "packet=pts_time,dts_time,flags", "-of",
                          "json", ToolInputPath(path)});
  *err = run.err;
  if (!run.ok) {
    return std::nullopt;
  }
  std::vector<VideoPacket> out;
  const auto doc = nlohmann::json::parse(run.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << run.out;
  for (const auto& p : doc.value("packets", nlohmann::json::array())) {
    out.push_back({p.value("pts_time", ""), p.value("dts_time", ""), p.value("flags", "")});
  }
  return out;
}

std::string Describe(const std::vector<VideoPacket>& packets) {
  std::string s;
  for (const auto& p : packets) {
    s += "[" + p.pts_time + " " + p.dts_time + " " + p.flags + "] ";
  }
  return s;
}

// How many of this process's descriptors are open on `path`, and on a removed file that had
// that name.
std::pair<int, int> OpenDescriptors(const std::string& path) {
  int open = 0, removed = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    open += target == path ? 1 : 0;
    removed += target == path + " (deleted)" ? 1 : 0;
  }
  return {open, removed};
}

// Two pictures of the same size: the mean absolute difference of their RGB values, 0 to 255.
double MeanDifference(const testing::RgbaImage& a, const testing::RgbaImage& b) {
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    if (i % 4 != 3) {
      sum += std::abs(static_cast<unsigned char>(a.pixels[i]) -
                      static_cast<unsigned char>(b.pixels[i]));
    }
  }
  return sum / (static_cast<double>(a.pixels.size()) * 3 / 4);
}

// Our JPEG and ffmpeg's show the same frame when their decoded pixels differ by less than this
// on average. Both come from the same library code run the same way, so they agree to the
// rounding of the JPEG step at most (on this corpus they are the same bytes, a difference of
// 0); the corpus's test picture moves, so the frame one step (0.04 s) later already differs
// by about 5 and the next keyframe's by about 18 (see ThumbnailComparisonTellsFramesApart).
constexpr double kSameFrame = 2.0;

class WorkerOpsTest : public ::testing::Test {
 protected:
  // Made by the first test rather than for the suite: a failure while making the suite's
  // fixture would only mark its tests skipped, and this one must fail them.
  void SetUp() override {
    base::Error err = LoadAVLibraries();
    ASSERT_TRUE(err.ok()) << err.Message();
    if (!corpus_) {
      corpus_ = testing::MakeMediaCorpus();
      ASSERT_FALSE(HasFailure()) << "the corpus could not be made";
    }
  }
  static void TearDownTestSuite() { corpus_.reset(); }

  // The ffmpeg thumbnail command for `job`, writing `out`.
  static std::vector<std::string> ThumbCommand(const ThumbJob& job, const std::string& out) {
    std::vector<std::string> args = {"-v", "error"};
    if (job.video) {
      if (job.keyframes_only) {
        args.insert(args.end(), {"-skip_frame", "nokey"});
      }
      args.insert(args.end(), {"-ss", job.position});
    }
    args.insert(args.end(),
                {"-i", ToolInputPath(job.path), "-map", "0:V:0", "-an", "-sn", "-dn", "-frames:v",
                 "1", "-vf", base::Format("scale='min(%d,iw)':-2", job.width), "-pix_fmt",
                 "yuvj420p", "-q:v", "4", "-y", out});
    return args;
  }

  static std::unique_ptr<MediaCorpus> corpus_;
};

std::unique_ptr<MediaCorpus> WorkerOpsTest::corpus_;

TEST_F(WorkerOpsTest, ProbeAnswerMatchesFFprobe) {
  for (const std::string& path : corpus_->All()) {
    SCOPED_TRACE(Name(path));
    ToolRun want = RunTool("ffprobe", {"-v", "quiet", "-print_format", "json", "-show_format",
                                       "-show_streams", ToolInputPath(path)});
    auto got = ProbeAnswer(path);
    if (!want.ok) {
      EXPECT_FALSE(got.has_value()) << *got;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto want_meta = DecodeProbeAnswer(want.out);
    auto got_meta = DecodeProbeAnswer(*got);
    ASSERT_TRUE(want_meta.has_value()) << want_meta.error().Message();
    ASSERT_TRUE(got_meta.has_value()) << got_meta.error().Message() << "\n" << *got;
    EXPECT_TRUE(*got_meta == *want_meta)
        << "got  " << EncodeMeta(*got_meta) << "\nwant " << EncodeMeta(*want_meta);
  }
}

// The corpus holds what the comparison above must tell apart; were a file to lose its tracks
// or tags, the table would pass while checking nothing.
TEST_F(WorkerOpsTest, ProbeAnswerCarriesTheCorpusTags) {
  auto meta = DecodeProbeAnswer(ProbeAnswer(corpus_->mkv).value_or(""));
  ASSERT_TRUE(meta.has_value());
  ASSERT_EQ(meta->audio_tracks.size(), 2u);
  ASSERT_EQ(meta->subtitle_tracks.size(), 2u);
  EXPECT_EQ(meta->audio_tracks[1].title, "Commentaire");
  EXPECT_TRUE(meta->audio_tracks[1].is_default);
  EXPECT_FALSE(meta->audio_tracks[0].is_default);
  EXPECT_EQ(meta->subtitle_tracks[1].language, "spa");

  auto bad = DecodeProbeAnswer(ProbeAnswer(corpus_->bad_tags_mkv).value_or(""));
  ASSERT_TRUE(bad.has_value());
  ASSERT_EQ(bad->audio_tracks.size(), 1u);
  // Each invalid sequence becomes U+FFFD, as the prober writes it.
  EXPECT_EQ(bad->audio_tracks[0].title,
            "ab\xEF\xBF\xBD"
            "cd\xEF\xBF\xBD");
  EXPECT_EQ(bad->audio_tracks[0].language, "e\xEF\xBF\xBDng");

  auto m2ts = DecodeProbeAnswer(ProbeAnswer(corpus_->m2ts).value_or(""));
  ASSERT_TRUE(m2ts.has_value());
  EXPECT_NEAR(m2ts->start_sec, 11.4, 0.01);
}

// The positions of the keyframe lookup, asked one after another of the same file: a file in a
// container that seeks by an index stays open from one lookup to the next, any other is opened
// anew each time.
TEST_F(WorkerOpsTest, VideoPacketsMatchFFprobe) {
  struct Case {
    std::string path;
    bool kept;
  };
  const MediaCorpus& c = *corpus_;
  const std::vector<Case> cases = {
      {c.mp4, true},        {c.mov, true},         {c.mkv, true},          {c.webm, true},
      {c.ts, false},        {c.m2ts, false},       {c.avi, true},          {c.mpg, false},
      {c.rotated, true},    {c.audio_mp4, false},  {c.cover_mp3, false},   {c.jpeg, false},
      {c.empty_mkv, false}, {c.random_mp4, false}, {c.truncated_mkv, true}};
  const std::vector<double> positions = {0.5, 1.0, 2.0, 3.3, 5.999, 99};
  for (const Case& f : cases) {
    SCOPED_TRACE(Name(f.path));
    auto meta = DecodeProbeAnswer(ProbeAnswer(f.path).value_or("{}"));
    const double start = meta ? meta->start_sec : 0;
    for (double pos : positions) {
      const double t = pos + start;
      for (const std::string& interval :
           {base::Format("%.6f%%+#1", t),
            base::Format("%.6f%%%.6f", std::max(0.0, t - 30), t + 0.3)}) {
        SCOPED_TRACE(interval);
        std::string want_err;
        auto want = FFprobePackets(f.path, interval, &want_err);
        auto got = VideoPacketsOf(f.path, interval);
        if (!want) {
          ASSERT_FALSE(got.has_value()) << Describe(*got);
          EXPECT_EQ(Normalized(got.error().Message()), Normalized(want_err));
          continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, *want) << "got  " << Describe(*got) << "\nwant " << Describe(*want);
      }
    }
    EXPECT_EQ(OpenDescriptors(f.path), std::make_pair(f.kept ? 1 : 0, 0));
  }
}

// A file replaced between two lookups is read anew, not answered from the old one.
TEST_F(WorkerOpsTest, VideoPacketsFollowARewrittenFile) {
  testutil::TempDir dir;
  const std::string path = dir.Join("changing.mp4");
  const std::string interval = "3.300000%+#1";
  std::filesystem::copy_file(corpus_->mp4, path);
  // The two files' keyframes before 3.3 s differ: 3 s in the one, 2 s in the other.
  int64_t mtime = 1700000000;
  for (const std::string& source : {corpus_->mov, corpus_->mp4}) {
    SCOPED_TRACE(Name(source));
    std::string err;
    auto before = VideoPacketsOf(path, interval);
    ASSERT_TRUE(before.has_value()) << before.error().Message();
    EXPECT_EQ(*before, FFprobePackets(path, interval, &err).value_or(std::vector<VideoPacket>{}));

    const std::string next = dir.Join("next.mp4");
    std::filesystem::copy_file(source, next, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
    testing::SetModTime(path, ++mtime);
    auto after = VideoPacketsOf(path, interval);
    ASSERT_TRUE(after.has_value()) << after.error().Message();
    auto want = FFprobePackets(path, interval, &err);
    ASSERT_TRUE(want.has_value()) << err;
    EXPECT_EQ(*after, *want) << "got  " << Describe(*after) << "\nwant " << Describe(*want);
    EXPECT_NE(*after, *before) << "the corpus files must differ for this to show anything";
    // The old version is let go of, the new one kept.
    EXPECT_EQ(OpenDescriptors(path), std::make_pair(1, 0));
  }
}

// Interval texts beyond the two the keyframe lookup writes: read as the prober reads them,
// down to what it takes in spite of an error it reports.
TEST_F(WorkerOpsTest, VideoPacketsReadIntervalsAsFFprobe) {
  const std::vector<std::string> intervals = {
      "", "abc%+#1", "1.0%xyz", "1.0%+#x", "%+#1", "+1%+#1", "1.0%+#1,3.0%+#1", "4.0%+0.5", "2.5"};
  for (const std::string& interval : intervals) {
    SCOPED_TRACE("'" + interval + "'");
    std::string want_err;
    auto want = FFprobePackets(corpus_->mp4, interval, &want_err);
    auto got = VideoPacketsOf(corpus_->mp4, interval);
    ASSERT_EQ(got.has_value(), want.has_value()) << want_err;
    if (want) {
      EXPECT_EQ(*got, *want) << "got  " << Describe(*got) << "\nwant " << Describe(*want);
    }
  }
}

// What the ffmpeg thumbnail command does for a row: writes a picture, writes none (no frame at
// or after the position), or exits with an error.
enum class Outcome { kPicture, kNothing, kFailure };

struct ThumbCase {
  std::string name;
  ThumbJob job;
  Outcome want = Outcome::kPicture;
};

std::vector<ThumbCase> ThumbCases(const MediaCorpus& c) {
  std::vector<ThumbCase> cases;
  for (const std::string& path : c.Videos()) {
    for (const char* pos : {"1.00", "3.30"}) {
      for (bool keyframes : {true, false}) {
        // These 4 s H.264 files have their last keyframe at 3 s.
        const bool none =
            keyframes && std::string(pos) == "3.30" && (path == c.mkv || path == c.rotated);
        cases.push_back({Name(path) + " at " + pos + (keyframes ? " keyframes" : ""),
                         {path, true, pos, 160, keyframes},
                         none ? Outcome::kNothing : Outcome::kPicture});
      }
    }
  }
  cases.push_back({"rotated, narrower than the turned picture", {c.rotated, true, "2.00", 100}});
  cases.push_back({"wider than the video", {c.mp4, true, "5.00", 480}});
  cases.push_back({"past the last keyframe", {c.mp4, true, "9.50", 160, true}, Outcome::kNothing});
  cases.push_back({"past the end", {c.mp4, true, "20.00", 160}, Outcome::kNothing});
  cases.push_back({"jpeg", {c.jpeg, false, "", 160}});
  cases.push_back({"jpeg, wider", {c.jpeg, false, "", 480}});
  cases.push_back({"png with odd sizes", {c.png, false, "", 160}});
  cases.push_back({"audio only", {c.audio_mp4, true, "1.00", 160}, Outcome::kFailure});
  cases.push_back(
      {"cover picture only", {c.cover_mp3, true, "1.00", 160, true}, Outcome::kFailure});
  cases.push_back({"empty", {c.empty_mkv, true, "1.00", 160}, Outcome::kFailure});
  cases.push_back({"random bytes", {c.random_mp4, true, "1.00", 160}, Outcome::kFailure});
  cases.push_back({"truncated", {c.truncated_mkv, true, "0.50", 160}});
  cases.push_back({"truncated, keyframes", {c.truncated_mkv, true, "0.50", 160, true}});
  return cases;
}

TEST_F(WorkerOpsTest, ThumbnailsMatchFFmpeg) {
  testutil::TempDir dir;
  for (const ThumbCase& c : ThumbCases(*corpus_)) {
    SCOPED_TRACE(c.name);
    const std::string theirs = dir.Join("theirs.jpg"), ours = dir.Join("ours.jpg");
    std::filesystem::remove(theirs);
    ToolRun run = RunTool("ffmpeg", ThumbCommand(c.job, theirs));
    std::error_code ec;
    const bool wrote = run.ok && std::filesystem::file_size(theirs, ec) > 0 && !ec;
    const Outcome theirs_outcome =
        !run.ok ? Outcome::kFailure : (wrote ? Outcome::kPicture : Outcome::kNothing);
    ASSERT_EQ(theirs_outcome, c.want) << "the corpus does not give this row's case: " << run.err;
    auto got = ThumbJPEG(c.job);
    if (c.want == Outcome::kFailure) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(Normalized(got.error().Message()), Normalized(run.err));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    if (c.want == Outcome::kNothing) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    if (**got == testutil::ReadText(theirs)) {
      continue;  // the same file, so the same picture
    }
    testutil::WriteText(ours, **got);
    const testing::RgbaImage want = testing::DecodePicture(theirs);
    const testing::RgbaImage have = testing::DecodePicture(ours);
    ASSERT_EQ(std::make_pair(have.width, have.height), std::make_pair(want.width, want.height));
    EXPECT_LT(MeanDifference(have, want), kSameFrame);
  }
}

// The threshold above tells neighbouring frames apart, so a choice one frame or one keyframe
// off fails the comparison.
TEST_F(WorkerOpsTest, ThumbnailComparisonTellsFramesApart) {
  struct Case {
    std::string name;
    ThumbJob ours;
    std::string their_position;
  };
  const std::vector<Case> cases = {
      {"one frame later", {corpus_->mp4, true, "1.00", 160, false}, "1.04"},
      {"one keyframe later", {corpus_->mp4, true, "1.00", 160, true}, "3.00"},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThumbJob theirs_job = c.ours;
    theirs_job.position = c.their_position;
    const std::string theirs = dir.Join("theirs.jpg"), ours = dir.Join("ours.jpg");
    ToolRun run = RunTool("ffmpeg", ThumbCommand(theirs_job, theirs));
    ASSERT_TRUE(run.ok) << run.err;
    auto got = ThumbJPEG(c.ours);
    ASSERT_TRUE(got.has_value() && got->has_value());
    testutil::WriteText(ours, **got);
    const testing::RgbaImage want = testing::DecodePicture(theirs);
    const testing::RgbaImage have = testing::DecodePicture(ours);
    ASSERT_EQ(std::make_pair(have.width, have.height), std::make_pair(want.width, want.height));
    EXPECT_GT(MeanDifference(have, want), kSameFrame);
  }
}

}  // namespace
}  // namespace lumadora::media
