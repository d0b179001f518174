#pragma once

#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace lumadora::http {

// Plain-text answers that the HTTP layer itself gives. Write errors are ignored: the
// connection's fate is the server's business. Not synchronised (see ResponseWriter).

// Answers `code` with `text` and a line feed as "text/plain; charset=utf-8", with
// "X-Content-Type-Options: nosniff"; a "Content-Length" set earlier is removed.
void PlainError(ResponseWriter& w, std::string_view text, int code);

// 404 with the text "404 page not found".
void NotFound(ResponseWriter& w);

// Redirects to `location` with `code` (301, 302, 303, 307 or 308): sets "Location";
// for GET and HEAD without a Content-Type sets "text/html; charset=utf-8", and for GET
// writes a short link to the new place.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int code);

}  // namespace lumadora::http
