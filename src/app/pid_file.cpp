#include "app/pid_file.h"

#include <unistd.h>

#include "base/files.h"
#include "base/text.h"

namespace lumadora::app {

base::Error WritePIDFile(const std::string& path, pid_t pid) {
  // Renamed into place so that a reader never sees an empty or half-written file.
  return base::WriteFileAtomic(path, std::to_string(pid), 0644);
}

bool RemovePIDFile(const std::string& path, pid_t pid) {
  auto text = base::ReadFile(path);
  if (!text) {
    return false;
  }
  if (base::TrimSpace(*text) != std::to_string(pid)) {
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

}  // namespace lumadora::app
