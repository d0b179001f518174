/*
 * Settles the run shape by elimination. In a cli build, command words, help, flag errors and the
 * version flag return early; the rest first decides on the tray, then separates launcher from
 * foreground.
 */
#include "app/run_mode.h"

#include "cli/cli.h"
#include "localization/localization.h"

namespace lumadora::app {

RunMode DecideRunMode(std::string_view flavor, const std::vector<std::string>& args,
                      std::string_view exe_path, const char* foreground_env,
                      const cli::Output& out) {
  using localization::Terminal;
  RunMode mode;
  const bool cli_build = flavor == "cli";
  // An empty argument list goes on to the flags, while a first argument such as "stop", or an
  // empty one, goes to the client unparsed and leaves control_port at its default.
  if (cli_build && !args.empty() && (args[0].empty() || args[0][0] != '-')) {
    mode.shape = Shape::kClient;
    return mode;
  }

  bool version = false;
  bool foreground = false;
  bool tray = false;
  cli::FlagSet flags("lumadora-server", out);
  flags.Int("control-port", &mode.control_port, kDefaultControlPort,
            Terminal("port for the localhost settings UI"));
  flags.Bool("version", &version, false, Terminal("print version and exit"));
  flags.Bool("foreground", &foreground, false,
             Terminal("run attached to the terminal (no daemonize)"));
  flags.Bool("tray", &tray, false, Terminal("run as a resident menu bar / task tray app"));
  flags.SetUsage([&out] { cli::PrintUsage(out); });

  if (cli_build) {
    switch (flags.Parse(args)) {
      case cli::FlagSet::Outcome::kOK:
        break;
      case cli::FlagSet::Outcome::kHelp:
        mode.shape = Shape::kExit;
        mode.exit_status = 0;
        return mode;
      case cli::FlagSet::Outcome::kError:
        mode.shape = Shape::kExit;
        mode.exit_status = 2;
        return mode;
    }
    if (version) {
      mode.shape = Shape::kVersion;
      return mode;
    }
  } else {
    // The arguments are not looked at here, so the port stays 9799.
    tray = true;
  }

  if (exe_path.find(".app/Contents/MacOS/") != std::string_view::npos) {
    tray = true;
  }
  // Only the exact text "1" counts; SpawnBackground sets it for its child.
  const bool env_foreground = foreground_env != nullptr && std::string_view(foreground_env) == "1";
  if (!tray && !foreground && !env_foreground) {
    mode.shape = Shape::kLauncher;
    return mode;
  }
  // Tray wins when both are set, so --foreground changes nothing inside an app bundle.
  mode.shape = tray ? Shape::kTray : Shape::kForeground;
  return mode;
}

}  // namespace lumadora::app
