#pragma once

// Zip archives made at test time, entry by entry, with the kinds and permissions an update
// archive can hold.

#include <cstdint>
#include <string>
#include <vector>

namespace lumadora::update::testing {

struct ZipEntry {
  enum class Kind { kFile, kDir, kLink, kDosFile };
  Kind kind;
  std::string name;
  std::string data;         // the file's content or the link's text
  uint32_t attributes = 0;  // permission bits; for kDosFile the MS-DOS attributes
};

ZipEntry File(std::string name, std::string data, uint32_t mode = 0644);
ZipEntry Folder(std::string name);
ZipEntry Link(std::string name, std::string text);
// A file as an archiver on another system records it: MS-DOS attributes, no Unix mode.
ZipEntry DosFile(std::string name, std::string data, uint32_t attributes);

// Writes `entries` as a zip archive at `path`, in their order; a failure fails the test.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);

}  // namespace lumadora::update::testing
