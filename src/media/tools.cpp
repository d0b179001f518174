#include "media/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/path.h"
#include "base/process.h"

namespace lumadora::media {

ToolSearch ProcessToolSearch() {
  ToolSearch s;
  const char* env = std::getenv("PATH");
  s.path_env = env != nullptr ? env : "";
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    s.self_dir = base::Dir(std::string_view(buf, static_cast<size_t>(n)));
  }
  // The Windows install directory of the tools is left out here: joined with a tool name
  // on this system it would be a relative path, and whatever happened to sit under that
  // name in the working directory would be run.
  s.fixed_dirs = {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin"};
  return s;
}

std::string FindTool(const std::string& name, const ToolSearch& search) {
  std::string found = base::FindInPath(name, search.path_env);
  if (!found.empty()) {
    return found;
  }
  std::vector<std::string> dirs;
  if (!search.self_dir.empty()) {
    dirs.push_back(search.self_dir);
  }
  dirs.insert(dirs.end(), search.fixed_dirs.begin(), search.fixed_dirs.end());
  for (const auto& dir : dirs) {
    std::string candidate = base::JoinPath(dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      return candidate;
    }
  }
  return {};
}

}  // namespace lumadora::media
