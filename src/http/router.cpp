/*
 * Registers routes as lists of decoded segments and finds the one for a request by scanning them
 * all. Handle parses and checks a pattern, compares it with the routes already in routes_ and
 * appends it only when nothing failed. ServeHTTP first settles redirects on the raw path, then
 * splits and decodes that path the same way Handle did, so both sides compare as decoded text.
 * MoreSpecific ranks the matches, and only the winner's path values and pattern reach the request
 * before its handler runs.
 */
#include "http/router.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "http/reply.h"
#include "http/url.h"

namespace lumadora::http {

namespace {

// The path must not be empty, since the first character is dropped unseen. A trailing slash yields
// a last empty segment: "/a/b/" gives "a", "b", "" and "/" gives a single "". The views point into
// the caller's text.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // leading "/"
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The canonical form of a request path: rooted, cleaned, and keeping a trailing slash
// when it had one (a cleaned "/a/" is still "/a/").
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) {
    return "/";
  }
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = base::CleanPath(rooted);
  // The test against "/" keeps the root from growing into "//".
  if (rooted.size() > 1 && rooted.back() == '/' && clean != "/") {
    clean.push_back('/');
  }
  return clean;
}

// True when a browser would read `location` as a network-path reference ("//host"),
// that is as another site: browsers drop tabs and line breaks anywhere in a URL and
// leading blanks and control characters, and take a backslash for a slash in an http URL.
bool NetworkPathReference(std::string_view location) {
  // Holds at most the first two characters that count, with backslashes turned. "/\host" gives
  // "//" and is refused; "/lm" gives "/l" and passes.
  std::string seen;
  for (char c : location) {
    if (c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    // Blanks are skipped only before the first kept character; a later one is kept, so "/ /host"
    // gives "/ " and is no match.
    if (seen.empty() && static_cast<unsigned char>(c) <= 0x20) {
      continue;
    }
    seen.push_back(c == '\\' ? '/' : c);
    if (seen.size() == 2) {
      break;
    }
  }
  return seen == "//";
}

bool ValidName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// All checks come before the push_back at the end, so a refused pattern leaves the table as it
// was.
base::Error Router::Handle(std::string_view pattern, Handler handler) {
  Route route;
  route.pattern = std::string(pattern);
  route.handler = std::move(handler);
  std::string_view rest = pattern;
  size_t space = rest.find(' ');
  if (space != std::string_view::npos) {
    route.method = std::string(rest.substr(0, space));
    rest.remove_prefix(space + 1);
    while (!rest.empty() && rest[0] == ' ') {
      rest.remove_prefix(1);
    }
  }
  auto bad = [&](std::string_view why) {
    return base::Error::New(base::Format("invalid route pattern %q: %s", pattern, why));
  };
  // SplitSegments relies on this check, as it needs a leading "/".
  if (rest.empty() || rest[0] != '/') {
    return bad("path must begin with \"/\"");
  }
  std::set<std::string, std::less<>> names;
  for (std::string_view seg : SplitSegments(rest)) {
    Segment s;
    bool has_brace = seg.find_first_of("{}") != std::string_view::npos;
    if (has_brace) {
      if (seg.size() < 2 || seg.front() != '{' || seg.back() != '}') {
        return bad("a wildcard must be a whole segment");
      }
      std::string_view name = seg.substr(1, seg.size() - 2);
      // This also refuses "{a}{b}", whose outer braces look right but whose name would be "a}{b".
      if (!ValidName(name)) {
        return bad("bad wildcard name");
      }
      if (!names.insert(std::string(name)).second) {
        return bad("wildcard name used twice");
      }
      s.wildcard = true;
      s.text = std::string(name);
    } else {
      // Braces are looked for before decoding, so "%7B" gives a literal brace and not a wildcard.
      auto decoded = PathUnescape(seg);
      if (!decoded) {
        return bad("malformed escape");
      }
      s.text = std::move(*decoded);
    }
    route.segments.push_back(std::move(s));
  }
  // Wildcard names do not tell routes apart: "GET /a/{x}" conflicts with "GET /a/{y}". "/a/{x}"
  // and "GET /a/{x}" may stand together, because MoreSpecific can rank them by method.
  for (const Route& other : routes_) {
    if (other.method != route.method || other.segments.size() != route.segments.size()) {
      continue;
    }
    bool same = true;
    for (size_t i = 0; i < other.segments.size() && same; ++i) {
      const Segment& a = other.segments[i];
      const Segment& b = route.segments[i];
      same = a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
    }
    if (same) {
      return base::Error::New(
          base::Format("route pattern %q conflicts with %q", pattern, other.pattern));
    }
  }
  routes_.push_back(std::move(route));
  return {};
}

// Meant for two routes that match the same path, so literals at the same position are already
// equal. The first position where just one is a wildcard decides, and the method counts only after
// that: for "/a/b", "/a/{x}" beats "GET /{y}/b". A tie gives false, which keeps the current best.
bool Router::MoreSpecific(const Route& a, const Route& b) {
  for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    if (a.segments[i].wildcard != b.segments[i].wildcard) {
      return !a.segments[i].wildcard;
    }
  }
  return !a.method.empty() && b.method.empty();
}

