#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/scope_exit.h"
#include "testutil/testutil.h"

extern char** environ;

namespace lumadora::base {
namespace {

// Set in the environment of the middle process of ChildDiesWithItsParent: the test binary
// then only starts a long sleep through the runner, writes the sleep's pid to the file this
// names, and waits to be killed. Checked before main, so that no test runs in that process.
constexpr const char* kMiddleEnv = "LUMADORA_PROCESS_TEST_MIDDLE";

[[maybe_unused]] const bool kMiddleRole = [] {
  const char* pid_file = std::getenv(kMiddleEnv);
  if (pid_file == nullptr) {
    return false;
  }
  auto child = Child::Start(Context::Background(), Command{"sleep", {"300"}});
  if (!child || !WriteFileAtomic(pid_file, std::to_string(child->Pid()), 0644).ok()) {
    ::_exit(2);
  }
  for (;;) {
    ::pause();
  }
}();

// True once `pid` is gone or a zombie nobody reaped yet: it no longer runs either way.
bool Gone(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return true;
  }
  size_t paren = stat->rfind(')');
  return paren == std::string::npos || stat->substr(paren + 2, 1) == "Z";
}

std::vector<std::string> EnvironmentWith(const std::string& entry) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  env.push_back(entry);
  return env;
}

TEST(ProcessTest, CapturesOutputSeparately) {
  Command cmd{"sh", {"-c", "printf out; printf err >&2"}};
  ProcessResult r = RunProcess(Context::Background(), cmd);
  EXPECT_TRUE(r.error.ok()) << r.error.Message();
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

// The deadline falls on simulated time once the child runs, however long starting it took.
TEST(ProcessTest, KilledWhenContextEnds) {
  SimulatedTime time;
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50), time);
  auto child = Child::Start(ctx, Command{"sleep", {"30"}});
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  auto start = std::chrono::steady_clock::now();
  auto waited = std::async(std::launch::async, [&] { return child->Wait(); });
  time.Advance(std::chrono::milliseconds(50));
  ProcessResult r = waited.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.error.Message(), "signal: killed");
  cancel();
}

TEST(ProcessTest, GrandchildHoldingThePipeDoesNotBlockWait) {
  auto start = std::chrono::steady_clock::now();
  ProcessResult r =
      RunProcess(Context::Background(), Command{"sh", {"-c", "sleep 30 & echo done"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.out, "done\n");
}

TEST(ProcessTest, FindInPathSkipsRelativeEntries) {
  testutil::TempDir dir;
  for (const char* sub : {"a", "b", "rel"}) {
    ASSERT_EQ(::mkdir(dir.Join(sub).c_str(), 0755), 0);
  }
  testutil::WriteText(dir.Join("a/tool"), "#!/bin/sh\n", 0644);  // not executable
  ASSERT_EQ(::mkdir(dir.Join("a/sub").c_str(), 0755), 0);        // a directory
  testutil::WriteText(dir.Join("b/tool"), "#!/bin/sh\n", 0755);
  testutil::WriteText(dir.Join("b/sub"), "#!/bin/sh\n", 0755);
  testutil::WriteText(dir.Join("rel/tool"), "#!/bin/sh\n", 0755);
  testutil::WriteText(dir.Join("tool"), "#!/bin/sh\n", 0755);
  // Relative entries would resolve against the working directory, which holds a tool too.
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  ScopeExit restore([&] { EXPECT_EQ(::chdir(old_cwd), 0); });

  struct Case {
    const char* name;
    std::string path_list;
    std::string tool;
    std::string want;
  };
  const std::string a = dir.Join("a"), b = dir.Join("b");
  const Case cases[] = {
      {"first executable file wins", a + ":" + b, "tool", dir.Join("b/tool")},
      {"a directory of that name does not count", a + ":" + b, "sub", dir.Join("b/sub")},
      {"relative entries skipped", ":.:rel:" + a, "tool", ""},
      {"relative entries before an absolute one", "rel:" + b, "tool", dir.Join("b/tool")},
      {"not there", b, "other", ""},
      {"empty list", "", "tool", ""},
      {"empty name", b, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindInPath(c.tool, c.path_list), c.want);
  }
}

TEST(ProcessTest, NewSessionChildLeadsItsSession) {
  Command cmd{"sh", {"-c", "ps -o sid= -p $$"}};
  cmd.new_session = true;
  ProcessResult r = RunProcess(Context::Background(), cmd);
  ASSERT_TRUE(r.error.ok()) << r.error.Message();
  EXPECT_EQ(std::stoi(r.out), r.pid);
}

TEST(ProcessTest, OutputLimit) {
  struct Case {
    const char* name;
    std::string script;
    size_t limit;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"exactly the limit", "head -c 65536 /dev/zero", 64 << 10, ""},
      {"one byte over", "head -c 65537 /dev/zero", 64 << 10, "output exceeds 64 KiB"},
      {"both streams count", "head -c 40000 /dev/zero; head -c 40000 /dev/zero >&2", 64 << 10,
       "output exceeds 64 KiB"},
      {"20 MiB against a small limit", "head -c 20971520 /dev/zero", 64 << 10,
       "output exceeds 64 KiB"},
      {"20 MiB against the default limit", "head -c 20971520 /dev/zero", kDefaultMaxOutput,
       "output exceeds 16 MiB"},
      // Would never end by itself: only the limit stops it.
      {"endless output", "yes", 64 << 10, "output exceeds 64 KiB"},
      {"odd limit", "head -c 2000 /dev/zero", 1000, "output exceeds 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Generous, only so that a child the limit failed to stop cannot hang the test.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
    Command cmd{"sh", {"-c", c.script}};
    cmd.max_output = c.limit;
    ProcessResult r = RunProcess(ctx, cmd);
    cancel();
    EXPECT_FALSE(r.killed);
    if (c.error.empty()) {
      EXPECT_TRUE(r.error.ok()) << r.error.Message();
      EXPECT_EQ(r.out.size(), c.limit);
      continue;
    }
    EXPECT_EQ(r.error.Message(), c.error);
    EXPECT_EQ(r.error.TypeName(), "base.OutputLimitError");
    EXPECT_FALSE(r.error.Has(ErrorCode::kCancelled));
    EXPECT_EQ(r.out.size() + r.err.size(), c.limit);
  }
}

TEST(ProcessTest, FailedStartStepsAreReported) {
  testutil::TempDir dir;
  std::string file = dir.Join("file");
  testutil::WriteText(file, "x");
  const std::string bad_interpreter = dir.Join("bad-interpreter");
  testutil::WriteText(bad_interpreter, "#!/nonexistent/interpreter\n", 0755);
  struct Case {
    const char* name;
    Command cmd;
    int errnum;
    std::string message;
  };
  Command under_file{"true", {}};
  under_file.dir = file + "/sub";
  Command closed_out{"true", {}};
  closed_out.stdout_fd = 1 << 20;  // above any descriptor limit: never open
  Command closed_in{"true", {}};
  closed_in.stdin_fd = 1 << 20;
  const Case cases[] = {
      {"working directory under a regular file", under_file, ENOTDIR,
       "chdir " + file + "/sub: Not a directory"},
      {"standard output not open", closed_out, EBADF,
       "redirect standard output: Bad file descriptor"},
      {"standard input not open", closed_in, EBADF, "redirect standard input: Bad file descriptor"},
      {"exec fails", Command{bad_interpreter, {}}, ENOENT,
       "fork/exec " + bad_interpreter + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Child::Start(Context::Background(), c.cmd);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().Errno(), c.errnum);
    EXPECT_NE(child.error().Message().find(c.message), std::string::npos)
        << child.error().Message();
  }
}

TEST(ProcessTest, ContextWithoutDescriptorStillKills) {
  SimulatedTime time;
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50), time);
  auto child = Child::Start(ctx, Command{"sleep", {"300"}});
  ASSERT_TRUE(child) << child.error().Message();
  auto start = std::chrono::steady_clock::now();
  auto waited =
      std::async(std::launch::async, [&] { return internal::WaitWithoutContextFd(*child); });
  time.Advance(std::chrono::milliseconds(50));
  ProcessResult r = waited.get();
  // Far below the sleep's own 300 s, far above the watch interval.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.error.Message(), "signal: killed");
  cancel();
}

