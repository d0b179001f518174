#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace lumadora::base {

// The default bound on what one run may print into its captured streams.
inline constexpr size_t kDefaultMaxOutput = size_t{16} << 20;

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
  // standard output and error captured into the result (StartDetached: /dev/null). The
  // caller keeps ownership. No other descriptor of this process reaches the child.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Start the child in a new session, detached from the terminal and its signals. It is
  // still this process's child: waited for, and killed when this process ends.
  bool new_session = false;
  // Most bytes captured from standard output and error together. A child that prints more
  // is killed and its result reports "output exceeds N MiB" (not a cancellation).
  size_t max_output = kDefaultMaxOutput;
  // Past max_output, keep the newest bytes and drop the oldest instead of killing the child:
  // for a long-running child whose last words are what matters.
  bool keep_tail = false;
};

// How a child process ended, and what it printed.
struct ProcessResult {
  std::string out;  // captured standard output
  std::string err;  // captured standard error
  pid_t pid = 0;    // 0 when it never started
  // No error for exit status 0. Otherwise the start failure, "exit status N"
  // (ErrorCode::kProcessExit), "signal: killed" (exit code -1), "output exceeds N MiB"
  // (type base.OutputLimitError; the output is then cut at the limit) or the failure of
  // watching the child ("poll: ...", after which the child was killed).
  Error error;
  // True when the process was killed because its Context ended; the error then reports
  // the signal, and the caller tells "we killed it" from "it failed" by this flag.
  bool killed = false;
};

class Child;
namespace internal {
// Wait as it runs when the context gives no descriptor (Context::Fd() == -1): the context
// is then checked between short waits. For tests of that path.
ProcessResult WaitWithoutContextFd(Child& child);
}  // namespace internal

// A started child process. The destructor (and assigning another child over it) kills a
// child that is still running and reaps it, so no child outlives its owner unnoticed.
// Not thread-safe: one owner drives it.
//
// The child also dies (SIGKILL) when this process ends, however it ends. The kernel ties
// that to the thread that started the child: start children on a thread that lives at least
// as long as they should (the thread that waits for them does).
class Child {
 public:
  // Starts `cmd`, bound to `ctx`: when `ctx` ends, Wait kills the child with SIGKILL.
  // Fails when the program is not found, or when any step of starting it fails (a
  // descriptor that cannot be redirected, a working directory that cannot be entered, exec
  // itself): "fork/exec PROGRAM: STEP: reason", with the OS error number kept.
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
  friend ProcessResult internal::WaitWithoutContextFd(Child& child);
  Child() = default;
  // Wait, watching the context through `ctx_fd`, or by checking it between short waits
  // when that is -1.
  ProcessResult WaitWatching(int ctx_fd);
  // Kills a child not yet reaped, reaps it and closes every descriptor.
  void KillAndReap();

  Context ctx_ = Context::Background();
  pid_t pid_ = 0;
  bool reaped_ = false;
  size_t max_output_ = kDefaultMaxOutput;
  bool keep_tail_ = false;
  UniqueFd out_;
  UniqueFd err_;
  UniqueFd pidfd_;
};

// Starts `cmd` and waits for it: Start and Wait in one. A start failure is reported in
// the result's error with pid 0.
ProcessResult RunProcess(const Context& ctx, const Command& cmd);

// Starts `cmd` detached and returns the program's pid once exec succeeded. The program is
// not this process's child: it is started through a middle process that ends at once (and is
// reaped here), so it is never waited for, never becomes a zombie of ours and is not killed
// when this process ends. It runs in a new session, with no signal blocked and every signal
// at its default disposition, whatever this process blocks or ignores.
//
// Nothing is captured: standard input comes from cmd.stdin_fd, standard output and error go
// to cmd.stdout_fd and cmd.stderr_fd, each /dev/null when -1. cmd.env, cmd.dir and PATH
// lookup are as for Child::Start; cmd.new_session and cmd.max_output do not apply.
//
// Fails like Child::Start: ErrorCode::kExecNotFound when the program is not found, or
// "fork/exec PROGRAM: STEP: reason" with the OS error number kept when a step of starting it
// failed; nothing runs then. Safe to call from any thread of a multi-threaded process.
[[nodiscard]] Result<pid_t> StartDetached(const Command& cmd);

// The absolute path of the running executable, as it was at the first call (call it early:
// a rename of the running program afterwards does not change the answer; the kernel's
// " (deleted)" mark is dropped). Fails with "cannot find executable path" wrapping the
// system's error when it is unknown. Thread-safe.
[[nodiscard]] Result<std::string> ExecutablePath();

// This process's arguments after the program name, as it was started with them.
// Fails with the error of reading them from the system.
[[nodiscard]] Result<std::vector<std::string>> ProcessArgs();

// Finds an executable: a name with "/" is taken as it is; any other name is looked up with
// FindInPath on this process's PATH (or "/usr/local/bin:/usr/bin:/bin" when PATH is unset).
// Fails with ErrorCode::kExecNotFound.
[[nodiscard]] Result<std::string> LookPath(const std::string& name);

// The first executable regular file named `name` in a directory of `path_list` (a
// colon-separated PATH value), or "" when there is none. Relative entries, the empty one
// (which means ".") included, are skipped, so that the working directory never decides which
// program runs.
std::string FindInPath(std::string_view name, std::string_view path_list);

}  // namespace lumadora::base
