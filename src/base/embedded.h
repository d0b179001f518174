#pragma once

// Files carried inside the executable: the tables cmake/embed_dir.cmake generates, one per
// folder, each declared in its module by a small header that names this record.

#include <cstddef>
#include <string_view>

namespace lumadora::base {

// One embedded file: its path relative to the embedded folder with "/" separators
// ("index.html", "assets/app.js") and its `size` bytes at `data` (any bytes, NUL included).
// Constant data: safe to read from any thread at any time.
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  size_t size;
};

// The bytes of the file at `path` among the first `count` entries of `files`; empty when there
// is none.
std::string_view FindEmbedded(const EmbeddedFile* files, size_t count, std::string_view path);

}  // namespace lumadora::base
