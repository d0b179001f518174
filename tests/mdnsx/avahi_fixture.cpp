/*
 * Lets tests use a real Avahi daemon and see what is published through it. The fixture drives a
 * shell script that starts and stops the daemons, while Browse runs avahi-browse and parses its
 * output. Test processes share one state folder and count themselves by file locks: each user
 * holds a shared lock, and whoever can turn it into an exclusive one is alone. Failures are passed
 * on as text, and an empty string means success.
 */
#include "mdnsx/avahi_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"

namespace lumadora::mdnsx::avahitest {

namespace {

// The script lies beside this file, in the folder the build names.
std::string ScriptPath() {
  return (std::filesystem::path(LUMADORA_MDNSX_TEST_DIR) / "avahi_daemon.sh").string();
}

base::ProcessResult RunBounded(const std::string& program, std::vector<std::string> args,
                               std::chrono::seconds limit) {
  // The context carries the time limit, so a program that hangs cannot hold up the test run for
  // good.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  base::Command cmd;
  cmd.path = program;
  cmd.args = std::move(args);
  base::ProcessResult res = base::RunProcess(ctx, cmd);
  cancel();
  return res;
}

// Undoes avahi-browse's escaping of names: "\032" is a byte in decimal, "\." a literal dot.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    // A decimal escape needs three digits: "My\032TV" becomes "My TV", since byte 32 is a space.
    // The casts are needed because isdigit is undefined for negative char values.
    if (i + 3 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1])) &&
        isdigit(static_cast<unsigned char>(s[i + 2])) &&
        isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
      i += 3;
      continue;
    }
    // After any other backslash the next character is taken literally.
    out += s[++i];
  }
  return out;
}

// The TXT field: quoted strings separated by spaces ("a=1" "b=2").
std::vector<std::string> SplitTxt(const std::string& field) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < field.size()) {
    size_t open = field.find('"', i);
    if (open == std::string::npos) {
      break;
    }
    // A quote that is never closed ends the split, and the pieces found before it are kept.
    size_t close = field.find('"', open + 1);
    if (close == std::string::npos) {
      break;
    }
    out.push_back(field.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  return out;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string cur;
  for (char c : line) {
    if (c == ';') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last field has no semicolon after it and is added here. Empty fields are kept, so
  // positions stay fixed.
  fields.push_back(cur);
  return fields;
}

std::string Describe(const base::ProcessResult& res) {
  std::string text = res.error.Message();
  std::string err = res.err;
  while (!err.empty() && isspace(static_cast<unsigned char>(err.back()))) {
    err.pop_back();
  }
  if (!err.empty()) {
    text += ": " + err;
  }
  return text;
}

}  // namespace

AvahiDaemon::AvahiDaemon() {
  std::error_code ec;
  state_dir_ = (std::filesystem::temp_directory_path(ec) / "lumadora-avahi-test").string();
  if (base::Error err = base::MkdirAll(state_dir_, 0755); !err.ok()) {
    failure_ = err.Message();
    return;
  }
  // A flock belongs to the open file, so a child that inherited the descriptor could keep the lock
  // alive. O_CLOEXEC prevents that.
  users_fd_ = ::open((state_dir_ + "/users.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (users_fd_ < 0 || ::flock(users_fd_, LOCK_SH) != 0) {
    failure_ = "cannot lock " + state_dir_ + "/users.lock";
    return;
  }
  // The shared lock is already held here, so another user that is leaving cannot become the last
  // one and stop the daemons meanwhile.
  failure_ = Run("start");
}

AvahiDaemon::~AvahiDaemon() {
  if (users_fd_ < 0) {
    return;
  }
  // Only the last user stops the daemons; the others leave them to it.
  if (::flock(users_fd_, LOCK_EX | LOCK_NB) == 0) {
    (void)Run("stop");
  }
  ::close(users_fd_);
}

// Never waits: it succeeds only if no other user holds the lock at that moment. ShareAgain turns
// the exclusive lock back into a shared one.
bool AvahiDaemon::TakeExclusive() {
  if (::flock(users_fd_, LOCK_EX | LOCK_NB) == 0) {
    return true;
  }
  // A failed conversion may have dropped the shared lock.
  ::flock(users_fd_, LOCK_SH);
  return false;
}

void AvahiDaemon::ShareAgain() { ::flock(users_fd_, LOCK_SH); }

bool AvahiDaemon::StartedDaemon() const {
  // A file that is missing or cannot be read counts as not started.
  auto pids = base::ReadFile(state_dir_ + "/started.pids");
  return pids && pids->find("avahi ") != std::string::npos;
}

std::string AvahiDaemon::StopDaemon() { return Run("stop-avahi"); }

std::string AvahiDaemon::StartAgain() { return Run("start"); }

std::string AvahiDaemon::Run(const std::string& command) {
  base::ProcessResult res =
      RunBounded("bash", {ScriptPath(), command, state_dir_}, std::chrono::seconds(30));
  if (!res.error.ok()) {
    return "avahi_daemon.sh " + command + ": " + Describe(res);
  }
  return {};
}

std::vector<BrowsedService> Browse(const std::string& type, std::string* failure) {
  // A browse waits for every service it found to resolve; one whose owner left mid-resolve can
  // hold it until its bound, so a browse that ran out of time is tried once more.
  base::ProcessResult res;
  // Any failure leads to the second attempt, not only a time-out. Two attempts of 15 seconds bound
  // the call at about 30.
  for (int attempt = 0; attempt < 2; ++attempt) {
    res = RunBounded("avahi-browse", {"-rpt", type}, std::chrono::seconds(15));
    if (res.error.ok()) {
      break;
    }
  }
  if (!res.error.ok()) {
    *failure = "avahi-browse: " + Describe(res);
    return {};
  }
  // An empty list with an empty failure text means that the browse worked and found nothing.
  failure->clear();
  std::vector<BrowsedService> out;
  std::istringstream in(res.out);
  std::string line;
  while (std::getline(in, line)) {
    // =;iface;proto;name;type;domain;host;address;port;txt
    std::vector<std::string> f = SplitFields(line);
    // Only lines that begin with "=" describe a resolved service. The size check covers f[9], the
    // last field read below.
    if (f.size() < 10 || f[0] != "=") {
      continue;
    }
    BrowsedService s;
    s.name = Unescape(f[3]);
    s.host = f[6];
    s.address = f[7];
    s.port = std::atoi(f[8].c_str());
    s.txt = SplitTxt(f[9]);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace lumadora::mdnsx::avahitest
