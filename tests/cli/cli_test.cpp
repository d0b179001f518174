#include "cli/cli.h"

#include <gtest/gtest.h>

namespace lumadora::cli {
namespace {

TEST(CommandList, SortedAndAligned) {
  std::string out;
  PrintCommandList([&](std::string_view s) { out += s; }, Commands());
  EXPECT_EQ(out,
            "  cache      Show or clear the thumbnail cache\n"
            "  folders    List and manage shared folders\n"
            "  help       Print help for a command\n"
            "  logs       Print the server log\n"
            "  password   Set or clear the server password\n"
            "  restart    Stop and start the server again\n"
            "  settings   Show and change the server settings\n"
            "  status     Show whether the server is serving, and on what\n"
            "  stop       Stop the running server\n"
            "  uninstall  Remove the server, its settings and its cache\n"
            "  update     Update to the latest version\n");
}

TEST(Dispatch, UnknownAndKnownCommands) {
  std::string out;
  auto sink = [&](std::string_view s) { out += s; };
  EXPECT_EQ(Dispatch("lumadora-server", Commands(), {"statuss"}, sink), 2);
  EXPECT_EQ(out.rfind("lumadora-server: unknown command \"statuss\"\n\nLumadora Server — ", 0), 0u)
      << out;
  EXPECT_NE(out.find("Run \"lumadora-server help <command>\""), std::string::npos);
}

}  // namespace
}  // namespace lumadora::cli
