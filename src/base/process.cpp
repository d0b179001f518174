#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/path.h"

extern char** environ;

namespace lumadora::base {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindInPath(std::string_view name, std::string_view path_list) {
  if (name.empty()) {
    return {};
  }
  while (!path_list.empty()) {
    size_t colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    path_list = colon == std::string_view::npos ? std::string_view() : path_list.substr(colon + 1);
    if (!IsAbs(dir)) {
      continue;
    }
    std::string candidate = JoinPath(dir, name);
    if (IsExecutableFile(candidate)) {
      return candidate;
    }
  }
  return {};
}

Result<std::string> LookPath(const std::string& name) {
  auto not_found = [&] {
    return Fail(Error::WithCode(ErrorCode::kExecNotFound,
                                "exec: \"" + name + "\": executable file not found in $PATH"));
  };
  if (name.empty()) {
    return not_found();
  }
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) {
      return name;
    }
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      return Fail(Error::Errno(errno, "fork/exec " + name));
    }
    return Fail(Error::Errno(EACCES, "fork/exec " + name));
  }
  const char* env = std::getenv("PATH");
  std::string found = FindInPath(name, env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin");
  if (found.empty()) {
    return not_found();
  }
  return found;
}

namespace {

// How often Wait looks at a context that gives no descriptor, or for the end of a child
// without a pidfd. Short enough that a cancelled request frees its slot promptly.
constexpr int kWatchIntervalMs = 50;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(Error::Errno(errno, "pipe"));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The steps a new child takes before exec; a failing one is reported to the parent.
enum StartStep : int {
  kStepReport,
  kStepDeathSignal,
  kStepSession,
  kStepDevNull,
  kStepStdin,
  kStepStdout,
  kStepStderr,
  kStepDir,
  kStepSignalMask,
  kStepExec,
  // The middle process of a detached start could not fork the program.
  kStepFork,
  // Not a failure: the middle process of a detached start reports the program's pid.
  kStepStarted,
};

// What a new process writes to its report pipe: the step that failed and why, or, from the
// middle process of a detached start, the pid of the program it forked.
struct StartReport {
  int step = kStepExec;
  int errnum = 0;
  pid_t pid = 0;
};

// Everything the child needs between fork and exec, prepared beforehand: the child of a
// threaded process may only make async-signal-safe calls, so it allocates nothing.
struct ChildPlan {
  const char* program;
  char** argv;
  char** envp;
  const char* dir;  // null: stay
  int fds[3];       // sources for standard input (-1: /dev/null), output and error
  int report_fd;
  pid_t parent;
  bool new_session;
  // Set the parent-death signal: the child is killed when the thread that started it ends.
  bool die_with_parent;
};

[[noreturn]] void ChildFail(int report_fd, StartStep step) {
  StartReport failure{step, errno, 0};
  [[maybe_unused]] ssize_t n = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  // Every descriptor the child still needs is lifted above the standard numbers first, so
  // that placing one of them cannot overwrite another.
  int report = ::fcntl(plan.report_fd, F_DUPFD_CLOEXEC, 3);
  if (report < 0) {
    ChildFail(plan.report_fd, kStepReport);
  }
  // The child dies with this process, even when it is killed and cannot clean up. A parent
  // that ended before the request took effect is caught by the parent pid changing.
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      ChildFail(report, kStepDeathSignal);
    }
    if (::getppid() != plan.parent) {
      ::_exit(127);
    }
  }
  if (plan.new_session && ::setsid() < 0) {
    ChildFail(report, kStepSession);
  }
  // The parent may ignore signals (the foreground server waits on its stop signals); the
  // child starts with the default dispositions. SIGKILL, SIGSTOP and the C library's own
  // signals refuse the call, which is fine.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    ::sigaction(sig, &dfl, nullptr);
  }
  int sources[3];
  for (int i = 0; i < 3; ++i) {
    int fd = plan.fds[i];
    if (fd < 0) {
      fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        ChildFail(report, kStepDevNull);
      }
    }
    sources[i] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (sources[i] < 0) {
      ChildFail(report, static_cast<StartStep>(kStepStdin + i));
    }
  }
  for (int i = 0; i < 3; ++i) {
    // dup2 onto a different number clears close-on-exec on the copy.
    if (::dup2(sources[i], i) < 0) {
      ChildFail(report, static_cast<StartStep>(kStepStdin + i));
    }
  }
  // Descriptors this process opened without close-on-exec (a library's, a socket's) stay
  // behind: a program that outlives us must not hold our ports or files open. Kernels
  // before 5.11 refuse the flag; the descriptors are then inherited as they are.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) {
    ChildFail(report, kStepDir);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
    ChildFail(report, kStepSignalMask);
  }
  ::execve(plan.program, plan.argv, plan.envp);
  ChildFail(report, kStepExec);
}

