#pragma once

// The command-line client: the command tree with its options and help, the dispatcher, and
// the commands, which talk to the running server's control API or work in this process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"
#include "update/check.h"

namespace lumadora::cli {

// What the commands reach outside the control API. The program wires the real parts; tests
// replace them. An empty function is a part this client does not have: a command that needs
// it fails with "not available".
struct Deps {
  std::string version;
  Output out = StdoutOutput();
  Output err = StderrOutput();
  int stdin_fd = 0;
  // Whether standard error is a terminal: only then does `update` show its progress.
  bool err_is_terminal = false;

  // The stop command and the restart command; each prints its lines to `out` and `err` and
  // returns the exit status.
  std::function<int(const Output& out, const Output& err)> stop;
  std::function<int(const Output& out, const Output& err)> restart;

  // The update check of this program's version, and the install of the newest build, told
  // the bytes received and the total (-1 unknown) while it downloads.
  std::function<base::Result<update::Info>()> check_update;
  std::function<base::Error(std::function<void(int64_t, int64_t)> progress)> apply_update;

  // The uninstaller's parts: ask the running server to stop, switch the login item off, the
  // configuration and cache directories, the program's own executable, and removing a
  // directory or file with everything in it.
  std::function<void()> signal_server;
  std::function<base::Error()> disable_login_item;
  std::function<base::Result<std::string>()> config_dir;
  std::function<base::Result<std::string>()> cache_dir;
  std::function<base::Result<std::string>()> executable;
  std::function<base::Error(const std::string& path)> remove_all;

  // Waits between two requests of `logs --follow`; false ends the command (status 0).
  std::function<bool(std::chrono::milliseconds)> sleep;
  // The time since some fixed point, for the download rate.
  std::function<std::chrono::steady_clock::duration()> now;
};

// One node of the command tree.
struct Command {
  std::string name;
  std::string args;        // argument form of the usage line, or empty
  std::string short_help;  // one line for command lists
  std::string long_help;   // full help; may be empty
  // Declares the command's options on a fresh option set; empty when it has none.
  std::function<void(FlagSet&)> flags;
  // The action, given the parsed option set; returns the exit status. Empty for a command that
  // only groups subcommands.
  std::function<int(FlagSet&)> run;
  std::vector<Command> subs;

  // The prefix and the name joined by a blank, then a blank and `args` when there are any.
  std::string UsageLine(const std::string& prefix) const;
};

// The top-level commands, afresh, with their help texts looked up in the catalog now and their
// actions bound to `deps`. The option values of one command are shared with its subcommands.
std::vector<Command> Commands(const Deps& deps = Deps());

// The list of commands sorted by name, the short helps aligned in one column two blanks after
// the longest name.
void PrintCommandList(const Output& out, const std::vector<Command>& list);

// The program's top-level usage text (also the usage of its own flags).
void PrintUsage(const Output& out);

// A fresh option set for `command` named by `prefix` and its name, with its options declared
// and its help as the usage printer (writing to `err`).
std::unique_ptr<FlagSet> NewFlagSet(const Command& command, const std::string& prefix,
                                    const Output& err);

// The command's help: its long help (or short help) and an empty line, "Usage:" with its usage
// line, its subcommands and the option set's options.
void PrintHelp(const Output& err, const Command& command, const std::string& prefix,
               const FlagSet& flags);

// Walks `path` down the tree; on success sets the prefix for the found command's usage line.
const Command* Find(const std::vector<Command>& list, const std::vector<std::string>& path,
                    std::string* prefix);

// "1", "on", "yes", "true" and "0", "no", "off", "false", after trimming white space and in
// any case; anything else fails with "expected on or off, got %q".
[[nodiscard]] base::Result<bool> ParseOnOff(const std::string& text);

// Runs the command named by args[0] (the arguments after the program name) and returns the
// exit status: 2 for an unknown command or subcommand or an option error (help written to
// `err`), 0 after help, otherwise the action's.
int Dispatch(const std::string& program, const std::vector<Command>& list,
             const std::vector<std::string>& args, const Output& err = StderrOutput());

}  // namespace lumadora::cli
