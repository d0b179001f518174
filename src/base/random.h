#pragma once

#include <string>

#include "base/error.h"

namespace lumadora::base {

// `n` bytes from the operating system's cryptographic random source (getrandom).
[[nodiscard]] Result<std::string> RandomBytes(size_t n);
// `n` random bytes written as 2n lowercase hexadecimal characters.
[[nodiscard]] Result<std::string> RandomHex(size_t n);
// Lowercase hexadecimal text of `bytes`.
std::string HexEncode(std::string_view bytes);

}  // namespace lumadora::base
