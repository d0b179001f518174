/*
 * Checks the engine's worker slots, the running and logging of its external tools, and its
 * creation. The queue tests take every slot, put callers on threads of their own behind them, and
 * then cancel the callers or free a slot while watching the counters, log and trace notes. The
 * process tests run small shell scripts in place of the real tools and compare output, error, log
 * lines and notes. Since work happens on other threads, the tests wait for a visible sign of
 * progress before taking the next step.
 */
#include "media/engine.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <future>
#include <thread>

#include "media/engine_internal.h"
#include "media_test_support.h"
#include "trace/trace.h"

namespace lumadora::media {
namespace {

using testing::LogRecorder;
using testing::RequestContext;

constexpr int64_t kStart = 1'800'000'000;

// Three workers and a clock that the tests set. engine_ is declared last so that it is destroyed
// first, while the members read by its clock callback still exist.
class WorkQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions opts;
    opts.workers = 3;
    opts.ffmpeg = "";
    opts.ffprobe = "";
    opts.unix_seconds = [this] {
      ++clock_reads_;
      return now_.load();
    };
    engine_ = NewEngine(dir_.Path(), log_.Info(), log_.Warn(), opts);
  }

  // A caller on its own thread, waiting for a slot under a context the test can cancel.
  struct Waiter {
    // Kept so that the test can read the trace notes which Acquire left on this context.
    base::Context ctx = base::Context::Background();
    base::Context::CancelFunc cancel;
    std::thread thread;
    // The one field meant to be polled while the thread runs; `err` and `lease` are read after the
    // join.
    std::atomic<bool> done{false};
    base::Error err;
    std::optional<SlotLease> lease;
  };
  // Returns once the caller has been counted as waiting, so that callers queue up one by one in a
  // known number. All slots must be held beforehand, or the caller would get one at once and the
  // count would not rise.
  std::unique_ptr<Waiter> StartWaiter(const char* work) {
    auto w = std::make_unique<Waiter>();
    auto [ctx, cancel] = base::Context::WithCancel(RequestContext());
    w->ctx = ctx;
    w->cancel = cancel;
    // Read before the thread starts; afterwards the new caller might already be included.
    int64_t before = engine_->Waiting();
    // The thread keeps a plain pointer because `w` itself is moved out to the caller. The Waiter
    // stays at the same address on the heap, and must live until its thread has been joined.
    Waiter* raw = w.get();
    w->thread = std::thread([this, raw, work] {
      auto got = Core(*engine_).Acquire(raw->ctx, work);
      if (got) {
        // Moving the lease into the Waiter keeps the slot taken after this function ends, until
        // the test drops it.
        raw->lease = std::move(*got);
      } else {
        raw->err = got.error();
      }
      raw->done = true;
    });
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(testutil::WaitUntil([&] { return engine_->Waiting() == before + 1; }));
    return w;
  }
  std::vector<std::string> Saturation() const { return log_.InfosStartingWith("thumbnail queue"); }

  testutil::TempDir dir_;
  LogRecorder log_;
  std::atomic<int64_t> now_{kStart};
  // The queue reads the clock once a caller has counted itself as waiting and decided whether
  // the saturation entry is due; a test that moves the clock waits for that read first.
  std::atomic<int> clock_reads_{0};
  std::unique_ptr<Engine> engine_;
};