bool Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& raw = r.RawPath();
  // Cleaning works on the escaped path, so an escaped slash is not taken for a separator. A
  // CONNECT request skips the redirect and is matched as sent.
  if (r.Method() != "CONNECT") {
    std::string clean = CleanRequestPath(raw);
    if (clean != raw) {
      if (NetworkPathReference(clean)) {
        // Redirecting would send the client to another site.
        NotFound(w);
        return false;
      }
      std::string location = clean;
      if (!r.RawQuery().empty()) {
        location += "?" + r.RawQuery();
      }
      Redirect(w, r, location, 301);
      return false;
    }
  }

  std::vector<std::string> segments;
  // Only CONNECT can bring an empty path this far; other methods were redirected to "/".
  // SplitSegments needs the slash.
  std::string_view raw_view = raw.empty() ? std::string_view("/") : std::string_view(raw);
  // Splitting before decoding keeps an escaped slash inside its segment: "/lm/a%2Fb" gives "lm"
  // and "a/b". A segment with a malformed escape is compared as sent.
  for (std::string_view seg : SplitSegments(raw_view)) {
    auto decoded = PathUnescape(seg);
    segments.push_back(decoded ? std::move(*decoded) : std::string(seg));
  }

  // These point into routes_, so a Handle call during dispatch could leave them dangling when the
  // vector grows.
  const Route* best = nullptr;
  const Route* best_get = nullptr;  // a GET route standing in for HEAD
  std::set<std::string> allowed;
  bool any_method_route = false;
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) {
      continue;
    }
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      const Segment& s = route.segments[i];
      // A wildcard refuses the empty segment of a trailing slash, so "/lm/" does not match
      // "/lm/{name}".
      match = s.wildcard ? !segments[i].empty() : s.text == segments[i];
    }
    if (!match) {
      continue;
    }
    if (route.method.empty()) {
      any_method_route = true;
    } else {
      // Collected for every route whose path matches, whatever the request's method; the set sorts
      // the names and drops duplicates for "Allow".
      allowed.insert(route.method);
      if (route.method == "GET") {
        allowed.insert("HEAD");
      }
    }
    if (route.method.empty() || route.method == r.Method()) {
      if (best == nullptr || MoreSpecific(route, *best)) {
        best = &route;
      }
    } else if (route.method == "GET" && r.Method() == "HEAD") {
      if (best_get == nullptr || MoreSpecific(route, *best_get)) {
        best_get = &route;
      }
    }
  }
  // The GET route must be strictly better to win. For HEAD on "/a/b", "GET /a/b" beats "HEAD
  // /a/{x}", but loses the tie against "HEAD /a/b".
  if (best_get != nullptr && (best == nullptr || MoreSpecific(*best_get, *best))) {
    best = best_get;
  }

  if (best == nullptr) {
    // The fallback sees a request on which this router has set no path values and no pattern.
    if (fallback_) {
      fallback_(w, r);
      return false;
    }
    if (!allowed.empty() && !any_method_route) {
      std::string allow;
      for (const std::string& m : allowed) {
        if (!allow.empty()) {
          allow += ", ";
        }
        allow += m;
      }
      // Must be set before PlainError answers, while the header can still change.
      w.Header().Set("Allow", allow);
      PlainError(w, "Method Not Allowed", 405);
      return false;
    }
    NotFound(w);
    return false;
  }
  // The segment counts are equal here, so one index serves both lists. Handlers get the decoded
  // text.
  for (size_t i = 0; i < segments.size(); ++i) {
    if (best->segments[i].wildcard) {
      r.SetPathValue(best->segments[i].text, segments[i]);
    }
  }
  r.SetPattern(best->pattern);
  best->handler(w, r);
  return true;
}

// Captures the router by pointer and drops the result of ServeHTTP, so callers of this Handler
// cannot tell whether a route ran.
Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace lumadora::http
