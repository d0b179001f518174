#pragma once

// Finding the outside tools (ffmpeg and ffprobe) the engine runs.

#include <string>
#include <vector>

namespace lumadora::media {

// Where a tool is looked for.
struct toolSearch {
  std::string pathEnv;                 // the PATH value
  std::string selfDir;                 // the directory holding the server's executable
  std::vector<std::string> fixedDirs;  // well-known install directories, in order
};

// The search of this process: its PATH, its executable's directory, and "/usr/local/bin",
// "/opt/homebrew/bin", "/usr/bin".
toolSearch processToolSearch();

// The path of tool `name`: the first executable regular file of that name in an absolute
// PATH directory; else that name in selfDir or one of fixedDirs when it can be stat-ed.
// Empty when none exists: the tool is unavailable.
std::string findTool(const std::string& name, const toolSearch& search);

}  // namespace lumadora::media
