/*
 * Compares wall-clock readings taken around each sleep.
 */
#include "app/resume_detector.h"

namespace lumadora::app {

void ResumeDetector::Run() {
  auto prev = now_();
  while (sleep_(std::chrono::duration_cast<std::chrono::milliseconds>(kTick))) {
    auto now = now_();
    // With the 30 s tick, a gap of 60 s stays silent and 61 s warns.
    if (now - prev - kTick > kTick) {
      warn_("system resumed after sleep or suspension", base::Error());
    }
    prev = now;
  }
}

ResumeDetector::Sleeper ContextSleeper(base::Context ctx) {
  return [ctx](std::chrono::milliseconds d) { return !ctx.WaitFor(d); };
}

}  // namespace lumadora::app
