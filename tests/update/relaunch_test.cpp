#include "update/relaunch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/scope_exit.h"
#include "base/unique_fd.h"
#include "testutil/testutil.h"

namespace lumadora::update {
namespace {

// Names the record file when this test binary is the program a Restart started: it then
// records what a relaunched copy sees, as the stand-in script does, and exits before any
// test runs. A copy started without LUMADORA_RELAUNCH records that too, rather than run
// the tests and start yet another copy.
constexpr const char* kRecordEnv = "LUMADORA_RELAUNCH_TEST_RECORD";

// What a relaunched program saw, in the form both stand-ins write it: which one it was, its
// pid, its arguments and LUMADORA_RELAUNCH.
std::string Record(const std::string& program, pid_t pid, const std::vector<std::string>& args,
                   const char* relaunch) {
  std::string text = program + "\npid " + std::to_string(pid) + "\n";
  // Brackets keep empty arguments and arguments with spaces distinct: "" gives [] and "a c" gives
  // [a c]. A null relaunch value prints as nothing, just as the shell expands an unset variable.
  for (const auto& a : args) {
    text += "[" + a + "]\n";
  }
  return text + "relaunch " + (relaunch != nullptr ? relaunch : "") + "\n";
}

// Initialising this constant runs the lambda before main, and so before gtest can start any test.
// In an ordinary run the variable is unset and the lambda just returns false.
[[maybe_unused]] const bool kRelaunchedRole = [] {
  const char* record = std::getenv(kRecordEnv);
  if (record == nullptr) {
    return false;
  }
  auto args = base::ProcessArgs();
  constexpr std::string_view kOut = "relaunched out\n", kErr = "relaunched err\n";
  // Written straight to the descriptors because _exit does not flush stdio buffers.
  [[maybe_unused]] ssize_t n = ::write(1, kOut.data(), kOut.size());
  n = ::write(2, kErr.data(), kErr.size());
  // The waiting test reads the record as soon as it exists, so it must appear complete, and only
  // after the output above.
  if (!args ||
      !base::WriteFileAtomic(
           record, Record("test binary", ::getpid(), *args, std::getenv(kRelaunchEnv)), 0644)
           .ok()) {
    ::_exit(2);
  }
  ::_exit(0);
}();

TEST(RelaunchTest, RelaunchCommand) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> want_env;
  };
  // Entries are matched on the whole name up to the equals sign, and the new one is appended last.
  // In the third case LUMADORA_RELAUNCH=0 and the empty LUMADORA_RELAUNCH= go, while
  // LUMADORA_RELAUNCHED=x stays because its name is longer.
  const Case cases[] = {
      {"first launch",
       {"--foreground"},
       {"PATH=/bin", "HOME=/root"},
       {"PATH=/bin", "HOME=/root", "LUMADORA_RELAUNCH=1"}},
      {"relaunched before",
       {},
       {"LUMADORA_RELAUNCH=1", "PATH=/bin"},
       {"PATH=/bin", "LUMADORA_RELAUNCH=1"}},
      {"every earlier entry goes, look-alikes stay",
       {"b", "", "a c"},
       {"LUMADORA_RELAUNCH=0", "LUMADORA_RELAUNCHED=x", "A=LUMADORA_RELAUNCH=2",
        "LUMADORA_RELAUNCH="},
       {"LUMADORA_RELAUNCHED=x", "A=LUMADORA_RELAUNCH=2", "LUMADORA_RELAUNCH=1"}},
      {"empty environment", {"x"}, {}, {"LUMADORA_RELAUNCH=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Command cmd = RelaunchCommand("/opt/lumadora/lumadora-server", c.args, c.env);
    EXPECT_EQ(cmd.path, "/opt/lumadora/lumadora-server");
    EXPECT_EQ(cmd.args, c.args);
    ASSERT_TRUE(cmd.env.has_value());
    EXPECT_EQ(*cmd.env, c.want_env);
    EXPECT_EQ(cmd.stdin_fd, -1);
    EXPECT_EQ(cmd.stdout_fd, 1);
    EXPECT_EQ(cmd.stderr_fd, 2);
    EXPECT_TRUE(cmd.new_session);
  }
}

// Points this process's standard output and error at files while it lives; the program a
// Restart starts meanwhile keeps writing to them.
class RedirectStdStreams {
 public:
  RedirectStdStreams(const std::string& out, const std::string& err) {
    // Flushing first sends text already buffered to the real streams rather than into the files.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {1, 2}) {
      base::UniqueFd file(
          ::open((fd == 1 ? out : err).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      // The minimum of 3 keeps the saved copy off the standard descriptors, and close-on-exec
      // keeps the started program from inheriting it.
      saved_[fd - 1].Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
      EXPECT_TRUE(file && saved_[fd - 1]);
      // The duplicate does not carry over close-on-exec, so the started program inherits it, and
      // it stays open when file closes at the end of the iteration.
      EXPECT_EQ(::dup2(file.get(), fd), fd);
    }
  }
  ~RedirectStdStreams() {
    for (int fd : {1, 2}) {
      EXPECT_EQ(::dup2(saved_[fd - 1].get(), fd), fd);
    }
  }

 private:
  base::UniqueFd saved_[2];
};

TEST(RelaunchTest, RestartStartsTheProgramWithOurArguments) {
  testutil::TempDir dir;
  const std::string record = dir.Join("record");
  // The script fills a .tmp file and renames it as its last step, so the record is never seen half
  // written.
  const std::string script = testutil::WriteScript(dir.Join("new-server"), R"sh(
{
  echo "script"
  echo "pid $$"
  for a in "$@"; do printf '[%s]\n' "$a"; done
  echo "relaunch $LUMADORA_RELAUNCH"
} > ")sh" + record + R"sh(.tmp"
echo "relaunched out"
echo "relaunched err" >&2
mv ")sh" + record + ".tmp\" \"" + record + "\"");
  auto args = base::ProcessArgs();
  ASSERT_TRUE(args) << args.error().Message();
  // The started program inherits this variable. Without it, a started copy of the test binary
  // would run the tests again.
  ASSERT_EQ(::setenv(kRecordEnv, record.c_str(), 1), 0);
  base::ScopeExit unset([] { ::unsetenv(kRecordEnv); });
  base::ScopeExit reset_path([] { SetRelaunchPath(""); });

  struct Case {
    const char* name;
    std::string relaunch_path;
    std::string program;  // the stand-in that should have run
  };
  const Case cases[] = {
      {"a relaunch path set", script, "script"},
      // This test binary, which then records what it sees instead of running tests.
      {"the running executable", "", "test binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(record.c_str());
    SetRelaunchPath(c.relaunch_path);
    const std::string out = dir.Join("stdout"), err = dir.Join("stderr");
    base::Error started;
    {
      // The inner scope restores the real streams before the assertions, so their messages do not
      // land in the captured files.
      RedirectStdStreams redirect(out, err);
      started = Restart();
    }
    ASSERT_TRUE(started.ok()) << started.Message();
    ASSERT_TRUE(testutil::WaitUntil([&] { return base::ReadFile(record).has_value(); },
                                    std::chrono::seconds(30)));
    const std::string text = testutil::ReadText(record);
    const size_t pid_at = text.find("pid ");
    ASSERT_NE(pid_at, std::string::npos) << text;
    // The offset 4 skips "pid ", and atoi stops at the newline.
    const pid_t pid = std::atoi(text.c_str() + pid_at + 4);
    // This must come before the kill below: a pid of 0 would signal this process's own group.
    ASSERT_GT(pid, 0) << text;
    base::ScopeExit kill_program([&] { ::kill(pid, SIGKILL); });
    // The pid is taken from the record itself, so this comparison really tests the program, its
    // arguments and the relaunch value.
    EXPECT_EQ(text, Record(c.program, pid, *args, "1"));
    EXPECT_EQ(testutil::ReadText(out), "relaunched out\n");
    EXPECT_EQ(testutil::ReadText(err), "relaunched err\n");
  }
}

TEST(RelaunchTest, RelaunchPathThatCannotRunFails) {
  testutil::TempDir dir;
  const std::string not_executable = dir.Join("not-executable");
  testutil::WriteText(not_executable, "#!/bin/sh\n", 0644);
  base::ScopeExit reset_path([] { SetRelaunchPath(""); });
  struct Case {
    const char* name;
    std::string path;
    int errnum;
  };
  const Case cases[] = {
      {"missing", dir.Join("missing"), ENOENT},
      {"not executable", not_executable, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetRelaunchPath(c.path);
    // The failed start has to come back from Restart itself, with the system's error number and
    // the path in the message. A file with mode 0644 exists but has no execute bit, hence EACCES
    // rather than ENOENT.
    base::Error err = Restart();
    EXPECT_EQ(err.Errno(), c.errnum) << err.Message();
    EXPECT_NE(err.Message().find(c.path), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace lumadora::update
