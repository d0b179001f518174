#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace lumadora::base {

Result<std::string> LookPath(const std::string& name) {
  auto not_found = [&] {
    return Fail(Error::WithCode(ErrorCode::kExecNotFound,
                                "exec: \"" + name + "\": executable file not found in $PATH"));
  };
  if (name.empty()) {
    return not_found();
  }
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) {
      return name;
    }
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      return Fail(Error::Errno(errno, "fork/exec " + name));
    }
    return Fail(Error::Errno(EACCES, "fork/exec " + name));
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) {
      j = path.size();
    }
    std::string dir = path.substr(i, j - i);
    if (dir.empty()) {
      dir = ".";
    }
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) {
      return candidate;
    }
    i = j + 1;
  }
  return not_found();
}

namespace {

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

// posix_spawn wrapper: file actions for the three standard streams and attributes for a
// new session. Returns the pid or the start error.
Result<pid_t> Spawn(const Command& cmd, const std::string& program, int in_fd, int out_fd,
                    int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The parent may block or ignore signals (the foreground server waits on SIGINT and
  // SIGTERM); the child starts with the default dispositions.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);

  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (!cmd.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (cmd.env) {
    for (const auto& e : *cmd.env) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Fail(Error::Errno(rc, "fork/exec " + program));
  }
  return pid;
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

}  // namespace

Result<Child> Child::Start(const Context& ctx, const Command& cmd) {
  LM_ASSIGN_OR_RETURN(std::string program, LookPath(cmd.path));
  Child child;
  child.ctx_ = ctx;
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
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      pidfd_(std::move(o.pidfd_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::Signal(int signal) {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, signal);
  }
}

ProcessResult Child::Wait() {
  ProcessResult result;
  result.pid = pid_;
  if (pid_ <= 0 || reaped_) {
    result.error = Error::New("process already waited for");
    return result;
  }
  int ctx_fd = ctx_.Fd().value_or(-1);
  bool exited = false;
  auto drain = [](UniqueFd& fd, std::string& into, bool until_eof) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        if (!until_eof) {
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        fd.Reset();
      }
      return;
    }
  };
  while (out_ || err_ || (!exited && pidfd_)) {
    pollfd fds[4];
    int count = 0;
    int out_i = -1, err_i = -1, ctx_i = -1, pid_i = -1;
    if (out_) {
      out_i = count;
      fds[count++] = {out_.get(), POLLIN, 0};
    }
    if (err_) {
      err_i = count;
      fds[count++] = {err_.get(), POLLIN, 0};
    }
    if (ctx_fd >= 0 && !result.killed) {
      ctx_i = count;
      fds[count++] = {ctx_fd, POLLIN, 0};
    }
    if (pidfd_ && !exited) {
      pid_i = count;
      fds[count++] = {pidfd_.get(), POLLIN, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (out_i >= 0 && fds[out_i].revents != 0) {
      drain(out_, result.out, false);
    }
    if (err_i >= 0 && fds[err_i].revents != 0) {
      drain(err_, result.err, false);
    }
    if (ctx_i >= 0 && fds[ctx_i].revents != 0) {
      result.killed = true;
      ::kill(pid_, SIGKILL);
    }
    if (pid_i >= 0 && fds[pid_i].revents != 0) {
      exited = true;
      // Whatever the child wrote before it ended is in the pipes now; take it without
      // waiting for descendants that may still hold the write ends.
      for (UniqueFd* fd : {&out_, &err_}) {
        if (*fd) {
          ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
          std::string& into = (fd == &out_) ? result.out : result.err;
          drain(*fd, into, true);
          fd->Reset();
        }
      }
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      reaped_ = true;
      result.error = Error::Errno(errno, "wait");
      return result;
    }
  }
  reaped_ = true;
  pidfd_.Reset();
  result.error = WaitStatusError(status);
  // The context may have ended while the child was exiting on its own.
  if (!result.killed && !result.error.ok() && ctx_.Done()) {
    result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  return result;
}

ProcessResult RunProcess(const Context& ctx, const Command& cmd) {
  auto child = Child::Start(ctx, cmd);
  if (!child) {
    ProcessResult result;
    result.error = child.error();
    return result;
  }
  return child->Wait();
}

Result<pid_t> StartDetached(Command cmd) {
  cmd.new_session = true;
  LM_ASSIGN_OR_RETURN(std::string program, LookPath(cmd.path));
  UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_fd) {
    return Fail(Error::Errno(errno, "open /dev/null"));
  }
  int out = cmd.stdout_fd >= 0 ? cmd.stdout_fd : null_fd.get();
  int err = cmd.stderr_fd >= 0 ? cmd.stderr_fd : null_fd.get();
  return Spawn(cmd, program, cmd.stdin_fd, out, err);
}

}  // namespace lumadora::base
