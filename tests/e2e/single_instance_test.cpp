// One server per user: the background launcher, the menu-bar app taking the control port over
// from a running server, a relaunched program waiting for its predecessor, and the build
// flavours that always run as the menu-bar app on the default port.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "e2e/e2e.h"
#include "localization/localization.h"
#include "testutil/testutil.h"
#include "tray/private_session.h"

namespace lumadora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using e2e::Ended;
using e2e::FlavorBinary;
using e2e::ProcText;

std::vector<std::string> NulSeparated(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nul = text.find('\0'); nul != std::string::npos; nul = text.find('\0', start)) {
    out.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(ConfigDir(), 0755).ok());
    ASSERT_TRUE(base::MkdirAll(tmp_.Path() + "/bin", 0755).ok());
    // The settings page is "opened" by a stand-in that only writes down what it was asked.
    testutil::WriteScript(tmp_.Path() + "/bin/xdg-open",
                          "#!/bin/sh\necho \"$@\" >> '" + OpenedPath() + "'\n");
    control_port_ = testutil::FreeLoopbackPortRange(2);
    ASSERT_NE(control_port_, 0);
    testutil::WriteText(ConfigDir() + "/config.json",
                        "{\"mediaPort\": " + std::to_string(control_port_ + 1) + "}");
  }

  // The program with `args` and this test's directories, the browser stand-in first on the
  // PATH and no session bus (so the menu-bar app runs without an icon). `extra` adds
  // environment entries.
  base::Command Command(std::vector<std::string> args, std::vector<std::string> extra = {},
                        const std::string& flavor = "cli") {
    base::Command cmd = e2e::ServerCommand(std::move(args), ConfigDir(), tmp_.Path() + "/cache");
    cmd.path = FlavorBinary(flavor);
    std::vector<std::string> env;
    for (const std::string& kv : *cmd.env) {
      if (kv.rfind("PATH=", 0) != 0 && kv.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0 &&
          kv.rfind("LANG", 0) != 0 && kv.rfind("LC_", 0) != 0) {
        env.push_back(kv);
      }
    }
    const char* path = getenv("PATH");
    env.push_back("PATH=" + tmp_.Path() + "/bin:" + (path ? path : "/usr/bin:/bin"));
    const bool own_bus = std::any_of(extra.begin(), extra.end(), [](const std::string& kv) {
      return kv.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0;
    });
    if (!own_bus) {
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lumadora-test-no-session-bus");
    }
    for (auto& e : extra) {
      env.push_back(std::move(e));
    }
    cmd.env = env;
    return cmd;
  }

  std::string ConfigDir() const { return tmp_.Path() + "/config"; }
  std::string PIDPath() const { return ConfigDir() + "/server.pid"; }
  std::string OpenedPath() const { return tmp_.Path() + "/opened"; }
  std::string Opened() const {
    auto text = base::ReadFile(OpenedPath());
    return text ? *text : std::string();
  }
  std::string SettingsURL() const { return "http://127.0.0.1:" + std::to_string(control_port_); }
  std::string Log() const {
    auto text = base::ReadFile(ConfigDir() + "/server.log");
    return text ? *text : std::string();
  }

  // The PID the file names, once it names a process other than `not` (0: any).
  pid_t WaitForPIDFile(pid_t not_pid = 0) {
    pid_t pid = 0;
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
          auto text = base::ReadFile(PIDPath());
          pid =
              text ? static_cast<pid_t>(std::atoi(std::string(base::TrimSpace(*text)).c_str())) : 0;
          return pid > 0 && pid != not_pid;
        },
        30s))
        << "no PID file naming a new server";
    return pid;
  }

  // Starts a background server with the launcher and returns its PID, once it serves.
  pid_t StartBackground() {
    auto res = base::RunProcess(base::Context::Background(),
                                Command({"--control-port", std::to_string(control_port_)}));
    EXPECT_TRUE(res.error.ok()) << res.error.Message() << "\n" << res.err;
    EXPECT_EQ(res.out, "lumadora-server started — settings: http://127.0.0.1:" +
                           std::to_string(control_port_) + "\n");
    const pid_t pid = WaitForPIDFile();
    EXPECT_TRUE(testutil::WaitUntil(
        [&] { return Log().find("lumadora-server started\n") != std::string::npos; }, 30s))
        << Log();
    background_.push_back(pid);
    return pid;
  }

  void TearDown() override {
    for (pid_t pid : background_) {
      if (!Ended(pid)) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  testutil::TempDir tmp_;
  int control_port_ = 0;
  std::vector<pid_t> background_;  // servers that are not our children
};

TEST_F(SingleInstanceTest, LauncherStartsOneDetachedServerAndSaysSoInTheUsersLanguage) {
  const pid_t pid = StartBackground();
  // The copy runs with the port, told to serve itself, in a session of its own, writing to the
  // background log.
  EXPECT_EQ(NulSeparated(ProcText(pid, "cmdline")),
            (std::vector<std::string>{FlavorBinary("cli"), "--control-port",
                                      std::to_string(control_port_)}));
  const auto env = NulSeparated(ProcText(pid, "environ"));
  EXPECT_NE(std::find(env.begin(), env.end(), "LUMADORA_FOREGROUND=1"), env.end());
  EXPECT_EQ(::getsid(pid), pid);

  // The second launch finds the port taken and starts nothing; its message follows LANG.
  auto again = base::RunProcess(
      base::Context::Background(),
      Command({"--control-port", std::to_string(control_port_)}, {"LANG=de_DE.UTF-8"}));
  EXPECT_TRUE(again.error.ok()) << again.error.Message();
  const std::string german =
      localization::Lookup(localization::CatalogTable(localization::EmbeddedCatalog(), "de"),
                           "lumadora-server is already running — settings: http://%s\n");
  ASSERT_EQ(german.find("already running"), std::string::npos) << "no German text";
  std::string want = german;
  want.replace(want.find("%s"), 2, "127.0.0.1:" + std::to_string(control_port_));
  EXPECT_EQ(again.out, want);
  EXPECT_EQ(WaitForPIDFile(), pid);
  EXPECT_EQ(Log().find("could not start"), std::string::npos) << Log();

  ::kill(pid, SIGTERM);
  EXPECT_TRUE(testutil::WaitUntil([&] { return Ended(pid); }, 30s));
  EXPECT_FALSE(base::Exists(PIDPath()));
}

TEST_F(SingleInstanceTest, MenuBarAppTakesOverFromABackgroundServer) {
  const pid_t background = StartBackground();
  auto tray =
      base::Child::Start(base::Context::Background(),
                         Command({"--tray", "--control-port", std::to_string(control_port_)}));
  ASSERT_TRUE(tray) << tray.error().Message();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForPIDFile(background), tray->Pid());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(testutil::WaitUntil([&] { return Ended(background); }, 30s));
  EXPECT_TRUE(testutil::WaitUntil([&] { return Opened() == SettingsURL() + "\n"; }, 30s))
      << Opened();
  // A stop or takeover ends the menu-bar app at once, by the signal's own action.
  tray->Signal(SIGTERM);
  auto res = tray->Wait();
  EXPECT_EQ(res.error.Message(), "signal: terminated");
  EXPECT_NE(res.err.find("[info] resident app took over from the background server\n"),
            std::string::npos)
      << res.err;
  RecordProperty(
      "takeover_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(SingleInstanceTest, MenuBarAppLeavesAnotherProgramOnThePortAlone) {
  // The port is held by something that never answers, and the PID file names a running copy
  // of the program: with the probe unanswered, nothing is signalled.
  e2e::LoopbackPort holder(control_port_);
  ASSERT_TRUE(holder.ok);
  holder.Listen();
  const std::string copy = tmp_.Path() + "/other/lumadora-server";
  ASSERT_TRUE(base::MkdirAll(tmp_.Path() + "/other", 0755).ok());
  fs::copy_file("/bin/sleep", copy);
  std::string arg0 = "lumadora-server", arg1 = "600";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t named = 0;
  ASSERT_EQ(posix_spawn(&named, copy.c_str(), nullptr, nullptr, argv, environ), 0);
  testutil::WriteText(PIDPath(), std::to_string(named));

  auto res = base::RunProcess(base::Context::Background(),
                              Command({"--tray", "--control-port", std::to_string(control_port_)}));
  EXPECT_TRUE(res.error.ok()) << res.error.Message() << "\n" << res.err;
  EXPECT_TRUE(testutil::WaitUntil([&] { return Opened() == SettingsURL() + "\n"; }, 30s))
      << Opened();
  int status = 0;
  EXPECT_EQ(::waitpid(named, &status, WNOHANG), 0) << "the recorded process was signalled";
  EXPECT_EQ(testutil::ReadText(PIDPath()), std::to_string(named));
  ::kill(named, SIGKILL);
  ::waitpid(named, &status, 0);
}

TEST_F(SingleInstanceTest, RelaunchedProgramWaitsForItsPredecessorsPort) {
  struct Case {
    const char* name;
    bool relaunch;
  } cases[] = {{"relaunched", true}, {"plain start", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The predecessor still holds the port when the new program starts.
    e2e::LoopbackPort holder(control_port_);
    ASSERT_TRUE(holder.ok);
    holder.Listen();
    std::vector<std::string> extra;
    if (c.relaunch) {
      extra.push_back("LUMADORA_RELAUNCH=1");
    }
    auto child = base::Child::Start(
        base::Context::Background(),
        Command({"--foreground", "--control-port", std::to_string(control_port_)}, extra));
    ASSERT_TRUE(child) << child.error().Message();
    if (!c.relaunch) {
      // Held until the program has given up.
      auto res = child->Wait();
      EXPECT_EQ(res.error.Message(), "exit status 1");
      EXPECT_NE(res.err.find("settings UI could not start; another server may already be running "
                             "[cause="),
                std::string::npos)
          << res.err;
      continue;
    }
    // Let go once the program, having found the port taken, waits to try again (its main
    // thread sleeps between attempts), so that it binds on a retry however slowly it started.
    EXPECT_TRUE(testutil::WaitUntil(
        [&] { return ProcText(child->Pid(), "wchan") == "hrtimer_nanosleep"; }, 30s));
    holder.Release();
    EXPECT_EQ(WaitForPIDFile(), child->Pid());
    child->Signal(SIGTERM);
    auto res = child->Wait();
    EXPECT_TRUE(res.error.ok()) << res.error.Message() << "\n" << res.err;
    EXPECT_NE(res.err.find("[info] lumadora-server started\n"), std::string::npos) << res.err;
  }
}

// The menu as a desktop tray shows it: each entry's label, keyed by label (separators and the
// hidden update entry are left out), with its id.
std::map<std::string, int32_t> VisibleEntries(const tray_testing::MenuLayout& layout) {
  std::map<std::string, int32_t> out;
  for (const auto& node : layout.root.children) {
    auto visible = node.props.find("visible");
    if (node.props.count("type") == 0 &&
        (visible == node.props.end() || visible->second == "true")) {
      out[node.props.count("label") ? node.props.at("label") : ""] = node.id;
    }
  }
  return out;
}

// The menu-bar app in a desktop session: its item appears in the tray with the menu in the
// user's language, and the menu's entries work.
TEST_F(SingleInstanceTest, MenuBarAppInATrayOpensSettingsAndQuits) {
  tray_testing::PrivateBus bus;
  ASSERT_TRUE(tray_testing::BusIsUp(bus)) << bus.Failure();
  tray_testing::FakeTray tray(bus, /*host_registered=*/true);
  ASSERT_TRUE(tray.ok());
  auto app = base::Child::Start(
      base::Context::Background(),
      Command({"--tray", "--control-port", std::to_string(control_port_)},
              {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address(), "LANG=ja_JP.UTF-8"}));
  ASSERT_TRUE(app) << app.error().Message();
  ASSERT_TRUE(testutil::WaitUntil([&] { return !tray.Registrations().empty(); }, 30s));
  const std::string item = tray.Registrations()[0];
  auto layout = tray.GetLayout(item, 0, -1, {});
  ASSERT_TRUE(layout) << layout.error().Message();
  auto entries = VisibleEntries(*layout);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.begin()->first.rfind("Lumadora Server ", 0), 0u) << entries.begin()->first;
  for (const char* label : {"設定を開く", "サーバーを再起動", "終了"}) {
    EXPECT_EQ(entries.count(label), 1u) << label;
  }

  ASSERT_TRUE(tray.Event(item, entries["設定を開く"], "clicked").ok());
  EXPECT_TRUE(testutil::WaitUntil([&] { return Opened() == SettingsURL() + "\n"; }, 30s))
      << Opened();
  ASSERT_TRUE(tray.Event(item, entries["終了"], "clicked").ok());
  auto res = app->Wait();
  EXPECT_TRUE(res.error.ok()) << res.error.Message() << "\n" << res.err;
  EXPECT_NE(res.err.find("[info] media server stopped\n"), std::string::npos) << res.err;
  EXPECT_FALSE(base::Exists(PIDPath()));
}

// "Restart Server" with no update waiting starts the program again, which takes the port over
// as the first copy ends.
TEST_F(SingleInstanceTest, MenuBarRestartRelaunchesTheProgram) {
  tray_testing::PrivateBus bus;
  ASSERT_TRUE(tray_testing::BusIsUp(bus)) << bus.Failure();
  tray_testing::FakeTray tray(bus, /*host_registered=*/true);
  ASSERT_TRUE(tray.ok());
  const std::vector<std::string> args = {"--tray", "--control-port", std::to_string(control_port_)};
  auto app = base::Child::Start(base::Context::Background(),
                                Command(args, {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address()}));
  ASSERT_TRUE(app) << app.error().Message();
  ASSERT_EQ(WaitForPIDFile(), app->Pid());
  ASSERT_TRUE(testutil::WaitUntil([&] { return !tray.Registrations().empty(); }, 30s));
  const std::string item = tray.Registrations()[0];
  auto layout = tray.GetLayout(item, 0, -1, {});
  ASSERT_TRUE(layout) << layout.error().Message();
  auto entries = VisibleEntries(*layout);
  ASSERT_EQ(entries.count("Restart Server"), 1u);
  ASSERT_TRUE(tray.Event(item, entries["Restart Server"], "clicked").ok());

  const pid_t relaunched = WaitForPIDFile(app->Pid());
  background_.push_back(relaunched);
  EXPECT_TRUE(testutil::WaitUntil([&] { return Ended(app->Pid()); }, 30s));
  std::vector<std::string> want_cmdline = {FlavorBinary("cli")};
  want_cmdline.insert(want_cmdline.end(), args.begin(), args.end());
  EXPECT_EQ(NulSeparated(ProcText(relaunched, "cmdline")), want_cmdline);
  const auto env = NulSeparated(ProcText(relaunched, "environ"));
  EXPECT_NE(std::find(env.begin(), env.end(), "LUMADORA_RELAUNCH=1"), env.end());
  // The new copy puts its own item in the tray.
  EXPECT_TRUE(testutil::WaitUntil([&] { return tray.Registrations().size() == 2; }, 30s));
  // It writes to the first copy's output, which stays open until it ends too.
  ::kill(relaunched, SIGTERM);
  EXPECT_TRUE(testutil::WaitUntil([&] { return Ended(relaunched); }, 30s));
  auto res = app->Wait();
  EXPECT_TRUE(res.error.ok()) << res.error.Message() << "\n" << res.err;
}

// The "app" and "store" builds ignore the command line and always run as the menu-bar app on
// the default control port. The default port is taken in a network namespace of the test's
// own, where nothing else can be listening on it.
TEST_F(SingleInstanceTest, AppAndStoreBuildsServeOnTheDefaultPorts) {
  for (const char* flavor : {"app", "store"}) {
    SCOPED_TRACE(flavor);
    testutil::TempDir run;
    const std::string state = run.Path() + "/state.json";
    const std::string ping = run.Path() + "/ping.json";
    const std::string script =
        "ip link set lo up || exit 90\n"
        "\"$0\" status --no-such-flag &\n"
        "pid=$!\n"
        "i=0\n"
        "until curl -sf -H 'X-Lumadora-UI: 1' http://127.0.0.1:9799/api/state > '" +
        state +
        "'; do\n"
        "  i=$((i+1)); [ $i -lt 300 ] || { kill $pid; exit 91; }\n"
        "  sleep 0.1\n"
        "done\n"
        "curl -sf http://127.0.0.1:9777/lm/ping > '" +
        ping +
        "' || { kill $pid; exit 92; }\n"
        "kill $pid\n";
    base::Command cmd = Command({}, {}, flavor);
    cmd.args = {"-n", "sh", "-c", script, FlavorBinary(flavor)};
    cmd.path = "unshare";
    // The media port is the default one here, not the test's.
    testutil::WriteText(ConfigDir() + "/config.json", "{}");
    auto res = base::RunProcess(base::Context::Background(), cmd);
    ASSERT_TRUE(res.error.ok()) << res.error.Message() << "\n" << res.err;
    auto doc = nlohmann::json::parse(testutil::ReadText(state), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << testutil::ReadText(state);
    EXPECT_EQ(doc["status"]["flavor"], flavor);
    EXPECT_EQ(doc["status"]["running"], true);
    EXPECT_EQ(doc["status"]["mediaPort"], 9777);
    EXPECT_FALSE(testutil::ReadText(ping).empty());
  }
}

}  // namespace
}  // namespace lumadora