// Saturation is logged when the number waiting reaches the number of workers, and then not again
// until a minute has passed, however many callers join.
TEST_F(WorkQueueTest, SaturationIsLoggedAtMostOncePerMinute) {
  ASSERT_EQ(engine_->Capacity(), 3);
  std::vector<SlotLease> held;
  // The leases are kept in `held` for the whole test, so that every later caller has to wait.
  for (int i = 0; i < 3; ++i) {
    auto lease = Core(*engine_).Acquire(RequestContext(), "thumbnail");
    ASSERT_TRUE(lease.has_value());
    held.push_back(std::move(*lease));
  }
  EXPECT_EQ(engine_->Running(), 3);

  // The entry is due once as many callers wait as there are workers.
  std::vector<std::unique_ptr<Waiter>> waiters;
  waiters.push_back(StartWaiter("thumbnail"));
  waiters.push_back(StartWaiter("thumbnail"));
  // Two waiting for three workers is still below the threshold.
  EXPECT_TRUE(Saturation().empty());
  waiters.push_back(StartWaiter("thumbnail"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Saturation().size() == 1; }));
  EXPECT_EQ(Saturation(),
            std::vector<std::string>{"thumbnail queue saturated (3 waiting for 3 workers)"});

  now_ = kStart + 10;
  waiters.push_back(StartWaiter("thumbnail"));
  // The third caller read the clock for the first entry and the fourth reads it now; the first two
  // were below the threshold. Without this wait the check below could pass before the fourth
  // caller had decided anything, and moving the clock could change its decision.
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock_reads_.load() == 2; }));
  EXPECT_EQ(Saturation().size(), 1u);

  // 61 seconds after the first entry, so the next caller may log again. The entry gives the count
  // at that moment, which is five, including the caller that was not logged.
  now_ = kStart + 61;
  waiters.push_back(StartWaiter("thumbnail"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Saturation().size() == 2; }));
  EXPECT_EQ(Saturation().back(), "thumbnail queue saturated (5 waiting for 3 workers)");

  // The slots are still held, so cancelling is the only way out for these callers.
  for (auto& w : waiters) {
    w->cancel();
    w->thread.join();
    EXPECT_TRUE(w->err.Has(base::ErrorCode::kCancelled)) << w->err.Message();
  }
  EXPECT_EQ(engine_->Waiting(), 0);
  EXPECT_EQ(engine_->Running(), 3);
  // Destroying the leases gives the slots back.
  held.clear();
  EXPECT_EQ(engine_->Running(), 0);
}

// A caller that gives up must take itself off the waiting count, hold no slot, and still leave a
// note of how long it waited.
TEST_F(WorkQueueTest, CancelledWaiterRestoresCountersAndNotesItsWait) {
  std::vector<SlotLease> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::move(*Core(*engine_).Acquire(RequestContext(), "metadata")));
  }
  auto w = StartWaiter("metadata");
  EXPECT_FALSE(w->done);
  w->cancel();
  w->thread.join();
  EXPECT_TRUE(w->err.Has(base::ErrorCode::kCancelled));
  EXPECT_FALSE(w->lease.has_value());
  EXPECT_EQ(engine_->Waiting(), 0);
  EXPECT_EQ(engine_->Running(), 3);
  // The counts in the note are those after the caller left the queue: nobody waiting and the three
  // held slots running.
  EXPECT_TRUE(
      RE2::FullMatch(trace::Notes(w->ctx),
                     std::string(R"(queue_wait_ms=\d+\.\d queue_waiting=0 queue_running=3)")))
      << trace::Notes(w->ctx);

  // A caller whose context has already ended does not take a free slot either.
  held.pop_back();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto late = Core(*engine_).Acquire(ctx, "metadata");
  EXPECT_FALSE(late.has_value());
  // Two leases are left, and the refused caller took nothing.
  EXPECT_EQ(engine_->Running(), 2);
}

TEST_F(WorkQueueTest, ReleasedSlotWakesTheNextWaiterOnce) {
  std::vector<SlotLease> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::move(*Core(*engine_).Acquire(RequestContext(), "thumbnail")));
  }
  auto w = StartWaiter("thumbnail");
  // Of the three slots one is given back and the waiter takes it, so Running() returns to 3. If
  // the second release counted as well, it would show 2.
  held[0].release();
  held[0].release();  // a second release gives nothing back twice
  ASSERT_TRUE(testutil::WaitUntil([&] { return w->done.load(); }));
  w->thread.join();
  ASSERT_TRUE(w->lease.has_value());
  EXPECT_EQ(engine_->Running(), 3);
  EXPECT_EQ(engine_->Waiting(), 0);
  EXPECT_TRUE(
      RE2::FullMatch(trace::Notes(w->ctx),
                     std::string(R"(queue_wait_ms=\d+\.\d queue_waiting=0 queue_running=3)")))
      << trace::Notes(w->ctx);
  // held[0] has already been released, so destroying it must not lower the count again. The other
  // two and the waiter's lease bring it to exactly 0.
  held.clear();
  w->lease.reset();
  EXPECT_EQ(engine_->Running(), 0);
}

