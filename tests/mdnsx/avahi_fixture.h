#pragma once

// A real avahi-daemon for tests, started through avahi_daemon.sh (beside this file) when none
// is running, and what avahi-browse sees of a service type.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace lumadora::mdnsx::avahitest {

// Brings up the system bus and avahi-daemon when they are not running. One per test suite.
//
// Test processes running at the same time (ctest -j) share the daemons: each holds a shared
// lock on "users.lock" in the state directory ($TMPDIR or /tmp, "lumadora-avahi-test") while
// it lives, and the last one to leave stops what the fixture started. A daemon that was
// running before any fixture came is never stopped.
class AvahiDaemon {
 public:
  AvahiDaemon();
  ~AvahiDaemon();
  AvahiDaemon(const AvahiDaemon&) = delete;
  AvahiDaemon& operator=(const AvahiDaemon&) = delete;

  // Empty when a daemon is reachable; otherwise why it could not be started.
  const std::string& Failure() const { return failure_; }
  // True when the running avahi-daemon was started by a fixture (so a test may stop it).
  bool StartedDaemon() const;
  // Takes the daemons for this process alone: false when other test processes use them.
  // Give them back with ShareAgain.
  bool TakeExclusive();
  void ShareAgain();
  // Stops the avahi-daemon a fixture started (the bus stays up). Empty on success.
  std::string StopDaemon();
  // Starts it again after StopDaemon. Empty on success.
  std::string StartAgain();

 private:
  std::string Run(const std::string& command);

  std::string state_dir_;
  int users_fd_ = -1;
  std::string failure_;
};

// A test suite against the real daemons, started once for the suite. A test fails in CI when
// they cannot run, and is skipped elsewhere. Suites name themselves "AvahiTest", by which the
// runs that cannot use the daemons leave them out.
class DaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new AvahiDaemon(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }

  void SetUp() override {
    if (daemon_->Failure().empty()) {
      return;
    }
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") {
      FAIL() << "avahi-daemon is required in CI: " << daemon_->Failure();
    }
    GTEST_SKIP() << "avahi-daemon cannot run here (" << daemon_->Failure()
                 << "); run as root with avahi-daemon and dbus installed";
  }

  inline static AvahiDaemon* daemon_ = nullptr;
};

// One resolved service as avahi-browse prints it.
struct BrowsedService {
  std::string name;  // unescaped instance name
  std::string host;
  std::string address;
  int port = 0;
  std::vector<std::string> txt;
};

// Runs `avahi-browse -rpt <type>` and returns the resolved services (one per interface and
// protocol). An error text in `failure` when avahi-browse could not run.
std::vector<BrowsedService> Browse(const std::string& type, std::string* failure);

}  // namespace lumadora::mdnsx::avahitest