TEST(ProcessTest, ContextWithoutDescriptorStillCapturesOutput) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto child = Child::Start(ctx, Command{"sh", {"-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(child) << child.error().Message();
  ProcessResult r = internal::WaitWithoutContextFd(*child);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.error.Message(), "exit status 3");
  EXPECT_FALSE(r.killed);
  cancel();
}

TEST(ProcessTest, MoveAssignmentReapsTheChildItHeld) {
  auto first = Child::Start(Context::Background(), Command{"sleep", {"300"}});
  auto second = Child::Start(Context::Background(), Command{"echo", {"second"}});
  ASSERT_TRUE(first && second);
  const pid_t first_pid = first->Pid();
  *first = std::move(*second);
  // Killed and reaped by the assignment: no such process any more, not even a zombie.
  EXPECT_EQ(::kill(first_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(second->Pid(), 0);
  ProcessResult r = first->Wait();
  EXPECT_TRUE(r.error.ok()) << r.error.Message();
  EXPECT_EQ(r.out, "second\n");
  // The moved-from child holds nothing: waiting for it reports so.
  EXPECT_FALSE(second->Wait().error.ok());
}

TEST(ProcessTest, ChildDiesWithItsParent) {
  testutil::TempDir dir;
  const std::string pid_file = dir.Join("sleep.pid");
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  Command cmd{std::string(self, static_cast<size_t>(n)), {}};
  cmd.env = EnvironmentWith(std::string(kMiddleEnv) + "=" + pid_file);
  auto middle = Child::Start(Context::Background(), cmd);
  ASSERT_TRUE(middle) << middle.error().Message();
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        auto text = ReadFile(pid_file);
        return text && !text->empty();
      },
      std::chrono::seconds(30)));
  const pid_t sleep_pid = std::stoi(testutil::ReadText(pid_file));
  auto cmdline = ReadFile("/proc/" + std::to_string(sleep_pid) + "/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->substr(0, 5), "sleep");

  middle->Signal(SIGKILL);
  ProcessResult r = middle->Wait();
  EXPECT_EQ(r.error.Message(), "signal: killed");
  EXPECT_TRUE(testutil::WaitUntil([&] { return Gone(sleep_pid); }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace lumadora::base