class ProcessRunnerTest : public ::testing::Test {
 protected:
  // The cache gets its own subdirectory, apart from the tool scripts that Script() writes into
  // dir_.
  void SetUp() override {
    EngineOptions opts;
    opts.workers = 3;
    opts.ffmpeg = "";
    opts.ffprobe = "";
    engine_ = NewEngine(dir_.Join("cache"), log_.Info(), log_.Warn(), opts);
  }
  // The counter gives each script a file of its own, so one test can use several.
  base::Command Script(const std::string& body) {
    base::Command cmd;
    cmd.path = testutil::WriteScript(dir_.Join("tool" + std::to_string(++scripts_)), body);
    return cmd;
  }

  testutil::TempDir dir_;
  LogRecorder log_;
  std::unique_ptr<Engine> engine_;
  int scripts_ = 0;
};

// Each run must leave two log lines, started and finished, and one note on the request, all with
// the same process id. The media file need not exist: its path serves only to make the label shown
// in the log.
TEST_F(ProcessRunnerTest, ResultsLogLinesAndNotes) {
  const std::string media = "/srv/films/Heat.mkv";
  const std::string label = trace::Opaque("media", media);
  struct Case {
    const char* name;
    std::string body;
    // When set, error output is collected together with normal output; otherwise it is left out of
    // the result.
    bool combined;
    bool cancel_soon;
    std::string want_output;
    std::string want_error;
    std::string want_result;
  };
  // A failing tool still hands over what it printed before it failed. In the last case `exec`
  // replaces the shell with sleep, so the kill reaches the sleeping process itself.
  const std::vector<Case> cases = {
      {"success", "echo out; echo err >&2", false, false, "out\n", "", "success"},
      {"combined output", "echo out; echo err >&2", true, false, "out\nerr\n", "", "success"},
      {"failure", "echo partial; exit 3", false, false, "partial\n", "exit status 3", "failed"},
      {"killed when its context ends", "exec sleep 30", false, true, "", "signal: killed",
       "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context req = RequestContext("r7");
    // The deadline falls only when the test moves this time, once the process runs.
    base::SimulatedTime time;
    auto [ctx, cancel] = base::Context::WithTimeout(req, std::chrono::milliseconds(200), time);
    // The recorder collects lines from all cases, so each case looks only at those added after
    // this point.
    size_t logs_before = log_.Infos().size();
    // Runs on another thread because the call blocks until the process ends, and in the last case
    // this thread must first move the time. The thread gets its own copy of `ctx`.
    auto run = std::async(std::launch::async, [&, ctx = ctx] {
      return Core(*engine_).RunProcess(ctx, "ffmpeg-thumbnail", media, Script(c.body), c.combined);
    });
    if (c.cancel_soon) {
      // The first new line says that the process has started. Moving the time sooner could end the
      // context before there was a process to kill.
      ASSERT_TRUE(testutil::WaitUntil([&] { return log_.Infos().size() > logs_before; }));
      time.Advance(std::chrono::milliseconds(200));
    }
    ProcessOutput got = run.get();
    cancel();
    EXPECT_EQ(got.output, c.want_output);
    EXPECT_EQ(got.error.Message(), c.want_error);

    auto infos = log_.Infos();
    ASSERT_EQ(infos.size(), logs_before + 2);
    // Captured from the first line and then required in the second line and in the note.
    // queue_running=0 shows that RunProcess takes no slot itself.
    std::string pid;
    ASSERT_TRUE(RE2::FullMatch(
        infos[logs_before],
        std::string(R"(media process started \[request=r7 operation=ffmpeg-thumbnail media=)" +
                    label + R"( pid=(\d+) queue_waiting=0 queue_running=0 queue_capacity=3\])"),
        &pid))
        << infos[logs_before];
    EXPECT_TRUE(RE2::FullMatch(
        infos[logs_before + 1],
        std::string(R"(media process finished \[request=r7 operation=ffmpeg-thumbnail media=)" +
                    label + " pid=" + pid + " result=" + c.want_result +
                    R"( duration_ms=\d+\.\d\])")))
        << infos[logs_before + 1];
    // The note is read from `req`, although the call was given a context derived from it.
    EXPECT_TRUE(RE2::FullMatch(trace::Notes(req), std::string("ffmpeg-thumbnail=pid:" + pid + "/" +
                                                              c.want_result + R"(/\d+\.\dms)")))
        << trace::Notes(req);
  }
  // A tool that exits with an error or is killed is reported in the finished line, not as a
  // warning.
  EXPECT_TRUE(log_.Warnings().empty());
}

TEST_F(ProcessRunnerTest, CancelledRequestIsNotAFailure) {
  base::Context req = RequestContext("r8");
  auto [ctx, cancel] = base::Context::WithCancel(req);
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the tool is running, as a client hanging up would.
    testutil::WaitUntil([&] { return !log_.InfosStartingWith("media process started").empty(); });
    cancel();
  });
  ProcessOutput got =
      Core(*engine_).RunProcess(ctx, "ffprobe-metadata", "/m.mp4", Script("exec sleep 30"), false);
  canceller.join();
  // The caller still gets an error; only the logged result tells a cancelled run from a failed
  // one.
  EXPECT_FALSE(got.error.ok());
  auto finished = log_.InfosStartingWith("media process finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NE(finished[0].find("result=cancelled"), std::string::npos) << finished[0];
}

