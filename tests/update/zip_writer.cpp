/*
 * Builds zip archives with libzip for the update tests. The small factory functions describe
 * entries, and WriteZip adds them in order, then stamps each with the host system and attributes
 * that tell files, folders and links apart.
 */
#include "update/zip_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <utility>

namespace lumadora::update::testing {

ZipEntry File(std::string name, std::string data, uint32_t mode) {
  return {ZipEntry::Kind::kFile, std::move(name), std::move(data), mode};
}
ZipEntry Folder(std::string name) { return {ZipEntry::Kind::kDir, std::move(name), "", 0755}; }
ZipEntry Link(std::string name, std::string text) {
  return {ZipEntry::Kind::kLink, std::move(name), std::move(text), 0777};
}
ZipEntry DosFile(std::string name, std::string data, uint32_t attributes) {
  return {ZipEntry::Kind::kDosFile, std::move(name), std::move(data), attributes};
}

// Writes `entries` as a zip archive at `path`, in their order.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  // Truncating discards an archive already at the path instead of adding to it.
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(zip, nullptr) << "zip_open " << code;
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.kind == ZipEntry::Kind::kDir) {
      index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the buffer owned by the entry. libzip reads it only in zip_close, so
      // entries must stay alive and unchanged until then.
      zip_source_t* src = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
      ASSERT_NE(src, nullptr) << zip_strerror(zip);
      index = zip_file_add(zip, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        // Only a successful add hands the source over to the archive.
        zip_source_free(src);
      }
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(zip);
    zip_uint8_t opsys = ZIP_OPSYS_UNIX;
    zip_uint32_t attributes = 0;
    switch (e.kind) {
      case ZipEntry::Kind::kFile:
        // The Unix mode belongs in the upper 16 bits: a regular file with 0755 is 0100755, or
        // 0x81ED, stored as 0x81ED0000.
        attributes = (S_IFREG | e.attributes) << 16;
        break;
      case ZipEntry::Kind::kDir:
        attributes = (S_IFDIR | e.attributes) << 16;
        break;
      case ZipEntry::Kind::kLink:
        attributes = (S_IFLNK | e.attributes) << 16;
        break;
      case ZipEntry::Kind::kDosFile:
        opsys = ZIP_OPSYS_DOS;
        attributes = e.attributes;
        break;
    }
    ASSERT_EQ(zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, opsys,
                                               attributes),
              0)
        << zip_strerror(zip);
  }
  ASSERT_EQ(zip_close(zip), 0) << zip_strerror(zip);
}

}  // namespace lumadora::update::testing
