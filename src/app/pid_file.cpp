#include "app/pid_file.h"

#include <unistd.h>

#include "base/files.h"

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
  const std::string& s = *text;
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  size_t e = s.find_last_not_of(ws);
  std::string trimmed = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  if (trimmed != std::to_string(pid)) {
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

}  // namespace lumadora::app
