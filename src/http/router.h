#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/handler.h"

namespace lumadora::http {

// Routes requests by method and exact path.
//
// A pattern is "[METHOD ]/seg/seg/...": a method (optional; without one the route
// takes every method) and a path whose segments are literals or "{name}" wildcards
// that match exactly one non-empty segment and are read back with
// Request::PathValue(name). Paths match whole, never by prefix; segments are compared
// after %-decoding, so "{id}" may hold an escaped "/".
//
// Dispatch, in order:
//   - a path that is not in clean form ("//", ".", ".." elements) gets 301 to its
//     cleaned form, query kept, unless browsers would read that form as another site
//     ("/\host", or "//host" once tabs and line breaks are dropped): that gets 404;
//   - the most specific route whose path and method match runs: literal segments beat
//     wildcards from the left, a route with a method beats one without; a GET route
//     also answers HEAD (its body is dropped by the writer), unless a HEAD route of its
//     own exists;
//   - a path that some route matches with another method gets 405 "Method Not
//     Allowed" with "Allow" naming the methods in byte order (HEAD with GET);
//   - anything else gets 404 "404 page not found";
//   - with a fallback set, requests that would get 404 or 405 go to it instead.
// The router's own answers are plain text.
//
// Thread-safety: register every route before serving; ServeHTTP is then safe from any
// number of threads.
class Router {
 public:
  // Adds a route. Fails for a malformed pattern (no leading "/", an empty or partial
  // wildcard, a repeated wildcard name) or one already registered.
  [[nodiscard]] base::Error Handle(std::string_view pattern, Handler handler);

  // Answers `r`. Returns true when a route's handler ran (its path values and
  // Pattern() are set on `r`), false when the router answered itself (301, 404, 405).
  bool ServeHTTP(ResponseWriter& w, Request& r) const;

  // Runs `handler` for every request that no route takes, in place of the router's 404 and
  // 405 answers (the redirect of an unclean path stays). Set before serving.
  void SetFallback(Handler handler) { fallback_ = std::move(handler); }

  // A Handler that calls ServeHTTP; the router must outlive it.
  Handler AsHandler() const;

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string pattern;
    std::string method;  // "" for any
    std::vector<Segment> segments;
    Handler handler;
  };

  // True when `a` should win over `b` for a path both match.
  static bool MoreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace lumadora::http
