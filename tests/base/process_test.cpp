#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/path.h"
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

// Set in the environment of a run of the test binary that only prints ProcessArgs(), each
// argument in brackets, and exits.
constexpr const char* kArgsEnv = "LUMADORA_PROCESS_TEST_ARGS";

[[maybe_unused]] const bool kArgsRole = [] {
  if (std::getenv(kArgsEnv) == nullptr) {
    return false;
  }
  auto args = ProcessArgs();
  if (!args) {
    std::fputs(args.error().Message().c_str(), stderr);
    ::_exit(2);
  }
  for (const auto& a : *args) {
    std::printf("[%s]", a.c_str());
  }
  std::fflush(stdout);
  ::_exit(0);
}();

// Set in the environment of a run of a copy of the test binary that renames itself to the
// value's path between two ExecutablePath calls and prints both answers.
constexpr const char* kMoveEnv = "LUMADORA_PROCESS_TEST_MOVE_TO";

[[maybe_unused]] const bool kMoveRole = [] {
  const char* to = std::getenv(kMoveEnv);
  if (to == nullptr) {
    return false;
  }
  auto before = ExecutablePath();
  if (!before || ::rename(before->c_str(), to) != 0) {
    ::_exit(2);
  }
  auto after = ExecutablePath();
  std::printf("%s\n%s\n", before->c_str(), after ? after->c_str() : "error");
  std::fflush(stdout);
  ::_exit(0);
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

// A long-running child keeps writing; only its newest words are kept, and it runs to its end.
TEST(ProcessTest, KeepTailDropsTheOldestOutputInsteadOfKilling) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  Command cmd{"sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' a >&2; printf 'last words' >&2"}};
  cmd.max_output = 64 << 10;
  cmd.keep_tail = true;
  ProcessResult r = RunProcess(ctx, cmd);
  cancel();
  ASSERT_TRUE(r.error.ok()) << r.error.Message();
  EXPECT_EQ(r.err.size(), size_t{64} << 10);
  EXPECT_EQ(r.err.substr(r.err.size() - 10), "last words");
  EXPECT_EQ(r.err.find_first_not_of('a'), r.err.size() - 10);
}

// Child::Start and StartDetached fail alike, whether the step failed before the fork or
// in the new process.
TEST(ProcessTest, FailedStartStepsAreReported) {
  testutil::TempDir dir;
  std::string file = dir.Join("file");
  testutil::WriteText(file, "x");
  const std::string bad_interpreter = dir.Join("bad-interpreter");
  testutil::WriteText(bad_interpreter, "#!/nonexistent/interpreter\n", 0755);
  const std::string not_a_program = dir.Join("not-a-program");
  testutil::WriteText(not_a_program, "not a program\n", 0755);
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
      {"not a program", Command{not_a_program, {}}, ENOEXEC,
       "fork/exec " + not_a_program + ": Exec format error"},
      // Refused before forking: no execute permission, not even for root.
      {"not executable", Command{file, {}}, EACCES, "fork/exec " + file + ": Permission denied"},
      {"missing path", Command{dir.Join("missing"), {}}, ENOENT,
       "fork/exec " + dir.Join("missing") + ": No such file or directory"},
      {"not on PATH", Command{"lumadora-no-such-tool", {}}, 0,
       "exec: \"lumadora-no-such-tool\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = [&](const Error& err) {
      EXPECT_EQ(err.Errno(), c.errnum);
      EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
      EXPECT_EQ(err.Has(ErrorCode::kExecNotFound), c.errnum == 0);
    };
    auto child = Child::Start(Context::Background(), c.cmd);
    ASSERT_FALSE(child);
    check(child.error());
    SCOPED_TRACE("detached");
    auto detached = StartDetached(c.cmd);
    ASSERT_FALSE(detached) << "started pid " << *detached;
    check(detached.error());
  }
}

// What the detached script below records about itself, by key; keys that repeat (arg, fd)
// keep every value in order.
std::map<std::string, std::vector<std::string>> ParseRecord(const std::string& text) {
  std::map<std::string, std::vector<std::string>> record;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t space = line.find(' ');
    record[line.substr(0, space)].push_back(space == std::string::npos ? ""
                                                                       : line.substr(space + 1));
  }
  return record;
}

