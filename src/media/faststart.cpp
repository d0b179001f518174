#include "media/faststart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace lumadora::media {
namespace {

constexpr std::string_view kYes = "true";
constexpr std::string_view kNo = "false";
constexpr std::string_view kUnknown = "n/a";

// Reads exactly `len` bytes at `offset`; false on an error or a short read.
bool ReadAt(int fd, unsigned char* buf, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

uint64_t BigEndian(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v = (v << 8) | p[i];
  }
  return v;
}

}  // namespace

std::string_view MP4FastStart(int fd) {
  // pread takes a signed offset; a box that would carry the walk past it ends the walk.
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  uint64_t offset = 0;
  for (int boxes = 0; boxes < kFastStartMaxBoxes; ++boxes) {
    unsigned char head[8];
    if (offset > kMaxOffset - sizeof head || !ReadAt(fd, head, sizeof head, offset)) {
      return kUnknown;
    }
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (offset == 0 && type != "ftyp") {
      return kUnknown;
    }
    if (type == "mdat") {
      return kNo;
    }
    if (type == "moov") {
      return kYes;
    }
    uint64_t size = BigEndian(head, 4);
    uint64_t header = 8;
    if (size == 1) {
      unsigned char large[8];
      if (offset > kMaxOffset - 16 || !ReadAt(fd, large, sizeof large, offset + 8)) {
        return kUnknown;
      }
      size = BigEndian(large, 8);
      header = 16;
    }
    // Size 0 means "to the end of the file", after which nothing can follow; a size smaller
    // than its own header would make the walk stall or go backwards.
    if (size < header || size > kMaxOffset - offset) {
      return kUnknown;
    }
    offset += size;
  }
  return kUnknown;
}

}  // namespace lumadora::media
