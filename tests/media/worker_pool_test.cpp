/*
 * Runs a WorkerPool against real worker processes and checks both the answers and the processes
 * behind them, by pid. Most tests go through one helper that sends a single request under a
 * version string and passes back the worker's frame or the error that ended the request. Failures
 * are counted per version string within a pool, so each test builds its own pool, and strings such
 * as "hostile" and "other" keep the counts apart.
 */
#include "media/worker_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "testutil/testutil.h"

namespace lumadora::media {
namespace {

using ::testing::HasSubstr;

// Signal 0 delivers nothing and only asks whether the pid exists. An ended child still exists
// until it is reaped, so false for one of the pool's workers means it has been reaped as well as
// ended.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Collects the pool's warnings under a lock, so the callback may run on whichever thread warns.
// The callback holds a pointer to this object, which must therefore be declared before the pool
// and outlive it.
struct Warnings {
  std::mutex mu;
  std::vector<std::string> texts;
  base::WarnFunc Func() {
    return [this](std::string_view msg, const base::Error& cause) {
      std::lock_guard lock(mu);
      texts.push_back(std::string(msg) + " | " + cause.Message());
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return texts.size();
  }
};

WorkerPoolOptions HostOptions(std::chrono::milliseconds idle = std::chrono::minutes(5)) {
  WorkerPoolOptions opts;
  opts.command = base::Command{LUMADORA_MEDIA_WORKER_HOST, {"--media-worker"}};
  opts.idle = idle;
  return opts;
}

// One request, answered: fails the test when no worker could be asked.
base::Result<WorkerFrame> Ask(WorkerPool& pool, const nlohmann::json& request,
                              const std::string& version = "v1",
                              const base::Context& ctx = base::Context::Background(),
                              pid_t* pid = nullptr) {
  // The pid is written only if the pool calls back with one. A caller that starts from 0 can thus
  // tell that no worker was given its request.
  auto asked = pool.Call(ctx, WorkerLane::kWork, version, request, [pid](pid_t p) {
    if (pid != nullptr) {
      *pid = p;
    }
  });
  // Two layers: an empty outer value means no worker could be asked and fails the test, while an
  // error inside it (a crash, a kill, a struck version) goes back to the caller to be checked.
  if (!asked) {
    ADD_FAILURE() << "no worker";
    return base::Fail(base::Error::New("no worker"));
  }
  return std::move(*asked);
}

TEST(WorkerPoolTest, SandboxRefusesExecForkSocketsWritesAndExecutableMemory) {
  testutil::TempDir dir;
  WorkerPool pool(HostOptions(), nullptr);
  auto answer = Ask(pool, {{"op", "sandbox"}, {"dir", dir.Path()}});
  ASSERT_TRUE(answer) << answer.error().Message();
  const auto& got = answer->header;
  // The answer holds an errno for each attempt. The default of -1 matches neither EPERM nor 0, so
  // an attempt missing from the answer fails too.
  for (const char* call : {"exec", "fork", "socket", "write_file", "exec_memory"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(got.value(call, -1), EPERM) << got.dump();
  }
  EXPECT_EQ(got.value("read_file", -1), 0) << got.dump();
  struct stat st {};
  EXPECT_NE(::stat(dir.Join("written").c_str(), &st), 0);
}

TEST(WorkerPoolTest, KeepsAWorkerWarmAndEndsItWhenIdle) {
  pid_t first = 0, second = 0;
  {
    // Idle far longer than the test may take between two requests, however busy the machine.
    WorkerPool pool(HostOptions(), nullptr);
    ASSERT_TRUE(Ask(pool, {{"op", "nonsense"}}, "v1", base::Context::Background(), &first));
    ASSERT_TRUE(Ask(pool, {{"op", "nonsense"}}, "v1", base::Context::Background(), &second));
    EXPECT_EQ(first, second);
  }
  WorkerPool pool(HostOptions(std::chrono::milliseconds(300)), nullptr);
  ASSERT_TRUE(Ask(pool, {{"op", "nonsense"}}, "v1", base::Context::Background(), &first));
  // Both conditions are needed: the pool must have dropped the worker from its list and the
  // process must have been reaped.
  EXPECT_TRUE(testutil::WaitUntil([&] { return pool.Pids().empty() && !Alive(first); }));
}

// A zombie: ended, not yet reaped by the pool.
bool Ended(pid_t pid) {
  // In this file the state letter follows the program name in parentheses, so ") Z " marks a
  // zombie. A file that can't be read means the process is already gone.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat || stat->find(") Z ") != std::string::npos;
}

TEST(WorkerPoolTest, AnIdleWorkerKilledFromOutsideIsReplacedWithoutBlamingTheFile) {
  WorkerPool pool(HostOptions(), nullptr);
  pid_t pid = 0;
  ASSERT_TRUE(Ask(pool, {{"op", "nonsense"}}, "innocent", base::Context::Background(), &pid));
  // Twice: two strikes would shut the file out.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // kill returns before the process has ended, so without this wait the next request could still
    // reach the dying worker. Alive would not do here, as it stays true for a zombie.
    ASSERT_TRUE(testutil::WaitUntil([&] { return Ended(pid); }));
    pid_t next = 0;
    auto answer = Ask(pool, {{"op", "nonsense"}}, "innocent", base::Context::Background(), &next);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_NE(next, pid);
    pid = next;
  }
  EXPECT_TRUE(Ask(pool, {{"op", "nonsense"}}, "innocent"));
}

TEST(WorkerPoolTest, AnUnknownRequestIsAnsweredWithAnError) {
  WorkerPool pool(HostOptions(), nullptr);
  auto answer = Ask(pool, {{"op", "nonsense"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.value("error", ""), "unknown request \"nonsense\"");
}

TEST(WorkerPoolTest, AVersionThatEndedTwoWorkersIsNotSentAgain) {
  WorkerPool pool(HostOptions(), nullptr);
  std::vector<pid_t> crashed;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = 0;
    auto answer = Ask(pool, {{"op", "crash"}}, "hostile", base::Context::Background(), &pid);
    ASSERT_FALSE(answer);
    // The address sanitizer turns the signal into its report and an exit status.
    EXPECT_THAT(answer.error().Message(),
                ::testing::AnyOf(HasSubstr("segmentation fault"), HasSubstr("exit status")));
    // Checked without waiting: the pool must have reaped the worker by the time the call returns.
    EXPECT_FALSE(Alive(pid));
    crashed.push_back(pid);
  }
  EXPECT_NE(crashed[0], crashed[1]);
  pid_t asked = 0;
  auto third = Ask(pool, {{"op", "crash"}}, "hostile", base::Context::Background(), &asked);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), WorkerPool::kStruck);
  EXPECT_EQ(asked, 0) << "no worker may be given the request";
  // Other files are still served.
  EXPECT_TRUE(Ask(pool, {{"op", "nonsense"}}, "other"));
}

TEST(WorkerPoolTest, ADeadlineKillsTheWorkerAndCountsACancellationDoesNot) {
  WorkerPool pool(HostOptions(), nullptr);
  struct Case {
    const char* name;
    bool deadline;
  };
  // Two cancellations and then two deadlines: only the deadlines strike.
  for (const Case& c : {Case{"cancelled", false}, Case{"cancelled again", false},
                        Case{"deadline", true}, Case{"deadline again", true}}) {
    SCOPED_TRACE(c.name);
    base::Context ctx = base::Context::Background();
    base::Context::CancelFunc cancel;
    if (c.deadline) {
      std::tie(ctx, cancel) =
          base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
    } else {
      std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
    }
    pid_t pid = 0;
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([&] {
        // Cancelling before the pool has a worker could end the request with nothing to kill, and
        // the checks on the pid and the message would then not apply.
        testutil::WaitUntil([&] { return !pool.Pids().empty(); });
        cancel();
      });
    }
    auto answer = Ask(pool, {{"op", "hang"}}, "slow", ctx, &pid);
    // The thread uses this round's locals by reference, and destroying a joinable std::thread ends
    // the program, so it is joined before any assertion can return.
    if (canceller.joinable()) {
      canceller.join();
    }
    cancel();
    ASSERT_FALSE(answer);
    // Cancellation and deadline give the same message, so only the count tells them apart. Had the
    // two cancellations counted, the third row would already get kStruck here; as it is, the
    // deadlines make strikes one and two, and the request after the loop is refused.
    EXPECT_EQ(answer.error().Message(), "signal: killed");
    EXPECT_FALSE(Alive(pid));
  }
  auto struck = Ask(pool, {{"op", "hang"}}, "slow");
  ASSERT_FALSE(struck);
  EXPECT_EQ(struck.error().Message(), WorkerPool::kStruck);
}

TEST(WorkerPoolTest, AWorkerThatCannotStartIsReportedOnceAndThePoolAnswersNothing) {
  struct Case {
    const char* name;
    base::Command command;
    const char* cause;
  };
  const Case cases[] = {
      {"no such program", {"/nonexistent/lumadora-worker", {}}, "No such file"},
      {"ends at once", {"/bin/false", {}}, "media worker did not start"},
      {"not a worker",
       {LUMADORA_MEDIA_WORKER_HOST, {"--not-the-worker-flag"}},
       "media worker did not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Warnings warnings;
    WorkerPool pool(WorkerPoolOptions{c.command, std::chrono::minutes(5), std::chrono::seconds(30)},
                    warnings.Func());
    for (int i = 0; i < 3; ++i) {
      // Calls the pool directly, because Ask would fail the test on the empty result expected
      // here. Three calls but a single warning show that the pool stays broken after the first
      // failure.
      EXPECT_FALSE(
          pool.Call(base::Context::Background(), WorkerLane::kWork, "v", {{"op", "x"}}, nullptr));
    }
    EXPECT_TRUE(pool.Broken());
    ASSERT_EQ(warnings.Count(), 1u);
    EXPECT_THAT(warnings.texts[0], HasSubstr("media worker unavailable"));
    EXPECT_THAT(warnings.texts[0], HasSubstr(c.cause));
  }
}

TEST(WorkerPoolTest, EndsEveryWorkerWithThePool) {
  std::vector<pid_t> pids;
  {
    WorkerPool pool(HostOptions(), nullptr);
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&pool] {
        (void)pool.Call(base::Context::Background(), WorkerLane::kSeek, "v", {{"op", "nonsense"}},
                        nullptr);
      });
    }
    for (auto& t : callers) {
      t.join();
    }
    // Only a non-empty list is required, since the three calls may share workers if one finishes
    // before another starts.
    pids = pool.Pids();
    ASSERT_FALSE(pids.empty());
  }
  // The pool's destructor has just returned, so it must itself have ended and reaped its workers;
  // nothing here waits for them.
  for (pid_t pid : pids) {
    EXPECT_FALSE(Alive(pid)) << pid;
  }
}

}  // namespace
}  // namespace lumadora::media
