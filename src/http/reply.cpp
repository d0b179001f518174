/*
 * Writes plain-text errors and redirects in one order, header fields, then status, then body,
 * because the fields are fixed once the status goes out.
 */
#include "http/reply.h"

#include <string>

#include "http/status.h"

namespace lumadora::http {

namespace {

// Works byte by byte in one pass, so the "&" of an inserted entity is not escaped again. Quotes
// are included because Redirect puts the text inside an href attribute.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void PlainError(ResponseWriter& w, std::string_view text, int code) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w) { PlainError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int code) {
  // Read before this function sets a type itself. A type set by the caller also suppresses the
  // link body.
  bool had_type = w.Header().Has("Content-Type");
  w.Header().Set("Location", std::string(location));
  if (!had_type && (r.Method() == "GET" || r.Method() == "HEAD")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_type && r.Method() == "GET") {
    std::string body =
        "<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
    (void)w.Write(body);
  }
}

}  // namespace lumadora::http
