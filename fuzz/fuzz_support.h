#pragma once

// What the fuzz targets share: a check that ends the process when an invariant breaks (the
// fuzzer then keeps the input that broke it, and a replay test fails on it), a reader that
// takes typed values off the front of an input, and a file in memory to serve.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

// Ends the process with a message when `cond` is false. Checks stay on in every build type.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

// Like FUZZ_CHECK, printing two texts (what was given, what came back) first.
#define FUZZ_CHECK_TEXT(cond, given, got)                                              \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "given: \"%s\"\ngot: \"%s\"\n", std::string(given).c_str(), \
                   std::string(got).c_str());                                          \
      FUZZ_CHECK(cond);                                                                \
    }                                                                                  \
  } while (0)

namespace lumadora::fuzz {

// Consumes an input from the front: single bytes, little-endian integers, and text up to a
// separator. Reads past the end give zeros and empty texts, so every input is usable.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  uint8_t Byte() {
    if (rest_.empty()) {
      return 0;
    }
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // `n` bytes (at most 8) as a little-endian number.
  uint64_t Uint(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      v |= uint64_t{Byte()} << (8 * i);
    }
    return v;
  }

  // The text up to the next `sep` (which is consumed), or all that is left.
  std::string_view Until(char sep) {
    size_t at = rest_.find(sep);
    std::string_view out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return out;
  }

  // Everything not consumed yet.
  std::string_view Rest() const { return rest_; }
  bool Empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The input split at every `sep`; a trailing separator gives a trailing empty piece.
inline std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = text.find(sep);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(at + 1);
  }
}

// `size` bytes of repeating lower-case letters, the content of the files the targets serve.
inline std::string Letters(size_t size) {
  std::string d(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    d[i] = static_cast<char>('a' + i % 26);
  }
  return d;
}

// A file in memory holding `data`, for handlers that send files by descriptor.
inline base::UniqueFd MemFile(const std::string& data) {
  base::UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC));
  FUZZ_CHECK(fd.valid());
  FUZZ_CHECK(::pwrite(fd.get(), data.data(), data.size(), 0) == static_cast<ssize_t>(data.size()));
  return fd;
}

}  // namespace lumadora::fuzz
