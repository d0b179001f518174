#pragma once

#include <string_view>

namespace lumadora::http {

// The standard reason phrase of an HTTP status code ("Not Found" for 404), or "" for a
// code without one. Thread-safe; the text is static.
std::string_view StatusText(int code);

// True when a response with `code` may carry a body: not 1xx, 204 or 304.
bool BodyAllowedForStatus(int code);

}  // namespace lumadora::http
