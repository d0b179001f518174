/*
 * Keeps one process-wide relaunch path behind a mutex and builds the detached command that starts
 * the next copy of the program. Restart copies the path out, falls back to the running executable
 * when it is empty, gathers this process's arguments and environment, and hands RelaunchCommand's
 * result to base::StartDetached.
 */
#include "update/relaunch.h"

#include <mutex>
#include <string_view>
#include <utility>

extern char** environ;

namespace lumadora::update {

namespace {

struct RelaunchState {
  std::mutex mu;
  std::string path;
};

RelaunchState& State() {
  // Built on first use, which C++ makes thread-safe, so callers do not depend on the order of
  // static initialisation.
  static RelaunchState state;
  return state;
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  return env;
}

}  // namespace

void SetRelaunchPath(std::string path) {
  RelaunchState& state = State();
  std::lock_guard lock(state.mu);
  state.path = std::move(path);
}

std::string RelaunchPath() {
  RelaunchState& state = State();
  std::lock_guard lock(state.mu);
  return state.path;
}

base::Command RelaunchCommand(const std::string& exe, std::vector<std::string> args,
                              const std::vector<std::string>& env) {
  base::Command cmd{exe, std::move(args)};
  const std::string prefix = std::string(kRelaunchEnv) + "=";
  std::vector<std::string> relaunch_env;
  relaunch_env.reserve(env.size() + 1);
  for (const auto& entry : env) {
    // The prefix includes the equals sign: LUMADORA_RELAUNCH=0 is dropped, while a longer name
    // such as LUMADORA_RELAUNCH_X=1 passes through.
    if (std::string_view(entry).substr(0, prefix.size()) != prefix) {
      relaunch_env.push_back(entry);
    }
  }
  relaunch_env.push_back(prefix + "1");
  cmd.env = std::move(relaunch_env);
  // The new copy writes where this one did: a terminal, or the service manager's journal.
  cmd.stdout_fd = 1;
  cmd.stderr_fd = 2;
  cmd.new_session = true;
  return cmd;
}

base::Error Restart() {
  std::string exe;
  {
    RelaunchState& state = State();
    std::lock_guard lock(state.mu);
    exe = state.path;
  }
  if (exe.empty()) {
    LM_ASSIGN_OR_RETURN(exe, base::ExecutablePath());
  }
  LM_ASSIGN_OR_RETURN(std::vector<std::string> args, base::ProcessArgs());
  LM_TRY(base::StartDetached(RelaunchCommand(exe, std::move(args), Environment())));
  return {};
}

}  // namespace lumadora::update