TEST(ProcessTest, DetachedProgramRunsOnItsOwn) {
  testutil::TempDir dir;
  const std::string work = dir.Join("work");
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  const std::string record_path = dir.Join("record");
  const std::string script = dir.Join("record.sh");
  // Only builtins until the signal state is read, so that it is the state exec gave the shell.
  testutil::WriteText(script, R"sh(out=$1
shift
{
  echo "pid $$"
  read -r stat < /proc/$$/stat
  echo "stat $stat"
  while read -r key value; do
    case $key in SigBlk:|SigIgn:) echo "$key $value" ;; esac
  done < /proc/$$/status
  for a in "$@"; do echo "arg [$a]"; done
  echo "env [$LUMADORA_DETACHED_VALUE]"
  echo "dir $(pwd)"
  for f in /proc/$$/fd/*; do echo "fd ${f##*/} $(readlink "$f")"; done
} > "$out.tmp"
echo "to stdout"
echo "to stderr" >&2
mv "$out.tmp" "$out"
)sh");
  const std::string stdout_path = dir.Join("stdout");
  UniqueFd out(::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(out);
  // Opened without close-on-exec: the detached program must not inherit it anyway.
  const std::string marker = dir.Join("inherited-marker");
  UniqueFd inheritable(::open(marker.c_str(), O_WRONLY | O_CREAT, 0644));
  ASSERT_TRUE(inheritable);

  // The server blocks its stop signals and ignores SIGPIPE; none of that may reach the
  // program.
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  ScopeExit restore_mask([&] { ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr); });
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ScopeExit restore_pipe([&] { ::sigaction(SIGPIPE, &old_pipe, nullptr); });

  Command cmd{"/bin/sh", {script, record_path, "a b", "", "last"}};
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LUMADORA_DETACHED_VALUE=x y"};
  cmd.dir = work;
  cmd.stdout_fd = out.get();
  auto pid = StartDetached(cmd);
  ASSERT_TRUE(pid) << pid.error().Message();
  ScopeExit kill_program([&] {
    if (!Gone(*pid)) {
      ::kill(*pid, SIGKILL);
    }
  });
  // Neither the program nor the middle process is left for us to wait for.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  ASSERT_TRUE(testutil::WaitUntil([&] { return ReadFile(record_path).has_value(); },
                                  std::chrono::seconds(30)));
  auto record = ParseRecord(testutil::ReadText(record_path));
  ASSERT_EQ(record["pid"].size(), 1u);
  EXPECT_EQ(record["pid"][0], std::to_string(*pid));
  ASSERT_EQ(record["stat"].size(), 1u);
  // After the command name: state, parent pid, process group, session.
  const std::string& stat = record["stat"][0];
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  pid_t ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, *pid) << stat;
  EXPECT_EQ(pgrp, *pid) << stat;
  EXPECT_NE(ppid, ::getpid()) << stat;
  EXPECT_EQ(record["SigBlk:"], std::vector<std::string>{"0000000000000000"});
  EXPECT_EQ(record["SigIgn:"], std::vector<std::string>{"0000000000000000"});
  EXPECT_EQ(record["arg"], (std::vector<std::string>{"[a b]", "[]", "[last]"}));
  EXPECT_EQ(record["env"], std::vector<std::string>{"[x y]"});
  EXPECT_EQ(record["dir"], std::vector<std::string>{std::filesystem::canonical(work).string()});
  bool saw_stdin = false, saw_stderr = false;
  for (const auto& fd : record["fd"]) {
    saw_stdin = saw_stdin || fd == "0 /dev/null";
    saw_stderr = saw_stderr || fd == "2 /dev/null";
    EXPECT_EQ(fd.find("inherited-marker"), std::string::npos) << fd;
  }
  EXPECT_TRUE(saw_stdin);
  EXPECT_TRUE(saw_stderr);
  EXPECT_EQ(testutil::ReadText(stdout_path), "to stdout\n");
}

TEST(ProcessTest, ProcessArgsKeepsEveryArgument) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_TRUE(IsAbs(*exe)) << *exe;
  // This test binary, run as a program that only prints what ProcessArgs gives it.
  Command cmd{*exe, {"a b", "", "--flag=x", "last"}};
  cmd.env = EnvironmentWith(std::string(kArgsEnv) + "=1");
  ProcessResult r = RunProcess(Context::Background(), cmd);
  ASSERT_TRUE(r.error.ok()) << r.error.Message() << r.err;
  EXPECT_EQ(r.out, "[a b][][--flag=x][last]");
  // Without arguments there is nothing after the program name.
  cmd.args.clear();
  r = RunProcess(Context::Background(), cmd);
  ASSERT_TRUE(r.error.ok()) << r.error.Message() << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(ProcessTest, ExecutablePathKeepsThePathTheProgramStartedFrom) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  testutil::TempDir dir;
  const std::string copy = dir.Path() + "/program";
  auto bytes = ReadFile(*exe);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(WriteFile(copy, *bytes, 0755).ok());
  // The copy renames itself, as an update renames the running program to ".old".
  Command cmd{copy, {}};
  cmd.env = EnvironmentWith(std::string(kMoveEnv) + "=" + copy + ".old");
  ProcessResult r = RunProcess(Context::Background(), cmd);
  ASSERT_TRUE(r.error.ok()) << r.error.Message() << r.err;
  EXPECT_EQ(r.out, copy + "\n" + copy + "\n");
  EXPECT_TRUE(Exists(copy + ".old"));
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