// The middle process of a detached start: forks the program, reports its pid (or why the
// fork failed) and ends at once, so that the program is nobody's child but init's.
[[noreturn]] void RunDetachedMiddle(const ChildPlan& plan) {
  pid_t pid = ::fork();
  if (pid == 0) {
    RunChild(plan);
  }
  StartReport report =
      pid < 0 ? StartReport{kStepFork, errno, 0} : StartReport{kStepStarted, 0, pid};
  [[maybe_unused]] ssize_t n = ::write(plan.report_fd, &report, sizeof report);
  ::_exit(0);
}

Error StartError(const StartReport& failure, const Command& cmd, const std::string& program) {
  const std::string op = "fork/exec " + program;
  std::string step;
  switch (failure.step) {
    case kStepExec:
      return Error::Errno(failure.errnum, op);
    case kStepReport:
      step = "report pipe";
      break;
    case kStepDeathSignal:
      step = "set parent-death signal";
      break;
    case kStepSession:
      step = "setsid";
      break;
    case kStepDevNull:
      step = "open /dev/null";
      break;
    case kStepStdin:
      step = "redirect standard input";
      break;
    case kStepStdout:
      step = "redirect standard output";
      break;
    case kStepStderr:
      step = "redirect standard error";
      break;
    case kStepDir:
      step = "chdir " + cmd.dir;
      break;
    case kStepSignalMask:
      step = "signal mask";
      break;
    case kStepFork:
      step = "fork";
      break;
    default:
      step = "start";
      break;
  }
  return Error::Wrap(op, Error::Errno(failure.errnum, step));
}

void Reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// The argument and environment arrays for execve, built before forking: the new process
// may not allocate. Points into `cmd`, which must outlive it.
struct ExecArrays {
  explicit ExecArrays(const Command& cmd) {
    argv.push_back(const_cast<char*>(cmd.path.c_str()));
    for (const auto& a : cmd.args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    if (cmd.env) {
      for (const auto& e : *cmd.env) {
        envp.push_back(const_cast<char*>(e.c_str()));
      }
      envp.push_back(nullptr);
      env = envp.data();
    }
  }
  ExecArrays(const ExecArrays&) = delete;
  ExecArrays& operator=(const ExecArrays&) = delete;

  std::vector<char*> argv;
  std::vector<char*> envp;
  char** env = environ;
};

ChildPlan MakePlan(const Command& cmd, const std::string& program, const ExecArrays& exec,
                   int report_fd, int in_fd, int out_fd, int err_fd) {
  return ChildPlan{program.c_str(),
                   const_cast<char**>(exec.argv.data()),
                   exec.env,
                   cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
                   {in_fd, out_fd, err_fd},
                   report_fd,
                   ::getpid(),
                   cmd.new_session,
                   true};
}

// Forks a process that runs `body`, which never returns. Signals stay blocked from fork until
// the new process has put back the default dispositions, so that none of this process's
// handlers runs in it.
Result<pid_t> ForkRunning(const std::string& program, const ChildPlan& plan,
                          void (*body)(const ChildPlan&)) {
  sigset_t all, old;
  sigfillset(&all);
  if (int rc = ::pthread_sigmask(SIG_SETMASK, &all, &old); rc != 0) {
    return Fail(Error::Errno(rc, "fork/exec " + program + ": signal mask"));
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    body(plan);
    ::_exit(127);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    return Fail(Error::Errno(fork_errno, "fork/exec " + program));
  }
  return pid;
}

// Reads one report. Returns the bytes read: 0 when the pipe closed without one (every writer
// exec'd or ended), fewer than a whole report when a writer died while writing it.
size_t ReadReport(int fd, StartReport* report) {
  size_t got = 0;
  while (got < sizeof *report) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(report) + got, sizeof *report - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  return got;
}

// Starts the child with fork and exec rather than posix_spawn: the parent-death signal
// has to be set in the child itself. Returns the pid once exec has succeeded, or the error
// of the step that failed (the child is reaped then).
Result<pid_t> Spawn(const Command& cmd, const std::string& program, int in_fd, int out_fd,
                    int err_fd) {
  const ExecArrays exec(cmd);
  LM_ASSIGN_OR_RETURN(Pipe report, MakePipe());
  const ChildPlan plan = MakePlan(cmd, program, exec, report.write.get(), in_fd, out_fd, err_fd);
  LM_ASSIGN_OR_RETURN(pid_t pid, ForkRunning(program, plan, RunChild));
  report.write.Reset();
  // The report pipe closes on exec without a word, or carries the step that failed.
  StartReport failure;
  size_t got = ReadReport(report.read.get(), &failure);
  if (got == 0) {
    return pid;
  }
  int status = 0;
  Reap(pid, &status);
  if (got < sizeof failure) {
    failure = StartReport{kStepExec, EIO, 0};
  }
  return Fail(StartError(failure, cmd, program));
}

Error WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? Error() : Error::ExitStatus(code);
  }
  if (WIFSIGNALED(status)) {
    return Error::Signaled(WTERMSIG(status));
  }
  return Error::New("process ended in an unknown way");
}

std::string SizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) {
    return std::to_string(bytes >> 10) + " KiB";
  }
  return std::to_string(bytes) + " bytes";
}

// True once the child has ended, without reaping it.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid != 0;
}

}  // namespace

Result<Child> Child::Start(const Context& ctx, const Command& cmd) {
  LM_ASSIGN_OR_RETURN(std::string program, LookPath(cmd.path));
  Child child;
  child.ctx_ = ctx;
  child.max_output_ = cmd.max_output;
  child.keep_tail_ = cmd.keep_tail;
  Pipe out_pipe, err_pipe;
  int out_fd = cmd.stdout_fd;
  int err_fd = cmd.stderr_fd;
  if (out_fd < 0) {
    LM_ASSIGN_OR_RETURN(out_pipe, MakePipe());
    out_fd = out_pipe.write.get();
  }
  if (err_fd < 0) {
    LM_ASSIGN_OR_RETURN(err_pipe, MakePipe());
    err_fd = err_pipe.write.get();
  }
  if (ctx.Done()) {
    return Fail(ctx.Err());
  }
  LM_ASSIGN_OR_RETURN(child.pid_, Spawn(cmd, program, cmd.stdin_fd, out_fd, err_fd));
  child.out_ = std::move(out_pipe.read);
  child.err_ = std::move(err_pipe.read);
  // A descriptor that becomes readable when the child exits, so that output held open
  // by a grandchild cannot keep Wait from returning.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    child.pidfd_.Reset(pidfd);
  }
  return child;
}

Child::Child(Child&& o) noexcept
    : ctx_(o.ctx_),
      pid_(std::exchange(o.pid_, 0)),
      reaped_(std::exchange(o.reaped_, true)),
      max_output_(o.max_output_),
      keep_tail_(o.keep_tail_),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      pidfd_(std::move(o.pidfd_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    KillAndReap();
    ctx_ = o.ctx_;
    pid_ = std::exchange(o.pid_, 0);
    reaped_ = std::exchange(o.reaped_, true);
    max_output_ = o.max_output_;
    keep_tail_ = o.keep_tail_;
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    pidfd_ = std::move(o.pidfd_);
  }
  return *this;
}

Child::~Child() { KillAndReap(); }

