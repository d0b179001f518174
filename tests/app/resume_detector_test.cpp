/*
 * Runs ResumeDetector on a scripted clock and a sleeper that returns at once, so hours of
 * suspension are tested without waiting. The detector compares wall-clock readings around each
 * tick and warns through the third callback.
 */
#include "app/resume_detector.h"

#include <gtest/gtest.h>

namespace lumadora::app {
namespace {

using namespace std::chrono_literals;

TEST(ResumeDetector, WarnsOnlyForGapsOverSixtySeconds) {
  // Wall-clock readings after each tick; the first is the start.
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> readings;
    int warnings;
  } cases[] = {
      {"normal ticks", {0s, 30s, 60s, 90s}, 0},
      {"slow tick of exactly 60 s", {0s, 60s}, 0},
      {"gap over 60 s", {0s, 61s}, 1},
      {"one sleep among normal ticks", {0s, 30s, 3630s, 3660s, 3690s}, 1},
      {"two sleeps", {0s, 600s, 630s, 1200s}, 2},
      {"clock set back", {0s, -3600s, -3570s}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Index of the next clock reading; at() throws if the detector reads more often than the
    // script allows.
    size_t next = 0;
    int ticks = 0;
    std::vector<std::string> warnings;
    ResumeDetector d([&] { return std::chrono::system_clock::time_point(c.readings.at(next++)); },
                     [&](std::chrono::milliseconds d) {
                       EXPECT_EQ(d, 30000ms);
                       // The first reading is taken before any tick, so four readings allow three
                       // ticks and the fourth sleep returns false, which ends Run.
                       return ++ticks < static_cast<int>(c.readings.size());
                     },
                     [&](std::string_view msg, const base::Error& err) {
                       EXPECT_TRUE(err.ok());
                       warnings.emplace_back(msg);
                     });
    d.Run();
    EXPECT_EQ(next, c.readings.size());
    ASSERT_EQ(static_cast<int>(warnings.size()), c.warnings);
    for (const auto& w : warnings) {
      EXPECT_EQ(w, "system resumed after sleep or suspension");
    }
  }
}

TEST(ResumeDetector, ContextSleeperEndsWithContext) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto sleep = ContextSleeper(ctx);
  EXPECT_TRUE(sleep(1ms));
  cancel();
  // The context is already cancelled, so false is expected despite the long interval.
  EXPECT_FALSE(sleep(10s));
}

}  // namespace
}  // namespace lumadora::app
