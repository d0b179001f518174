#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lumadora::http {

using SysTime = std::chrono::system_clock::time_point;

// The HTTP date form of `t` in UTC, whole seconds: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPTime(SysTime t);

// The modification time of a file's information, to the nanosecond.
SysTime ModTime(const struct stat& st);

// Parses an HTTP date in any of the three forms clients send: the form above, the
// obsolete "Monday, 02-Jan-06 15:04:05 GMT", and the C library's "Mon Jan  2 15:04:05
// 2006". Nothing when the text is none of them. Thread-safe.
std::optional<SysTime> ParseHTTPTime(std::string_view text);

}  // namespace lumadora::http
