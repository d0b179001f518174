#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/pid_file.h"
#include "testutil/testutil.h"

extern char** environ;

namespace lumadora::app {
namespace {

namespace fs = std::filesystem;

// A child process that sleeps until told otherwise, started from a copy of the system's sleep
// program under the name given: a stand-in for a running server, or for a stranger.
class Sleeper {
 public:
  Sleeper(const testutil::TempDir& dir, const std::string& name) {
    const std::string folder = dir.Join("bin-" + std::to_string(counter_++));
    fs::create_directories(folder);
    exe_ = folder + "/" + name;
    fs::copy_file("/bin/sleep", exe_);
    fs::permissions(exe_, fs::perms::owner_all);
    std::string arg0 = name, arg1 = "600";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe_.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~Sleeper() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      Reap();
    }
  }
  pid_t Pid() const { return pid_; }
  const std::string& Exe() const { return exe_; }
  // Waits for the child to end and returns the signal that ended it (0: it exited).
  int Reap() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  // True while the child runs (it has not ended, or has ended and not been reaped: a zombie
  // does not count).
  bool Running() const {
    int status = 0;
    return !reaped_ && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = 0;
  std::string exe_;
  bool reaped_ = false;
};

TEST(RecordedPID, ReadsADecimalNumberAboveZero) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    pid_t want;                          // 0: fails
    const char* error;
  } cases[] = {
      {"plain", "4242", 4242, ""},
      {"white space around", " \t4242\n", 4242, ""},
      {"zero", "0", 0, "invalid server pid"},
      {"negative", "-12", 0, "invalid server pid"},
      {"text", "lumadora", 0, "invalid server pid"},
      {"number and text", "12 34", 0, "invalid server pid"},
      {"empty", "", 0, "invalid server pid"},
      {"too large", "99999999999", 0, "invalid server pid"},
      {"no file", std::nullopt, 0, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("server.pid");
    fs::remove(path);
    if (c.content) {
      testutil::WriteText(path, *c.content);
    }
    auto pid = RecordedPID(path);
    if (c.want != 0) {
      ASSERT_TRUE(pid) << pid.error().Message();
      EXPECT_EQ(*pid, c.want);
      continue;
    }
    ASSERT_FALSE(pid);
    EXPECT_NE(pid.error().Message().find(c.error), std::string::npos) << pid.error().Message();
  }
}

TEST(IsProgramProcess, GoesByTheExecutablesName) {
  testutil::TempDir dir;
  Sleeper server(dir, "lumadora-server");
  Sleeper stranger(dir, "sleep");
  Sleeper replaced(dir, "lumadora-server");
  // An update renames a new file over the running program's; the old copy still counts.
  fs::remove(replaced.Exe());
  Sleeper ended(dir, "lumadora-server");
  ::kill(ended.Pid(), SIGKILL);
  ASSERT_EQ(ended.Reap(), SIGKILL);
  Sleeper zombie(dir, "lumadora-server");
  ::kill(zombie.Pid(), SIGKILL);
  ASSERT_TRUE(testutil::WaitUntil([&] {
    return testutil::ReadText("/proc/" + std::to_string(zombie.Pid()) + "/stat").find(") Z ") !=
           std::string::npos;
  }));

  struct Case {
    const char* name;
    pid_t pid;
    const char* program;
    bool want;
  } cases[] = {
      {"a copy of the program", server.Pid(), "lumadora-server", true},
      {"another program", stranger.Pid(), "lumadora-server", false},
      {"another program by its own name", stranger.Pid(), "sleep", true},
      {"a copy whose file was replaced", replaced.Pid(), "lumadora-server", true},
      {"a process that ended", ended.Pid(), "lumadora-server", false},
      {"a zombie", zombie.Pid(), "lumadora-server", false},
      {"a name that only ends like it", server.Pid(), "server", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsProgramProcess(c.pid, c.program), c.want);
  }
}

// Points the configuration directory at `dir` for the life of the object.
class ConfigDirFor {
 public:
  explicit ConfigDirFor(const std::string& dir) {
    const char* old = std::getenv("LUMADORA_CONFIG_DIR");
    if (old != nullptr) {
      old_ = old;
    }
    setenv("LUMADORA_CONFIG_DIR", dir.c_str(), 1);
  }
  ~ConfigDirFor() {
    if (old_) {
      setenv("LUMADORA_CONFIG_DIR", old_->c_str(), 1);
    } else {
      unsetenv("LUMADORA_CONFIG_DIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The stop command against each kind of PID file. Only a running copy of the program is ever
// signalled; the file is gone afterwards whatever it held.
TEST(RunStop, SignalsOnlyARunningServerAndAlwaysDeletesThePIDFile) {
  testutil::TempDir dir;
  ConfigDirFor config(dir.Path());
  ASSERT_EQ(PIDPath(), dir.Join("server.pid"));
  enum class Names { kServer, kStranger, kText };
  struct Case {
    const char* name;
    Names names;
    const char* text;  // for kText; "%d" around the pid otherwise
    const char* want;
  } cases[] = {
      {"a running server", Names::kServer, "%d", "lumadora-server stopped.\n"},
      {"white space around the number", Names::kServer, "  %d\n", "lumadora-server stopped.\n"},
      {"an unrelated live process", Names::kStranger, "%d", "lumadora-server is not running.\n"},
      {"zero", Names::kText, "0", "lumadora-server is not running.\n"},
      {"text", Names::kText, "server", "lumadora-server is not running.\n"},
      {"no file", Names::kText, nullptr, "lumadora-server is not running.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Sleeper> process;
    if (c.names != Names::kText) {
      process.emplace(dir, c.names == Names::kServer ? "lumadora-server" : "sleep");
    }
    const std::string path = dir.Join("server.pid");
    fs::remove(path);
    if (process) {
      std::string text = c.text;
      text.replace(text.find("%d"), 2, std::to_string(process->Pid()));
      testutil::WriteText(path, text);
    } else if (c.text != nullptr) {
      testutil::WriteText(path, c.text);
    }
    std::string out;
    RunStop([&out](std::string_view s) { out += s; });
    EXPECT_EQ(out, c.want);
    EXPECT_FALSE(fs::exists(path));
    if (c.names == Names::kServer) {
      EXPECT_EQ(process->Reap(), SIGTERM);
    } else if (c.names == Names::kStranger) {
      EXPECT_TRUE(process->Running()) << "the unrelated process was signalled";
    }
  }
}

TEST(SignalRecordedServer, NeverSignalsThisProcessOrAStranger) {
  testutil::TempDir dir;
  const std::string path = dir.Join("server.pid");
  // This very process: refused, and the file (naming a running server: us) stays.
  ASSERT_TRUE(WritePIDFile(path, ::getpid()).ok());
  auto self = SignalRecordedServer(path);
  ASSERT_FALSE(self);
  EXPECT_NE(self.error().Message().find("names this process"), std::string::npos);
  EXPECT_TRUE(fs::exists(path));
  // A number that now belongs to another program: the file is stale and goes.
  Sleeper stranger(dir, "sleep");
  ASSERT_TRUE(WritePIDFile(path, stranger.Pid()).ok());
  auto other = SignalRecordedServer(path);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("no running lumadora-server"), std::string::npos);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(stranger.Running());
  // A running server: signalled, and the file is left for the server to remove as it ends.
  Sleeper server(dir, "lumadora-server");
  ASSERT_TRUE(WritePIDFile(path, server.Pid()).ok());
  auto signalled = SignalRecordedServer(path);
  ASSERT_TRUE(signalled) << signalled.error().Message();
  EXPECT_EQ(*signalled, server.Pid());
  EXPECT_EQ(server.Reap(), SIGTERM);
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace lumadora::app
