#pragma once

// The command-line client's command table, usage text and dispatcher.

#include <string>
#include <vector>

#include "cli/flags.h"

namespace lumadora::cli {

// One node of the command tree.
struct command {
  std::string Name;
  std::string Args;   // argument form of the usage line, or empty
  std::string Short;  // one line for command lists
  std::string Long;   // full help; may be empty
  std::vector<command> Subs;
};

// The top-level commands, afresh, with their help texts looked up in the catalog now.
std::vector<command> commands();

// The list of commands sorted by name, the short helps aligned in one column two blanks after
// the longest name.
void printCommandList(const Output& out, const std::vector<command>& list);

// The program's top-level usage text (also the usage of its own flags).
void printUsage(const Output& out);

// Runs the command named by args[0] (the arguments after the program name). Returns the
// process's exit status: 2 for an unknown command, with the usage printed.
int Dispatch(const std::string& program, const std::vector<command>& list,
             const std::vector<std::string>& args, const Output& out = StderrOutput());

}  // namespace lumadora::cli
