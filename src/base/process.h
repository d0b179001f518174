#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace lumadora::base {

// A program to run: never through a shell, always with an argument list.
struct Command {
  // The program. A name without "/" is looked up on PATH; not finding it fails with
  // ErrorCode::kExecNotFound ("exec: \"name\": executable file not found in $PATH").
  std::string path;
  // The arguments after the program name.
  std::vector<std::string> args;
  // The whole environment ("KEY=value"); unset means this process's environment.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty means this process's.
  std::string dir;
  // Descriptors for the child's standard streams. -1: standard input from /dev/null,
  // standard output and error captured into the result. The caller keeps ownership.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Start the child in a new session, detached from the terminal and its signals.
  bool new_session = false;
};

// How a child process ended, and what it printed.
struct ProcessResult {
  std::string out;  // captured standard output
  std::string err;  // captured standard error
  pid_t pid = 0;    // 0 when it never started
  // No error for exit status 0. Otherwise the start failure, "exit status N"
  // (ErrorCode::kProcessExit) or "signal: killed" (exit code -1).
  Error error;
  // True when the process was killed because its Context ended; the error then reports
  // the signal, and the caller tells "we killed it" from "it failed" by this flag.
  bool killed = false;
};

// A started child process. The destructor kills a child that is still running and
// reaps it, so no child outlives its owner unnoticed (except detached ones, see
// StartDetached). Not thread-safe: one owner drives it.
class Child {
 public:
  // Starts `cmd`, bound to `ctx`: when `ctx` ends, Wait kills the child with SIGKILL.
  [[nodiscard]] static Result<Child> Start(const Context& ctx, const Command& cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  // Collects the captured output until the child ends, reaps it and reports how it
  // ended. Kills the child when the context ends first. Call once.
  ProcessResult Wait();
  // Sends `signal` to the child while it runs.
  void Signal(int signal);

 private:
  Child() = default;
  Context ctx_ = Context::Background();
  pid_t pid_ = 0;
  bool reaped_ = false;
  UniqueFd out_;
  UniqueFd err_;
  UniqueFd pidfd_;
};

// Starts `cmd` and waits for it: Start and Wait in one. A start failure is reported in
// the result's error with pid 0.
ProcessResult RunProcess(const Context& ctx, const Command& cmd);

// Starts `cmd` in a new session and does not wait for it: the child keeps running after
// this process exits. Standard streams as in `cmd` (captured streams are not allowed
// here and go to /dev/null instead). Returns the child's pid.
[[nodiscard]] Result<pid_t> StartDetached(Command cmd);

// Finds an executable on PATH as a shell would; fails with ErrorCode::kExecNotFound.
[[nodiscard]] Result<std::string> LookPath(const std::string& name);

}  // namespace lumadora::base