void Child::KillAndReap() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    Reap(pid_, &status);
    reaped_ = true;
  }
  out_.Reset();
  err_.Reset();
  pidfd_.Reset();
}

void Child::Signal(int signal) {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, signal);
  }
}

// Without a descriptor (the system could not make one) the wait still watches the context,
// between short polls.
ProcessResult Child::Wait() { return WaitWatching(ctx_.Fd().value_or(-1)); }

ProcessResult Child::WaitWatching(int ctx_fd) {
  ProcessResult result;
  result.pid = pid_;
  if (pid_ <= 0 || reaped_) {
    result.error = Error::New("process already waited for");
    return result;
  }
  bool exited = false;
  bool over_limit = false;
  Error watch_error;
  // A context that can never end needs no watching, with a descriptor or without.
  const bool ctx_can_end = ctx_.StopToken().stop_possible();
  // Reads one chunk, or everything there is when `until_eof` (on a non-blocking pipe: what
  // is there now). Past the output limit the child is killed and both pipes are closed.
  auto drain = [&](UniqueFd& fd, std::string& into, bool until_eof) {
    char buf[65536];
    while (fd) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        fd.Reset();
        return;
      }
      if (n < 0) {
        return;
      }
      into.append(buf, static_cast<size_t>(n));
      size_t total = result.out.size() + result.err.size();
      if (total > max_output_ && keep_tail_) {
        // The oldest bytes of this stream go first; the other stream keeps what it has.
        into.erase(0, std::min(into.size(), total - max_output_));
      } else if (total > max_output_) {
        into.resize(into.size() - (total - max_output_));
        over_limit = true;
        ::kill(pid_, SIGKILL);
        out_.Reset();
        err_.Reset();
        return;
      }
      if (!until_eof) {
        return;
      }
    }
  };
  auto on_exit = [&] {
    exited = true;
    // Whatever the child wrote before it ended is in the pipes now; take it without
    // waiting for descendants that may still hold the write ends.
    for (UniqueFd* fd : {&out_, &err_}) {
      if (*fd) {
        ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
        drain(*fd, fd == &out_ ? result.out : result.err, true);
      }
      fd->Reset();
    }
  };
  while (!exited) {
    if (!pidfd_ && HasEnded(pid_)) {
      on_exit();
      break;
    }
    // Without a descriptor the context is looked at between short waits.
    const bool check_ctx = ctx_fd < 0 && ctx_can_end && !result.killed && !over_limit;
    if (check_ctx && ctx_.Done()) {
      result.killed = true;
      ::kill(pid_, SIGKILL);
    }
    pollfd fds[4];
    nfds_t count = 0;
    int out_i = -1, err_i = -1, ctx_i = -1, pid_i = -1;
    if (out_) {
      out_i = static_cast<int>(count);
      fds[count++] = {out_.get(), POLLIN, 0};
    }
    if (err_) {
      err_i = static_cast<int>(count);
      fds[count++] = {err_.get(), POLLIN, 0};
    }
    if (ctx_fd >= 0 && !result.killed && !over_limit) {
      ctx_i = static_cast<int>(count);
      fds[count++] = {ctx_fd, POLLIN, 0};
    }
    if (pidfd_) {
      pid_i = static_cast<int>(count);
      fds[count++] = {pidfd_.get(), POLLIN, 0};
    }
    const int timeout = (check_ctx || !pidfd_) ? kWatchIntervalMs : -1;
    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Without poll there is no telling when the child ends or the context does; the
      // child must not run on unwatched, so it is killed and reaped below.
      watch_error = Error::Errno(errno, "poll");
      ::kill(pid_, SIGKILL);
      break;
    }
    if (out_i >= 0 && fds[out_i].revents != 0) {
      drain(out_, result.out, false);
    }
    if (err_i >= 0 && fds[err_i].revents != 0) {
      drain(err_, result.err, false);
    }
    if (ctx_i >= 0 && fds[ctx_i].revents != 0 && !over_limit) {
      result.killed = true;
      ::kill(pid_, SIGKILL);
    }
    if (pid_i >= 0 && fds[pid_i].revents != 0) {
      on_exit();
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = Error::Errno(errno, "wait");
      reaped_ = true;
      KillAndReap();
      return result;
    }
  }
  reaped_ = true;
  KillAndReap();
  if (!watch_error.ok()) {
    result.error = watch_error;
    return result;
  }
  if (over_limit) {
    // A child that prints without end is a fault of the run, not a cancellation: callers
    // report it as failed.
    result.error =
        Error::New("output exceeds " + SizeText(max_output_)).WithType("base.OutputLimitError");
    return result;
  }
  result.error = WaitStatusError(status);
  // The context may have ended while the child was exiting on its own.
  if (!result.killed && !result.error.ok() && ctx_.Done()) {
    result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  return result;
}

