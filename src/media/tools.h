#pragma once

// Finding the outside tools (ffmpeg and ffprobe) the engine runs.

#include <string>
#include <vector>

namespace lumadora::media {

// Where a tool is looked for.
struct ToolSearch {
  std::string path_env;                 // the PATH value
  std::string self_dir;                 // the directory holding the server's executable
  std::vector<std::string> fixed_dirs;  // well-known install directories, in order
};

// The search of this process: its PATH, its executable's directory, and "/usr/local/bin",
// "/opt/homebrew/bin", "/usr/bin".
ToolSearch ProcessToolSearch();

// The path of tool `name`: the first executable regular file of that name in an absolute
// PATH directory; else that name in self_dir or one of fixed_dirs when it can be stat-ed.
// Empty when none exists: the tool is unavailable.
std::string FindTool(const std::string& name, const ToolSearch& search);

}  // namespace lumadora::media
