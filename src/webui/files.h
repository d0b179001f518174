#pragma once

// The settings web app's files, carried inside the executable. The table is generated at
// build time from the web app's build output (cmake/embed_dir.cmake); the app hands it to
// the server at start-up.

#include <cstddef>

namespace lumadora::webui {

// One embedded file: its path relative to the web app's root with "/" separators
// ("index.html", "assets/app.js") and its `size` bytes at `data` (any bytes, NUL included).
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  size_t size;
};

// The files, sorted by path; only the first kFileCount entries are files (there are none when
// the web app was not built). Constant data: safe to read from any thread at any time.
extern const EmbeddedFile kFiles[];
extern const size_t kFileCount;

}  // namespace lumadora::webui