namespace internal {

ProcessResult WaitWithoutContextFd(Child& child) { return child.WaitWatching(-1); }

}  // namespace internal

ProcessResult RunProcess(const Context& ctx, const Command& cmd) {
  auto child = Child::Start(ctx, cmd);
  if (!child) {
    ProcessResult result;
    result.error = child.error();
    return result;
  }
  return child->Wait();
}

Result<pid_t> StartDetached(const Command& cmd) {
  LM_ASSIGN_OR_RETURN(std::string program, LookPath(cmd.path));
  const ExecArrays exec(cmd);
  LM_ASSIGN_OR_RETURN(Pipe report, MakePipe());
  ChildPlan plan =
      MakePlan(cmd, program, exec, report.write.get(), cmd.stdin_fd, cmd.stdout_fd, cmd.stderr_fd);
  plan.new_session = true;
  plan.die_with_parent = false;
  LM_ASSIGN_OR_RETURN(pid_t middle, ForkRunning(program, plan, RunDetachedMiddle));
  report.write.Reset();
  // The middle process ends as soon as it has forked; reaping it now leaves no zombie behind.
  // A process that ignores SIGCHLD has nothing to reap, which is fine too.
  int status = 0;
  Reap(middle, &status);
  // The pipe closes once the program exec'd and the middle process ended. Before that it
  // carries the program's pid from the middle process and, when a step failed, the failure
  // from the program's process (which then exits, and init reaps it).
  std::optional<pid_t> started;
  std::optional<StartReport> failure;
  for (;;) {
    StartReport r;
    size_t got = ReadReport(report.read.get(), &r);
    if (got == 0) {
      break;
    }
    if (got < sizeof r) {
      failure = StartReport{kStepExec, EIO, 0};
      break;
    }
    if (r.step == kStepStarted) {
      started = r.pid;
    } else {
      failure = r;
    }
  }
  if (!failure && !started) {
    failure = StartReport{kStepExec, EIO, 0};
  }
  if (failure) {
    return Fail(StartError(*failure, cmd, program));
  }
  return *started;
}

namespace {

Result<std::string> ReadExecutableLink() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) {
      return Fail(Error::Wrap("cannot find executable path",
                              Error::Errno(errno, "readlink /proc/self/exe")));
    }
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      // What the kernel says of a program whose file was removed since it started.
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) {
        path.resize(path.size() - kDeleted.size());
      }
      return path;
    }
    // Possibly cut short: readlink does not say, so try again with more room.
    path.resize(path.size() * 2);
  }
}

}  // namespace

Result<std::string> ExecutablePath() {
  // The kernel's link follows the file: once an update has renamed the running program to
  // ".old", it would name that. The path the program was started from is the one that matters,
  // so the first answer (asked early at start-up) is kept.
  static std::mutex mu;
  static std::string first;
  std::lock_guard lock(mu);
  if (first.empty()) {
    LM_ASSIGN_OR_RETURN(first, ReadExecutableLink());
  }
  return first;
}

Result<std::vector<std::string>> ProcessArgs() {
  LM_ASSIGN_OR_RETURN(std::string cmdline, ReadFile("/proc/self/cmdline"));
  // Each argument ends with a NUL; an empty one is just its NUL.
  std::vector<std::string> args;
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) {
      end = cmdline.size();
    }
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) {
    args.erase(args.begin());
  }
  return args;
}

}  // namespace lumadora::base
