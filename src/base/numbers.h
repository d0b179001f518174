#pragma once

#include <cstdint>
#include <string_view>

namespace lumadora::base {

// Parses a base-10 integer that fits 64 bits: an optional "+" or "-", then digits and nothing
// else (no blanks, no base prefix). Returns false, leaving *out alone, for anything else.
bool ParseInt64(std::string_view s, int64_t* out);

}  // namespace lumadora::base
