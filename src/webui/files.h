#pragma once

// The settings web app's files, carried inside the executable. The table is generated at
// build time from the web app's build output (cmake/embed_dir.cmake); the app hands it to
// the server at start-up.

#include <cstddef>

#include "base/embedded.h"

namespace lumadora::webui {

using EmbeddedFile = base::EmbeddedFile;

// The files, sorted by path; only the first kFileCount entries are files (there are none when
// the web app was not built). Constant data: safe to read from any thread at any time.
extern const EmbeddedFile kFiles[];
extern const size_t kFileCount;

}  // namespace lumadora::webui
