#pragma once

// The message catalog's file, carried inside the executable. The table is generated at build
// time from the folder localization/catalog (cmake/embed_dir.cmake).

#include <cstddef>

namespace lumadora::localization::catalog {

// One embedded file: its name relative to the folder and its `size` bytes at `data`.
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  size_t size;
};

// The files, sorted by name; only the first kFileCount entries are files. Constant data.
extern const EmbeddedFile kFiles[];
extern const size_t kFileCount;

}  // namespace lumadora::localization::catalog