// With no process there is no id and no started or finished line, only the warning. A context
// without a request is logged as "background".
TEST_F(ProcessRunnerTest, StartFailureIsAWarningWithoutBackgroundRequest) {
  base::Command cmd;
  cmd.path = dir_.Join("no-such-tool");
  ProcessOutput got = Core(*engine_).RunProcess(base::Context::Background(), "ffprobe-keyframe",
                                                "/m.mp4", cmd, false);
  EXPECT_FALSE(got.error.ok());
  auto warnings = log_.Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].msg,
            "media process failed to start [request=background "
            "operation=ffprobe-keyframe media=" +
                trace::Opaque("media", "/m.mp4") + "]");
  // The warning carries the same error that the caller receives.
  EXPECT_EQ(warnings[0].cause.Message(), got.error.Message());
  EXPECT_TRUE(log_.Infos().empty());
}

// With default options the engine looks for the tools itself, so this test needs ffmpeg and
// ffprobe installed. Null log functions are accepted, and missing parent directories are created.
TEST(NewEngineTest, CreatesCacheDirectoriesAndFindsTools) {
  testutil::TempDir dir;
  std::string cache = dir.Join("a/b/cache");
  auto e = NewEngine(cache, nullptr, nullptr);
  EXPECT_TRUE(e->Available());
  EXPECT_FALSE(e->FFmpegPath().empty());
  EXPECT_FALSE(e->FFprobePath().empty());
  EXPECT_GE(e->Capacity(), 3);
  EXPECT_EQ(e->Waiting(), 0);
  EXPECT_EQ(e->Running(), 0);
  struct stat st {};
  for (const char* sub : {"meta", "thumb"}) {
    SCOPED_TRACE(sub);
    ASSERT_EQ(::stat((cache + "/" + sub).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  // The subtitle directory is not made at creation, unlike meta and thumb.
  EXPECT_NE(::stat((cache + "/subtitle").c_str(), &st), 0);

  // A cache directory that cannot be made does not stop the engine.
  testutil::WriteText(dir.Join("file"), "x");
  EngineOptions opts;
  opts.ffprobe = "";
  // The parent is a regular file, so no directory can be made below it. With ffprobe left empty
  // the engine is not available, although ffmpeg is still found: it takes both.
  auto broken = NewEngine(dir.Join("file/cache"), nullptr, nullptr, opts);
  EXPECT_FALSE(broken->Available());
  EXPECT_FALSE(broken->FFmpegPath().empty());
}

}  // namespace
}  // namespace lumadora::media
