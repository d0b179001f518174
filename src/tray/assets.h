#pragma once

// The menu-bar app's icon, carried inside the executable. The table is generated at build
// time from the folder tray/assets (cmake/embed_dir.cmake).

#include <cstddef>

#include "base/embedded.h"

namespace lumadora::tray::assets {

using EmbeddedFile = base::EmbeddedFile;

// The files, sorted by name; only the first kFileCount entries are files. Constant data.
extern const EmbeddedFile kFiles[];
extern const size_t kFileCount;

}  // namespace lumadora::tray::assets
