/*
 * Finds a file by exact, case-sensitive path comparison, scanning in table order, so the first
 * match wins.
 */
#include "base/embedded.h"

namespace lumadora::base {

std::string_view FindEmbedded(const EmbeddedFile* files, size_t count, std::string_view path) {
  for (size_t i = 0; i < count; ++i) {
    if (path == files[i].path) {
      return {reinterpret_cast<const char*>(files[i].data), files[i].size};
    }
  }
  return {};
}

}  // namespace lumadora::base
