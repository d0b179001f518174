#pragma once

// What the end-to-end tests share: the binary under test, free loopback ports, and the command
// that starts the server with its own configuration and cache directories.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/unique_fd.h"

namespace lumadora::e2e {

// The built server, from LUMADORA_BINARY; "" when that is not set.
inline std::string Binary() {
  const char* b = getenv("LUMADORA_BINARY");
  return b ? b : "";
}

#ifdef LUMADORA_FLAVORS_DIR
// The program in a given build flavour ("app", "cli" or "store"), named lumadora-server like
// the installed one (the name is how a running copy is recognised).
inline std::string FlavorBinary(const std::string& flavor) {
  return std::string(LUMADORA_FLAVORS_DIR) + "/" + flavor + "/lumadora-server";
}
#endif

// The text of /proc/PID/<file>, empty when the process or the file is gone.
inline std::string ProcText(pid_t pid, const char* file) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/" + file);
  return text ? *text : std::string();
}

// True once `pid` has ended (gone, or a zombie nobody reaps: a background server's parent is
// the system's first process).
inline bool Ended(pid_t pid) {
  const std::string stat = ProcText(pid, "stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

// A socket bound on a loopback port (a free one by default); closing it frees the port for
// the server.
struct LoopbackPort {
  base::UniqueFd fd;
  int port = 0;
  bool ok = false;
  explicit LoopbackPort(int want = 0) {
    fd = base::UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(want));
    ok = bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (want == 0) {
      EXPECT_TRUE(ok);
    }
    socklen_t len = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void Listen() { EXPECT_EQ(listen(fd.get(), 1), 0); }
  void Release() { fd = base::UniqueFd(); }
};

// Whether the server may reach the system bus (the avahi-daemon and the sleep lock).
enum class SystemBus { kCutOff, kReachable };

// The server with `args`, on the given configuration and cache directories, serving media on
// loopback only; the environment's other LUMADORA_ variables are left out. Unless asked, the
// server is kept off the system bus: an avahi-daemon started by the advertisement tests would
// otherwise see every server these tests start and stop, and a browse there can stall while
// it resolves services that come and go.
inline base::Command ServerCommand(std::vector<std::string> args, const std::string& config_dir,
                                   const std::string& cache_dir,
                                   SystemBus bus = SystemBus::kCutOff) {
  base::Command cmd{.path = Binary(), .args = std::move(args)};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const bool bus_address = kv.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) == 0;
    if (kv.rfind("LUMADORA_", 0) != 0 && kv.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
        kv.rfind("TMPDIR=", 0) != 0 && !(bus_address && bus == SystemBus::kCutOff)) {
      env.push_back(kv);
    }
  }
  if (bus == SystemBus::kCutOff) {
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/lumadora-test-no-bus");
  }
  env.push_back("LUMADORA_CONFIG_DIR=" + config_dir);
  // The login item lives beside the configuration, never among the user's own autostart
  // entries, which a server started with the setting off would remove.
  env.push_back("XDG_CONFIG_HOME=" + config_dir + "/xdg");
  env.push_back("LUMADORA_CACHE_DIR=" + cache_dir);
  env.push_back("LUMADORA_MEDIA_HOST=127.0.0.1");
  // A temporary folder of its own, beside the configuration: the server refuses to register a
  // build that lies in the temporary folder to open at login, and the checkout under test may
  // well lie in /tmp. Made where it can be: a test of a configuration directory that cannot
  // exist has no place for it either, and needs none.
  const std::string tmp = config_dir + ".tmp";
  (void)base::MkdirAll(tmp, 0755);
  env.push_back("TMPDIR=" + tmp);
  cmd.env = env;
  return cmd;
}

}  // namespace lumadora::e2e
