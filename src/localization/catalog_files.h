#pragma once

// The message catalog's file, carried inside the executable. The table is generated at build
// time from the folder localization/catalog (cmake/embed_dir.cmake).

#include <cstddef>

#include "base/embedded.h"

namespace lumadora::localization::catalog {

using EmbeddedFile = base::EmbeddedFile;

// The files, sorted by name; only the first kFileCount entries are files. Constant data.
extern const EmbeddedFile kFiles[];
extern const size_t kFileCount;

}  // namespace lumadora::localization::catalog
