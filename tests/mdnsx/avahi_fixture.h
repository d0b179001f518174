#pragma once

// A real avahi-daemon for tests, started through avahi_daemon.sh (beside this file) when none
// is running, and what avahi-browse sees of a service type.

#include <string>
#include <vector>

namespace lumadora::mdnsx::avahitest {

// Brings up the system bus and avahi-daemon when they are not running, and takes down at the
// end only what it brought up. One per test suite.
class AvahiDaemon {
 public:
  AvahiDaemon();
  ~AvahiDaemon();
  AvahiDaemon(const AvahiDaemon&) = delete;
  AvahiDaemon& operator=(const AvahiDaemon&) = delete;

  // Empty when a daemon is reachable; otherwise why it could not be started.
  const std::string& failure() const { return failure_; }
  // True when this fixture started avahi-daemon itself (and may stop and restart it).
  bool StartedDaemon() const;
  // Stops the avahi-daemon this fixture started (the bus stays up). Empty on success.
  std::string StopDaemon();
  // Starts it again after StopDaemon. Empty on success.
  std::string StartAgain();

 private:
  std::string run(const std::string& command);

  std::string state_dir_;
  std::string failure_;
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
