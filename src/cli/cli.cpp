#include "cli/cli.h"

#include <algorithm>

#include "base/format.h"
#include "localization/localization.h"

namespace lumadora::cli {
namespace {

using localization::Terminal;

}  // namespace

std::vector<Command> Commands() {
  return {
      {"status",
       "",
       Terminal("Show whether the server is serving, and on what"),
       Terminal("Show the server's current state: whether it is serving, its version and\n"
                "uptime, the addresses clients can reach it on, and the cache size."),
       {}},
      {"folders",
       "[<command>]",
       Terminal("List and manage shared folders"),
       Terminal("List and manage the shared folders. Each shared folder becomes one library\n"
                "in the app. With no subcommand, lists them."),
       {}},
      {"settings",
       "[<command>]",
       Terminal("Show and change the server settings"),
       Terminal("Show and change the server settings. With no subcommand, shows them."),
       {}},
      {"password",
       "<command>",
       Terminal("Set or clear the server password"),
       Terminal("Set or clear the password clients must present. Without one, anybody who can\n"
                "reach the media port can browse and stream the shared folders."),
       {}},
      {"cache",
       "[<command>]",
       Terminal("Show or clear the thumbnail cache"),
       Terminal("The server caches thumbnails and probed metadata. Clearing it frees disk at\n"
                "the cost of regenerating them on next browse. With no subcommand, shows the "
                "size."),
       {}},
      {"logs",
       "[clear]",
       Terminal("Print the server log"),
       Terminal("Print the server's in-memory log (a capped ring buffer, not a file). With no\n"
                "subcommand, prints what is buffered and exits."),
       {}},
      {"stop", "", Terminal("Stop the running server"), "", {}},
      {"restart", "", Terminal("Stop and start the server again"), "", {}},
      {"update",
       "",
       Terminal("Update to the latest version"),
       Terminal("Check for a new version and install it if available."),
       {}},
      {"uninstall",
       "",
       Terminal("Remove the server, its settings and its cache"),
       Terminal("Remove the program, its settings, its thumbnail cache and its login item —\n"
                "and nothing else. Your video and photo files are not touched."),
       {}},
      {"help", "[<command>]", Terminal("Print help for a command"), "", {}},
  };
}

void PrintCommandList(const Output& out, const std::vector<Command>& list) {
  std::vector<const Command*> sorted;
  for (const auto& c : list) {
    sorted.push_back(&c);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Command* a, const Command* b) { return a->name < b->name; });
  size_t width = 0;
  for (const Command* c : sorted) {
    width = std::max(width, 2 + c->name.size());
  }
  std::string text;
  for (const Command* c : sorted) {
    std::string cell = "  " + c->name;
    cell.resize(width + 2, ' ');
    text += cell + c->short_help + "\n";
  }
  out(text);
}

void PrintUsage(const Output& out) {
  out(
      Terminal("Lumadora Server — streams your videos and photos to the Lumadora app.\n\nUsage:\n"
               "  lumadora-server              start the server in the background\n"
               "  lumadora-server <command> [options]\n\nCommands:\n"));
  PrintCommandList(out, Commands());
  out(
      Terminal("\nOptions:\n"
               "  --version                    print the version and exit\n"
               "  --help                       print this message and exit\n\n"
               "Run \"lumadora-server help <command>\" for detail on one command.\n"));
}

int Dispatch(const std::string& program, const std::vector<Command>& list,
             const std::vector<std::string>& args, const Output& out) {
  const std::string name = args.empty() ? "" : args[0];
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Command& c) { return c.name == name; });
  if (it == list.end()) {
    out(base::Format(Terminal("lumadora-server: unknown command %q\n\n"), name));
    PrintUsage(out);
    return 2;
  }
  // The client's commands talk to the running server's control API, which this build does
  // not serve yet; say so rather than pretend.
  out(base::Format("%s %s: the command-line client is not available in this build yet\n", program,
                   it->name));
  return 1;
}

}  // namespace lumadora::cli
