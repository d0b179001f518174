#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/files.h"
#include "media/engine.h"
#include "media/engine_internal.h"
#include "media_test_support.h"
#include "trace/trace.h"

namespace lumadora::media {
namespace {

using testing::LogRecorder;
using testing::RequestContext;

TEST(SeekMediaTest, FindsTheKeyframeAtOrBeforeThePosition) {
  // A file with a keyframe every 2 s.
  testutil::TempDir dir;
  std::string file = dir.Join("gop2.mp4");
  testing::MakeMedia({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=6", "-c:v",
                      "libx264", "-preset", "ultrafast", "-g", "50", "-keyint_min", "50",
                      "-sc_threshold", "0", "-bf", "0", file});
  LogRecorder log;
  auto engine = NewEngine(dir.Join("cache"), log.Info(), log.Warn());
  struct Case {
    double position;
    double want_base;
  };
  const Case cases[] = {{0, 0}, {-3, 0}, {1.9, 0}, {2, 2}, {3, 2}, {4.1, 4}, {5.9, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    size_t runs_before = log.InfosStartingWith("media process finished").size();
    auto got = engine->SeekBase(RequestContext(), file, c.position, 0);
    size_t runs = log.InfosStartingWith("media process finished").size() - runs_before;
    // Positions of 0 or less need no lookup; others one or two runs.
    if (c.position <= 0) {
      EXPECT_EQ(runs, 0u);
    } else {
      EXPECT_GE(runs, 1u);
      EXPECT_LE(runs, 2u);
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_NEAR(got->base_sec, c.want_base, 1e-6);
    EXPECT_NEAR(got->pts_sec, c.want_base, 1e-6);
    EXPECT_LE(got->dts_sec, got->pts_sec);
  }
  auto finished = log.InfosStartingWith("media process finished");
  for (const auto& line : finished) {
    EXPECT_NE(line.find("operation=ffprobe-keyframe"), std::string::npos) << line;
    EXPECT_NE(line.find("result=success"), std::string::npos) << line;
  }
}

// A prober that answers the first try (one packet from the target on) with `first` and the
// second try (a window of packets) with `window`, recording each run's read interval.
class SeekFakeTest : public ::testing::Test {
 protected:
  std::unique_ptr<Engine> MakeEngine(const std::string& ffprobe,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    EngineOptions opts;
    opts.ffmpeg = "";
    opts.ffprobe = ffprobe;
    opts.seek_timeout = timeout;
    opts.time = &time_;
    return NewEngine(dir_.Join("cache"), log_.Info(), log_.Warn(), opts);
  }
  std::string Prober(const std::string& first, const std::string& window) {
    testutil::WriteText(dir_.Join("first.json"), first);
    testutil::WriteText(dir_.Join("window.json"), window);
    ::unlink(intervals_.c_str());
    return testutil::WriteScript(dir_.Join("ffprobe" + std::to_string(++scripts_)),
                                 "printf '%s\\n' \"$@\" > '" + dir_.Join("args") + "'\n" +
                                     "printf '%s\\n' \"$6\" >> '" + intervals_ + "'\n" +
                                     "case \"$6\" in\n"
                                     "  *+#1) cat '" +
                                     dir_.Join("first.json") +
                                     "' ;;\n"
                                     "  *) cat '" +
                                     dir_.Join("window.json") +
                                     "' ;;\n"
                                     "esac\n");
  }
  std::string Prober(const std::string& body) {
    return testutil::WriteScript(dir_.Join("ffprobe" + std::to_string(++scripts_)), body);
  }
  std::string Media() {
    std::string p = dir_.Join("film.mkv");
    if (!base::Exists(p)) {
      testutil::WriteText(p, "x");
    }
    return p;
  }
  std::string Intervals() const {
    return base::Exists(intervals_) ? testutil::ReadText(intervals_) : "";
  }

  testutil::TempDir dir_;
  std::string intervals_ = dir_.Join("intervals");
  LogRecorder log_;
  int scripts_ = 0;
  // Lookups run out of time only when a test moves this time past their budget.
  base::SimulatedTime time_;
};

std::string Packets(const std::string& list) { return R"({"packets":[)" + list + "]}"; }
std::string Packet(const std::string& pts, const std::string& dts, const std::string& flags) {
  return R"({"pts_time":")" + pts + R"(","dts_time":")" + dts + R"(","flags":")" + flags + R"("})";
}

TEST_F(SeekFakeTest, ChoosesTheKeyframe) {
  struct Case {
    const char* name;
    double position, start;
    std::string first, window;
    std::string want_intervals;
    SeekPoint want;
  };
  const std::vector<Case> cases = {
      {"first packet is a keyframe",
       10.1,
       0,
       Packets(Packet("10.000000", "9.960000", "K_")),
       "",
       "10.100000%+#1\n",
       {10, 10, 9.96}},
      {"keyframe exactly 0.25 s late is accepted",
       10,
       0,
       Packets(Packet("10.250000", "10.300000", "K_")),
       "",
       "10.000000%+#1\n",
       {10, 10.25, 10.25}},
      {"second try takes the last keyframe up to 0.25 s late",
       10,
       0,
       Packets(Packet("10.040000", "10.040000", "__")),
       Packets(Packet("4.000000", "4.000000", "K_") + "," + Packet("5.000000", "5.0", "__") + "," +
               Packet("10.200000", "10.120000", "K_") + "," +
               Packet("10.280000", "10.280000", "K_")),
       "10.000000%+#1\n0.000000%10.300000\n",
       {10, 10.2, 10.12}},
      {"start time shifts the target; unknown decode time is the presentation time",
       40,
       1.4,
       Packets(""),
       Packets(Packet("35.400000", "N/A", "K_") + "," + Packet("N/A", "N/A", "K_") + "," +
               Packet("41.000000", "40.9", "__")),
       "41.400000%+#1\n11.400000%41.700000\n",
       {34, 35.4, 35.4}},
      {"keyframe before the start time clamps to 0",
       0.5,
       10,
       Packets(Packet("9.800000", "9.800000", "K_")),
       "",
       "10.500000%+#1\n",
       {0, 9.8, 9.8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = MakeEngine(Prober(c.first, c.window));
    base::Context ctx = RequestContext();
    auto got = engine->SeekBase(ctx, Media(), c.position, c.start);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_NEAR(got->base_sec, c.want.base_sec, 1e-9);
    EXPECT_NEAR(got->pts_sec, c.want.pts_sec, 1e-9);
    EXPECT_NEAR(got->dts_sec, c.want.dts_sec, 1e-9);
    EXPECT_EQ(Intervals(), c.want_intervals);
    EXPECT_NE(trace::Notes(ctx).find("ffprobe-keyframe=pid:"), std::string::npos);
  }
  EXPECT_EQ(testutil::ReadText(dir_.Join("args")),
            "-v\nerror\n-select_streams\nv:0\n-read_intervals\n10.500000%+#1\n"
            "-show_packets\n-show_entries\npacket=pts_time,dts_time,flags\n-of\njson\n" +
                Media() + "\n");
}

// A lookup that succeeded is answered from memory for the same version of the file, position
// and start time; anything else asks the prober again.
TEST_F(SeekFakeTest, RemembersALookupForTheSameFileVersion) {
  auto engine = MakeEngine(Prober(Packets(Packet("10.000000", "9.960000", "K_")), ""));
  auto lookup = [&](double position, double start) {
    base::Context ctx = RequestContext();
    auto got = engine->SeekBase(ctx, Media(), position, start);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return trace::Notes(ctx);
  };
  EXPECT_EQ(lookup(10.1, 0).find("cache_hit"), std::string::npos);
  const std::string again = lookup(10.1, 0);
  EXPECT_NE(again.find("cache_hit=keyframe"), std::string::npos) << again;
  EXPECT_EQ(again.find("ffprobe-keyframe"), std::string::npos) << again;
  EXPECT_EQ(Intervals(), "10.100000%+#1\n");
  (void)lookup(10.2, 0);
  (void)lookup(10.1, 1);
  EXPECT_EQ(Intervals(), "10.100000%+#1\n10.200000%+#1\n11.100000%+#1\n");
  // A new version of the file is looked up afresh, and so is everything after a cache clear.
  testutil::WriteText(Media(), "a new version");
  EXPECT_EQ(lookup(10.1, 0).find("cache_hit"), std::string::npos);
  ASSERT_TRUE(engine->ClearCache().has_value());
  EXPECT_EQ(lookup(10.1, 0).find("cache_hit"), std::string::npos);

  // A failed lookup is not remembered.
  auto failing = MakeEngine(Prober("exit 1"));
  base::Context ctx = RequestContext();
  EXPECT_FALSE(failing->SeekBase(ctx, Media(), 20, 0).has_value());
  EXPECT_FALSE(failing->SeekBase(ctx, Media(), 20, 0).has_value());
  EXPECT_EQ(log_.Started("ffprobe-keyframe"), 7U);
}

TEST_F(SeekFakeTest, Failures) {
  struct Case {
    const char* name;
    double position;
    std::string first, window;
    std::string want_error;
  };
  const std::string late = Packets(Packet("10.260000", "10.260000", "K_"));
  const std::vector<Case> cases = {
      {"keyframe more than 0.25 s late", 10, late, "",
       "keyframe lookup landed after the requested time"},
      {"no keyframe in the window", 10, Packets(Packet("10.0", "10.0", "__")),
       Packets(Packet("9.0", "9.0", "__") + "," + Packet("10.28", "10.28", "K_")),
       "keyframe lookup found no keyframe within 30s before the requested time"},
      {"no packets at all", 10, Packets(""), Packets(""),
       "keyframe lookup found no keyframe within 30s before the requested time"},
      {"missing packets list", 10, "{}", "{}",
       "keyframe lookup found no keyframe within 30s before the requested time"},
      {"keyframe time unknown", 10, Packets(Packet("N/A", "N/A", "K_")), "",
       "keyframe lookup returned an invalid timestamp"},
      {"keyframe time infinite", 10, Packets(Packet("inf", "N/A", "K_")), "",
       "keyframe lookup returned an invalid timestamp"},
      {"answer not JSON", 10, "no json here", "", "keyframe lookup returned no video packet"},
      {"packets of the wrong shape", 10, R"({"packets":[{"pts_time":10}]})", "",
       "keyframe lookup returned no video packet"},
      {"second answer not JSON", 10, Packets(""), "{", "keyframe lookup returned no video packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = MakeEngine(Prober(c.first, c.window));
    auto got = engine->SeekBase(RequestContext(), Media(), c.position, 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want_error);
  }

  struct ToolCase {
    const char* name;
    std::string ffprobe;  // a script body, or empty for no prober
    std::string want_error;
    std::string want_result;
  };
  const std::vector<ToolCase> tool_cases = {
      {"prober missing", "", "ffprobe not found; install ffmpeg", ""},
      {"prober exits 1", "exit 1", "keyframe lookup failed: exit status 1", "failed"},
      {"prober hangs past the budget", "exec sleep 30", "keyframe lookup timed out", "cancelled"},
  };
  for (const auto& c : tool_cases) {
    SCOPED_TRACE(c.name);
    size_t before = log_.InfosStartingWith("media process finished").size();
    auto engine =
        MakeEngine(c.ffprobe.empty() ? "" : Prober(c.ffprobe), std::chrono::milliseconds(300));
    const size_t started = log_.InfosStartingWith("media process started").size();
    auto lookup = std::async(std::launch::async,
                             [&] { return engine->SeekBase(RequestContext(), Media(), 10, 0); });
    if (c.want_result == "cancelled") {
      ASSERT_TRUE(testutil::WaitUntil(
          [&] { return log_.InfosStartingWith("media process started").size() > started; }));
      time_.Advance(std::chrono::milliseconds(300));
    }
    auto got = lookup.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want_error);
    auto finished = log_.InfosStartingWith("media process finished");
    if (c.want_result.empty()) {
      EXPECT_EQ(finished.size(), before);
    } else {
      ASSERT_EQ(finished.size(), before + 1);
      EXPECT_NE(finished.back().find("result=" + c.want_result), std::string::npos);
    }
  }
  // Position 0 needs no prober at all.
  auto none = MakeEngine("");
  auto zero = none->SeekBase(RequestContext(), Media(), 0, 3);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->base_sec, 0);
  EXPECT_EQ(zero->pts_sec, 0);
  EXPECT_EQ(zero->dts_sec, 0);
}

TEST_F(SeekFakeTest, OwnQueueOfTwoBoundsTheWait) {
  auto engine = MakeEngine(Prober("exec sleep 30"), std::chrono::seconds(10));
  // Thumbnail work filling the main queue does not hold keyframe lookups up.
  std::vector<SlotLease> held;
  for (int i = 0; i < engine->Capacity(); ++i) {
    held.push_back(std::move(*Core(*engine).Acquire(RequestContext(), "thumbnail")));
  }
  auto [hangCtx, hangCancel] = base::Context::WithCancel(RequestContext());
  std::vector<std::thread> hung;
  for (int i = 0; i < 2; ++i) {
    hung.emplace_back([&, ctx = hangCtx] { (void)engine->SeekBase(ctx, Media(), 10, 0); });
  }
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return log_.InfosStartingWith("media process started").size() == 2; }));

  // A third lookup waits for a slot until its request gives up, and runs nothing.
  auto [ctx, cancel] =
      base::Context::WithTimeout(RequestContext(), std::chrono::milliseconds(200), time_);
  auto lookup =
      std::async(std::launch::async, [&, c = ctx] { return engine->SeekBase(c, Media(), 10, 0); });
  time_.Advance(std::chrono::milliseconds(200));
  auto got = lookup.get();
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "keyframe lookup timed out");
  EXPECT_EQ(log_.InfosStartingWith("media process started").size(), 2u);

  hangCancel();
  for (auto& t : hung) {
    t.join();
  }
  // The slots are back: a lookup runs again.
  auto [againCtx, againCancel] = base::Context::WithCancel(RequestContext());
  std::thread again([&, c = againCtx] { (void)engine->SeekBase(c, Media(), 10, 0); });
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return log_.InfosStartingWith("media process started").size() == 3; }));
  againCancel();
  again.join();
  EXPECT_EQ(log_.InfosStartingWith("media process started").size(), 3u);
}

}  // namespace
}  // namespace lumadora::media
