// The settings API of the built server, from outside: its page, who may use it, and the
// restart that hands the ports to a new copy of the program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/unique_fd.h"
#include "e2e/e2e.h"
#include "testutil/testutil.h"

namespace lumadora {
namespace {

using namespace std::chrono_literals;
using e2e::Binary;
using e2e::LoopbackPort;

struct Fetched {
  std::string status;
  std::string body;
  std::string headers;
};

class ControlE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Binary().empty()) << "LUMADORA_BINARY is not set";
    config_dir_ = tmp_.Path() + "/config";
    ASSERT_TRUE(base::MkdirAll(config_dir_, 0755).ok());
    LoopbackPort media;
    media.Release();
    testutil::WriteText(config_dir_ + "/config.json",
                        "{\"mediaPort\": " + std::to_string(media.port) + "}");
    LoopbackPort control;
    control.Release();
    control_port_ = control.port;
    // The server's output goes to a file: a relaunched copy keeps writing to what it inherited,
    // and a pipe would stay open as long as it runs.
    log_path_ = tmp_.Path() + "/server.out";
    log_fd_ = base::UniqueFd(::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    ASSERT_TRUE(log_fd_.valid());
    base::Command cmd =
        e2e::ServerCommand({"--foreground", "--control-port", std::to_string(control_port_)},
                           config_dir_, tmp_.Path() + "/cache");
    Prepare(cmd);
    if (HasFatalFailure()) {
      return;
    }
    cmd.stdout_fd = log_fd_.get();
    cmd.stderr_fd = log_fd_.get();
    auto child = base::Child::Start(base::Context::Background(), cmd);
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    child_.emplace(std::move(*child));
    ASSERT_TRUE(testutil::WaitUntil([&] { return Fetch("/api/state").status == "200"; }, 30s))
        << Log();
  }

  void TearDown() override {
    if (child_) {
      child_->Signal(SIGTERM);
      (void)child_->Wait();
    }
  }

  // What a test's server needs beyond the common command.
  virtual void Prepare(base::Command& /*cmd*/) {}

  // GET `path` on the control port with curl, run as `user` when not empty.
  Fetched Fetch(const std::string& path, const std::string& user = "",
                const std::string& method = "GET", const std::string& data = "") {
    std::vector<std::string> args;
    std::string program = "curl";
    if (!user.empty()) {
      program = "setpriv";
      args = {"--reuid=" + user, "--regid=nogroup", "--clear-groups", "curl"};
    }
    const std::string headers = tmp_.Path() + "/headers";
    // Another account cannot write into the test's folder: its headers are not kept.
    std::vector<std::string> curl = {"-s",
                                     "-X",
                                     method,
                                     "-H",
                                     "X-Lumadora-UI: 1",
                                     "-D",
                                     user.empty() ? headers : "/dev/null",
                                     "-w",
                                     "\n%{http_code}",
                                     "http://127.0.0.1:" + std::to_string(control_port_) + path};
    if (!data.empty()) {
      curl.insert(curl.end() - 1, {"-H", "Content-Type: application/json", "--data", data});
    }
    args.insert(args.end(), curl.begin(), curl.end());
    auto res = base::RunProcess(base::Context::Background(), {.path = program, .args = args});
    Fetched out;
    size_t nl = res.out.rfind('\n');
    if (nl != std::string::npos) {
      out.body = res.out.substr(0, nl);
      out.status = res.out.substr(nl + 1);
    }
    auto h = base::ReadFile(headers);
    out.headers = h ? *h : "";
    ::unlink(headers.c_str());
    return out;
  }

  std::string Log() {
    auto text = base::ReadFile(log_path_);
    return text ? *text : "";
  }

  testutil::TempDir tmp_;
  std::string config_dir_;
  std::string log_path_;
  base::UniqueFd log_fd_;
  int control_port_ = 0;
  std::optional<base::Child> child_;
};

