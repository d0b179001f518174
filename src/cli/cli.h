#pragma once

// The command-line client's command table, usage text and dispatcher.

#include <string>
#include <vector>

#include "cli/flags.h"

namespace lumadora::cli {

// One node of the command tree.
struct Command {
  std::string name;
  std::string args;        // argument form of the usage line, or empty
  std::string short_help;  // one line for command lists
  std::string long_help;   // full help; may be empty
  std::vector<Command> subs;
};

// The top-level commands, afresh, with their help texts looked up in the catalog now.
std::vector<Command> Commands();

// The list of commands sorted by name, the short helps aligned in one column two blanks after
// the longest name.
void PrintCommandList(const Output& out, const std::vector<Command>& list);

// The program's top-level usage text (also the usage of its own flags).
void PrintUsage(const Output& out);

// Runs the command named by args[0] (the arguments after the program name). Returns the
// process's exit status: 2 for an unknown command, with the usage printed.
int Dispatch(const std::string& program, const std::vector<Command>& list,
             const std::vector<std::string>& args, const Output& out = StderrOutput());

}  // namespace lumadora::cli
