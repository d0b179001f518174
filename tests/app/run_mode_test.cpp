/*
 * Tables of build flavour, arguments, executable path and environment value, each with the run
 * shape, control port and exit status that DecideRunMode must derive from them. Output is
 * collected through the callback, so the tests also check that text appears only when the program
 * is to exit. A second test pins down the start of the message for an unknown flag.
 */
#include "app/run_mode.h"

#include <gtest/gtest.h>

namespace lumadora::app {
namespace {

// The rows show the precedence for the cli flavour: a leading word makes it a client even inside a
// bundle, the tray flag beats the foreground flag, and a bundle path leads to the tray when no
// arguments are given. The app and store flavours end in the tray whatever the arguments or
// environment say, and keep port 9799 even when given --control-port=1.
TEST(DecideRunMode, Table) {
  const std::string bundle = "/Applications/Lumadora Server.app/Contents/MacOS/lumadora-server";
  const std::string plain = "/usr/local/bin/lumadora-server";
  struct Case {
    const char* name;
    const char* flavor;
    std::vector<std::string> args;
    std::string exe;
    // Null stands for an unset variable. Only the exact text "1" selects the foreground; "true"
    // and "1 " leave the launcher.
    const char* env;
    Shape want;
    int port;
    int status;
  } cases[] = {
      {"cli word", "cli", {"status"}, plain, nullptr, Shape::kClient, 9799, 0},
      {"cli empty first argument is a word", "cli", {""}, plain, nullptr, Shape::kClient, 9799, 0},
      {"cli word even in a bundle", "cli", {"status"}, bundle, "1", Shape::kClient, 9799, 0},
      {"cli version", "cli", {"--version"}, plain, nullptr, Shape::kVersion, 9799, 0},
      {"cli version in a bundle", "cli", {"-version"}, bundle, nullptr, Shape::kVersion, 9799, 0},
      {"cli nothing", "cli", {}, plain, nullptr, Shape::kLauncher, 9799, 0},
      {"cli unknown exe path", "cli", {}, "", nullptr, Shape::kLauncher, 9799, 0},
      {"cli foreground", "cli", {"--foreground"}, plain, nullptr, Shape::kForeground, 9799, 0},
      {"cli foreground env", "cli", {}, plain, "1", Shape::kForeground, 9799, 0},
      {"cli env word does not count", "cli", {}, plain, "true", Shape::kLauncher, 9799, 0},
      {"cli env with blank does not count", "cli", {}, plain, "1 ", Shape::kLauncher, 9799, 0},
      {"cli port",
       "cli",
       {"-foreground", "-control-port", "19799"},
       plain,
       nullptr,
       Shape::kForeground,
       19799,
       0},
      {"cli leftover arguments ignored",
       "cli",
       {"-foreground", "extra"},
       plain,
       nullptr,
       Shape::kForeground,
       9799,
       0},
      {"cli tray flag", "cli", {"--tray"}, plain, nullptr, Shape::kTray, 9799, 0},
      {"cli tray beats foreground",
       "cli",
       {"--tray", "--foreground"},
       plain,
       nullptr,
       Shape::kTray,
       9799,
       0},
      {"cli in a bundle", "cli", {}, bundle, nullptr, Shape::kTray, 9799, 0},
      {"cli unknown flag", "cli", {"-x"}, plain, nullptr, Shape::kExit, 9799, 2},
      {"cli bad port", "cli", {"-control-port=x"}, plain, nullptr, Shape::kExit, 9799, 2},
      {"cli help", "cli", {"-h"}, plain, nullptr, Shape::kExit, 9799, 0},
      {"app ignores everything",
       "app",
       {"status", "-x", "--control-port=1"},
       plain,
       nullptr,
       Shape::kTray,
       9799,
       0},
      {"app ignores version", "app", {"--version"}, plain, nullptr, Shape::kTray, 9799, 0},
      {"store", "store", {"--foreground"}, plain, "1", Shape::kTray, 9799, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    RunMode m =
        DecideRunMode(c.flavor, c.args, c.exe, c.env, [&](std::string_view s) { out += s; });
    EXPECT_EQ(m.shape, c.want);
    EXPECT_EQ(m.control_port, c.port);
    if (c.want == Shape::kExit) {
      // The status is compared only for kExit, so the zeros in the other rows are fillers. Help
      // exits with 0, a bad flag or port with 2.
      EXPECT_EQ(m.exit_status, c.status);
      // Errors and help both end with the program's usage text.
      EXPECT_NE(out.find("Run \"lumadora-server help <command>\""), std::string::npos);
    } else {
      // This covers kVersion as well: the decision prints no version text itself.
      EXPECT_EQ(out, "");
    }
  }
}

TEST(DecideRunMode, UnknownFlagPrintsTheParserError) {
  std::string out;
  DecideRunMode("cli", {"--bogus"}, "", nullptr, [&](std::string_view s) { out += s; });
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The parser names the flag with one dash although two were typed.
  EXPECT_EQ(out.rfind("flag provided but not defined: -bogus\nLumadora Server — ", 0), 0u) << out;
}

}  // namespace
}  // namespace lumadora::app
