#include "media/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/path.h"

namespace lumadora::media {

toolSearch processToolSearch() {
  toolSearch s;
  const char* env = std::getenv("PATH");
  s.pathEnv = env != nullptr ? env : "";
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    s.selfDir = base::Dir(std::string_view(buf, static_cast<size_t>(n)));
  }
  // The Windows install directory of the tools is left out here: joined with a tool name
  // on this system it would be a relative path, and whatever happened to sit under that
  // name in the working directory would be run.
  s.fixedDirs = {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin"};
  return s;
}

std::string findTool(const std::string& name, const toolSearch& search) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  size_t i = 0;
  const std::string& path = search.pathEnv;
  while (i <= path.size() && !path.empty()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) {
      j = path.size();
    }
    std::string dir = path.substr(i, j - i);
    // Relative PATH entries (empty ones mean ".") are skipped, so that the working
    // directory never decides which program runs.
    if (base::IsAbs(dir)) {
      std::string candidate = base::JoinPath(dir, name);
      if (executable(candidate)) {
        return candidate;
      }
    }
    i = j + 1;
  }
  std::vector<std::string> dirs;
  if (!search.selfDir.empty()) {
    dirs.push_back(search.selfDir);
  }
  dirs.insert(dirs.end(), search.fixedDirs.begin(), search.fixedDirs.end());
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