TEST_F(ControlE2ETest, ServesThePageAndTheAPIToItsOwnerOnly) {
  Fetched page = Fetch("/");
  EXPECT_EQ(page.status, "200");
  EXPECT_NE(page.body.find("<html"), std::string::npos) << page.body;
  EXPECT_NE(page.headers.find("Cache-Control: no-cache"), std::string::npos) << page.headers;
  Fetched route = Fetch("/settings/some/page");
  EXPECT_EQ(route.status, "200");
  EXPECT_EQ(route.body, page.body);

  // Another account on the same machine reaches the port, but its connections are closed
  // unanswered: neither the API nor the page.
  for (const char* path : {"/api/state", "/"}) {
    SCOPED_TRACE(path);
    Fetched other = Fetch(path, "nobody");
    EXPECT_EQ(other.status, "000");
    EXPECT_EQ(other.body, "");
  }
  EXPECT_EQ(Fetch("/api/state").status, "200");
}

// Another account opens more connections than one client may hold and keeps them silent: the
// owner's page and client go on being served all the while.
TEST_F(ControlE2ETest, AnotherAccountCannotLockTheOwnerOut) {
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  base::UniqueFd child_in(to_child[0]);
  base::UniqueFd release(to_child[1]);
  base::UniqueFd ready(from_child[0]);
  base::UniqueFd child_out(from_child[1]);
  // 300 connections, held until the test lets go; "ready" once all are open.
  const char* hold_script =
      "for i in $(seq 300); do exec {fd}<>\"/dev/tcp/127.0.0.1/$1\" || exit 1; done\n"
      "echo ready\n"
      "read -r _\n";
  base::Command cmd{.path = "setpriv",
                    .args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "bash", "-c",
                             hold_script, "hold", std::to_string(control_port_)}};
  cmd.stdin_fd = child_in.get();
  cmd.stdout_fd = child_out.get();
  auto holder = base::Child::Start(base::Context::Background(), cmd);
  ASSERT_TRUE(holder.has_value()) << holder.error().Message();
  child_in.Reset();
  child_out.Reset();
  auto end_holder = base::ScopeExit([&] {
    release.Reset();
    (void)holder->Wait();
  });
  std::string said;
  char buf[64];
  ssize_t n;
  while (said.find("ready\n") == std::string::npos &&
         (n = ::read(ready.get(), buf, sizeof buf)) > 0) {
    said.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(said, "ready\n");
  for (int i = 0; i < 3; ++i) {
    Fetched state = Fetch("/api/state");
    EXPECT_EQ(state.status, "200") << Log();
    EXPECT_NE(state.body.find("\"status\""), std::string::npos);
  }
  EXPECT_EQ(Fetch("/").status, "200");
  EXPECT_EQ(Log().find("over the limit"), std::string::npos) << Log();
}

TEST_F(ControlE2ETest, RestartHandsThePortsToANewProcess) {
  auto old_pid = base::ReadFile(config_dir_ + "/server.pid");
  ASSERT_TRUE(old_pid.has_value());
  // Whatever happens below, the new copy does not outlive the test.
  pid_t new_pid = 0;
  auto stop_new = base::ScopeExit([&] {
    if (new_pid > 0) {
      ::kill(new_pid, SIGTERM);
    }
  });

  Fetched answer = Fetch("/api/restart", "", "POST");
  EXPECT_EQ(answer.status, "200");
  EXPECT_EQ(answer.body, "{\"restarting\":true}\n");

  // The old process exits 0 without stopping anything itself.
  base::ProcessResult old = child_->Wait();
  child_.reset();
  EXPECT_TRUE(old.error.ok()) << old.error.Message() << "\n" << Log();

  // A new one answers on the same control port and names itself in the PID file.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        auto pid = base::ReadFile(config_dir_ + "/server.pid");
        if (!pid || *pid == *old_pid) {
          return false;
        }
        new_pid = static_cast<pid_t>(std::stol(*pid));
        return Fetch("/api/state").status == "200";
      },
      30s))
      << Log();
  auto state = nlohmann::json::parse(Fetch("/api/state").body, nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["status"]["running"], true);
  // It knows itself as a relaunch.
  auto environ_text = base::ReadFile("/proc/" + std::to_string(new_pid) + "/environ");
  ASSERT_TRUE(environ_text.has_value());
  std::vector<std::string> entries;
  for (size_t start = 0, end = 0; start < environ_text->size(); start = end + 1) {
    end = environ_text->find('\0', start);
    if (end == std::string::npos) {
      end = environ_text->size();
    }
    entries.push_back(environ_text->substr(start, end - start));
  }
  EXPECT_NE(std::find(entries.begin(), entries.end(), "LUMADORA_RELAUNCH=1"), entries.end());
  const std::string log = Log();
  EXPECT_NE(log.find("[info] restarting (user requested)"), std::string::npos) << log;
  size_t first = log.find("[info] lumadora-server started");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("[info] lumadora-server started", first + 1), std::string::npos) << log;

  // It stops on a signal like any server, and the port is free again.
  ASSERT_EQ(::kill(new_pid, SIGTERM), 0);
  EXPECT_TRUE(
      testutil::WaitUntil([&] { return !testutil::AcceptsOnLoopback(control_port_); }, 30s));
  new_pid = 0;
}

