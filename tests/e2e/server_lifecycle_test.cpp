// Drives the built lumadora-server binary from outside, as a user would: temporary
// configuration and cache directories, a free loopback control port, signals to stop it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "e2e/e2e.h"
#include "testutil/testutil.h"

namespace lumadora {
namespace {

using namespace std::chrono_literals;
using e2e::Binary;
using e2e::LoopbackPort;

// Runs the server binary as a child process and checks it by what shows outside: PID file,
// rewritten settings, HTTP replies, log text and exit status. The fixture holds the directory
// paths that Command() passes on, so a path changed by a test counts for the next command built.
// Tests of a running server write the settings, free a control port, start the child and wait for
// the PID file before they query or signal it; the log is read from the result of Wait(). Runs
// that should end by themselves go through RunProcess instead.
class ServerTest : public ::testing::Test {
 protected:
  // The directories are only named here, not created, so a test can tell whether the server wrote
  // anything. The cache path lies two levels deep, which makes the server create the parent as
  // well.
  void SetUp() override {
    ASSERT_FALSE(Binary().empty()) << "LUMADORA_BINARY is not set";
    config_dir_ = tmp_.Path() + "/config";
    cache_dir_ = tmp_.Path() + "/cache/nested";
  }

  base::Command Command(std::vector<std::string> args) {
    return e2e::ServerCommand(std::move(args), config_dir_, cache_dir_);
  }

  // A settings file whose media port is free, so that no test touches the default ports.
  int WriteConfigWithFreeMediaPort() {
    // The port is held while it is chosen and then let go, so that the server can bind it; the
    // number stays readable after Release().
    LoopbackPort media;
    media.Release();
    // EXPECT, since the ASSERT macros return without a value and this method returns the port.
    EXPECT_TRUE(base::MkdirAll(config_dir_, 0755).ok());
    testutil::WriteText(config_dir_ + "/config.json",
                        "{\"mediaPort\": " + std::to_string(media.port) + "}");
    return media.port;
  }

