#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/files.h"
#include "testutil/testutil.h"

namespace lumadora::base {
namespace {

TEST(ProcessTest, CapturesOutputSeparately) {
  Command cmd{"sh", {"-c", "printf out; printf err >&2"}};
  ProcessResult r = RunProcess(Context::Background(), cmd);
  EXPECT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_GT(r.pid, 0);
  EXPECT_FALSE(r.killed);
}

TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  Command cmd{"printf", {"%s|", "$(echo no)", "a b;c"}};
  ProcessResult r = RunProcess(Context::Background(), cmd);
  EXPECT_EQ(r.out, "$(echo no)|a b;c|");
}

TEST(ProcessTest, ExitStatusAndSignal) {
  ProcessResult r = RunProcess(Context::Background(), Command{"sh", {"-c", "exit 3"}});
  EXPECT_EQ(r.error.Message(), "exit status 3");
  EXPECT_EQ(r.error.ProcessExitCode().value_or(0), 3);
  r = RunProcess(Context::Background(), Command{"sh", {"-c", "kill -TERM $$"}});
  EXPECT_EQ(r.error.Message(), "signal: terminated");
  EXPECT_EQ(r.error.ProcessExitCode().value_or(0), -1);
  EXPECT_FALSE(r.killed);
}

TEST(ProcessTest, MissingProgram) {
  ProcessResult r = RunProcess(Context::Background(), Command{"lumadora-no-such-tool", {}});
  EXPECT_TRUE(r.error.Has(ErrorCode::kExecNotFound));
  EXPECT_EQ(r.pid, 0);
  r = RunProcess(Context::Background(), Command{"/nonexistent/tool", {}});
  EXPECT_EQ(r.error.Errno(), ENOENT);
}

TEST(ProcessTest, KilledWhenContextEnds) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = RunProcess(ctx, Command{"sleep", {"30"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.error.Message(), "signal: killed");
  cancel();
}

TEST(ProcessTest, GrandchildHoldingThePipeDoesNotBlockWait) {
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = RunProcess(Context::Background(), Command{"sh", {"-c", "sleep 30 & echo done"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.out, "done\n");
}

TEST(ProcessTest, DetachedChildGetsItsOwnSession) {
  testutil::TempDir dir;
  std::string out = dir.Join("sid");
  auto pid = StartDetached(Command{"sh", {"-c", "ps -o sid= -p $$ > " + out}});
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto data = ReadFile(out);
    return data && !data->empty();
  }));
  EXPECT_EQ(std::stoi(testutil::ReadText(out)), *pid);
}

}  // namespace
}  // namespace lumadora::base