// The server started from a copy of the program that lies outside the temporary folder, as an
// installed program does, with a build kept from an earlier update beside it.
class InstalledE2ETest : public ControlE2ETest {
 protected:
  void Prepare(base::Command& cmd) override {
    const std::string bin = tmp_.Path() + "/bin";
    exe_ = bin + "/lumadora-server";
    auto program = base::ReadFile(Binary());
    ASSERT_TRUE(program.has_value());
    ASSERT_TRUE(base::MkdirAll(bin, 0755).ok());
    ASSERT_TRUE(base::WriteFile(exe_, *program, 0755).ok());
    testutil::WriteText(exe_ + ".old", "previous build\n", 0755);
    autostart_dir_ = tmp_.Path() + "/xdg/autostart";
    ASSERT_TRUE(base::MkdirAll(tmp_.Path() + "/tmp", 0755).ok());
    cmd.path = exe_;
    std::erase_if(*cmd.env, [](const std::string& e) {
      return e.rfind("XDG_CONFIG_HOME=", 0) == 0 || e.rfind("TMPDIR=", 0) == 0;
    });
    cmd.env->push_back("XDG_CONFIG_HOME=" + tmp_.Path() + "/xdg");
    cmd.env->push_back("TMPDIR=" + tmp_.Path() + "/tmp");
  }

  std::string exe_;
  std::string autostart_dir_;
};

TEST_F(InstalledE2ETest, LoginItemUpdateCheckAndCleanup) {
  // The kept build is gone once the new one runs.
  EXPECT_FALSE(base::Exists(exe_ + ".old"));
  EXPECT_TRUE(base::Exists(exe_));

  const std::string entry = autostart_dir_ + "/com.lumadora.server.desktop";
  auto state = nlohmann::json::parse(Fetch("/api/state").body, nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["settings"]["startAtLogin"], false);

  Fetched on = Fetch("/api/settings", "", "PATCH", R"({"startAtLogin":true})");
  EXPECT_EQ(on.status, "200") << on.body;
  state = nlohmann::json::parse(on.body, nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["settings"]["startAtLogin"], true);
  auto text = base::ReadFile(entry);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\nExec=\"" + exe_ + "\"\n"), std::string::npos) << *text;

  Fetched off = Fetch("/api/settings", "", "PATCH", R"({"startAtLogin":false})");
  EXPECT_EQ(off.status, "200") << off.body;
  EXPECT_FALSE(base::Exists(entry));
  const std::string log = Log();
  EXPECT_NE(log.find("[info] start at login enabled"), std::string::npos) << log;
  EXPECT_NE(log.find("[info] start at login disabled"), std::string::npos) << log;

  // Until the project has a release host, a check fails at once and says why.
  Fetched check = Fetch("/api/update/check");
  EXPECT_EQ(check.status, "502") << check.body;
  auto failure = nlohmann::json::parse(check.body, nullptr, false);
  ASSERT_TRUE(failure.is_object()) << check.body;
  EXPECT_EQ(failure["code"], "updateFailed");
  const std::string host = LUMADORA_TEST_UPDATE_HOST;
  if (host.ends_with(".invalid")) {
    EXPECT_EQ(failure["error"], "Could not resolve host: " + host);
  }
}

}  // namespace
}  // namespace lumadora
