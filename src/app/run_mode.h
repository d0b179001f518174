#pragma once

// The decision of which shape the program takes: command-line client, version printer,
// background launcher, server in front of the terminal, or menu-bar app.

#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"

namespace lumadora::app {

inline constexpr int kDefaultControlPort = 9799;

enum class Shape {
  kClient,      // hand the arguments to the command dispatcher
  kVersion,     // print the version line
  kLauncher,    // start a background server and return
  kForeground,  // run the server attached to the terminal
  kTray,        // run the server inside the menu-bar app
  kExit,        // the flags asked for help or were wrong; end with exit_status
};

struct RunMode {
  Shape shape = Shape::kTray;
  int control_port = kDefaultControlPort;
  int exit_status = 0;  // for kExit
};

// Decides the shape from the build flavour ("app", "cli" or "store"), the arguments after the
// program name, the absolute path of the executable (empty when unknown) and the value of
// LUMADORA_FOREGROUND (null when unset). Flags are parsed only in "cli" builds; their errors
// and help go to out with the program's usage text.
RunMode DecideRunMode(std::string_view flavor, const std::vector<std::string>& args,
                      std::string_view exe_path, const char* foreground_env,
                      const cli::Output& out);

}  // namespace lumadora::app