  testutil::TempDir tmp_;
  std::string config_dir_;
  std::string cache_dir_;
};

TEST_F(ServerTest, StartsWritesFilesAndStopsOnSignal) {
  // Both signals must give the same orderly end. The rounds share one config directory, so the PID
  // file has to be gone after the first, or the wait in the second would end on the old file.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const int media_port = WriteConfigWithFreeMediaPort();
    LoopbackPort port;
    port.Release();
    auto child =
        base::Child::Start(base::Context::Background(),
                           Command({"--foreground", "--control-port", std::to_string(port.port)}));
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    const std::string pid_path = config_dir_ + "/server.pid";
    // The PID file serves as the sign that start-up got far enough; the settings file is read only
    // after it, when the server ID must already be stored.
    ASSERT_TRUE(testutil::WaitUntil([&] { return base::Exists(pid_path); }, 10s));
    EXPECT_EQ(testutil::ReadText(pid_path), std::to_string(child->Pid()));

    auto cfg = nlohmann::json::parse(testutil::ReadText(config_dir_ + "/config.json"));
    EXPECT_TRUE(RE2::FullMatch(cfg["serverID"].get<std::string>(), RE2("[0-9a-f]{32}")));
    // The file had no server ID: one was drawn and the file rewritten in full.
    EXPECT_EQ(cfg["mediaPort"], media_port);
    EXPECT_TRUE(cfg["folders"].is_null());
    EXPECT_TRUE(base::Exists(cache_dir_));

    // The media API answers on the configured port once the start-up log says so.
    auto ping =
        base::RunProcess(base::Context::Background(),
                         {.path = "curl",
                          .args = {"-s", "--retry", "20", "--retry-connrefused", "--retry-delay",
                                   "0", "--retry-max-time", "10",
                                   "http://127.0.0.1:" + std::to_string(media_port) + "/lm/ping"}});
    ASSERT_TRUE(ping.error.ok()) << ping.err;
    auto pj = nlohmann::json::parse(ping.out);
    EXPECT_EQ(pj["app"], "lumadora");
    EXPECT_EQ(pj["id"], cfg["serverID"]);
    EXPECT_EQ(pj["version"], "1.0.13");
    // No password hash is in the settings, so the API reports that it needs no sign-in.
    EXPECT_EQ(pj["auth"], false);

    // The control port answers the settings API, which reports the media server's port.
    auto curl = base::RunProcess(
        base::Context::Background(),
        {.path = "curl",
         .args = {"-s", "-H", "X-Lumadora-UI: 1",
                  "http://127.0.0.1:" + std::to_string(port.port) + "/api/state"}});
    ASSERT_TRUE(curl.error.ok()) << curl.err;
    // With exceptions off, a bad reply parses to a discarded value, and the next check fails
    // showing the raw text.
    auto state = nlohmann::json::parse(curl.out, nullptr, false);
    ASSERT_TRUE(state.is_object()) << curl.out;
    EXPECT_EQ(state["status"]["mediaPort"], media_port);
    EXPECT_EQ(state["status"]["running"], true);

    child->Signal(sig);
    auto res = child->Wait();
    // The server handles the signal and exits with status 0; death by the signal itself would be
    // an error here.
    EXPECT_TRUE(res.error.ok()) << res.error.Message() << "\n" << res.err;
    EXPECT_FALSE(base::Exists(pid_path));
    EXPECT_TRUE(RE2::PartialMatch(
        res.err,
        RE2(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) \[info\] lumadora-server started\n)")))
        << res.err;
    // The newline on both sides shows that this message stands on a line of its own, without the
    // time stamp and level of log entries.
    EXPECT_NE(res.err.find("\nshutting down…\n"), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("[info] media server started\n"), std::string::npos) << res.err;
    // The ping is the first request to reach this process, hence r1 in both rounds; refused
    // connection attempts by curl never arrive. The text stops before the closing bracket, so more
    // fields may follow.
    EXPECT_NE(res.err.find("[info] media request [request=r1 operation=ping status=200 "
                           "result=complete"),
              std::string::npos)
        << res.err;
    EXPECT_NE(res.err.find("[info] media server stopped\n"), std::string::npos) << res.err;
  }
}

TEST_F(ServerTest, PIDFileRewrittenByAnotherProcessStays) {
  WriteConfigWithFreeMediaPort();
  LoopbackPort port;
  port.Release();
  // The flags are given here with one dash and with "=", and must work like the two-dash,
  // separate-value form used elsewhere.
  auto child =
      base::Child::Start(base::Context::Background(),
                         Command({"-foreground", "-control-port=" + std::to_string(port.port)}));
  ASSERT_TRUE(child.has_value());
  const std::string pid_path = config_dir_ + "/server.pid";
  ASSERT_TRUE(testutil::WaitUntil([&] { return base::Exists(pid_path); }, 10s));
  // Written only after the server's own PID has appeared, or the server would overwrite it. On
  // exit the file no longer names this process, so it must be left in place.
  testutil::WriteText(pid_path, "1");
  child->Signal(SIGTERM);
  auto res = child->Wait();
  EXPECT_TRUE(res.error.ok()) << res.err;
  EXPECT_EQ(testutil::ReadText(pid_path), "1");
}

TEST_F(ServerTest, MediaPortRangeTakenKeepsTheControlPortUp) {
  // Ten consecutive ports held by someone else: the media server cannot start, the process
  // stays up and says so.
  std::vector<LoopbackPort> held;
  const int first = testutil::FreeLoopbackPortRange(10);
  ASSERT_NE(first, 0);
  for (int p = first; p < first + 10; ++p) {
    held.emplace_back(p);
    ASSERT_TRUE(held.back().ok) << "port " << p << " was taken meanwhile";
  }
  for (auto& h : held) {
    h.Listen();
  }
  ASSERT_TRUE(base::MkdirAll(config_dir_, 0755).ok());
  testutil::WriteText(config_dir_ + "/config.json",
                      "{\"mediaPort\": " + std::to_string(first) + "}");
  // Chosen while the ten ports are still held, so it cannot be one of them.
  LoopbackPort control;
  control.Release();
  auto child =
      base::Child::Start(base::Context::Background(),
                         Command({"--foreground", "--control-port", std::to_string(control.port)}));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(testutil::WaitUntil([&] { return base::Exists(config_dir_ + "/server.pid"); }, 10s));
  // The settings API stays up, so that the port can be changed.
  auto curl = base::RunProcess(
      base::Context::Background(),
      {.path = "curl",
       .args = {"-s", "-H", "X-Lumadora-UI: 1",
                "http://127.0.0.1:" + std::to_string(control.port) + "/api/state"}});
  auto state = nlohmann::json::parse(curl.out, nullptr, false);
  ASSERT_TRUE(state.is_object()) << curl.out;
  EXPECT_EQ(state["status"]["running"], false);
  // The state gives the port in use, not the configured one, so it is 0 while the media server is
  // down.
  EXPECT_EQ(state["status"]["mediaPort"], 0);
  child->Signal(SIGTERM);
  auto res = child->Wait();
  EXPECT_TRUE(res.error.ok()) << res.err;
  EXPECT_NE(res.err.find("[error] media server failed to start [cause=address-in-use]\n"),
            std::string::npos)
      << res.err;
}

TEST_F(ServerTest, FatalStartUpErrors) {
  struct Case {
    const char* name;
    // Runs before the command is built and may change the fixture's paths. It also decides whether
    // the control port is released or kept busy.
    std::function<void(LoopbackPort&)> prepare;
    std::string want;
    std::string detail;  // a part of the log entry before the fatal line
  } cases[] = {
      {"control port taken", [](LoopbackPort& p) { p.Listen(); },
       "settings UI could not start; another server may already be running "
       "[cause=address-in-use]\n",
       "address already in use"},
      {"broken settings file",
       [this](LoopbackPort& p) {
         p.Release();
         // The text is 13 bytes long and ends where a value should begin, so the error is reported
         // at byte 14, one past the end.
         testutil::WriteText(config_dir_ + "/config.json", "{\"serverID\": ");
       },
       "could not load the server configuration [cause=type-json.SyntaxError]\n",
       "/config.json: config: malformed JSON near byte 14"},
      {"settings file unreadable",
       [this](LoopbackPort& p) {
         p.Release();
         ::unlink((config_dir_ + "/config.json").c_str());
         // A directory in place of the file makes reading fail with error 21, EISDIR. The file
         // left by the case before must be unlinked first, as it has the same name.
         ASSERT_TRUE(base::MkdirAll(config_dir_ + "/config.json", 0755).ok());
       },
       "could not load the server configuration [cause=os-error-21]\n", "/config.json"},
      {"config directory impossible",
       [this](LoopbackPort& p) {
         p.Release();
         // The parent is a regular file, so creating the directory fails with error 20, ENOTDIR.
         config_dir_ = tmp_.Path() + "/file/config";
         testutil::WriteText(tmp_.Path() + "/file", "");
       },
       "could not locate the config directory [cause=os-error-20]\n", "/file: not a directory"},
      {"cache directory impossible",
       [this](LoopbackPort& p) {
         p.Release();
         // Back to a usable config path, so that only the cache directory fails. It relies on the
         // regular file that the previous case created, so these two cases must keep their order.
         config_dir_ = tmp_.Path() + "/config2";
         cache_dir_ = tmp_.Path() + "/file/cache";
       },
       "could not locate the cache directory [cause=os-error-20]\n", "/file: not a directory"},
  };
  ASSERT_TRUE(base::MkdirAll(config_dir_, 0755).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPort port;
    c.prepare(port);
    std::string before;
    // Read after prepare(), so it holds what the case wrote. It stays empty where there is no
    // readable file, and the comparison after the run is then skipped.
    if (auto t = base::ReadFile(config_dir_ + "/config.json")) {
      before = *t;
    }
    auto res =
        base::RunProcess(base::Context::Background(),
                         Command({"--foreground", "--control-port", std::to_string(port.port)}));
    EXPECT_EQ(res.error.ProcessExitCode(), 1) << res.err;
    // The fatal line must be the very end of the output. The size check comes first because the
    // subtraction is unsigned and would wrap on shorter output.
    EXPECT_TRUE(res.err.size() >= c.want.size() &&
                res.err.compare(res.err.size() - c.want.size(), c.want.size(), c.want) == 0)
        << res.err;
    // The entry before the fatal line carries the whole message.
    std::string before_fatal =
        res.err.substr(0, res.err.size() - std::min(res.err.size(), c.want.size()));
    // The dollar sign matches only at the end of the text, so the detail must be in the last entry
    // before the fatal line, on one line with its [error] tag. QuoteMeta keeps the dots in paths
    // literal.
    EXPECT_TRUE(RE2::PartialMatch(
        before_fatal, "(?i)\\[error\\] [^\\n]*" + RE2::QuoteMeta(c.detail) + "[^\\n]*\\n$"))
        << res.err;
    if (!before.empty()) {
      EXPECT_EQ(testutil::ReadText(config_dir_ + "/config.json"), before);  // never overwritten
    }
    EXPECT_FALSE(base::Exists(config_dir_ + "/server.pid"));
  }
}

TEST_F(ServerTest, VersionHelpAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    // Compared as a prefix, so an empty one accepts any error output, while the standard output
    // must match in full.
    std::string err_prefix;
  } cases[] = {
      {{"--version"}, 0, "lumadora-server 1.0.13\n", ""},
      {{"-version", "--foreground"}, 0, "lumadora-server 1.0.13\n", ""},
      {{"-h"}, 0, "", "Lumadora Server — streams your videos and photos"},
      {{"--nope"}, 2, "", "flag provided but not defined: -nope\nLumadora Server"},
      {{"statuss"}, 2, "", "lumadora-server: unknown command \"statuss\"\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto res = base::RunProcess(base::Context::Background(), Command(c.args));
    // A run without an error counts as status 0. One that failed without an exit code becomes -99,
    // which matches no case.
    EXPECT_EQ(!res.error.ok() ? res.error.ProcessExitCode().value_or(-99) : 0, c.status);
    EXPECT_EQ(res.out, c.out);
    EXPECT_EQ(res.err.rfind(c.err_prefix, 0), 0u) << res.err;
  }
  // Nothing was started, so nothing was written.
  EXPECT_FALSE(base::Exists(config_dir_));
}

}  // namespace
}  // namespace lumadora
