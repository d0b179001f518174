/*
 * Finds, signals and starts background copies of the server. SignalRecordedServer reads the number
 * through RecordedPID, confirms with IsProgramProcess that it still belongs to this program, and
 * only then sends the signal. RunStop adds the message and the clean-up, SpawnBackground starts a
 * detached child unless the port already answers, and RunRestart joins the two with a wait between
 * them. The PID file is the state they share; this code reads and deletes it but does not write
 * it.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <thread>

#include "app/pid_file.h"
#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "localization/localization.h"

extern char** environ;

namespace lumadora::app {
namespace {

using localization::Terminal;

// Whether anything accepts a TCP connection on 127.0.0.1:port within `timeout_ms`.
bool SomethingListens(int port, int timeout_ms) {
  // Non-blocking, so that connect returns at once and poll sets the limit on the wait; a blocking
  // connect would follow the system's own, much longer timeout.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) {
    return false;
  }
  pollfd p{fd.get(), POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    return false;
  }
  // The socket also becomes ready when the connection was refused, so readiness alone proves
  // nothing; SO_ERROR is 0 only if the connection was made.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
}

}  // namespace

std::string PIDPath() {
  auto dir = config::Dir();
  return dir ? base::JoinPath(*dir, kPIDFileName) : std::string();
}

base::Result<pid_t> RecordedPID(const std::string& path) {
  LM_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  const std::string_view trimmed = base::TrimSpace(text);
  int64_t pid = 0;
  // The range is checked before the narrowing cast, and it matters to kill: 0 or a negative number
  // would address a process group instead of one process.
  if (!base::ParseInt64(trimmed, &pid) || pid <= 0 || pid > INT_MAX) {
    return base::Fail(base::Error::New(Terminal("invalid server pid")));
  }
  return static_cast<pid_t>(pid);
}

bool IsProgramProcess(pid_t pid, std::string_view name) {
  char target[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink adds no terminating zero, so the view below takes its length from n.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) {
    return false;
  }
  std::string_view exe(target, static_cast<size_t>(n));
  // An update renames a new executable over the running one; the old copy still runs.
  constexpr std::string_view kDeleted = " (deleted)";
  // For example, "/opt/bin/lumadora-server (deleted)" loses its mark here and then compares as
  // "lumadora-server".
  if (exe.size() > kDeleted.size() && exe.substr(exe.size() - kDeleted.size()) == kDeleted) {
    exe.remove_suffix(kDeleted.size());
  }
  const size_t slash = exe.rfind('/');
  return exe.substr(slash == std::string_view::npos ? 0 : slash + 1) == name;
}

base::Result<pid_t> SignalRecordedServer(const std::string& path) {
  LM_ASSIGN_OR_RETURN(pid_t pid, RecordedPID(path));
  // Comes before the name check, which this process could pass; the file is kept in this case, as
  // it names a live process.
  if (pid == ::getpid()) {
    return base::Fail(base::Error::New(base::Format("server pid %d names this process", pid)));
  }
  if (!IsProgramProcess(pid, kProgramName)) {
    (void)::unlink(path.c_str());
    return base::Fail(
        base::Error::New(base::Format("no running lumadora-server with pid %d", pid)));
  }
  // Success means the signal was delivered, not that the process has ended; a caller that needs
  // the port must still wait.
  if (::kill(pid, SIGTERM) != 0) {
    return base::Fail(base::Error::Errno(errno, "kill"));
  }
  return pid;
}

int SpawnBackground(int port, const cli::Output& out, const cli::Output& err) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (SomethingListens(port, kLauncherProbeMillis)) {
    out(base::Format(Terminal("lumadora-server is already running — settings: http://%s\n"),
                     address));
    return 0;
  }
  auto exe = base::ExecutablePath();
  if (!exe) {
    err(exe.error().Message() + "\n");
    return 1;
  }
  // Declared outside the block below so that the descriptor stays open until the child has been
  // started.
  base::UniqueFd log;
  if (auto dir = config::Dir()) {
    log = base::UniqueFd(::open(base::JoinPath(*dir, "server.log").c_str(),
                                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  }
  base::Command cmd;
  cmd.path = *exe;
  cmd.args = {"--control-port", std::to_string(port)};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The prefix is 20 characters long, "=" included. An inherited value is dropped so that the
    // child sees the variable once, with the value added below.
    if (std::string_view(*e).substr(0, 20) != "LUMADORA_FOREGROUND=") {
      env.emplace_back(*e);
    }
  }
  // Without this, a child of a cli build outside an app bundle would choose the launcher shape
  // again and start yet another child instead of serving.
  env.emplace_back("LUMADORA_FOREGROUND=1");
  cmd.env = std::move(env);
  const int output = log.valid() ? log.get() : STDOUT_FILENO;
  cmd.stdout_fd = output;
  cmd.stderr_fd = output;
  if (auto started = base::StartDetached(cmd); !started) {
    err(Terminal("could not start server:") + " " + started.error().Message() + "\n");
    return 1;
  }
  out(base::Format(Terminal("lumadora-server started — settings: http://%s\n"), address));
  return 0;
}

pid_t RunStop(const cli::Output& out) {
  const std::string path = PIDPath();
  auto signalled = path.empty() ? base::Result<pid_t>(base::Fail(base::Error::New("no pid file")))
                                : SignalRecordedServer(path);
  out((signalled ? Terminal("lumadora-server stopped.")
                 : Terminal("lumadora-server is not running.")) +
      "\n");
  if (!path.empty()) {
    (void)::unlink(path.c_str());
  }
  // 0 can stand for "none" because RecordedPID accepts only numbers above 0.
  return signalled ? *signalled : 0;
}

int RunRestart(int port, const cli::Output& out, const cli::Output& err) {
  const pid_t stopped = RunStop(out);
  std::this_thread::sleep_for(kRestartPause);
  // The stopped server lets go of the port only when it has ended; a launcher that looked
  // before then would find the port taken and start nothing.
  const auto deadline = std::chrono::steady_clock::now() + kRestartWaitLimit;
  // Skipped when nothing was signalled. The name check also ends the wait if the number has passed
  // to another program. Once the 10 s are over the launcher runs regardless, and starts nothing if
  // the port still answers.
  while (stopped > 0 && IsProgramProcess(stopped, kProgramName) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return SpawnBackground(port, out, err);
}

}  // namespace lumadora::app
