// The foreground server as a process: how it ends on each stop signal, and what it sets up
// for itself at start.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/process.h"
#include "e2e/e2e.h"
#include "testutil/testutil.h"

namespace lumadora {
namespace {

using namespace std::chrono_literals;

// How one run of the server ended, as a sentence to compare: "exit status 0" or the error
// the process runner gave ("signal: hangup", "exit status 129").
std::string Ending(const base::ProcessResult& res) {
  return res.error.ok() ? "exit status 0" : res.error.Message();
}

class ForegroundTest : public ::testing::Test {
 protected:
  // Starts the server in the foreground on free loopback ports with its own configuration
  // and cache, waits until it has written its PID file, runs `while_up` with its process ID,
  // sends `sig` and waits for it to end.
  base::ProcessResult RunUntil(int sig, const std::function<void(pid_t)>& while_up = {}) {
    const char* binary = getenv("LUMADORA_BINARY");
    EXPECT_NE(binary, nullptr) << "LUMADORA_BINARY is not set";
    const int control_port = testutil::FreeLoopbackPortRange(2);
    EXPECT_NE(control_port, 0);
    if (binary == nullptr || control_port == 0) {
      return {};
    }
    EXPECT_TRUE(base::MkdirAll(ConfigDir(), 0755).ok());
    testutil::WriteText(ConfigDir() + "/config.json",
                        "{\"mediaPort\": " + std::to_string(control_port + 1) + "}");

    base::Command cmd =
        e2e::ServerCommand({"--foreground", "--control-port", std::to_string(control_port)},
                           ConfigDir(), tmp_.Path() + "/cache");
    auto child = base::Child::Start(base::Context::Background(), cmd);
    EXPECT_TRUE(child.has_value()) << child.error().Message();
    if (!child) {
      return {};
    }
    // The PID file is written once the stop signals are blocked for the wait that ends it.
    EXPECT_TRUE(testutil::WaitUntil([&] { return base::Exists(PIDPath()); }, 30s));
    if (while_up) {
      while_up(child->Pid());
    }
    child->Signal(sig);
    return child->Wait();
  }

  std::string ConfigDir() const { return tmp_.Path() + "/config"; }
  std::string PIDPath() const { return ConfigDir() + "/server.pid"; }

  testutil::TempDir tmp_;
};

// The soft and hard limits of a process's open files, from /proc; {0, 0} when unreadable.
std::pair<std::string, std::string> FileLimits(pid_t pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/limits");
  if (!text) {
    return {};
  }
  std::string soft;
  std::string hard;
  RE2::PartialMatch(*text, R"(Max open files\s+(\S+)\s+(\S+))", &soft, &hard);
  return {soft, hard};
}

TEST_F(ForegroundTest, HangupEndsTheServerAsTerminateDoes) {
  const base::ProcessResult terminated = RunUntil(SIGTERM);
  ASSERT_NE(terminated.pid, 0);
  EXPECT_FALSE(base::Exists(PIDPath()));

  const base::ProcessResult hung_up = RunUntil(SIGHUP);
  ASSERT_NE(hung_up.pid, 0);
  EXPECT_EQ(Ending(hung_up), Ending(terminated)) << hung_up.err;
  EXPECT_FALSE(base::Exists(PIDPath()));
  for (const char* line : {"\nshutting down…\n", "[info] media server stopped\n"}) {
    EXPECT_NE(hung_up.err.find(line), std::string::npos) << line << " missing from:\n"
                                                         << hung_up.err;
  }
}

// Each connection costs a descriptor: the server takes all the system allows, whatever soft
// limit it inherited.
TEST_F(ForegroundTest, RaisesItsDescriptorLimitToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) {
    GTEST_SKIP() << "the hard limit leaves nothing to raise";
  }
  rlimit low = mine;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::pair<std::string, std::string> seen;
  const base::ProcessResult res = RunUntil(SIGTERM, [&](pid_t pid) {
    // Restored at once: only the server had to start with the low limit.
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
    seen = FileLimits(pid);
  });
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_NE(res.pid, 0);
  ASSERT_FALSE(seen.second.empty());
  EXPECT_EQ(seen.first, seen.second);
}

}  // namespace
}  // namespace lumadora
